/*
 * Starts the Qt core application and runs the command line with every argument after the program
 * name.
 */
#include "server/cli.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("krvserver"));
    return server::RunCli(QCoreApplication::arguments().mid(1));
}
