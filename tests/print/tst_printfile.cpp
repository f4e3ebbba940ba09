/*
 * Tests the print-file path. It covers turning text into printer bytes, writing the print file
 * with a retry loop while it cannot be opened, writing the batch file that copies it to the port,
 * and logging when the port's device is missing. A counting retry wait replaces the real one, so
 * tests can count the pauses and remove a blocking directory after a chosen number of them. The
 * case where the file never frees up runs in a child process, because giving up ends the program.
 * Every test starts from a reset program state in one shared temporary directory, and cleanup
 * removes what the tests leave there.
 */
#include "app/global.h"
#include "platform/batchrunner.h"
#include "print/print.h"
#include "tests/support/modal.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Returns "<missing>" rather than an empty array when the file cannot be opened, so an absent file
// never equals an expected empty result.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Truncate makes an older, longer content vanish; a failing QVERIFY here returns only from this
// helper, with the failure recorded.
void WriteText(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// The directory gets a trailing slash, e.g. "/tmp/abc" is stored as "/tmp/abc/".
void SetAppPath(const QString &dir)
{
    app::Global().AppPath = dir + u'/';
}

// Number of retry pauses asked for since the last reset.
int g_waits = 0;
QString g_blocker; // a directory standing where the print file should be
// The pause whose count equals this removes g_blocker; the count starts at 1, so 0 leaves the
// blocker in place for good.
int g_freeAfterWaits = 0;

// Each pause must ask for exactly one second. With g_freeAfterWaits at 9, the ninth call removes
// the directory, so the next attempt can open the file.
void CountingWait(float seconds)
{
    QCOMPARE(seconds, 1.0f);
    if (++g_waits == g_freeAfterWaits)
        QDir(g_blocker).removeRecursively();
}

// The print file stays unwritable: the message must name the file and the
// program must end after ten attempts.
int PrintFileStaysLocked(const QStringList &args)
{
    // The parent passes its temporary directory as the first argument.
    const QString dir = args.value(0);
    SetAppPath(dir);
    // A directory at the print file's path makes opening it for writing fail on every attempt.
    g_blocker = dir + u"/PRINT.TXT";
    QDir().mkpath(g_blocker);
    // g_freeAfterWaits stays 0 in the child, so the blocker is never removed.
    print::SetRetryWait(&CountingWait);
    // The handler prints the pause count and the box text to stdout for the parent to check,
    // flushes because the process ends right after, then presses Return to close the box.
    auto answer = testsupport::AnswerModal([](QWidget *w) {
        std::printf("waits=%d\nmessage=%s\n", g_waits,
                    qobject_cast<QMessageBox *>(w)->text().toUtf8().constData());
        std::fflush(stdout);
        QTest::keyClick(w, Qt::Key_Return);
    });
    print::WritePrintFile({QString(), u"x"_s}, g_blocker);
    // Any exit code but 0 fails the parent's check; 42 marks a return from WritePrintFile.
    return 42; // WritePrintFile came back: the program did not end
}

// Registered before main, which runs a child scenario before any test case.
const bool g_registered = [] {
    // "locked" is the name that lockedForGoodEndsTheProgram passes to RunChild.
    testsupport::RegisterChild(u"locked"_s, &PrintFileStaysLocked);
    return true;
}();

} // namespace

class TestPrintFile : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        // Logging is on, so failures that go to the log can be checked.
        testsupport::ResetProgramState(m_dir.path()).LogEnabled = true;
        g_waits = 0;
        g_freeAfterWaits = 0;
        // Reinstalled each time because timersRunBetweenAttempts swaps in the real wait.
        print::SetRetryWait(&CountingWait);
    }

    void charset_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("each letter its own byte")
            << u"ÆØÅæøå"_s << QByteArray("\x92\x9D\x8F\x91\x9B\x86");
        QTest::newRow("among plain text")
            << u"Kjøtt på Ærø"_s << QByteArray("Kj\x9Btt p\x86 \x92r\x9B");
        QTest::newRow("other letters stay Windows-1252")
            << u"é ü € ½"_s << QByteArray("\xE9 \xFC \x80 \xBD");
        // A character that has no byte in the code page becomes a single '?'.
        QTest::newRow("outside the code page") << u"Ω"_s << QByteArray("?");
        QTest::newRow("form feed passes") << u"a\fb"_s << QByteArray("a\fb");
        // No text gives no bytes.
        QTest::newRow("empty") << QString() << QByteArray();
    }
    void charset()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(print::ToPrinterCharset(text), bytes);
    }

    void printFileBytes_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QByteArray>("bytes");
        // Only the entry at index 0, so just the leading 0x0F byte is written and no line end.
        QTest::newRow("no lines") << QStringList{QString()} << QByteArray("\x0F");
        // Index 0 is skipped, and each written line ends in CR LF.
        QTest::newRow("index 0 is never written")
            << QStringList{u"zero"_s, u"one"_s} << QByteArray("\x0Fone\r\n");
        QTest::newRow("Norwegian letters and é")
            << QStringList{QString(), u"2 stk Smørbrød på fat, Ærfugl, Café"_s}
            << QByteArray("\x0F"
                          "2 stk Sm\x9B"
                          "rbr\x9B"
                          "d p\x86 fat, \x92rfugl, Caf\xE9\r\n");
        // {"", "", "x", ""} gives the leading byte, then CR LF, then "x" CR LF, then CR LF: entry
        // 0 adds nothing, each later one adds its line end.
        QTest::newRow("empty lines keep their line end")
            << QStringList{QString(), QString(), u"x"_s, QString()}
            << QByteArray("\x0F\r\nx\r\n\r\n");
    }
    void printFileBytes()
    {
        QFETCH(QStringList, lines);
        QFETCH(QByteArray, bytes);
        const QString file = m_dir.filePath(u"PRINT.TXT"_s);
        // 4000 bytes of an older job; a matching shorter result proves that the file is truncated,
        // not overwritten in place.
        WriteText(file, QByteArray(4000, 'o')); // an older, longer job
        print::WritePrintFile(lines, file);
        QCOMPARE(ReadAll(file), bytes);
        // A file that is free at once needs no pause.
        QCOMPARE(g_waits, 0);
    }

    // arg(i, 5) right-aligns into five characters, so 5000 becomes " 5000", which is why the last
    // line has two blanks after "Linje".
    void longPrint()
    {
        QStringList lines{QString()};
        for (int i = 1; i <= 5000; ++i)
            lines << u"Linje %1 æøå"_s.arg(i, 5);
        const QString file = m_dir.filePath(u"PRINT.TXT"_s);
        print::WritePrintFile(lines, file);
        const QByteArray bytes = ReadAll(file);
        QCOMPARE(bytes.count("\r\n"), 5000);
        QVERIFY(bytes.endsWith("Linje  5000 \x91\x9B\x86\r\n"));
    }

    // Nine blocked attempts: the ninth pause removes the directory, and the attempt after it
    // writes the file.
    void lockedForNineAttempts()
    {
        const QString file = m_dir.filePath(u"PRINT.TXT"_s);
        g_blocker = file;
        QVERIFY(QDir().mkpath(file));
        g_freeAfterWaits = 9;
        print::WritePrintFile({QString(), u"sent late"_s}, file);
        QCOMPARE(g_waits, 9);
        QCOMPARE(ReadAll(file), QByteArray("\x0Fsent late\r\n"));
    }

    // The real wait lets the program's timers run, here the one that frees
    // the file.
    void timersRunBetweenAttempts()
    {
        // The real wait is used here, so pauses let timers run.
        print::SetRetryWait(nullptr);
        const QString file = m_dir.filePath(u"PRINT.TXT"_s);
        QVERIFY(QDir().mkpath(file));
        // The timer fires at 1.5 s. With one-second pauses, attempts at about 0 s and 1 s fail,
        // and the one after the second pause succeeds.
        QTimer::singleShot(1500, [file] { QDir(file).removeRecursively(); });
        print::WritePrintFile({QString(), u"x"_s}, file);
        QCOMPARE(ReadAll(file), QByteArray("\x0Fx\r\n"));
    }

    void lockedForGoodEndsTheProgram()
    {
        // A separate process, because the program ends when the file stays locked.
        const testsupport::ChildResult r = testsupport::RunChild(u"locked"_s, {m_dir.path()});
        QVERIFY(r.Finished);
        // Exit code 0 means the program ended; 42 would mean WritePrintFile returned.
        QCOMPARE(r.ExitCode, 0);
        const QString out = QString::fromUtf8(r.Out);
        // Ten pauses have passed when the box appears.
        QVERIFY2(out.contains(u"waits=10\n"), qPrintable(out));
        const QString expected =
            u"message=Intern feil nr: 324761342 ("_s + m_dir.path() + u"/PRINT.TXT): ";
        QVERIFY2(out.contains(expected), qPrintable(out));
        // The description of the failure follows the path.
        QVERIFY2(!out.section(expected, 1).trimmed().isEmpty(), qPrintable(out));
    }

    // The batch file is filled first with other content, so the check proves it is rewritten.
    void batchFileText()
    {
        WriteText(m_dir.filePath(u"printfil.bat"_s), "del c:\\*.*\r\n");
        print::SendToPrinterPort(m_dir.filePath(u"PRINT.TXT"_s));
        // The written text keeps %1 and %2 as they stand, not the paths.
        QCOMPARE(ReadAll(m_dir.filePath(u"printfil.bat"_s)), QByteArray("copy %1 %2\r\n\r\n"));
        // The batch runs after SendToPrinterPort returns; waiting for the runner keeps it from
        // outliving the test.
        QTRY_VERIFY(platform::BatchesIdle());
    }

    // The whole port path: print file, batch file, runner, the device that
    // the INI key LPT1 names. Jobs add up on the device as on paper.
    void portPathReachesTheDevice()
    {
        const QString device = m_dir.filePath(u"lp0"_s);
        // A lower-case, indented "lpt1 = x" comes before "LPT1=lp0"; the device check at the end
        // shows that lp0 is the one used.
        WriteText(m_dir.filePath(u"KRVMini.INI"_s), "LOG=1\r\n  lpt1 = x\r\nLPT1=lp0\r\n");
        QVERIFY(testsupport::ApplyIniFile(m_dir.filePath(u"KRVMini.INI"_s)));
        const QString file = m_dir.filePath(u"PRINT.TXT"_s);
        print::WritePrintFile({QString(), u"Ordre 1 ø"_s}, file);
        print::SendToPrinterPort(file);
        QTRY_VERIFY(platform::BatchesIdle());
        print::WritePrintFile({QString(), u"Ordre 2\f"_s}, file);
        print::SendToPrinterPort(file);
        QTRY_VERIFY(platform::BatchesIdle());
        // The second job is added after the first, and its form feed passes through before the CR
        // LF.
        QCOMPARE(ReadAll(device), QByteArray("\x0FOrdre 1 \x9B\r\n\x0FOrdre 2\f\r\n"));
        // Nothing failed, so no log file was created.
        QVERIFY(!QFile::exists(m_dir.filePath(u"HVLK.LOG"_s)));
    }

    void missingDeviceIsLogged_data()
    {
        QTest::addColumn<bool>("logging");
        QTest::newRow("logging on") << true;
        QTest::newRow("logging off") << false;
    }
    // The device lies in a directory that does not exist, so the copy to it fails.
    void missingDeviceIsLogged()
    {
        QFETCH(bool, logging);
        app::Global().LogEnabled = logging;
        const QString missing = m_dir.filePath(u"no-such-dir/lp0"_s);
        WriteText(m_dir.filePath(u"KRVMini.INI"_s), "LPT1=" + missing.toUtf8() + "\r\n");
        QVERIFY(testsupport::ApplyIniFile(m_dir.filePath(u"KRVMini.INI"_s)));
        const QString file = m_dir.filePath(u"PRINT.TXT"_s);
        print::WritePrintFile({QString(), u"x"_s}, file);
        print::SendToPrinterPort(file);
        QTRY_VERIFY(platform::BatchesIdle());
        const QString log = m_dir.filePath(u"HVLK.LOG"_s);
        if (logging) {
            QTRY_VERIFY(QFile::exists(log));
            QVERIFY2(ReadAll(log).contains(QByteArray("LPT1 (" + missing.toUtf8() + ") failed")),
                     ReadAll(log).constData());
        } else {
            // A short pause gives a late log write the chance to show before absence is asserted.
            QTest::qWait(50);
            QVERIFY(!QFile::exists(log));
        }
    }

    // All test functions share one directory, so per-test files are removed here.
    void cleanup()
    {
        QFile::remove(m_dir.filePath(u"KRVMini.INI"_s));
        QFile::remove(m_dir.filePath(u"HVLK.LOG"_s));
        QFile::remove(m_dir.filePath(u"lp0"_s));
        // PRINT.TXT may be left as a blocking directory or as a file; both are removed.
        QDir(m_dir.filePath(u"PRINT.TXT"_s)).removeRecursively();
        QFile::remove(m_dir.filePath(u"PRINT.TXT"_s));
    }

private:
    QTemporaryDir m_dir;
};

KRV_TEST_MAIN(TestPrintFile)
#include "tst_printfile.moc"
