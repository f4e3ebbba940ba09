#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Runs a DOS batch file where there is no Windows command shell, one line at
// a time as the shell would: labels and goto, if [not] exist, if [not]
// errorlevel, if [not] "a"=="b", echo, pause, cls, rem, copy, del, start,
// exit, the FTP client ("ftp -s:SCRIPT HOST") and any program by its file
// name. File names match without regard to case, as the batch files expect.
namespace platform {

// What the batch file reaches outside itself. Every member has a working
// default (the real terminal, programs and FTP); tests replace some.
struct BatchHost
{
    // A line for the batch file's window.
    std::function<void(const QString &line)> Print;
    // cls
    std::function<void()> Clear;
    // pause: returns when Enter was pressed (or there is nobody to press it).
    std::function<void()> Pause;
    // A program run in the batch file's window; its exit code becomes the
    // error level. A program that cannot be run gives -1.
    std::function<int(const QString &program, const QStringList &args, const QString &dir)> Run;
    // start: a program that runs on by itself; false when it did not start.
    std::function<bool(const QString &program, const QStringList &args, const QString &dir)> Start;
    // ftp -s:SCRIPT HOST; its exit code becomes the error level.
    std::function<int(const QString &script, const QString &host, const QString &dir,
                      const std::function<void(const QString &)> &print)>
        Ftp;
};

// The defaults filled in for every member left empty.
BatchHost DefaultBatchHost(BatchHost host = {});

// Runs the batch file with dir as its current folder; returns the error
// level at its end. A file that cannot be read gives 1.
int RunBatchFile(const QString &batchFile, const QString &dir, const BatchHost &host = {});
int RunBatchText(const QString &text, const QString &dir, const BatchHost &host = {});

// The existing file that name stands for in dir, each part of the path
// matched without regard to case; the name as given (made absolute) when
// there is none.
QString ResolveName(const QString &name, const QString &dir);

// How the batch file is started: the program and its arguments.
struct Launch
{
    QString Program;
    QStringList Args;
    bool InTerminal = false;
};
// The runner started with the batch file, in a visible terminal window when
// there is a display and one of the known terminal programs; without one
// otherwise. findProgram gives a program's path or empty.
Launch BatchLaunch(const QString &runner, const QString &batchFile, bool haveDisplay,
                   const std::function<QString(const QString &)> &findProgram);

// Starts the update's batch file in its own process, which outlives this
// one, with dir as its current folder; does not wait. The runner is the
// program krvbat beside this one. False, with the reason, when it did not
// start.
bool StartUpdateBatch(const QString &batchFile, const QString &dir, QString *error = nullptr);

} // namespace platform
