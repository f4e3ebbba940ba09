/*
 * Tests sending the print file to the port named in the program's PrinterPort setting.
 * ParsePrinterTarget sorts that setting into a device or file port, a tcp address or a cups queue,
 * and ParsePrinterStatus reads the printer's status answers. SendToPrinterPort is driven end to
 * end against FakeEscPosPrinter on loopback and against a scripted lp placed on PATH. init runs
 * before each test, giving a fresh temporary directory, program state reset into it and short
 * deadlines; results are read from the printer's recorded jobs and from the PrinterAlarm
 * singleton's text and active flag.
 */
#include "app/global.h"
#include "print/print.h"
#include "print/printerport.h"
#include "tests/print/fakeescpos.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using testsupport::FakeEscPosPrinter;

namespace {

// Returns "<missing>" when the file cannot be opened, so a failed comparison shows a missing file.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Short enough for the tests, long enough for a loaded machine's loopback.
print::PrinterDeadlines TestDeadlines()
{
    // Every test gets these through init; printQueue lowers QueueMs further for its hanging lp.
    print::PrinterDeadlines d;
    d.ConnectMs = 2000;
    d.WriteMs = 1500;
    d.StatusMs = 400;
    d.QueueMs = 3000;
    return d;
}

} // namespace

class TestNetworkPrinter : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    // Writes the lines with WritePrintFile to PRINT.TXT in the test's directory, replacing any
    // earlier file, and returns its path; it needs init to have made m_dir.
    QString PrintFile(const QStringList &lines)
    {
        const QString file = m_dir->filePath(u"PRINT.TXT"_s);
        print::WritePrintFile(lines, file);
        return file;
    }

private slots:
    void init()
    {
        // Replacing the pointer deletes the previous test's directory with its files.
        m_dir = std::make_unique<QTemporaryDir>();
        testsupport::ResetProgramState(m_dir->path());
        print::SetPrinterDeadlines(TestDeadlines());
    }

    void parsesTargets_data()
    {
        QTest::addColumn<QString>("lpt1");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("where"); // host:port or queue
        QTest::addColumn<bool>("usable");
        // The kind is kept as an int, as the enum is not registered as a test column type.
        QTest::newRow("device") << u"/dev/usb/lp0"_s << int(print::PrinterTarget::Port) << QString()
                                << true;
        QTest::newRow("file") << u"C:/KRV/printer.out"_s << int(print::PrinterTarget::Port)
                              << QString() << true;
        // A tcp target without a port gets 9100.
        QTest::newRow("tcp default port")
            << u"tcp://192.168.1.50"_s << int(print::PrinterTarget::Network)
            << u"192.168.1.50:9100"_s << true;
        QTest::newRow("tcp with port")
            << u"TCP://kasse-skriver:9101"_s << int(print::PrinterTarget::Network)
            << u"kasse-skriver:9101"_s << true;
        // A trailing slash is accepted, while a path after the host is not.
        QTest::newRow("tcp trailing slash")
            << u"tcp://10.0.0.9/"_s << int(print::PrinterTarget::Network) << u"10.0.0.9:9100"_s
            << true;
        QTest::newRow("tcp no host")
            << u"tcp://"_s << int(print::PrinterTarget::Network) << QString() << false;
        // 99999 is beyond the 16-bit port range, so the target is unusable.
        QTest::newRow("tcp bad port")
            << u"tcp://printer:99999"_s << int(print::PrinterTarget::Network) << QString() << false;
        QTest::newRow("tcp with path")
            << u"tcp://printer/queue"_s << int(print::PrinterTarget::Network) << QString() << false;
        QTest::newRow("cups") << u"cups:Kjokken"_s << int(print::PrinterTarget::Queue)
                              << u"Kjokken"_s << true;
        QTest::newRow("cups empty")
            << u"cups:"_s << int(print::PrinterTarget::Queue) << QString() << false;
        // A queue name starting with a dash, or one with a blank, is unusable.
        QTest::newRow("cups option")
            << u"cups:-oraw"_s << int(print::PrinterTarget::Queue) << QString() << false;
        QTest::newRow("cups blank")
            << u"cups:a b"_s << int(print::PrinterTarget::Queue) << QString() << false;
    }
    void parsesTargets()
    {
        QFETCH(QString, lpt1);
        QFETCH(int, kind);
        QFETCH(QString, where);
        QFETCH(bool, usable);
        const print::PrinterTarget t = print::ParsePrinterTarget(lpt1);
        QCOMPARE(int(t.Type), kind);
        // A target is usable exactly when its Error text is empty.
        QCOMPARE(t.Error.isEmpty(), usable);
        // Host and port, or the queue name, are checked only for usable rows.
        if (usable && kind == print::PrinterTarget::Network)
            QCOMPARE(t.Host + u':' + QString::number(t.TcpPort), where);
        if (usable && kind == print::PrinterTarget::Queue)
            QCOMPARE(t.QueueName, where);
    }

    void parsesStatus_data()
    {
        QTest::addColumn<QByteArray>("answers");
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("paperEnd");
        QTest::addColumn<bool>("coverOpen");
        // Each answers value holds the bytes as received for the status queries in turn; no bytes
        // leave the status unknown.
        QTest::newRow("silent") << QByteArray() << false << false << false;
        QTest::newRow("all well") << QByteArray("\x12\x12\x12") << true << false << false;
        QTest::newRow("paper near end only")
            << QByteArray("\x12\x12\x1E") << true << false << false;
        QTest::newRow("paper end by sensor") << QByteArray("\x12\x12\x72") << true << true << false;
        QTest::newRow("paper end stops printing")
            << QByteArray("\x1A\x3A") << true << true << false;
        QTest::newRow("cover open") << QByteArray("\x1A\x16\x12") << true << false << true;
        // A single answer is enough for a known status.
        QTest::newRow("only the first answer") << QByteArray("\x12") << true << false << false;
        // Bytes that are not status answers leave the status unknown with no flags set.
        QTest::newRow("not status bytes") << QByteArray("OK\r") << false << false << false;
    }
    void parsesStatus()
    {
        QFETCH(QByteArray, answers);
        QFETCH(bool, known);
        QFETCH(bool, paperEnd);
        QFETCH(bool, coverOpen);
        const print::PrinterStatus s = print::ParsePrinterStatus(answers);
        QCOMPARE(s.Known, known);
        QCOMPARE(s.PaperEnd, paperEnd);
        QCOMPARE(s.CoverOpen, coverOpen);
    }

    // What the printer gets is the print file byte for byte, letters of code
    // page 865 and all, whether or not it answers status queries.
    void printerGetsThePrintFile_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("answers status") << int(FakeEscPosPrinter::Prints);
        QTest::newRow("silent") << int(FakeEscPosPrinter::Silent);
    }
    void printerGetsThePrintFile()
    {
        QFETCH(int, mode);
        FakeEscPosPrinter printer;
        printer.SetBehaviour(FakeEscPosPrinter::Mode(mode));
        // The setting points at the loopback printer's tcp target.
        app::Global().PrinterPort = QString::fromLatin1(printer.Target());
        // The empty first line, Norwegian letters and form feed show that the bytes sent are the
        // print file's own, with its encoding and CR LF line ends.
        const QString file =
            PrintFile({QString(), u"Ordre 7 Grønland Ærlig Åsen"_s, u"æøå é \x0C"_s});
        QVERIFY(print::SendToPrinterPort(file));
        // A silent printer's bytes may still be on their way when the job
        // counts as sent.
        QTRY_COMPARE(printer.AllPrinted(), ReadAll(file));
        // One connection per job; status queries are left out of the recorded job.
        QCOMPARE(printer.Jobs.size(), 1);
        QCOMPARE(printer.Jobs[0], QByteArray("\x0FOrdre 7 Gr\x9Bnland \x92rlig \x8F"
                                             "sen\r\n\x91\x9B\x86 \xE9 \x0C\r\n"));
        // A job that printed leaves the alarm off.
        QVERIFY(!print::PrinterAlarm::Instance().Active());
    }

    // A job that did not reach paper says so and raises the alarm with a
    // Norwegian text for the counter; a status of paper end or cover open
    // before the job keeps the job from being sent at all.
    void jobNotTaken_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("state"); // paper, cover or empty
        QTest::addColumn<QString>("problem");
        QTest::addColumn<bool>("bytesSent");
        // The alarm text is matched only by the fragment in the third column.
        QTest::newRow("refused") << int(FakeEscPosPrinter::Refuses) << QString()
                                 << u"avviser tilkoblingen"_s << false;
        // The printer answers one status query and then reads nothing, so the job cannot be handed
        // over.
        QTest::newRow("stalls") << int(FakeEscPosPrinter::Stalls) << QString()
                                << u"tar ikke imot utskriften"_s << false;
        QTest::newRow("closes") << int(FakeEscPosPrinter::ClosesOnJob) << QString()
                                << u"Skriveren"_s << false;
        QTest::newRow("paper end")
            << int(FakeEscPosPrinter::Prints) << u"paper"_s << u"tom for papir"_s << false;
        QTest::newRow("cover open") << int(FakeEscPosPrinter::Prints) << u"cover"_s
                                    << u"Lokket på skriveren er åpent"_s << false;
    }
    void jobNotTaken()
    {
        QFETCH(int, mode);
        QFETCH(QString, state);
        QFETCH(QString, problem);
        FakeEscPosPrinter printer;
        printer.SetBehaviour(FakeEscPosPrinter::Mode(mode));
        // The scripted status answers are changed before the job connects.
        if (state == u"paper")
            printer.SetPaperEnd();
        if (state == u"cover")
            printer.SetCoverOpen();
        app::Global().PrinterPort = QString::fromLatin1(printer.Target());
        QVERIFY(!print::SendToPrinterPort(PrintFile({QString(), u"Ordre 8"_s})));
        QVERIFY2(print::PrinterAlarm::Instance().Text().contains(problem),
                 qPrintable(print::PrinterAlarm::Instance().Text()));
        // AllPrinted joins every connection, so the job text must not have arrived on any of them.
        QVERIFY(!printer.AllPrinted().contains("Ordre 8"));
    }

    // Paper that runs out during the job: the printer took the bytes but
    // says so afterwards, so the job counts as not printed; the next job is
    // held back before it is sent.
    void paperEndDuringTheJob()
    {
        FakeEscPosPrinter printer;
        // The status turns to paper end as soon as job bytes are recorded, so a query after the
        // job sees it.
        printer.RunsOutDuringJob = true;
        app::Global().PrinterPort = QString::fromLatin1(printer.Target());
        QVERIFY(!print::SendToPrinterPort(PrintFile({QString(), u"Ordre 9"_s})));
        QVERIFY(print::PrinterAlarm::Instance().Text().contains(u"tom for papir"_s));
        // The second job connects, hence two entries, but its status check stops it before any
        // byte is sent.
        QVERIFY(!print::SendToPrinterPort(PrintFile({QString(), u"Ordre 10"_s})));
        QCOMPARE(printer.Jobs.size(), 2);
        QVERIFY(printer.Jobs[1].isEmpty());
    }

    // A queue gets the print file raw through lp; lp failing or missing
    // leaves the job not printed.
    void printQueue_data()
    {
        // An empty script means no lp exists in the directory on PATH.
        QTest::addColumn<QByteArray>("lpScript"); // empty: no lp at all
        QTest::addColumn<bool>("printed");
        // The script writes each argument on its own line to lp.args beside itself and prints a
        // request id.
        QTest::newRow("taken") << QByteArray("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"
                                             "echo 'request id is Kjokken-1 (1 file(s))'\n")
                               << true;
        QTest::newRow("lp fails")
            << QByteArray(
                   "#!/bin/sh\necho 'lp: The printer or class does not exist.' >&2\nexit 1\n")
            << false;
        // Sleeping 30 seconds outlasts the 1000 ms QueueMs set below, so the job must be given up.
        QTest::newRow("lp hangs") << QByteArray("#!/bin/sh\nexec sleep 30\n") << false;
        QTest::newRow("no lp") << QByteArray() << false;
    }
    void printQueue()
    {
        QFETCH(QByteArray, lpScript);
        QFETCH(bool, printed);
        const QString bin = m_dir->filePath(u"bin"_s);
        QVERIFY(QDir().mkpath(bin));
        if (!lpScript.isEmpty()) {
            QFile lp(bin + u"/lp"_s);
            QVERIFY(lp.open(QIODevice::WriteOnly));
            lp.write(lpScript);
            lp.close();
            // The owner execute bit lets the script run when found on PATH.
            QVERIFY(lp.setPermissions(lp.permissions() | QFile::ExeOwner));
        }
        const QByteArray oldPath = qgetenv("PATH");
        // PATH holds only the test directory, so the "no lp" row finds no system lp; the guard
        // restores PATH when the function returns, also after a failed check.
        qputenv("PATH", QFile::encodeName(bin));
        const auto restore = qScopeGuard([&] { qputenv("PATH", oldPath); });
        print::PrinterDeadlines d = TestDeadlines();
        d.QueueMs = 1000;
        print::SetPrinterDeadlines(d);
        app::Global().PrinterPort = u"cups:Kjokken"_s;
        const QString file = PrintFile({QString(), u"Ordre 11"_s});
        QCOMPARE(print::SendToPrinterPort(file), printed);
        QCOMPARE(print::PrinterAlarm::Instance().Active(), !printed);
        if (printed)
            QCOMPARE(ReadAll(bin + u"/lp.args"_s),
                     "-d\nKjokken\n-o\nraw\n--\n" + QFile::encodeName(file) + '\n');
    }
};

KRV_TEST_MAIN(TestNetworkPrinter)
#include "tst_networkprinter.moc"
