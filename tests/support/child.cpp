/*
 * Runs named test scenarios in a second copy of the test executable. Scenarios go into a table
 * shared by the whole process, RunChild starts the program again with "--child NAME ARGS", and
 * MaybeRunChild, called from the test main, looks the name up in that table and returns the
 * scenario's result. Scenarios must be registered before MaybeRunChild runs in the child.
 */
#include "tests/support/child.h"

#include <QCoreApplication>
#include <QHash>
#include <QProcess>

namespace testsupport {
namespace {
QHash<QString, Scenario> &Registry()
{
    static QHash<QString, Scenario> registry;
    return registry;
}
} // namespace

void RegisterChild(const QString &name, Scenario scenario)
{
    Registry().insert(name, scenario);
}

ChildResult RunChild(const QString &name, const QStringList &args, int timeoutMs)
{
    ChildResult r;
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(),
            QStringList{QStringLiteral("--child"), name} + args);
    r.Started = p.waitForStarted(10000);
    if (!r.Started)
        return r;
    r.Finished = p.waitForFinished(timeoutMs);
    // On a time-out the child is killed and reaped before its status and output are read, so
    // Finished stays false.
    if (!r.Finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.Crashed = p.exitStatus() == QProcess::CrashExit;
    r.ExitCode = p.exitCode();
    r.Out = p.readAllStandardOutput();
    r.Err = p.readAllStandardError();
    return r;
}

int MaybeRunChild(int argc, char **argv)
{
    if (argc < 3 || QByteArray(argv[1]) != "--child")
        return -1;
    const QString name = QString::fromLocal8Bit(argv[2]);
    QStringList args;
    for (int i = 3; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const auto it = Registry().constFind(name);
    // 97 tells the parent that the child has no scenario by that name, which keeps it apart from a
    // scenario's own codes.
    if (it == Registry().constEnd())
        return 97;
    return (*it)(args);
}

} // namespace testsupport
