// Runs the update's batch file where there is no Windows command shell, in
// the folder it is started in: "krvbat BATCHFILE" shows it in a terminal
// window where there is one; "krvbat --in-window CLAIM BATCHFILE" is what
// that window runs.
#include "platform/updatebatch.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 4 && args[1] == QStringLiteral("--in-window"))
        return platform::RunBatchInWindow(args[2], args[3], QDir::currentPath());
    if (args.size() == 2)
        return platform::RunBatchShown(args[1], QDir::currentPath(),
                                       QCoreApplication::applicationFilePath());
    std::fputs("usage: krvbat BATCHFILE\n", stderr);
    return 2;
}
