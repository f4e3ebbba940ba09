/*
 * Runs start-up, EndProgram and WriteSettings inside child copies of the test executable and
 * checks what those children print and leave on disk. Each scenario is registered under a name
 * during static initialisation. The parent reaches it through testsupport::RunChild, or through a
 * QProcess started with "--child" and the scenario name. The child writes "BOX:" lines for the
 * message boxes it answers and one "MAINMENU" line with the program state, and the test slots
 * parse these lines. The lock tests keep one child running in "hold" mode and release it by
 * creating a file named "release" in its folder.
 */
#include "app/endprogram.h"
#include "app/global.h"
#include "app/startup.h"
#include "tests/support/files.h"
#include "tests/support/testmain.h"
#include "ui/msgbox.h"
#include "ui/wait.h"

#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace Qt::StringLiterals;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

namespace {

// Writes one line and flushes at once, so the parent reading the pipe gets every line even when
// the child then ends abruptly, as EndProgram makes it do.
void Say(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

// Answers every message box the child shows with Enter, after saying its text.
void AnswerEveryBox()
{
    // The timer is parented to qApp and never stopped, so it keeps answering boxes for the whole
    // life of the child.
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        // Only a QMessageBox that is the active modal widget is handled; a dialog of any other
        // type is left alone.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box->property("answered").toBool())
            return;
        // The property marks a box that is already handled, so a box still open at the next 20 ms
        // tick is neither reported nor pressed a second time.
        box->setProperty("answered", true);
        Say(u"BOX:"_s + box->text());
        // Return presses the box's default button.
        QTest::keyClick(box, Qt::Key_Return);
    });
    timer->start(20);
}

// The desk started in a folder of its own: args folder [hold]. The main menu
// stand-in reports the state and, when asked to hold, keeps the program (and
// its lock) running until a file named "release" appears.
int StartUpScenario(const QStringList &args)
{
    AnswerEveryBox();
    const QString folder = args.value(0);
    // QStringList::value gives an empty string for a missing argument, so a call with only the
    // folder runs without holding.
    const bool hold = args.value(1) == u"hold";
    // The lambda stands in for the main menu; the value StartUpIn returns becomes the child's exit
    // code.
    return app::StartUpIn(folder, [&] {
        const app::AppState &g = app::Global();
        // Each flag is printed as 0 or 1 and each field is separated by a blank, so the tests can
        // match whole fields such as "DevMode=1". AppPath is printed as it is stored, trailing
        // separator included.
        Say(u"MAINMENU AppPath=%1 DevMode=%2 Missing=%3 Log=%4 Print=%5 Server=%6"_s.arg(g.AppPath)
                .arg(int(g.DevMode))
                .arg(int(g.SettingsMissing))
                .arg(int(g.LogEnabled))
                .arg(int(g.PrintEnabled))
                .arg(g.ServerHost));
        // Without "hold" the menu returns at once, so the child ends right after printing.
        if (!hold)
            return;
        QEventLoop loop;
        QTimer poll;
        // Checks for the release file every 20 ms and ends the local loop once it exists.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (QFile::exists(folder + u"/release"))
                loop.quit();
        });
        poll.start(20);
        // The 30 s cap ends a held child even if the parent never writes the release file.
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
    });
}

// EndProgram deep inside a modal window, a message box, a local event loop
// and a wait: the process ends at once, with status 0.
int NestedEndScenario(const QStringList &)
{
    // The levels are nested in this order: the outer dialog's exec; an info box shown from a zero
    // timer; 50 ms later, a local event loop inside that box; inside the loop, a 5 s wait; and
    // EndProgram 10 ms into the wait. An "AFTER" line is printed only if control gets back out of
    // its level.
    QDialog outer;
    QTimer::singleShot(0, [] {
        QTimer::singleShot(50, [] {
            QEventLoop loop;
            QTimer::singleShot(0, [] {
                QTimer::singleShot(10, [] { app::EndProgram(); });
                ui::WaitSeconds(5.0f);
                Say(u"AFTER WAIT"_s);
            });
            loop.exec();
            Say(u"AFTER LOOP"_s);
        });
        ui::ShowInfo(u"inner"_s);
        Say(u"AFTER BOX"_s);
    });
    outer.exec();
    Say(u"AFTER DIALOG"_s);
    // Reached only if the outer dialog returned. The test expects status 0, so 5 tells that the
    // program was not ended from within.
    return 5;
}

// WriteSettings with the raw field texts: args folder company department password.
int WriteSettingsScenario(const QStringList &args)
{
    // Boxes are answered so that the restart or failure message cannot block the child.
    AnswerEveryBox();
    // AppPath is set to the given folder, so the settings files are written and read there.
    app::Global().AppPath = app::FolderWithSeparator(args.value(0));
    // The three texts go through unchanged, in the order company, department, password; any
    // trimming or conversion is WriteSettings' own.
    app::WriteSettings(args.value(1), args.value(2), args.value(3));
}

// Runs during static initialisation, before main, so the child entry point can find each scenario
// by name; the bool exists only to run the lambda.
const bool g_registered = [] {
    testsupport::RegisterChild(u"startup"_s, StartUpScenario);
    testsupport::RegisterChild(u"nestedend"_s, NestedEndScenario);
    testsupport::RegisterChild(u"writesettings"_s, WriteSettingsScenario);
    return true;
}();

QString Text(const QByteArray &out)
{
    // Child output is decoded from the local 8-bit encoding, so box texts with non-ASCII letters
    // compare as QString.
    return QString::fromLocal8Bit(out);
}

} // namespace

class TestStartUp : public QObject
{
    Q_OBJECT
private slots:
    // A second copy from the same folder is refused while the first runs; a
    // copy in another folder runs; the lock goes with the first process.
    void secondCopyIsRefused()
    {
        // Two separate folders: a shares a lock with the first process, b does not.
        QTemporaryDir a, b;
        QProcess first;
        // Started directly, not through RunChild, so its output can be read while it is still
        // running.
        first.start(QCoreApplication::applicationFilePath(),
                    {u"--child"_s, u"startup"_s, a.path(), u"hold"_s});
        QVERIFY(first.waitForStarted());
        QByteArray firstOut;
        // Reads output in pieces for up to 200 × 100 ms, until the menu line has arrived.
        for (int i = 0; i < 200 && !firstOut.contains("MAINMENU"); ++i) {
            first.waitForReadyRead(100);
            firstOut += first.readAllStandardOutput();
        }
        QVERIFY2(firstOut.contains("MAINMENU"), firstOut.constData());
        // The lock file is compared byte for byte while the first child holds the lock.
        QCOMPARE(ReadBytes(a.filePath(u"KRVMINI.LOC"_s)), QByteArray("MURVEL FILE !\r\n\r\n"));

        // A second start in the same folder ends normally with status 0, shows the refusal box and
        // never reaches the menu.
        const auto second = testsupport::RunChild(u"startup"_s, {a.path()});
        QVERIFY(second.Finished);
        QCOMPARE(second.ExitCode, 0);
        QVERIFY2(Text(second.Out).contains(u"BOX:KRVMini er allerede startet"),
                 second.Out.constData());
        QVERIFY(!second.Out.contains("MAINMENU"));

        // The lock is per folder: a start in folder b reaches its menu while a is still held.
        const auto elsewhere = testsupport::RunChild(u"startup"_s, {b.path()});
        QCOMPARE(elsewhere.ExitCode, 0);
        QVERIFY2(elsewhere.Out.contains("MAINMENU"), elsewhere.Out.constData());

        // The release file ends the held child, and a later start in a then shows no box, so the
        // lock went away with the first process.
        QVERIFY(WriteBytes(a.filePath(u"release"_s), ""));
        QVERIFY(first.waitForFinished(10000));
        QCOMPARE(first.exitCode(), 0);

        const auto again = testsupport::RunChild(u"startup"_s, {a.path()});
        QVERIFY2(again.Out.contains("MAINMENU"), again.Out.constData());
        QVERIFY(!again.Out.contains("BOX:"));
    }

    // The program itself holds the lock while its main menu is up, and the
    // system releases it even when the program is killed.
    void programHoldsTheLockUntilItEnds()
    {
        // The test needs the built executable beside the test binary; when it is missing, the test
        // is skipped rather than failed.
        const QString program = QCoreApplication::applicationDirPath() + u"/KRVMini.EXE"_s;
        if (!QFile::exists(program))
            QSKIP("KRVMini.EXE is not built");
        QTemporaryDir dir;
        // The program is copied into a fresh folder, so its lock file is created there.
        const QString copy = dir.filePath(u"KRVMini.EXE"_s);
        QVERIFY(QFile::copy(program, copy));
        QProcess desk;
        // The program's own output goes straight to the test's console instead of being buffered
        // in a pipe that nobody reads.
        desk.setProcessChannelMode(QProcess::ForwardedChannels);
        desk.start(copy, {});
        QVERIFY(desk.waitForStarted());
        // The lock file appears when the program has taken the lock.
        for (int i = 0; i < 100 && !QFile::exists(dir.filePath(u"KRVMINI.LOC"_s)); ++i)
            QTest::qWait(100);
        QTest::qWait(200);
        const auto refused = testsupport::RunChild(u"startup"_s, {dir.path()});
        QVERIFY2(Text(refused.Out).contains(u"BOX:KRVMini er allerede startet"),
                 refused.Out.constData());
        // A kill gives the program no orderly shutdown. The start that follows still reaches its
        // menu, so freeing the lock does not depend on the program's own exit code.
        desk.kill();
        QVERIFY(desk.waitForFinished(10000));
        const auto after = testsupport::RunChild(u"startup"_s, {dir.path()});
        QVERIFY2(after.Out.contains("MAINMENU"), after.Out.constData());
    }

    void startUp_data()
    {
        // Each entry is "name=content". The text is split at the first '=' and the content is
        // written as Latin-1 bytes.
        QTest::addColumn<QStringList>("files"); // name=content pairs
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("boxes");
        // An empty folder: expected are no settings, logging and printing on, and the default
        // server.
        QTest::newRow("fresh folder")
            << QStringList{}
            << QStringList{u"DevMode=0"_s, u"Missing=1"_s, u"Log=1"_s, u"Print=1"_s,
                           u"Server="_s + app::DefaultServerHost}
            << QStringList{};
        // Login settings, an INI file and an empty file of the third name. The row expects
        // development mode on, settings present, logging off and the server taken from the INI
        // file.
        QTest::newRow("settings and switches")
            << QStringList{u"HVLK.000=K1\r\n12\r\nPW\r\n"_s,
                           u"KRVMini.INI=LOG=0\r\nSERVER=127.0.0.1:8080\r\n"_s, u"KRVMini.VBP="_s}
            << QStringList{u"DevMode=1"_s, u"Missing=0"_s, u"Log=0"_s, u"Print=1"_s,
                           u"Server=127.0.0.1:8080"_s}
            << QStringList{};
        // PRINT=0 must give exactly one box, and it must come before the menu line (checked in the
        // loop below).
        QTest::newRow("print off is said once, before the menu")
            << QStringList{u"KRVMini.INI=PRINT=0\r\n"_s} << QStringList{u"Print=0"_s}
            << QStringList{u"Print er av !"_s};
        // A login file whose department line is 0 is still reported as missing settings.
        QTest::newRow("department 0 counts as missing")
            << QStringList{u"HVLK.000=K1\r\n0\r\nPW\r\n"_s} << QStringList{u"Missing=1"_s}
            << QStringList{};
        // A lock file that already exists must have the same bytes after the run (checked at the
        // end of startUp).
        QTest::newRow("an old lock file is reused as it is")
            << QStringList{u"KRVMINI.LOC=left over\r\n"_s} << QStringList{} << QStringList{};
    }
    void startUp()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, boxes);
        QTemporaryDir dir;
        for (const QString &f : files) {
            // Only the first '=' separates. For example "KRVMini.INI=LOG=0\r\n…" gives the file
            // name "KRVMini.INI" and the content "LOG=0\r\n…".
            const qsizetype eq = f.indexOf(u'=');
            QVERIFY(WriteBytes(dir.filePath(f.left(eq)), f.mid(eq + 1).toLatin1()));
        }
        // Read before the run, so the later check can show that start-up left an existing lock
        // file unchanged.
        const QByteArray lockBefore = ReadBytes(dir.filePath(u"KRVMINI.LOC"_s));
        const auto run = testsupport::RunChild(u"startup"_s, {dir.path()});
        QCOMPARE(run.ExitCode, 0);
        const QStringList lines = Text(run.Out).split(u'\n', Qt::SkipEmptyParts);
        QStringList shown;
        QString menu;
        // Box lines are collected without their "BOX:" prefix, in the order they were shown.
        for (const QString &line : lines) {
            if (line.startsWith(u"BOX:"))
                shown << line.mid(4);
            else if (line.startsWith(u"MAINMENU"))
                menu = line;
            // Once the menu line has been seen, every later line must also be a menu line; a box
            // after the menu fails the test.
            QVERIFY2(menu.isEmpty() || line.startsWith(u"MAINMENU"), "a box after the menu");
        }
        QVERIFY2(!menu.isEmpty(), run.Out.constData());
        // The trailing '/' and the blank after it pin the whole AppPath field, so a longer or
        // shorter path does not match.
        QVERIFY(menu.contains(u"AppPath="_s + dir.path() + u'/' + u' '));
        // The fields are compared whole after splitting on blanks, so "Log=1" cannot match part of
        // another value.
        const QStringList fields = menu.split(u' ');
        for (const QString &e : expected)
            QVERIFY2(fields.contains(e), qPrintable(menu));
        // Compares both the order and the number of the boxes; an empty list means no box may
        // appear.
        QCOMPARE(shown, boxes);
        if (!lockBefore.isEmpty())
            QCOMPARE(ReadBytes(dir.filePath(u"KRVMINI.LOC"_s)), lockBefore);
    }

    // Nothing can be created beside the program: no lock file, no log.
    // Start-up still reaches the main menu.
    void unwritableFolderStillStarts()
    {
        QTemporaryDir dir;
        // A link to a folder that does not exist makes the lock file impossible to create.
        QVERIFY(QFile::link(u"/nonexistent-krv/KRVMINI.LOC"_s, dir.filePath(u"KRVMINI.LOC"_s)));
        // A directory under the log file's name makes the log impossible to write, and LOG=1 makes
        // start-up try to write it.
        QVERIFY(QDir(dir.path()).mkdir(u"HVLK.LOG"_s));
        QVERIFY(WriteBytes(dir.filePath(u"KRVMini.INI"_s), "LOG=1\r\n"));
        const auto run = testsupport::RunChild(u"startup"_s, {dir.path()});
        QCOMPARE(run.ExitCode, 0);
        QVERIFY2(run.Out.contains("MAINMENU"), run.Out.constData());
        // Both failures pass without a message to the user.
        QVERIFY(!run.Out.contains("BOX:"));
    }

    void endProgramFromNestedLoops()
    {
        // The 20 s limit leaves room for the 5 s wait inside the nested levels.
        const auto run = testsupport::RunChild(u"nestedend"_s, {}, 20000);
        QVERIFY(run.Finished);
        QVERIFY(!run.Crashed);
        QCOMPARE(run.ExitCode, 0);
        // No "AFTER" line may appear: EndProgram must end the process before any level returns.
        QVERIFY2(!run.Out.contains("AFTER"), run.Out.constData());
    }

    void writeSettingsEndsTheProgram()
    {
        QTemporaryDir dir;
        // This file is present beforehand and must be deleted by a successful write (checked at
        // the end).
        QVERIFY(WriteBytes(dir.filePath(u"KRVMini.001"_s), "Firma\r\nAvdeling\r\n"));
        QVERIFY(WriteBytes(dir.filePath(u"HVLK.000"_s), "old\r\n"));
        // The raw inputs carry blanks, a leading zero and lower case. The expected file holds
        // "K1", "7" and "ABC".
        const auto run =
            testsupport::RunChild(u"writesettings"_s, {dir.path(), u" K1 "_s, u"007"_s, u"abc "_s});
        QVERIFY(run.Finished);
        QCOMPARE(run.ExitCode, 0);
        // The restart box must be the only output.
        QCOMPARE(Text(run.Out).trimmed(), u"BOX:Programmet må startes på nytt !"_s);
        const QByteArray written = ReadBytes(dir.filePath(u"HVLK.000"_s));
        // The first 14 bytes are K1, 7 and ABC, each followed by CR LF, then one empty line: 4 + 3
        // + 5 + 2 = 14.
        QVERIFY2(written.startsWith("K1\r\n7\r\nABC\r\n\r\n"), written.constData());
        // The whole file must be 14 + 20 + 2 = 36 bytes; the bytes past the first 14 are checked
        // only by their count.
        QCOMPARE(written.size(), qsizetype(14 + 20 + 2));
        QVERIFY(!QFile::exists(dir.filePath(u"KRVMini.001"_s)));
    }

    // When the file cannot be written the user is told so, not that the
    // program must be restarted, and the last login stays.
    void writeSettingsFailureIsReported()
    {
        QTemporaryDir dir;
        // A directory under the settings file's name makes the write fail.
        QVERIFY(QDir(dir.path()).mkdir(u"HVLK.000"_s));
        QVERIFY(WriteBytes(dir.filePath(u"KRVMini.001"_s), "Firma\r\n"));
        const auto run =
            testsupport::RunChild(u"writesettings"_s, {dir.path(), u"K1"_s, u"7"_s, u"X"_s});
        QCOMPARE(run.ExitCode, 0);
        QVERIFY2(Text(run.Out).startsWith(u"BOX:Innstillingene ble ikke lagret"),
                 run.Out.constData());
        // The failure box replaces the restart message; the restart text must not appear at all.
        QVERIFY(!run.Out.contains("startes på nytt"));
        // The extra file is kept when saving fails.
        QVERIFY(QFile::exists(dir.filePath(u"KRVMini.001"_s)));
    }
};

KRV_TEST_MAIN(TestStartUp)
#include "tst_startup.moc"
