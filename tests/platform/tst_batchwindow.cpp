/*
 * Drives a BatchWindow through RunBatchText with the window's own BatchHost, checking its text and
 * when its Paused and Finished signals fire. The batch text runs from a callable passed to Run,
 * and a small shell script plays the program the batch file calls. The spies are attached before
 * Run, so no early signal is missed.
 */
#include "platform/batchwindow.h"
#include "tests/support/files.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using testsupport::WriteBytes;

// The update's messages on a counter without a terminal program: the batch
// file's lines and its programs' output appear in krvbat's own window, and
// its pause holds until Enter is pressed there.
class TestBatchWindow : public QObject
{
    Q_OBJECT
private slots:
    // Both ways of ending the pause must let the batch file go on in the same way.
    void pauseWaitsForEnter_data()
    {
        QTest::addColumn<bool>("closeInstead");
        QTest::newRow("Enter") << false;
        QTest::newRow("closing the window") << true;
    }
    void pauseWaitsForEnter()
    {
        QFETCH(bool, closeInstead);
        QTemporaryDir dir;
        // The script writes one line to stdout and one to stderr and exits 2, so the errorlevel
        // branch is taken.
        QVERIFY(WriteBytes(dir.filePath(u"pkg.sh"_s),
                           "#!/bin/sh\necho \"testing: KRVMini.EXE\"\necho damaged >&2\nexit 2\n"));
        platform::BatchWindow window;
        window.show();
        QSignalSpy finished(&window, &platform::BatchWindow::Finished);
        QSignalSpy paused(&window, &platform::BatchWindow::Paused);
        const platform::BatchHost host = window.Host();
        // The cls inside the batch text clears what came before, so at the pause the window shows
        // only the two echo lines.
        const QString batch =
            u"@echo off\r\npkg.sh t\r\nif errorlevel 1 goto err_zip\r\n:err_zip\r\ncls\r\n"
            u"echo :  Feil i filen KRVMFTP.EXE !    Oppdatering avbrutt.\r\necho :  Trykk ENTER\r\n"
            u"pause >nul\r\necho after the pause\r\n"_s;
        window.Run(
            [batch, dir = dir.path(), host] { return platform::RunBatchText(batch, dir, host); });
        // Paused fires once the pause is reached, before any key is pressed.
        QTRY_COMPARE_WITH_TIMEOUT(paused.size(), 1, 30000);
        QVERIFY(window.WaitingForEnter());
        QCOMPARE(window.Text(),
                 u":  Feil i filen KRVMFTP.EXE !    Oppdatering avbrutt.\n:  Trykk ENTER"_s);
        // A key other than Return leaves the pause waiting and Finished unfired.
        QTest::keyClick(&window, Qt::Key_Space); // not Enter: still waiting
        QVERIFY(window.WaitingForEnter());
        QCOMPARE(finished.size(), 0);

        if (closeInstead)
            window.close();
        else
            QTest::keyClick(&window, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        // The finished level is still the script's exit code 2, after the later echo, cls and
        // pause commands.
        QCOMPARE(finished.first().first().toInt(), 2);
        // Output written after the pause is still appended to the window.
        QVERIFY(window.Text().endsWith(u"after the pause"_s));
        QVERIFY(!window.WaitingForEnter());
    }

    // What a program run from the batch file writes, on either channel, is
    // shown before the batch file goes on.
    void programOutputShown()
    {
        QTemporaryDir dir;
        // printf writes to stderr without a trailing newline; the expected text shows that output
        // still ends its own line before "done".
        QVERIFY(WriteBytes(dir.filePath(u"pkg.sh"_s),
                           "#!/bin/sh\necho \"  testing: KRVMini.EXE\"\nprintf 'no end' >&2\n"));
        platform::BatchWindow window;
        QSignalSpy finished(&window, &platform::BatchWindow::Finished);
        const platform::BatchHost host = window.Host();
        window.Run([dir = dir.path(), host] {
            return platform::RunBatchText(u"@echo off\r\npkg.sh t\r\necho done"_s, dir, host);
        });
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        QCOMPARE(finished.first().first().toInt(), 0);
        // The program's leading blanks are kept, and the text has no trailing newline.
        QCOMPARE(window.Text(), u"  testing: KRVMini.EXE\nno end\ndone"_s);
    }
};

KRV_TEST_MAIN(TestBatchWindow)
#include "tst_batchwindow.moc"
