// Runs the update's batch file where there is no Windows command shell:
// krvbat BATCHFILE, in the folder the batch file is to work in.
#include "platform/updatebatch.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        std::fputs("usage: krvbat BATCHFILE\n", stderr);
        return 2;
    }
    return platform::RunBatchFile(args[1], QDir::currentPath());
}
