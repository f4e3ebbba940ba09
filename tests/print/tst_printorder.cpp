// The order print against a scripted server: the request, printing off, the
// port path, the system printer, a printer that refuses the job and replies
// with nothing to print.
#include "app/global.h"
#include "platform/batchrunner.h"
#include "print/print.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "tests/print/fakeprinter.h"
#include "tests/support/files.h"
#include "tests/support/modal.h"
#include "tests/support/programstate.h"
#include "tests/support/scriptedserver.h"
#include "tests/support/testmain.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using testsupport::ReadBytes;
using testsupport::ScriptedServer;
using testsupport::WriteBytes;

namespace {

// The order's print as the server sends it: one <2> per line.
testsupport::ScriptedReply PrintReply(const QStringList &lines)
{
    // {"a", "b"} becomes "<2>a</2><2>b</2>", converted with shared::ToWin1252; an empty list gives
    // an empty body.
    QString tags;
    for (const QString &l : lines)
        tags += u"<2>"_s + l + u"</2>";
    return ScriptedServer::Tagged(shared::ToWin1252(tags));
}

shared::ParsedEnvelope Envelope(const QByteArray &request)
{
    // Takes the text after "?p=" up to the next blank; for "...?p=ABC HTTP/1.1" that is "ABC",
    // which is then decoded and parsed.
    const QByteArray query = request.mid(request.indexOf("?p=") + 3);
    const QString encoded = shared::FromWin1252(query.left(query.indexOf(' ')));
    return shared::ParseEnvelope(shared::UrlDecodeEnvelope(encoded));
}

} // namespace

class TestPrintOrder : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        // A new server per test, so queued replies and recorded requests do not carry over.
        m_server = std::make_unique<ScriptedServer>();
        app::AppState &g = testsupport::ResetProgramState(m_dir.path());
        g.ServerHost = m_server->HostPort();
        g.CompanyId = u"KRV1"_s;
        g.DepartmentNo = u"7"_s;
        g.DepartmentPassword = u"P"_s;
        g.LogEnabled = true;
        g.PrintEnabled = true;
        m_record = {};
        // The lambda reads m_refuseAtLine through this when a printer is made, so the value set
        // below or later in a test still counts.
        print::SetPrinterMaker([this] {
            return std::make_unique<testsupport::FakePrinter>(m_record, QStringList{u"Courier"_s},
                                                              u"Arial"_s, m_refuseAtLine);
        });
        m_refuseAtLine = -1;
        // Points LPT1 at lp0 in the test directory for every test.
        QVERIFY(WriteBytes(File(u"KRVMini.INI"_s), "LPT1=lp0\r\n"));
        QVERIFY(testsupport::ApplyIniFile(File(u"KRVMini.INI"_s)));
    }

    void cleanup()
    {
        // Waits for pending batches before the server and files go away, so no copy writes lp0
        // after its removal.
        QTRY_VERIFY(platform::BatchesIdle());
        QCoreApplication::processEvents();
        m_server.reset();
        print::SetPrinterMaker(nullptr);
        for (const QString &name : {u"KRVMini.INI"_s, u"krvmini.wp"_s, u"PRINT.TXT"_s,
                                    u"printfil.bat"_s, u"lp0"_s, u"HVLK.LOG"_s})
            QFile::remove(File(name));
    }

    // A reply that holds nothing to print (no lines, only blanks and form
    // feeds) is printed on neither path, printing on or off, and does not
    // count as printed.
    void printOrder_data()
    {
        QTest::addColumn<bool>("printEnabled");
        QTest::addColumn<bool>("systemPrinter");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("printed");
        QTest::addColumn<QByteArray>("port");      // what the port device receives
        QTest::addColumn<QStringList>("document"); // what the system printer prints
        // Holds letters outside ASCII and a trailing form feed, which the two paths treat
        // differently.
        const QStringList order{u"Ordre 4711  Sjåfør"_s, u"Smørbrød\f"_s};
        // The port receives the leading 0x0F byte, the converted bytes and CR LF per line, with
        // the form feed kept before its CR LF.
        QTest::newRow("port") << true << false << order << true
                              << QByteArray("\x0F"
                                            "Ordre 4711  Sj\x86"
                                            "f\x9Br\r\nSm\x9Brbr\x9B"
                                            "d\f\r\n")
                              << QStringList{};
        // The system printer's document holds the lines without the form feed.
        QTest::newRow("system printer") << true << true << order << true << QByteArray()
                                        << QStringList{u"Ordre 4711  Sjåfør"_s, u"Smørbrød"_s};
        // With printing off, the order still counts as printed but reaches neither path.
        QTest::newRow("printing off")
            << false << false << order << true << QByteArray() << QStringList{};
        QTest::newRow("printing off, system printer")
            << false << true << order << true << QByteArray() << QStringList{};
        QTest::newRow("no lines, port")
            << true << false << QStringList{} << false << QByteArray() << QStringList{};
        QTest::newRow("no lines, system printer")
            << true << true << QStringList{} << false << QByteArray() << QStringList{};
        QTest::newRow("no lines, printing off")
            << false << false << QStringList{} << false << QByteArray() << QStringList{};
        // Blanks, a tab and a form feed alone do not make a print.
        QTest::newRow("blanks and form feeds")
            << true << false << QStringList{u""_s, u"  \t"_s, u"\f"_s} << false << QByteArray()
            << QStringList{};
    }
    void printOrder()
    {
        QFETCH(bool, printEnabled);
        QFETCH(bool, systemPrinter);
        QFETCH(QStringList, lines);
        QFETCH(bool, printed);
        QFETCH(QByteArray, port);
        QFETCH(QStringList, document);
        app::Global().PrintEnabled = printEnabled;
        // An empty krvmini.wp file in the directory selects the system printer.
        if (systemPrinter)
            QVERIFY(WriteBytes(File(u"krvmini.wp"_s), ""));
        m_server->Enqueue(PrintReply(lines));

        QCOMPARE(print::PrintOrder(4711), printed);

        // The print is fetched even when printing is off.
        QCOMPARE(m_server->Requests().size(), 1);
        const shared::ParsedEnvelope request = Envelope(m_server->Requests()[0]);
        QCOMPARE(request.CallNo, 4);
        QCOMPARE(request.Command, u"PRINTORD"_s);
        // The order number, then "¹", then PRINT.
        QCOMPARE(request.Params, u"4711¹PRINT"_s);

        QTRY_VERIFY(platform::BatchesIdle());
        QCOMPARE(ReadBytes(File(u"lp0"_s)), port);
        // PRINT.TXT is written only when something goes to the port.
        QCOMPARE(QFile::exists(File(u"PRINT.TXT"_s)), !port.isEmpty());
        QCOMPARE(m_record.Documents.size(), document.isEmpty() ? 0 : 1);
        if (!document.isEmpty())
            QCOMPARE(m_record.Documents[0], document);
        // Each unprinted reply must leave its reason in the log.
        if (!printed) {
            const QByteArray log = ReadBytes(File(u"HVLK.LOG"_s));
            QVERIFY2(log.contains("Order 4711 not printed, the server sent nothing to print"),
                     log.constData());
        }
    }

    // One printable character anywhere makes a print.
    void holdsPrint_data()
    {
        QTest::addColumn<QStringList>("lines"); // from index 1, as GetList gives them
        QTest::addColumn<bool>("holds");
        QTest::newRow("index 0 only") << QStringList{QString()} << false;
        QTest::newRow("nothing at all") << QStringList{} << false;
        // Text only at index 0 does not count, as it is never printed.
        QTest::newRow("text at index 0 is not printed") << QStringList{u"x"_s, u" "_s} << false;
        // A no-break space counts as blank like the others.
        QTest::newRow("blank, tab, form feed, no-break space")
            << QStringList{QString(), u" \t\f\u00A0"_s} << false;
        // A single dot after blank lines is enough.
        QTest::newRow("a dot after blank lines")
            << QStringList{QString(), u""_s, u"   ."_s} << true;
        QTest::newRow("a line of dashes") << QStringList{QString(), u"----"_s} << true;
    }
    void holdsPrint()
    {
        QFETCH(QStringList, lines);
        QFETCH(bool, holds);
        QCOMPARE(print::HoldsPrint(lines), holds);
    }

    // A reprint or copy that gets no print tells the user instead of
    // printing an empty page; after the server's own message, too.
    void userToldWhenThePrintDidNotCome_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("boxes");
        // The box text shown when no print arrives; the rows expect it alone, after the server's
        // message, or not at all.
        const QString told = u"Fikk ikke utskriften av bestilling 4711 fra serveren.\r\n"
                             u"Prøv igjen om litt."_s;
        QTest::newRow("empty list") << QByteArray() << QStringList{told};
        QTest::newRow("server message")
            << QByteArray("<4>Feil p\xE5 serveren. Pr\xF8v igjen om litt.</4>")
            << QStringList{u"Feil på serveren. Prøv igjen om litt."_s, told};
        QTest::newRow("a print") << QByteArray("<2>Ordre 4711</2>") << QStringList{};
    }
    void userToldWhenThePrintDidNotCome()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, boxes);
        m_server->Enqueue(ScriptedServer::Tagged(reply));
        // Records the text of each message box shown after Arm.
        testsupport::BoxReporter answered(false);
        answered.Arm();
        print::PrintOrderForUser(4711);
        QCOMPARE(answered.Texts(), boxes);
        QTRY_VERIFY(platform::BatchesIdle());
        // The port gets nothing exactly when a box was shown.
        QCOMPARE(ReadBytes(File(u"lp0"_s)).isEmpty(), !boxes.isEmpty());
    }

    void longOrderOnThePort()
    {
        QStringList lines;
        for (int i = 1; i <= 5000; ++i)
            lines << u"%1 Pizza Margherita æøå"_s.arg(i, 4);
        m_server->Enqueue(PrintReply(lines));
        QVERIFY(print::PrintOrder(12345678));
        // An eight-digit order number passes into the parameters unchanged.
        QCOMPARE(Envelope(m_server->Requests()[0]).Params, u"12345678¹PRINT"_s);
        QTRY_VERIFY(platform::BatchesIdle());
        const QByteArray sent = ReadBytes(File(u"lp0"_s));
        QCOMPARE(sent.count("\r\n"), 5000);
        QVERIFY(sent.startsWith("\x0F   1 Pizza"));
        QVERIFY(sent.endsWith("5000 Pizza Margherita \x91\x9B\x86\r\n"));
    }

    // A refused job must not count as printed: false and the reason in the log.
    void refusedBySystemPrinter()
    {
        QVERIFY(WriteBytes(File(u"krvmini.wp"_s), ""));
        // The fake printer made for this test refuses the job.
        m_refuseAtLine = 1;
        m_server->Enqueue(PrintReply({u"a"_s, u"b"_s}));
        QVERIFY(!print::PrintOrder(4711));
        const QByteArray log = ReadBytes(File(u"HVLK.LOG"_s));
        QVERIFY2(
            log.contains("Order 4711 not printed, the system printer refused it: out of paper"),
            log.constData());
        // A refused job leaves no recorded document.
        QVERIFY(m_record.Documents.isEmpty());
    }

private:
    QString File(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    std::unique_ptr<ScriptedServer> m_server;
    // Shared with every FakePrinter made through the maker; init clears it.
    testsupport::PrinterRecord m_record;
    int m_refuseAtLine = -1;
};

KRV_TEST_MAIN(TestPrintOrder)
#include "tst_printorder.moc"
