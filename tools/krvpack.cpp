// Builds the update package: krvpack -o krvmftp.exe [--stub PATH] FILE...
// The unpacking program krvsfx beside this one is the default stub.
#include "tools/package.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

int Fail(const QString &text)
{
    std::fputs((u"krvpack: "_s + text + u'\n').toLocal8Bit().constData(), stderr);
    return 2;
}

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    QString output;
    QString stub = QCoreApplication::applicationDirPath() + u"/krvsfx"_s;
    QList<package::Entry> entries;
    while (!args.isEmpty()) {
        const QString a = args.takeFirst();
        if (a == u"-o" && !args.isEmpty()) {
            output = args.takeFirst();
        } else if (a == u"--stub" && !args.isEmpty()) {
            stub = args.takeFirst();
        } else {
            QFile file(a);
            if (!file.open(QIODevice::ReadOnly))
                return Fail(a + u": "_s + file.errorString());
            const QFileInfo info(a);
            entries << package::Entry{info.fileName(), Mode(info), file.readAll()};
        }
    }
    if (output.isEmpty() || entries.isEmpty())
        return Fail(u"usage: krvpack -o PACKAGE [--stub PATH] FILE..."_s);
    QFile stubFile(stub);
    if (!stubFile.open(QIODevice::ReadOnly))
        return Fail(stub + u": "_s + stubFile.errorString());
    const QByteArray bytes = package::Build(stubFile.readAll(), entries);
    QSaveFile out(output);
    if (!out.open(QIODevice::WriteOnly) ||
        !out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                            QFileDevice::ReadOther | QFileDevice::ExeOther) ||
        out.write(bytes) != bytes.size() || !out.commit())
        return Fail(output + u": "_s + out.errorString());
    return 0;
}
