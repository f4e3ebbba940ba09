/*
 * Signs and checks update packages with libsodium's detached signatures. Sign appends the
 * signature and a fixed marker to the body; VerifySigned recovers the body with SignedBody and
 * tries its signature against each given public key. TrustedUpdateKeys chooses the keys a desk
 * accepts: the trusted-keys file in the program folder when it exists, otherwise the key built in
 * at compile time. ParseKeys reads either one as hex, one key per line. Each function that calls
 * libsodium first runs InitSodium.
 */
#include "platform/signing.h"

#include <QDir>
#include <QFile>

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace platform {
namespace {

void InitSodium()
{
    // sodium_init only fails when the system cannot give it random bytes;
    // signing or checking without them would be worse than stopping.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        std::abort();
}

// Set by the build (-DKRV_UPDATE_PUBLIC_KEY=hex); empty when it named none.
#ifndef KRV_UPDATE_PUBLIC_KEY
#define KRV_UPDATE_PUBLIC_KEY ""
#endif
constexpr char kBuiltInKey[] = KRV_UPDATE_PUBLIC_KEY;

} // namespace

KeyPair NewKeyPair()
{
    InitSodium();
    KeyPair pair;
    pair.Public.resize(crypto_sign_PUBLICKEYBYTES);
    pair.Secret.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(pair.Public.data()),
                        reinterpret_cast<unsigned char *>(pair.Secret.data()));
    return pair;
}

QByteArray KeyText(const QByteArray &key)
{
    // Lower-case hex, twice the key's length; ParseKeys accepts either case.
    return key.toHex();
}

QList<QByteArray> ParseKeys(const QByteArray &text, qsizetype keySize, QString *error)
{
    QList<QByteArray> keys;
    // trimmed() also removes a trailing "\r", so files with CRLF line ends parse too.
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        // Blank lines and lines starting with "#" are skipped.
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const bool hex = std::all_of(line.begin(), line.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
        // One bad line rejects the whole text, not just that line, and the error shows its first
        // 20 characters. A keySize of 32 needs exactly 64 hex characters.
        if (!hex || line.size() != keySize * 2) {
            if (error)
                *error = u"ugyldig nøkkel: "_s + QString::fromLatin1(line.left(20));
            return {};
        }
        keys << QByteArray::fromHex(line);
    }
    // error is only written when no key was found; on success it is left as it was.
    if (keys.isEmpty() && error)
        *error = u"ingen nøkkel"_s;
    return keys;
}

QByteArray Sign(QByteArrayView body, const QByteArray &secretKey)
{
    InitSodium();
    // This assert is checked in debug builds only.
    Q_ASSERT(secretKey.size() == crypto_sign_SECRETKEYBYTES);
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(body.data()),
                         static_cast<unsigned long long>(body.size()),
                         reinterpret_cast<const unsigned char *>(secretKey.constData()));
    // The result is laid out as body, then signature, then marker.
    return body.toByteArray() + signature + QByteArray(kSignatureMagic, kSignatureMagicSize);
}

bool VerifySigned(QByteArrayView bytes, const QList<QByteArray> &keys, QString *error)
{
    InitSodium();
    const QByteArrayView body = SignedBody(bytes);
    // A body as long as the input means SignedBody found no signature.
    if (body.size() == bytes.size()) {
        if (error)
            *error = u"pakken er ikke signert"_s;
        return false;
    }
    // The signature starts right after the body.
    const auto *signature = reinterpret_cast<const unsigned char *>(bytes.data() + body.size());
    for (const QByteArray &key : keys) {
        // Keys of the wrong size are skipped without an error, and the first key that verifies is
        // enough.
        if (key.size() == crypto_sign_PUBLICKEYBYTES &&
            crypto_sign_verify_detached(
                signature, reinterpret_cast<const unsigned char *>(body.data()),
                static_cast<unsigned long long>(body.size()),
                reinterpret_cast<const unsigned char *>(key.constData())) == 0)
            return true;
    }
    if (error)
        *error = u"pakken er ikke signert med en nøkkel denne kassen godtar"_s;
    return false;
}

QList<QByteArray> TrustedUpdateKeys(const QString &programDir, QString *error)
{
    QFile file(QDir(programDir).filePath(kTrustedKeysFile.toString()));
    // An existing file replaces the built-in key entirely, so a file that holds no valid key
    // yields no keys at all.
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            if (error)
                *error = file.fileName() + u": "_s + file.errorString();
            return {};
        }
        QString why;
        // At most the first 64 KiB of the file is read.
        const QList<QByteArray> keys = ParseKeys(file.read(64 * 1024), kPublicKeySize, &why);
        if (keys.isEmpty() && error)
            *error = file.fileName() + u": "_s + why;
        return keys;
    }
    QString why;
    // The built-in key is used only when the file is absent; when the build named none, no line is
    // found and the list is empty.
    const QList<QByteArray> keys = ParseKeys(QByteArray(kBuiltInKey), kPublicKeySize, &why);
    if (keys.isEmpty() && error)
        *error = u"ingen nøkkel for oppdateringer er bygget inn, og "_s +
                 kTrustedKeysFile.toString() + u" mangler"_s;
    return keys;
}

} // namespace platform
