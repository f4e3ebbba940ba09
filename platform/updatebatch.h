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

// A terminal program that shows a window running program with args.
struct Launch
{
    QString Program;
    QStringList Args;
    bool InTerminal = false;
};
// The first known terminal program when there is a display (findProgram
// gives a program's path or empty); otherwise program itself, without one.
Launch TerminalLaunch(const QString &program, const QStringList &args, bool haveDisplay,
                      const std::function<QString(const QString &)> &findProgram);

// Runs program with args in dir, its output (both channels) going to print a
// line at a time, for a window that is not a terminal. Its exit code; -1
// when it cannot be run.
int RunShowingOutput(const QString &program, const QStringList &args, const QString &dir,
                     const std::function<void(const QString &)> &print);

// The host of the update's batch file, whose program lies in programDir:
// the package (KRVMFTP.EXE) runs only while it carries a signature the desk
// trusts, and when its unpacking fails, the backup KRVMini.000 is put back
// over the program and the counter is told and asked for Enter, so the desk
// that starts afterwards is the one that ran before.
BatchHost UpdateBatchHost(const QString &programDir, BatchHost host = {});

// Where krvbat keeps the claim that decides who runs the batch file: a
// folder only this user may write to ($XDG_RUNTIME_DIR when it is such a
// folder), else the program's own folder.
QString ClaimFolder(const QString &programDir);

// What krvbat does with a batch file: shows it in a terminal window where
// there is a display and a terminal program; else, with a display, in a
// window of its own (runner with "--window"); without a display, or when
// neither window comes up, runs it here without one. Exactly one of them
// runs it. The windows run runner (krvbat) with "--in-window" or "--window",
// a claim file and the batch file.
int RunBatchShown(const QString &batchFile, const QString &dir, const QString &runner);
// The terminal window's side: runs the batch file unless the claim was taken
// already.
int RunBatchInWindow(const QString &claimFile, const QString &batchFile, const QString &dir);
// Takes the claim; false when another took it first.
bool ClaimBatch(const QString &claimFile);

// Starts a program that runs on by itself, as the batch file's "start" does:
// in a session of its own, without this process's channels, so that closing
// the batch file's window ends neither it nor holds it up. Does not wait.
bool StartOnItsOwn(const QString &program, const QStringList &args, const QString &dir,
                   QString *error = nullptr);

// Starts the update's batch file through krvbat beside this program, in a
// process that outlives this one, with dir as its current folder; does not
// wait. False, with the reason, when it did not start.
bool StartUpdateBatch(const QString &batchFile, const QString &dir, QString *error = nullptr);

} // namespace platform
