// The unpacking part of the update package: "t" tests the package (exit code
// 1 or higher when it is damaged), "-y" unpacks it into the current folder,
// replacing files there without asking.
#include "tools/package.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

void Say(const QString &text)
{
    std::fputs((text + u'\n').toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString mode = args.value(1);
    if (mode != u"t" && mode != u"-y") {
        Say(QStringLiteral("usage: %1 t | -y").arg(args.value(0)));
        return 2;
    }
    QFile self(QCoreApplication::applicationFilePath());
    if (!self.open(QIODevice::ReadOnly)) {
        Say(u"Cannot read the package: "_s + self.errorString());
        return 2;
    }
    const package::Contents contents = package::Read(self.readAll());
    if (!contents.Ok) {
        Say(u"Package damaged: "_s + contents.Error);
        return 2;
    }
    for (const package::Entry &e : contents.Entries)
        Say((mode == u"t" ? u"  testing: "_s : u"  inflating: "_s) + e.Name);
    if (mode == u"t") {
        Say(u"No errors detected."_s);
        return 0;
    }
    QString error;
    if (!package::Unpack(contents.Entries, QDir::currentPath(), &error)) {
        Say(u"Cannot unpack: "_s + error);
        return 3;
    }
    return 0;
}
