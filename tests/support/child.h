#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// Paths that end the program run in a child process: the test executable
// starts itself again with "--child NAME" and the registered scenario runs
// there instead of the test cases.
namespace testsupport {

using Scenario = std::function<int(const QStringList &args)>;
void RegisterChild(const QString &name, Scenario scenario);

struct ChildResult
{
    bool Started = false;
    bool Finished = false; // false: killed after the time-out
    int ExitCode = -1;
    bool Crashed = false;
    QByteArray Out;
    QByteArray Err;
};
ChildResult RunChild(const QString &name, const QStringList &args = {}, int timeoutMs = 30000);

// Used by the test main: runs a scenario when asked to; returns -1 otherwise.
int MaybeRunChild(int argc, char **argv);

} // namespace testsupport
