#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

// Ed25519 signatures on update packages. A signed package is the package's
// bytes, the signature over them and a magic; the desk keeps a fetched
// package only when one of the keys it trusts made that signature.
namespace platform {

inline constexpr char kSignatureMagic[] = "KRVSIG01";
inline constexpr qsizetype kSignatureMagicSize = 8;
inline constexpr qsizetype kSignatureSize = 64;
inline constexpr qsizetype kSignatureBlockSize = kSignatureSize + kSignatureMagicSize;

// The file beside the program that names the keys it trusts, one hex key a
// line; when it is there, it alone decides (a key built in is then not used).
inline constexpr QStringView kTrustedKeysFile = u"KRVUPD.PUB";

// The bytes before the signature block; the bytes themselves when unsigned.
inline QByteArrayView SignedBody(QByteArrayView bytes)
{
    if (bytes.size() >= kSignatureBlockSize &&
        bytes.last(kSignatureMagicSize) == QByteArrayView(kSignatureMagic, kSignatureMagicSize))
        return bytes.first(bytes.size() - kSignatureBlockSize);
    return bytes;
}

struct KeyPair
{
    QByteArray Public; // 32 bytes
    QByteArray Secret; // 64 bytes
};
KeyPair NewKeyPair();

// Keys as they are written to files: lower-case hex, one a line.
QByteArray KeyText(const QByteArray &key);
// The keys of a key file's text; blank lines and lines starting with "#"
// are skipped. A line that is no key of the wanted size fails the whole
// text (empty list, the reason in *error), so a damaged key file trusts
// nothing rather than less than meant.
QList<QByteArray> ParseKeys(const QByteArray &text, qsizetype keySize, QString *error = nullptr);
inline constexpr qsizetype kPublicKeySize = 32;
inline constexpr qsizetype kSecretKeySize = 64;

// The package bytes with the signature block added.
QByteArray Sign(QByteArrayView body, const QByteArray &secretKey);
// True when bytes carry a signature block made by one of keys; otherwise
// false, with the reason.
bool VerifySigned(QByteArrayView bytes, const QList<QByteArray> &keys, QString *error = nullptr);

// The keys the desk in programDir trusts: those of its KRVUPD.PUB when that
// file is there, otherwise the key built into this program (none when the
// build named none). Empty, with the reason, when none can be trusted.
QList<QByteArray> TrustedUpdateKeys(const QString &programDir, QString *error = nullptr);

} // namespace platform
