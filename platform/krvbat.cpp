// Runs the update's batch file where there is no Windows command shell, in
// the folder it is started in: "krvbat BATCHFILE" shows it in a terminal
// window or a window of its own where there is a display; "krvbat
// --in-window CLAIM BATCHFILE" is what the terminal window runs, "krvbat
// --window CLAIM BATCHFILE" the window of its own.
#include "platform/batchwindow.h"
#include "platform/updatebatch.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--window") == 0) {
        QApplication application(argc, argv);
        const QStringList args = QCoreApplication::arguments();
        return platform::RunBatchInOwnWindow(args[2], args[3], QDir::currentPath());
    }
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
