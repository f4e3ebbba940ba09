/*
 * Tests how the system printer's font is chosen and how orders are printed on it. A fake printer
 * records how many printers were made, the documents and the fonts set. Qt's printer, rendered to
 * PDF files, is read back with external tools. SetPrinterMaker installs the factory that
 * PrintOnSystemPrinter uses to make printers, and cleanup removes it after each test.
 */
#include "print/print.h"
#include "print/systemprinter.h"
#include "tests/print/fakeprinter.h"
#include "tests/support/testmain.h"

#include <QFontInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

using testsupport::FakePrinter;
using Record = testsupport::PrinterRecord;

// Waits at most 20 seconds and returns whatever the program wrote to stdout, decoded as UTF-8.
QString Run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

class TestSystemPrinter : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { print::SetPrinterMaker(nullptr); }

    void fontChoice_data()
    {
        QTest::addColumn<QStringList>("fonts");
        QTest::addColumn<QString>("chosen");
        // Matches the font each FakePrinter starts with, so rows where nothing fits expect it
        // unchanged.
        const QString current = u"Arial"_s; // the printer's font before the choice
        // An exact "Courier" wins over an earlier "Line Printer" and "Courier New".
        QTest::newRow("Courier first")
            << QStringList{u"Line Printer"_s, u"Courier New"_s, u"Courier"_s} << u"Courier"_s;
        QTest::newRow("case does not matter") << QStringList{u"COURIER"_s} << u"COURIER"_s;
        QTest::newRow("Courier 17cpi")
            << QStringList{u"Courier New"_s, u"Line Printer"_s, u"courier 17CPI"_s}
            << u"courier 17CPI"_s;
        // "LinePrinter" is chosen over "Courier New", which comes before it, and over the later
        // "Line Draw".
        QTest::newRow("a name beginning with Line")
            << QStringList{u"Arial"_s, u"Courier New"_s, u"LinePrinter"_s, u"Line Draw"_s}
            << u"LinePrinter"_s;
        // With no exact Courier and no Line font, a name beginning with "Courier New" is taken.
        QTest::newRow("Courier New by its beginning")
            << QStringList{u"Arial"_s, u"Lucida"_s, u"Courier New"_s, u"Courier 10 Pitch"_s}
            << u"Courier New"_s;
        // "Cour" is not Courier, and "Linux Libertine" does not begin with "Line", so nothing
        // fits.
        QTest::newRow("nothing fits: the printer's font stays")
            << QStringList{u"Times"_s, u"Linux Libertine"_s, u"Cour"_s} << current;
        QTest::newRow("no fonts at all") << QStringList{} << current;
    }
    void fontChoice()
    {
        QFETCH(QStringList, fonts);
        QFETCH(QString, chosen);
        Record record;
        FakePrinter printer(record, fonts, u"Arial"_s);
        print::ChoosePrinterFont(printer);
        QCOMPARE(printer.FontName(), chosen);
    }

    // Asked for "courier", the exact form rejects "Courier New", while the other form accepts it
    // by its beginning, ignoring case.
    void exactOnlyIgnoresBeginnings()
    {
        Record record;
        FakePrinter printer(record, {u"Courier New"_s}, u"Arial"_s);
        print::SetPrinterFont(printer, u"courier"_s, true);
        QCOMPARE(printer.FontName(), u"Arial"_s);
        print::SetPrinterFont(printer, u"courier"_s, false);
        QCOMPARE(printer.FontName(), u"Courier New"_s);
    }

    // One document per call, without form feeds; nothing at all for no lines.
    void documents()
    {
        Record record;
        print::SetPrinterMaker([&record] {
            return std::make_unique<FakePrinter>(record, QStringList{u"Courier"_s}, u"Arial"_s);
        });
        // Index 0 is ignored, form feeds are dropped, and the line holding only "\f" stays as an
        // empty line.
        QVERIFY(print::PrintOnSystemPrinter({u"ignored"_s, u"\fOrdre 7\f"_s, u"\f"_s, u"slutt"_s}));
        // Only index 0: true, but no document is recorded.
        QVERIFY(print::PrintOnSystemPrinter({QString()}));
        QStringList many{QString()};
        for (int i = 1; i <= 5000; ++i)
            many << QString::number(i);
        QVERIFY(print::PrintOnSystemPrinter(many));
        // A printer is made for each of the three calls, the empty one too.
        QCOMPARE(record.Made, 3);
        QCOMPARE(record.Documents.size(), 2);
        QCOMPARE(record.Documents[0], (QStringList{u"Ordre 7"_s, QString(), u"slutt"_s}));
        QCOMPARE(record.Documents[1].size(), 5000);
        QCOMPARE(record.Documents[1].last(), u"5000"_s);
        // The font is set on each made printer, the empty call's included.
        QCOMPARE(record.FontsSet, QStringList(3, u"Courier"_s));
    }

    void refusedJob_data()
    {
        QTest::addColumn<int>("refuseAtLine");
        QTest::newRow("at the start") << 0;
        QTest::newRow("in the middle") << 2;
    }
    void refusedJob()
    {
        QFETCH(int, refuseAtLine);
        Record record;
        print::SetPrinterMaker([&] {
            return std::make_unique<FakePrinter>(record, QStringList{}, u"Arial"_s, refuseAtLine);
        });
        QString error;
        // Fails either way, and the printer's reason comes back through the error argument.
        QVERIFY(!print::PrintOnSystemPrinter({QString(), u"a"_s, u"b"_s, u"c"_s}, &error));
        QCOMPARE(error, u"out of paper"_s);
        QVERIFY(record.Documents.isEmpty());
    }

    // Qt's own printer, rendered to PDF files: the text, the chosen font and
    // one document per order.
    void pdfThroughQtPrinter()
    {
        // Both tools are needed to read the PDF files back.
        const QString pdftotext = QStandardPaths::findExecutable(u"pdftotext"_s);
        const QString pdffonts = QStandardPaths::findExecutable(u"pdffonts"_s);
        if (pdftotext.isEmpty() || pdffonts.isEmpty())
            QSKIP("poppler-utils not installed");
        QTemporaryDir dir;
        int made = 0;
        print::SetPrinterMaker([&] {
            // "courier" by its exact name (step one) though "Courier New"
            // and a Line font are offered too.
            auto printer = std::make_unique<print::QtSystemPrinter>(
                QStringList{u"DejaVu Serif"_s, u"Line Draw"_s, u"Courier New"_s, u"courier"_s});
            // Each made printer writes its own file, order1.pdf, then order2.pdf, numbered by the
            // made counter.
            printer->Printer().setOutputFormat(QPrinter::PdfFormat);
            printer->Printer().setOutputFileName(dir.filePath(u"order%1.pdf"_s.arg(++made)));
            return printer;
        });
        QVERIFY(print::PrintOnSystemPrinter({QString(), u"Ordre 4711\f"_s, u"Smørbrød 2 stk"_s}));
        QStringList second{QString()};
        for (int i = 1; i <= 300; ++i)
            second << u"Linje %1"_s.arg(i);
        QVERIFY(print::PrintOnSystemPrinter(second));
        QCOMPARE(made, 2);

        // -layout keeps the lines as laid out; the form feed after "Ordre 4711" does not split the
        // two lines.
        const QString first = Run(pdftotext, {u"-layout"_s, dir.filePath(u"order1.pdf"_s), u"-"_s});
        QVERIFY2(first.contains(u"Ordre 4711\nSmørbrød 2 stk"_s), qPrintable(first));
        QCOMPARE(first.count(u'\f'), 1); // pdftotext ends each page with one
        // The second order is its own file and holds nothing of the first.
        const QString other = Run(pdftotext, {dir.filePath(u"order2.pdf"_s), u"-"_s});
        QVERIFY(other.contains(u"Linje 1\n"_s));
        QVERIFY(other.contains(u"Linje 300\n"_s));
        QVERIFY(!other.contains(u"Ordre"_s));
        QVERIFY2(other.count(u'\f') > 1, "300 lines fill more than one page");

        QFont courier;
        courier.setFamily(u"courier"_s);
        // The font system may give a family other than "courier"; the part before any '[' is kept
        // and blanks are removed before it is looked for in the pdffonts listing.
        const QString family = QFontInfo(courier).family().section(u'[', 0, 0).remove(u' ');
        const QString fonts = Run(pdffonts, {dir.filePath(u"order1.pdf"_s)});
        QVERIFY2(fonts.contains(family), qPrintable(family + u'\n' + fonts));
    }

    void qtPrinterRefuses()
    {
        print::SetPrinterMaker([] {
            // No fonts are offered, and the output directory does not exist, so the job fails and
            // its error names the path.
            auto printer = std::make_unique<print::QtSystemPrinter>(QStringList{});
            printer->Printer().setOutputFormat(QPrinter::PdfFormat);
            printer->Printer().setOutputFileName(u"/no/such/dir/order.pdf"_s);
            return printer;
        });
        QString error;
        QVERIFY(!print::PrintOnSystemPrinter({QString(), u"a"_s}, &error));
        QVERIFY2(error.contains(u"/no/such/dir/order.pdf"_s), qPrintable(error));
        // No lines: nothing is started, so nothing can be refused.
        QVERIFY(print::PrintOnSystemPrinter({QString()}));
    }
};

KRV_TEST_MAIN(TestSystemPrinter)
#include "tst_systemprinter.moc"
