// Builds the update package, signed with the chain's private key:
//   krvpack keygen KEYFILE            new key pair; the public key on stdout
//   krvpack -k KEYFILE -o PACKAGE [--stub PATH] FILE...
// The unpacking program krvsfx beside this one is the default stub. A
// package without -k is unsigned, and no desk keeps it.
#include "platform/signing.h"
#include "tools/package.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Printed to stderr on misuse and to stdout for --help.
constexpr char kUsage[] =
    "usage: krvpack keygen KEYFILE\n"
    "       krvpack -k KEYFILE -o PACKAGE [--stub PATH] FILE...\n"
    "keygen writes a new private key to KEYFILE (readable by its owner only) and\n"
    "prints the public key; that line goes into KRVUPD.PUB beside the program, or\n"
    "into the build as KRV_UPDATE_PUBLIC_KEY. -k signs the package with KEYFILE;\n"
    "desks keep only packages signed with a key they trust.\n";

// Exit status 2, as for a usage error.
int Fail(const QString &text)
{
    std::fputs((u"krvpack: "_s + text + u'\n').toLocal8Bit().constData(), stderr);
    return 2;
}

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// Converts Qt permissions to Unix mode bits. Write is kept only for the owner, so rw-r--r-- gives
// 0644 and rwxrwxrwx gives 0755.
quint32 Mode(const QFileInfo &info)
{
    const QFileDevice::Permissions p = info.permissions();
    quint32 mode = 0;
    mode |= p & QFileDevice::ReadOwner ? 0400 : 0;
    mode |= p & QFileDevice::WriteOwner ? 0200 : 0;
    mode |= p & QFileDevice::ExeOwner ? 0100 : 0;
    mode |= p & QFileDevice::ReadGroup ? 0040 : 0;
    mode |= p & QFileDevice::ExeGroup ? 0010 : 0;
    mode |= p & QFileDevice::ReadOther ? 0004 : 0;
    mode |= p & QFileDevice::ExeOther ? 0001 : 0;
    return mode;
}

// QSaveFile replaces path only on commit, so a failure at any step leaves no partial file. The
// permissions are set before any byte is written.
bool Write(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions,
           QString *error)
{
    QSaveFile out(path);
    if (out.open(QIODevice::WriteOnly) && out.setPermissions(permissions) &&
        out.write(bytes) == bytes.size() && out.commit())
        return true;
    *error = path + u": "_s + out.errorString();
    return false;
}

// Refuses an existing path, writes the private key owner-only and prints the public key.
int KeyGen(const QString &keyFile)
{
    if (QFileInfo::exists(keyFile))
        return Fail(keyFile + u" exists already; a key is never overwritten"_s);
    const platform::KeyPair pair = platform::NewKeyPair();
    QString error;
    // Owner-only from the start, before the secret is written.
    if (!Write(keyFile, platform::KeyText(pair.Secret) + '\n',
               QFileDevice::ReadOwner | QFileDevice::WriteOwner, &error))
        return Fail(error);
    std::fputs(QByteArray(platform::KeyText(pair.Public) + '\n').constData(), stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // Drops the program name.
    QStringList args = QCoreApplication::arguments().mid(1);
    // --help goes to stdout with status 0; no arguments at all is a usage error.
    if (args.isEmpty() || args.contains(u"--help"_s) || args.contains(u"-h"_s)) {
        std::fputs(kUsage, args.isEmpty() ? stderr : stdout);
        return args.isEmpty() ? 2 : 0;
    }
    if (args.first() == u"keygen")
        return args.size() == 2 ? KeyGen(args[1]) : Usage();

    QString output;
    QString stub = QCoreApplication::applicationDirPath() + u"/krvsfx"_s;
    QString keyFile;
    QList<package::Entry> entries;
    // Options and files may come in any order; a later -o, --stub or -k replaces an earlier one.
    // Files keep only their file name, so two paths with the same name give two entries of that
    // name.
    while (!args.isEmpty()) {
        const QString a = args.takeFirst();
        // An option given as the last argument has no value.
        if ((a == u"-o" || a == u"--stub" || a == u"-k") && args.isEmpty())
            return Usage();
        if (a == u"-o") {
            output = args.takeFirst();
        } else if (a == u"--stub") {
            stub = args.takeFirst();
        } else if (a == u"-k") {
            keyFile = args.takeFirst();
        } else if (a.startsWith(u'-')) {
            return Fail(u"unknown option "_s + a + u"\n"_s + QString::fromLatin1(kUsage).trimmed());
        } else {
            QFile file(a);
            if (!file.open(QIODevice::ReadOnly))
                return Fail(a + u": "_s + file.errorString());
            const QFileInfo info(a);
            entries << package::Entry{info.fileName(), Mode(info), file.readAll()};
        }
    }
    if (output.isEmpty() || entries.isEmpty())
        return Usage();
    QByteArray secret;
    if (!keyFile.isEmpty()) {
        QFile key(keyFile);
        if (!key.open(QIODevice::ReadOnly))
            return Fail(keyFile + u": "_s + key.errorString());
        QString why;
        // At most 4096 bytes are read. Exactly one key of secret-key size is needed; when no
        // reason is given, the count was more than one.
        const QList<QByteArray> keys =
            platform::ParseKeys(key.read(4096), platform::kSecretKeySize, &why);
        if (keys.size() != 1)
            return Fail(keyFile + u": "_s + (why.isEmpty() ? u"more than one key"_s : why));
        secret = keys.first();
    } else {
        std::fputs("krvpack: no -k KEYFILE: the package is unsigned, and desks refuse it\n",
                   stderr);
    }
    // The stub is read only after the key has been checked.
    QFile stubFile(stub);
    if (!stubFile.open(QIODevice::ReadOnly))
        return Fail(stub + u": "_s + stubFile.errorString());
    QByteArray bytes = package::Build(stubFile.readAll(), entries);
    // Without a key the built bytes go out unsigned.
    if (!secret.isEmpty())
        bytes = platform::Sign(bytes, secret);
    QString error;
    // Executable for everyone, since the package is run as the stub.
    if (!Write(output, bytes,
               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                   QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                   QFileDevice::ExeOther,
               &error))
        return Fail(error);
    return 0;
}
