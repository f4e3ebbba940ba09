/*
 * Exercises the update chain's platform layer: the batch interpreter, case-free name resolution,
 * the choice of a terminal launch, the krvbat executable end to end, FTP host parsing and scripted
 * transfers against a loopback FtpTestServer, signature and key-file checks, the
 * signature-guarding UpdateBatchHost and the claim folder. Recorder turns each host call into one
 * log line, so a batch case compares one list of strings, and FilesIn and MakeFiles describe a
 * folder's files in one shared "name=content" form. ChainKey and OtherKey are generated once per
 * run and shared by every case that signs or trusts.
 */
#include "platform/ftpclient.h"
#include "platform/signing.h"
#include "platform/updatebatch.h"
#include "tests/platform/ftptestserver.h"
#include "tests/support/files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

namespace {

// "name=content" or "name" (empty) for each file of the folder, sorted.
QStringList FilesIn(const QString &dir)
{
    // Holds one entry per file, in the same form MakeFiles reads.
    QStringList files;
    // Only plain files, sorted by name, so subfolders are skipped and directory order never
    // matters.
    const auto names = QDir(dir).entryList(QDir::Files, QDir::Name);
    for (const QString &n : names) {
        const QByteArray bytes = ReadBytes(QDir(dir).filePath(n));
        // An empty file is listed by name alone, matching a MakeFiles entry that has no '='.
        files << (bytes.isEmpty() ? n : n + u'=' + QString::fromUtf8(bytes));
    }
    return files;
}

void MakeFiles(const QString &dir, const QStringList &files)
{
    for (const QString &f : files) {
        // Splits at the first '=' only: "keep" gives an empty file named keep, and "a=b=c" gives
        // file a holding "b=c".
        const QString name = f.section(u'=', 0, 0);
        // A failed QVERIFY here returns from MakeFiles only; the calling test goes on and fails on
        // a later comparison.
        QVERIFY(WriteBytes(QDir(dir).filePath(name), f.section(u'=', 1).toUtf8()));
    }
}

// The world outside the batch file, recorded in the order it was asked for.
// A program's exit code is its file's content; the FTP client delivers the
// file named on the script's first line, holding "0".
platform::BatchHost Recorder(QStringList *log, const QString &dir)
{
    // Removes the folder prefix wherever it appears, so "/tmp/x/PKG.EXE" is logged as "PKG.EXE".
    const auto shown = [dir](const QString &path) {
        return QString(path).replace(dir + u'/', QString());
    };
    platform::BatchHost h;
    // Replaces the folder path with D, so lines such as "D>echo hi" match in any temporary folder.
    h.Print = [log, dir](const QString &line) { *log << QString(line).replace(dir, u"D"_s); };
    h.Clear = [log] { *log << u"<cls>"_s; };
    h.Pause = [log] { *log << u"<pause>"_s; };
    h.Run = [log, shown](const QString &program, const QStringList &args, const QString &) {
        *log << (QStringList{u"run"_s, shown(program)} + args).join(u' ');
        // The program file's content is its exit code: "3" returns 3, "-1" returns -1, and content
        // that is not a number returns 0.
        return ReadBytes(program).toInt();
    };
    h.Start = [log, shown](const QString &program, const QStringList &args, const QString &) {
        *log << (QStringList{u"start"_s, shown(program)} + args).join(u' ');
        // Start reports success whatever it is given; a missing program is reported by the
        // interpreter itself, as the "start without the program" row shows.
        return true;
    };
    // The progress callback is ignored. The file named on the script's first line is written into
    // d holding "0", so a later "if exist" in the batch file sees it.
    h.Ftp = [log, shown](const QString &script, const QString &host, const QString &d,
                         const std::function<void(const QString &)> &) {
        *log << u"ftp "_s + shown(script) + u' ' + host;
        const QByteArray name = ReadBytes(script).trimmed();
        // An empty script creates nothing.
        if (!name.isEmpty())
            WriteBytes(QDir(d).filePath(QString::fromUtf8(name)), "0");
        return 0;
    };
    return h;
}

// The chain's key pair and another one, made once per run.
const platform::KeyPair &ChainKey()
{
    // A function-local static is generated on first use and kept for the run, so every signature
    // and trust file refers to the same pair.
    static const platform::KeyPair pair = platform::NewKeyPair();
    return pair;
}
const platform::KeyPair &OtherKey()
{
    static const platform::KeyPair pair = platform::NewKeyPair();
    return pair;
}

// Writes the folder's trusted-key file with one comment line and the chain's public key, so
// TrustedUpdateKeys finds exactly that key.
void TrustChainKey(const QString &dir)
{
    QVERIFY(WriteBytes(QDir(dir).filePath(platform::kTrustedKeysFile.toString()),
                       "# the chain's key\n" + platform::KeyText(ChainKey().Public) + '\n'));
}

QByteArray SomeBytes(int size)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes += char(i * 7 % 256); // CR, LF and NUL bytes must survive
    return bytes;
}

} // namespace

class TestUpdateBatch : public QObject
{
    Q_OBJECT
private slots:
    // Each row holds the starting files, the batch text (with %D% for the folder), Recorder's
    // expected log, the files left afterwards and the level RunBatchText returns.
    void commands_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("output");
        QTest::addColumn<QStringList>("filesAfter");
        QTest::addColumn<int>("level");

        // With echo on, each command not marked with @ is logged after the prompt "D>" before its
        // own output; @ hides only its own line.
        QTest::newRow("echo on shows each command")
            << QStringList() << u"echo hi\r\n@echo quiet"_s
            << QStringList{u"D>echo hi"_s, u"hi"_s, u"quiet"_s} << QStringList() << 0;
        // "echo off" itself is shown because echo is still on when it runs; the echoed text keeps
        // its inner runs of blanks.
        QTest::newRow("echo keeps the blanks of its text")
            << QStringList()
            << u"echo off\r\necho :\r\necho :  Feil under overføring !    Oppdatering avbrutt."_s
            << QStringList{u"D>echo off"_s, u":"_s,
                           u":  Feil under overføring !    Oppdatering avbrutt."_s}
            << QStringList() << 0;
        // "echo." prints an empty line, a bare echo reports the echo state, and rem and empty
        // lines print nothing. The redirect inside the rem line creates no file.
        QTest::newRow("echo. and a bare echo")
            << QStringList() << u"@echo off\necho.\necho\nrem nothing > here\n\n"_s
            << QStringList{QString(), u"ECHO is off."_s} << QStringList() << 0;
        QTest::newRow("goto finds a label in any case")
            << QStringList() << u"@echo off\ngoto END\necho skipped\n:end\necho done"_s
            << QStringList{u"done"_s} << QStringList() << 0;
        // At first the file n exists, so del runs and goto jumps back; on the second pass "if not
        // exist" jumps to :out, written with its colon.
        QTest::newRow("goto with a colon, backwards")
            << QStringList{u"n"_s}
            << u"@echo off\n:again\nif not exist n goto :out\ndel n\ngoto again\n:out\necho out"_s
            << QStringList{u"out"_s} << QStringList() << 0;
        // The error line is printed and level 1 is returned; nothing after the goto runs.
        QTest::newRow("a missing label ends the batch file")
            << QStringList() << u"@echo off\ngoto nowhere\necho after"_s
            << QStringList{u"The system cannot find the batch label specified - nowhere"_s}
            << QStringList() << 1;
        QTest::newRow("if exist matches any case")
            << QStringList{u"krvmftp.exe=0"_s}
            << u"@echo off\nif exist KRVMFTP.EXE echo yes\nif not exist KRVMFTP.EXE echo no"_s
            << QStringList{u"yes"_s} << QStringList{u"krvmftp.exe=0"_s} << 0;
        // "del KRVMFTP.EXE" removes krvmftp.exe. A path with no match prints "Could Not Find" with
        // the path, and the level stays 0.
        QTest::newRow("del matches any case, says when nothing is found")
            << QStringList{u"krvmftp.exe=0"_s, u"keep"_s}
            << u"@echo off\ndel KRVMFTP.EXE\ndel %D%/gone.000"_s
            << QStringList{u"Could Not Find D/gone.000"_s} << QStringList{u"keep"_s} << 0;
        // "if errorlevel N" holds when the level is N or more: level 3 passes the test for 3 but
        // not for 4, and "not errorlevel 1" fails. The 3 is also the final result.
        QTest::newRow("error level of a program")
            << QStringList{u"PKG.EXE=3"_s}
            << u"@echo off\nPKG.EXE t\nif errorlevel 4 echo four\nif errorlevel 3 echo three\n"
               u"if not errorlevel 1 echo zero"_s
            << QStringList{u"run PKG.EXE t"_s, u"three"_s} << QStringList{u"PKG.EXE=3"_s} << 3;
        // The logged name is the file's real name, krvmftp.exe, not the name as written.
        QTest::newRow("program found in any case")
            << QStringList{u"krvmftp.exe=0"_s} << u"@echo off\nKRVMFTP.EXE -y"_s
            << QStringList{u"run krvmftp.exe -y"_s} << QStringList{u"krvmftp.exe=0"_s} << 0;
        // The two-line message is printed, level 9009 is set, and the later "if errorlevel 1" sees
        // it.
        QTest::newRow("unknown program")
            << QStringList() << u"@echo off\nnothere.exe t\nif errorlevel 1 echo failed"_s
            << QStringList{u"'nothere.exe' is not recognized as an internal or external command,"_s,
                           u"operable program or batch file."_s, u"failed"_s}
            << QStringList() << 9009;
        // Recorder returns -1 for BAD.EXE, and the interpreter turns that into the message and the
        // same 9009 as an unknown program.
        QTest::newRow("program that cannot run")
            << QStringList{u"BAD.EXE=-1"_s} << u"@echo off\nBAD.EXE t"_s
            << QStringList{u"run BAD.EXE t"_s, u"The program BAD.EXE cannot be run."_s}
            << QStringList{u"BAD.EXE=-1"_s} << 9009;
        // The existing krvmini.000 keeps its lower-case name and takes the new content; no second
        // file is created.
        QTest::newRow("copy replaces the target found in any case")
            << QStringList{u"KRVMini.EXE=new"_s, u"krvmini.000=old"_s}
            << u"@echo off\ncopy %D%/krvmini.exe %D%/KRVMini.000"_s
            << QStringList{u"        1 file(s) copied."_s}
            << QStringList{u"KRVMini.EXE=new"_s, u"krvmini.000=new"_s} << 0;
        // A copy without its source prints both the error and the zero count and sets level 1.
        QTest::newRow("copy without its source")
            << QStringList() << u"@echo off\ncopy KRVMini.EXE KRVMini.000"_s
            << QStringList{u"The system cannot find the file specified."_s,
                           u"        0 file(s) copied."_s}
            << QStringList() << 1;
        // "pause >nul" calls Pause with no prompt, and a plain pause prints the prompt before
        // calling Pause.
        QTest::newRow("pause, silent or not, and cls")
            << QStringList() << u"@echo off\ncls\npause >nul\npause\necho after"_s
            << QStringList{u"<cls>"_s, u"<pause>"_s, u"Press any key to continue . . ."_s,
                           u"<pause>"_s, u"after"_s}
            << QStringList() << 0;
        // Redirected echo lines never reach Print. ">" creates the file and ">>" appends to it in
        // any case; each line ends in CR LF, and the blank before the redirect is not written.
        QTest::newRow("output to a file")
            << QStringList() << u"@echo off\necho one> out.txt\necho two >>OUT.TXT"_s
            << QStringList() << QStringList{u"out.txt=one\r\ntwo\r\n"_s} << 0;
        QTest::newRow("start finds the program in any case")
            << QStringList{u"krvmini.exe=0"_s} << u"@echo off\nstart KRVMini.EXE"_s
            << QStringList{u"start krvmini.exe"_s} << QStringList{u"krvmini.exe=0"_s} << 0;
        // A start whose program is missing prints the error and sets level 9059.
        QTest::newRow("start without the program")
            << QStringList() << u"@echo off\nstart KRVMini.EXE"_s
            << QStringList{u"The system cannot find the file KRVMini.EXE."_s} << QStringList()
            << 9059;
        // The script named after "-s:" is found in any case (s.tmp finds S.TMP), and the host text
        // is passed through unchanged.
        QTest::newRow("ftp gets the script and the host")
            << QStringList{u"S.TMP=krvmftp.exe"_s}
            << u"@echo off\nftp -s:%D%/s.tmp 127.0.0.1:2121\nif exist KRVMFTP.EXE echo fetched"_s
            << QStringList{u"ftp S.TMP 127.0.0.1:2121"_s, u"fetched"_s}
            << QStringList{u"S.TMP=krvmftp.exe"_s, u"krvmftp.exe=0"_s} << 0;
        // Without "-s:" a message is printed, level 1 is set, and the host's Ftp is never called.
        QTest::newRow("ftp without a script")
            << QStringList() << u"@echo off\nftp host"_s
            << QStringList{u"ftp: a script (-s:FILE) is needed."_s} << QStringList() << 1;
        // "==" compares exactly unless /i is given; quotes are part of each side, blanks around
        // "==" are allowed, and "not" inverts the test.
        QTest::newRow("string comparison")
            << QStringList()
            << u"@echo off\nif \"a\"==\"a\" echo same\nif /i \"A\" == \"a\" echo nocase\n"
               u"if \"a\"==\"b\" echo diff\nif not a==b echo not"_s
            << QStringList{u"same"_s, u"nocase"_s, u"not"_s} << QStringList() << 0;
        // "exit /b 4" ends the batch file at once with 4 as its result.
        QTest::newRow("exit with a level") << QStringList() << u"@echo off\nexit /b 4\necho no"_s
                                           << QStringList() << QStringList() << 4;
    }
    void commands()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, script);
        QFETCH(QStringList, output);
        QFETCH(QStringList, filesAfter);
        QFETCH(int, level);
        QTemporaryDir dir;
        MakeFiles(dir.path(), files);
        QStringList log;
        // Only the script text has %D% replaced; the same folder is also passed as the working
        // directory.
        const int result = platform::RunBatchText(QString(script).replace(u"%D%"_s, dir.path()),
                                                  dir.path(), Recorder(&log, dir.path()));
        QCOMPARE(log, output);
        QCOMPARE(FilesIn(dir.path()), filesAfter);
        QCOMPARE(result, level);
    }

    // The batch file is read in Windows-1252, as the desk writes it.
    void readsTheFileInWindows1252()
    {
        QTemporaryDir dir;
        const QString batch = dir.filePath(u"x.bat"_s);
        // \xF8 is a single Windows-1252 byte; the expected log shows it read as ø.
        QVERIFY(WriteBytes(batch, "@echo off\r\necho :  Feil under overf\xF8ring !\r\n"));
        QStringList log;
        QCOMPARE(platform::RunBatchFile(batch, dir.path(), Recorder(&log, dir.path())), 0);
        QCOMPARE(log, QStringList{u":  Feil under overføring !"_s});
        log.clear();
        // A batch file that does not exist returns 1 and prints exactly one line through the host.
        QCOMPARE(platform::RunBatchFile(dir.filePath(u"gone.bat"_s), dir.path(),
                                        Recorder(&log, dir.path())),
                 1);
        QCOMPARE(log.size(), 1);
    }

    // The real program runner: a fetched package has no right to run until
    // the batch file runs it.
    void runsAFetchedProgram()
    {
        QTemporaryDir dir;
        const QString program = dir.filePath(u"krvmftp.exe"_s);
        QVERIFY(WriteBytes(program, "#!/bin/sh\necho \"$1\" > ran.txt\nexit 5\n"));
        // Execute permission is left off; the expected exit code 5 shows that the program still
        // runs.
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        platform::BatchHost host;
        host.Print = [](const QString &) {};
        // Only Print is set on the host, so Run falls to the real program runner, which finds
        // krvmftp.exe from the upper-case name.
        QCOMPARE(platform::RunBatchText(u"KRVMFTP.EXE t"_s, dir.path(), host), 5);
        QCOMPARE(ReadBytes(dir.filePath(u"ran.txt"_s)), QByteArray("t\n"));

        // Content that cannot be started as a program gives 9009.
        QVERIFY(WriteBytes(program, "not a program at all"));
        QCOMPARE(platform::RunBatchText(u"KRVMFTP.EXE t"_s, dir.path(), host), 9009);
    }

    // "start" leaves the program in a session of its own: the batch file's
    // terminal window closing must not take the restarted desk with it.
    void startsOnItsOwn()
    {
        QTemporaryDir dir;
        // Fields 1 and 6 of /proc/PID/stat are the process id and its session id. The script
        // writes them to s.tmp and then renames it, so session.txt never appears half-written.
        QVERIFY(WriteBytes(dir.filePath(u"KRVMini.EXE"_s),
                           "#!/bin/sh\nset -- $(cat /proc/$$/stat)\necho \"$1 $6\" > s.tmp\n"
                           "mv s.tmp session.txt\n"));
        platform::BatchHost host;
        host.Print = [](const QString &) {};
        // start returns 0 without waiting for the program, so the test polls for the file.
        QCOMPARE(platform::RunBatchText(u"start KRVMini.EXE"_s, dir.path(), host), 0);
        QTRY_VERIFY(QFileInfo::exists(dir.filePath(u"session.txt"_s)));
        const QList<QByteArray> ids =
            ReadBytes(dir.filePath(u"session.txt"_s)).trimmed().split(' ');
        QCOMPARE(ids.size(), 2);
        QCOMPARE(ids[1], ids[0]); // the session's leader
    }

    void resolveName_data()
    {
        // Each path component is matched against what exists in any case. A name without a match
        // is returned as written, and "." and ".." are folded before matching.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("found");
        QTest::newRow("exact") << u"Sub/File.TXT"_s << u"Sub/File.TXT"_s;
        QTest::newRow("other case") << u"sub/file.txt"_s << u"Sub/File.TXT"_s;
        QTest::newRow("missing keeps the name") << u"SUB/new.txt"_s << u"SUB/new.txt"_s;
        QTest::newRow("dot parts") << u"./sub/../SUB/FILE.txt"_s << u"Sub/File.TXT"_s;
    }
    void resolveName()
    {
        QFETCH(QString, name);
        QFETCH(QString, found);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(u"Sub"_s));
        QVERIFY(WriteBytes(dir.filePath(u"Sub/File.TXT"_s), "x"));
        // The result is the matched name joined to the folder.
        QCOMPARE(platform::ResolveName(name, dir.path()), dir.filePath(found));
    }

    void launch_data()
    {
        QTest::addColumn<bool>("display");
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<bool>("inTerminal");
        // The command used without a terminal: krvbat given the batch file directly.
        const QStringList plain{u"/p/krvbat"_s, u"/d/krvm344.bat"_s};
        // x-terminal-emulator is chosen over xterm when both are found, and krvbat follows its
        // "-e".
        QTest::newRow("the system's terminal first")
            << true << QStringList{u"xterm"_s, u"x-terminal-emulator"_s}
            << QStringList{u"/usr/bin/x-terminal-emulator"_s, u"-e"_s} + plain << true;
        QTest::newRow("xterm") << true << QStringList{u"xterm"_s}
                               << QStringList{u"/usr/bin/xterm"_s, u"-e"_s} + plain << true;
        // Without a terminal program, or without a display even when xterm is installed, the plain
        // command is used and InTerminal is false.
        QTest::newRow("no terminal program") << true << QStringList() << plain << false;
        QTest::newRow("no display") << false << QStringList{u"xterm"_s} << plain << false;
    }
    void launch()
    {
        QFETCH(bool, display);
        QFETCH(QStringList, installed);
        QFETCH(QStringList, command);
        QFETCH(bool, inTerminal);
        const platform::Launch l = platform::TerminalLaunch(
            u"/p/krvbat"_s, {u"/d/krvm344.bat"_s}, display, [&](const QString &name) {
                return installed.contains(name) ? u"/usr/bin/"_s + name : QString();
            });
        QCOMPARE(QStringList{l.Program} + l.Args, command);
        QCOMPARE(l.InTerminal, inTerminal);
    }

    // krvbat runs the batch file exactly once: in the terminal window, in a
    // window of its own where there is a display but no terminal window, or
    // without one when there is no display or no window can reach it.
    void runsOnceShownOrNot_data()
    {
        QTest::addColumn<bool>("display");
        QTest::addColumn<QByteArray>("terminal"); // the terminal program's script; empty: none
        QTest::addColumn<QString>("platform");    // krvbat's Qt platform
        QTest::addColumn<bool>("onStdout");       // the batch file's output on krvbat's
        // The fake terminal drops its arguments up to "-e" and runs the rest in its place, so the
        // batch file's output reaches krvbat's stdout.
        QTest::newRow("in the terminal window")
            << true << QByteArray("while [ \"$1\" != -e ]; do shift; done; shift; exec \"$@\"")
            << u"offscreen"_s << true;
        // A terminal that exits 1 makes krvbat fall back to its own window, whose output is not on
        // stdout.
        QTest::newRow("terminal cannot open a window: own window")
            << true << QByteArray("exit 1") << u"offscreen"_s << false;
        // The fake terminal runs the command a second later in the background and returns at once.
        // krvbat must not also run the batch file, and the single-line count confirms that it
        // doesn't.
        QTest::newRow("terminal returns at once, window comes later")
            << true
            << QByteArray("while [ \"$1\" != -e ]; do shift; done; shift; "
                          "(/bin/sleep 1; exec \"$@\") >/dev/null 2>&1 &")
            << u"offscreen"_s << false;
        QTest::newRow("no terminal program: own window")
            << true << QByteArray() << u"offscreen"_s << false;
        // The xcb platform with an unreachable :97 display can open no window, so the batch file
        // runs without one and writes to stdout.
        QTest::newRow("display cannot be reached: no window")
            << true << QByteArray() << u"xcb"_s << true;
        // With no DISPLAY, the failing fake terminal makes no difference; the batch file runs once
        // with its output on stdout.
        QTest::newRow("no display") << false << QByteArray("exit 1") << u"offscreen"_s << true;
    }
    void runsOnceShownOrNot()
    {
        QFETCH(bool, display);
        QFETCH(QByteArray, terminal);
        QFETCH(QString, platform);
        QFETCH(bool, onStdout);
        QTemporaryDir dir;
        QTemporaryDir bin;
        if (!terminal.isEmpty()) {
            const QString fake = bin.filePath(u"x-terminal-emulator"_s);
            QVERIFY(WriteBytes(fake, "#!/bin/sh\n" + terminal + "\n"));
            QVERIFY(QFile::setPermissions(fake, QFile::permissions(fake) | QFileDevice::ExeOwner));
        }
        QVERIFY(WriteBytes(dir.filePath(u"x.bat"_s),
                           "@echo off\r\necho ran>>count.txt\r\necho shown\r\n"));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // WAYLAND_DISPLAY is removed, so only DISPLAY decides whether there is a display.
        env.remove(u"WAYLAND_DISPLAY"_s);
        if (display)
            env.insert(u"DISPLAY"_s, u":97"_s);
        else
            env.remove(u"DISPLAY"_s);
        env.insert(u"QT_QPA_PLATFORM"_s, platform);
        // Only the fake terminal, none the machine may have.
        env.insert(u"PATH"_s, bin.path());
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir.path());
        // The krvbat executable is expected beside this test binary.
        p.start(QCoreApplication::applicationDirPath() + u"/krvbat"_s, {dir.filePath(u"x.bat"_s)});
        QVERIFY(p.waitForFinished(30000));
        // The command can run after krvbat has exited (the delayed-terminal row), so count.txt is
        // polled.
        QTRY_COMPARE(ReadBytes(dir.filePath(u"count.txt"_s)), QByteArray("ran\r\n"));
        QTest::qWait(1500); // a second run would come within this
        QCOMPARE(ReadBytes(dir.filePath(u"count.txt"_s)), QByteArray("ran\r\n"));
        QCOMPARE(p.readAllStandardOutput().contains("shown"), onStdout);
    }

    void ftpHost_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        // The port is 21 when none is given or it does not parse. Brackets around an IPv6 address
        // are dropped, and a bare IPv6 address is not split at its colons.
        QTest::newRow("name") << u"ftp.example"_s << u"ftp.example"_s << 21;
        QTest::newRow("with port") << u"127.0.0.1:2121"_s << u"127.0.0.1"_s << 2121;
        QTest::newRow("IPv6 with port") << u"[::1]:2121"_s << u"::1"_s << 2121;
        QTest::newRow("IPv6 alone") << u"::1"_s << u"::1"_s << 21;
        QTest::newRow("bad port") << u"h:x"_s << u"h"_s << 21;
        QTest::newRow("empty, as an empty update host leaves it") << QString() << QString() << 21;
    }
    void ftpHost()
    {
        QFETCH(QString, text);
        QFETCH(QString, host);
        QFETCH(int, port);
        const platform::FtpHost h = platform::ParseFtpHost(text);
        QCOMPARE(h.Host, host);
        QCOMPARE(h.Port, port);
    }

    // Against a real FTP server: the file arrives byte for byte and signed by
    // a key the desk trusts, or not at all; a file of that name that lay
    // there before is gone whenever the transfer fails.
    void ftpFetch_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("served"); // "chain", "other", "unsigned" or "none"
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("left"); // "package", "old" or "none"
        // The script gives the user and password on its first two lines, then commands, one per
        // line; bye ends it.
        const QStringList good{u"krv"_s, u"brunostpai"_s, u"bin"_s, u"get krvmftp.exe"_s, u"bye"_s};
        QTest::newRow("fetched") << good << u"chain"_s << 0 << u"package"_s;
        QTest::newRow("unsigned") << good << u"unsigned"_s << 1 << u"none"_s;
        QTest::newRow("signed with another key") << good << u"other"_s << 1 << u"none"_s;
        // A package missing on the server gives 1 and also removes the old local KRVMFTP.EXE.
        QTest::newRow("missing on the server") << good << u"none"_s << 1 << u"none"_s;
        QTest::newRow("wrong password")
            << QStringList{u"krv"_s, u"feil"_s, u"bin"_s, u"get krvmftp.exe"_s} << u"chain"_s << 1
            << u"none"_s;
        // Nothing after bye runs, so the old file stays and the result is 0.
        QTest::newRow("commands after bye are not run")
            << QStringList{u"krv"_s, u"brunostpai"_s, u"bye"_s, u"get krvmftp.exe"_s} << u"chain"_s
            << 0 << u"old"_s;
    }
    void ftpFetch()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, served);
        QFETCH(int, result);
        QFETCH(QString, left);
        QTemporaryDir remote;
        QTemporaryDir local;
        const QByteArray body = SomeBytes(70000);
        QByteArray package = body;
        // Sign returns the body with its signature after it (the signature test edits bytes past
        // body.size()); "unsigned" serves the bare body.
        if (served == u"chain")
            package = platform::Sign(body, ChainKey().Secret);
        else if (served == u"other")
            package = platform::Sign(body, OtherKey().Secret);
        if (served != u"none")
            QVERIFY(WriteBytes(remote.filePath(u"krvmftp.exe"_s), package));
        // An old package of another case is replaced, not joined by a second.
        QVERIFY(WriteBytes(local.filePath(u"KRVMFTP.EXE"_s), "old"));
        TrustChainKey(local.path());
        const QString scriptFile = local.filePath(u"krvm344.tmp"_s);
        // Lines end in CR LF, including the last one.
        QVERIFY(WriteBytes(scriptFile, script.join(u"\r\n"_s).toLatin1() + "\r\n"));
        platformtest::FtpTestServer server(remote.path());
        // The port stays 0 when the server script never printed one.
        QVERIFY(server.Port() > 0);
        QStringList conversation;
        // The callback only collects the conversation; its lines are not checked here.
        QCOMPARE(platform::RunFtpScript(scriptFile, server.Host(), local.path(),
                                        [&](const QString &l) { conversation << l; }),
                 result);
        // The script and the key file are always present, so 2 files means no package of any case
        // was left, and 3 means exactly one.
        const QStringList files = QDir(local.path()).entryList(QDir::Files);
        if (left == u"none") {
            QCOMPARE(files.size(), 2); // the script and the key file
            QVERIFY(!files.contains(u"KRVMFTP.EXE"_s, Qt::CaseInsensitive));
        } else {
            QCOMPARE(ReadBytes(local.filePath(u"KRVMFTP.EXE"_s)),
                     left == u"package" ? package : QByteArray("old"));
            QCOMPARE(files.size(), 3);
        }
    }

    // A server that sends too much, trickles or takes too long is given up,
    // and nothing of what it sent is kept.
    void ftpLimits_data()
    {
        QTest::addColumn<int>("rate"); // bytes a second; 0 as fast as it goes
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<int>("maxSeconds");
        QTest::addColumn<int>("stallSeconds");
        QTest::addColumn<QString>("said");
        // Each row trips one limit: 10000 bytes against a package of over 200000; 300 bytes a
        // second against a 2-second stall limit; 16384 bytes a second, over 12 seconds in all,
        // against 2 seconds overall.
        QTest::newRow("too big") << 0 << qint64(10000) << 60 << 30 << u"større enn"_s;
        QTest::newRow("trickles") << 300 << qint64(1) << 60 << 2 << u"stod nesten stille"_s;
        QTest::newRow("too slow overall") << 16384 << qint64(1) << 2 << 30 << u"sekunder brukt"_s;
    }
    void ftpLimits()
    {
        QFETCH(int, rate);
        QFETCH(qint64, maxBytes);
        QFETCH(int, maxSeconds);
        QFETCH(int, stallSeconds);
        QFETCH(QString, said);
        QTemporaryDir remote;
        QTemporaryDir local;
        QVERIFY(WriteBytes(remote.filePath(u"krvmftp.exe"_s),
                           platform::Sign(SomeBytes(200000), ChainKey().Secret)));
        TrustChainKey(local.path());
        const QString scriptFile = local.filePath(u"krvm344.tmp"_s);
        QVERIFY(WriteBytes(scriptFile, "krv\r\nbrunostpai\r\nbin\r\nget krvmftp.exe\r\nbye\r\n"));
        platformtest::FtpTestServer server(remote.path(), rate);
        QVERIFY(server.Port() > 0);
        platform::FtpOptions options;
        // A maxBytes of 1 in a row means "keep the default byte limit"; only the "too big" row
        // sets its own.
        options.Limits.MaxBytes = maxBytes == 1 ? options.Limits.MaxBytes : maxBytes;
        options.Limits.MaxSeconds = maxSeconds;
        options.Limits.StallSeconds = stallSeconds;
        QStringList conversation;
        QCOMPARE(platform::RunFtpScript(
                     scriptFile, server.Host(), local.path(),
                     [&](const QString &l) { conversation << l; }, options),
                 1);
        // The Norwegian phrase names the limit that was hit; the whole conversation becomes the
        // failure message.
        QVERIFY2(conversation.join(u'\n').contains(said), qPrintable(conversation.join(u'\n')));
        // Nothing partial of the package is kept.
        QVERIFY(!QFileInfo::exists(local.filePath(u"krvmftp.exe"_s)));
    }

    void signature_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("good");
        QTest::newRow("the chain's key") << u"chain"_s << true;
        QTest::newRow("another key") << u"other"_s << false;
        QTest::newRow("unsigned") << u"unsigned"_s << false;
        QTest::newRow("a byte of the body changed") << u"body"_s << false;
        QTest::newRow("a byte of the signature changed") << u"signature"_s << false;
        QTest::newRow("signature cut short") << u"cut"_s << false;
    }
    void signature()
    {
        QFETCH(QString, how);
        QFETCH(bool, good);
        const QByteArray body = SomeBytes(5000);
        // Every row except "other" signs with the chain's key.
        QByteArray bytes = platform::Sign(body, (how == u"other" ? OtherKey() : ChainKey()).Secret);
        if (how == u"unsigned")
            bytes = body;
        else if (how == u"body")
            bytes[100] = char(bytes[100] ^ 1);
        else if (how == u"signature")
            bytes[body.size() + 10] = char(bytes[body.size() + 10] ^ 1);
        else if (how == u"cut")
            bytes.remove(body.size(), 1);
        QString why;
        // Each trusted key is tried; the one that signed need not be the first.
        const QList<QByteArray> keys{platform::NewKeyPair().Public, ChainKey().Public};
        QCOMPARE(platform::VerifySigned(bytes, keys, &why), good);
        // why is filled exactly when verification fails.
        QCOMPARE(why.isEmpty(), good);
        if (good)
            QCOMPARE(platform::SignedBody(bytes).toByteArray(), body);
    }

    // The key file beside the program decides alone; a damaged one trusts
    // nothing rather than less than was meant.
    void trustedKeys_data()
    {
        QTest::addColumn<QByteArray>("file"); // null: no file
        QTest::addColumn<int>("keys");
        const QByteArray chain = platform::KeyText(ChainKey().Public);
        const QByteArray other = platform::KeyText(OtherKey().Public);
        QTest::newRow("one key") << chain + '\n' << 1;
        // Upper-case hex, CR LF endings, blank lines and # lines are all accepted. The file's
        // order is kept, so the chain's key comes first.
        QTest::newRow("two while a key is changed, CR LF, comments")
            << "# old\r\n" + chain + "\r\n\r\n# new\r\n" + other.toUpper() + "\r\n"
            << 2;
        // One damaged line rejects the whole file, so the good first key is dropped as well.
        QTest::newRow("a line cut short") << chain + '\n' + other.left(60) + '\n' << 0;
        QTest::newRow("not hex") << QByteArray(64, 'z') << 0;
        QTest::newRow("empty file") << QByteArray("") << 0;
        // With no file the list is empty too, so no key is built into the program.
        QTest::newRow("no file and none built in") << QByteArray() << 0;
    }
    void trustedKeys()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, keys);
        QTemporaryDir dir;
        if (!file.isNull())
            QVERIFY(WriteBytes(dir.filePath(platform::kTrustedKeysFile.toString()), file));
        QString why;
        const QList<QByteArray> trusted = platform::TrustedUpdateKeys(dir.path(), &why);
        QCOMPARE(trusted.size(), keys);
        // why explains an empty list and stays empty when keys were found.
        QCOMPARE(why.isEmpty(), keys > 0);
        if (keys > 0)
            QCOMPARE(trusted.first(), ChainKey().Public);
    }

    // The update's host around the package: it runs only while signed, and
    // an unpacking that fails puts the backup back over the program and
    // waits until the counter has read so.
    void updateHost_data()
    {
        // Each row holds whether the package is signed, the fake unpacker's exit code, whether
        // KRVMini.000 exists as a backup, KRVMini.EXE's content afterwards, and what the base host
        // saw.
        QTest::addColumn<QString>("package"); // "signed" or "unsigned"
        QTest::addColumn<int>("unpackCode");
        QTest::addColumn<bool>("backup");
        QTest::addColumn<QByteArray>("program");
        QTest::addColumn<QStringList>("log");
        const QString failed = u":  Feil under utpakking av KRVMFTP.EXE !    "_s;
        QTest::newRow("unpacked") << u"signed"_s << 0 << true << QByteArray("new")
                                  << QStringList{u"run -y"_s};
        // After a failed unpack leaves "half", the backup "old" is copied back, and the message
        // ends with a pause for Enter.
        QTest::newRow("unpacking failed half-way")
            << u"signed"_s << 3 << true << QByteArray("old")
            << QStringList{u"run -y"_s,
                           u":"_s,
                           failed + u"Forrige versjon er lagt tilbake."_s,
                           u":"_s,
                           u":  Trykk ENTER"_s,
                           u"<pause>"_s};
        // Without a backup the half-written program stays; the reason line, a path after ":  /",
        // is logged as "why".
        QTest::newRow("unpacking failed, no backup")
            << u"signed"_s << 3 << false << QByteArray("half")
            << QStringList{
                   u"run -y"_s, u":"_s, failed + u"Forrige versjon kunne ikke legges tilbake:"_s,
                   u"why"_s,    u":"_s, u":  Trykk ENTER"_s,
                   u"<pause>"_s};
        // An unsigned package never reaches the base Run; only the message is printed, and Run
        // returns 1.
        QTest::newRow("unsigned never runs")
            << u"unsigned"_s << 0 << true << QByteArray("old")
            << QStringList{u"KRVMFTP.EXE kjøres ikke: pakken er ikke signert."_s};
    }
    void updateHost()
    {
        QFETCH(QString, package);
        QFETCH(int, unpackCode);
        QFETCH(bool, backup);
        QFETCH(QByteArray, program);
        QFETCH(QStringList, log);
        QTemporaryDir dir;
        TrustChainKey(dir.path());
        const QByteArray body = "the package";
        QVERIFY(WriteBytes(dir.filePath(u"krvmftp.exe"_s),
                           package == u"signed" ? platform::Sign(body, ChainKey().Secret) : body));
        QVERIFY(WriteBytes(dir.filePath(u"KRVMini.EXE"_s), "old"));
        if (backup)
            QVERIFY(WriteBytes(dir.filePath(u"KRVMini.000"_s), "old"));
        QStringList seen;
        platform::BatchHost base;
        // Lines after ":  /" carry a path that differs on each run, so they are recorded as "why".
        base.Print = [&seen](const QString &l) {
            seen << (l.startsWith(u":  /"_s) ? u"why"_s : l);
        };
        base.Pause = [&seen] { seen << u"<pause>"_s; };
        base.Run = [&](const QString &, const QStringList &args, const QString &d) {
            seen << u"run "_s + args.join(u' ');
            // The fake unpacker overwrites KRVMini.EXE with "new" on success and "half" on
            // failure, so the test can tell whether the backup was put back.
            WriteBytes(QDir(d).filePath(u"KRVMini.EXE"_s), unpackCode ? "half" : "new");
            return unpackCode;
        };
        // The wrapped host checks the package against the folder's key file before handing Run to
        // base.
        const platform::BatchHost host = platform::UpdateBatchHost(dir.path(), base);
        QCOMPARE(host.Run(dir.filePath(u"krvmftp.exe"_s), {u"-y"_s}, dir.path()),
                 package == u"signed" ? unpackCode : 1);
        QCOMPARE(seen, log);
        QCOMPARE(ReadBytes(dir.filePath(u"KRVMini.EXE"_s)), program);
        // A program put back from the backup must also be executable.
        if (program == "old" && package == u"signed")
            QVERIFY(QFileInfo(dir.filePath(u"KRVMini.EXE"_s)).isExecutable());
    }

    // The claim that decides who runs the batch file lies where no other
    // user can take it first.
    void claimFolder_data()
    {
        QTest::addColumn<QString>("runtime"); // "private", "shared" or "none"
        QTest::addColumn<bool>("used");
        QTest::newRow("the user's own runtime folder") << u"private"_s << true;
        QTest::newRow("a runtime folder others may write to") << u"shared"_s << false;
        QTest::newRow("no runtime folder") << u"none"_s << false;
    }
    void claimFolder()
    {
        QFETCH(QString, runtime);
        QFETCH(bool, used);
        QTemporaryDir dir;
        // The variable is saved here and restored before the comparison, so a failing row does not
        // leave it changed for later tests.
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        const bool had = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        if (runtime == u"none") {
            qunsetenv("XDG_RUNTIME_DIR");
        } else {
            // "private" gives read, write and execute to the owner only; "shared" adds them for
            // others, which ClaimFolder must refuse.
            QVERIFY(QFile::setPermissions(
                dir.path(),
                runtime == u"private"
                    ? QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                    : QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                          QFileDevice::ReadOther | QFileDevice::WriteOther |
                          QFileDevice::ExeOther));
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
        }
        // When the runtime folder is not used, the folder passed in comes back unchanged, blank
        // included.
        const QString folder = platform::ClaimFolder(u"/srv/desk B"_s);
        if (had)
            qputenv("XDG_RUNTIME_DIR", saved);
        else
            qunsetenv("XDG_RUNTIME_DIR");
        QCOMPARE(folder, used ? dir.path() : u"/srv/desk B"_s);
    }

    void ftpNoServer()
    {
        QTemporaryDir local;
        const QString scriptFile = local.filePath(u"s.tmp"_s);
        QVERIFY(WriteBytes(scriptFile, "krv\r\nbrunostpai\r\nget krvmftp.exe\r\nbye\r\n"));
        QStringList conversation;
        // Port 1 on loopback: nobody listens there.
        QCOMPARE(platform::RunFtpScript(scriptFile, u"127.0.0.1:1"_s, local.path(),
                                        [&](const QString &l) { conversation << l; }),
                 1);
        // A failed connection leaves no package behind.
        QVERIFY(!QFileInfo::exists(local.filePath(u"krvmftp.exe"_s)));
        // A script file that does not exist also gives 1.
        QCOMPARE(platform::RunFtpScript(local.filePath(u"gone.tmp"_s), u"127.0.0.1:1"_s,
                                        local.path(), [&](const QString &l) { conversation << l; }),
                 1);
    }
};

QTEST_GUILESS_MAIN(TestUpdateBatch)
#include "tst_updatebatch.moc"
