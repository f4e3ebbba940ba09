/*
 * GUI tests of the desk's driver functions: the employee lookup, drive-out, the employee and
 * department settlements with their printed reports, the settlement window and the extra-discount
 * window. init gives each test a fresh folder, fresh program state and a new DeskServer. The
 * Drivers struct overrides the server's model for the driver commands with tables that each test
 * fills in. Windows and message boxes are answered by callbacks armed before the key press that
 * opens them. The test then compares the server's recorded request texts, the window state and the
 * files written to the folder.
 */
#include "app/global.h"
#include "desk/actions.h"
#include "desk/drivers.h"
#include "desk/frmdrivback.h"
#include "desk/frmdrivnum.h"
#include "desk/frmneworders.h"
#include "desk/frmxdisc.h"
#include "desk/neworders.h"
#include "link/comm.h"
#include "platform/batchrunner.h"
#include "shared/text.h"
#include "tests/desk/deskserver.h"
#include "tests/desk/employeeanswer.h"
#include "tests/support/modal.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"
#include "ui/itemdata.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;
using desktest::DeskServer;
using desktest::EmployeeAnswer;
using desktest::Seen;

namespace {

// The field separator as a QString, for joining and splitting parameter texts.
const QString Sep = QString(shared::FieldSeparator);

// Uses the same tag format as the server's replies, e.g. Tag(3, "T") gives "<3>T</3>".
QByteArray Tag(int n, const QString &text)
{
    const QByteArray t = QByteArray::number(n);
    return "<" + t + ">" + shared::ToWin1252(text) + "</" + t + ">";
}

QByteArray Lines(const QStringList &lines)
{
    QByteArray out;
    for (const QString &l : lines)
        out += Tag(2, l);
    return out;
}

// One list row: the formatted key, the separator and the text. For example Row(77, "77") gives
// "77", the separator, "77".
QString Row(double key, const QString &text)
{
    return shared::FormatNumber(key) + Sep + text;
}

// Joins fields the way the desk sends them, e.g. J({"17", "-3"}) gives 17, the separator, -3.
QString J(const QStringList &fields)
{
    return fields.join(Sep);
}

// The drivers' side of the scripted department (17): employees by number,
// each driver's orders out, discounts, and the settlements it makes.
struct Drivers
{
    // Looked up by the exact parameter text, so a typed entry such as "  12  " only matches if the
    // desk sends it as "12".
    QHash<QString, QPair<QString, QString>> ByNumber; // typed number -> key, name
    // The orders a driver has out, listed by DRIVEBACK call 2.
    QHash<double, QList<double>> OrdersOut;           // driver key -> orders
    // Discounts set by a confirmed XDISC and read back by GETDBLFLD; a missing order reads as 0.
    QHash<double, double> Discount;                   // order -> kroner
    QString XDiscAnswer = u"T"_s;
    QString EmpZ = u"0"_s;
    QString DepaZ = u"0"_s;
    QStringList Report;

    void Install(DeskServer &s)
    {
        s.Override[u"GETDRIVKEYNAME"_s] = [this](const Seen &seen) {
            // An unknown number answers key "0" with an empty name, which the desk treats as an
            // invalid employee.
            const auto it = ByNumber.constFind(seen.Params);
            return it == ByNumber.constEnd() ? Tag(3, J({u"0"_s, QString()}))
                                             : Tag(3, J({it->first, it->second}));
        };
        s.Override[u"DRIVEBACK"_s] = [this](const Seen &seen) {
            // Only a DRIVEBACK with call number 2 gets the driver's rows. Any other call number,
            // such as the settlement itself, is answered "T".
            if (seen.CallNo != 2)
                return Tag(3, u"T"_s);
            QStringList rows;
            // The driver key is the second field; for the parameters 17, separator, 17 that gives
            // 17.
            const double driver = shared::LeadingNumber(seen.Params.section(Sep, 1, 1));
            // Each row ends with "X-rab" and the order's discount, so a stored discount shows up
            // in the list after the reload.
            for (const double o : OrdersOut.value(driver)) {
                rows << Row(o, shared::FormatNumber(o) + u" Storgata   X-rab "_s +
                                   shared::FormatNumber(Discount.value(o)));
            }
            return Lines(rows);
        };
        s.Override[u"GETDBLFLD"_s] = [this](const Seen &seen) {
            // The order key is taken from the third field onward.
            return Tag(3, shared::FormatNumber(
                              Discount.value(shared::LeadingNumber(seen.Params.section(Sep, 2)))));
        };
        s.Override[u"XDISC"_s] = [this](const Seen &seen) {
            // The discount is stored only when the answer is exactly "T", so a refused store
            // leaves the old value in place.
            if (XDiscAnswer == u"T") {
                // The first field is the order key and the rest is the discount; for example 105,
                // separator, 40 stores 40 for order 105.
                Discount[shared::LeadingNumber(seen.Params.section(Sep, 0, 0))] =
                    shared::LeadingNumber(seen.Params.section(Sep, 1));
            }
            return Tag(3, XDiscAnswer);
        };
        s.Override[u"EMPZ"_s] = [this](const Seen &) { return Tag(3, EmpZ); };
        s.Override[u"DEPAZ"_s] = [this](const Seen &) { return Tag(3, DepaZ); };
        // Both report commands answer with the same Report lines, one <2> tag each.
        s.Override[u"PRINTEMPZ"_s] = [this](const Seen &) { return Lines(Report); };
        s.Override[u"PRINTDEPAZ"_s] = [this](const Seen &) { return Lines(Report); };
    }
};

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    // A missing file reads as empty, so "nothing printed" compares against an empty QByteArray.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The new-orders screen with its timer held still and the given rows listed.
std::unique_ptr<desk::frmNewOrders> Screen(const QList<double> &orders = {})
{
    auto form = std::make_unique<desk::frmNewOrders>();
    // The screen's timer is stopped so that no polling request turns up among the recorded texts.
    form->Timer1->stop();
    for (const double o : orders) {
        auto *item = new QListWidgetItem(shared::FormatNumber(o), form->lstList);
        // The order key is stored in the item's data, where the desk's actions read the selected
        // order from.
        ui::SetItemData(item, o);
    }
    // The first row is selected only when rows were given.
    if (!orders.isEmpty())
        form->lstList->setCurrentRow(0);
    return form;
}

// Shows the discount window and waits until the field holds the current
// discount selected, as the user finds it.
bool ShowReady(desk::frmXDisc &form)
{
    form.show();
    // Waits until the field holds a value and all of it is selected, which is how it looks once
    // the current discount has been loaded.
    return QTest::qWaitForWindowActive(&form) && QTest::qWaitFor([&form] {
               return !form.txtXDisc->text().isEmpty() &&
                      form.txtXDisc->selectedText() == form.txtXDisc->text();
           });
}

// Shows the settlement window and waits for its first list. The exchange
// window may take the activation away for good without a window manager, so
// the test waits for the load rather than for the activation.
bool ShowLoaded(desk::frmDrivBack &form)
{
    form.show();
    // Waits for the window's first activation and for its exchange to end, not for the window to
    // be active.
    return QTest::qWaitFor([] { return desk::Desk().BackActivated && !comm::ExchangeRunning(); });
}

} // namespace

class TestDrivers : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<DeskServer> m_server;
    Drivers m_drivers;

    // The full path of a file in the test's temporary folder.
    QString Local(const QString &name) const { return m_dir->path() + u'/' + name; }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        // Resets the program state to the fresh folder, where the settings, PRINT.TXT and
        // printer.out are written.
        app::AppState &g = testsupport::ResetProgramState(m_dir->path());
        QFile ini(Local(u"KRVMini.INI"_s));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // Maps the printer port to printer.out in the test folder, so whatever reaches the port
        // can be read back.
        ini.write("LPT1=printer.out\r\n");
        ini.close();
        QVERIFY(testsupport::ApplyIniFile(ini.fileName()));
        // Logging is off, so no log file is written in the test folder.
        g.LogEnabled = false;
        // Settlement reports go to the port even with order printing off.
        g.PrintEnabled = false;
        // A new server for each test, attached as logged in with the model's department key 17.
        m_server = std::make_unique<DeskServer>();
        m_server->Attach();
        m_drivers = Drivers();
        // The name holds '<', '>' and quotes, so any wrong escaping of replies or captions would
        // show in the comparisons.
        m_drivers.ByNumber[u"12"_s] = {u"17"_s, u"Kari <Sjåfør> \"x\""_s};
        // A number the server knows, but with key 0.
        m_drivers.ByNumber[u"123456789012"_s] = {u"0"_s, QString()};
        // A negative key: it blocks a drive-out or a settlement window, but the employee
        // settlement still sends it.
        m_drivers.ByNumber[u"5"_s] = {u"-3"_s, u"Negativ Nøkkel"_s};
        // A real key with an empty name, which the lookup still refuses.
        m_drivers.ByNumber[u"6"_s] = {u"44"_s, QString()};
        m_drivers.Install(*m_server);
    }
    void cleanup()
    {
        // Waits up to 10 s for background print batches, so none of them outlives the test's
        // folder.
        QVERIFY(QTest::qWaitFor([] { return platform::BatchesIdle(); }, 10000));
        m_server.reset();
        // A test that leaves a modal window open fails here.
        QVERIFY(!QApplication::activeModalWidget());
    }

    // The exact parameter texts of the commands that move money.
    void parameterTexts_data()
    {
        QTest::addColumn<QString>("made");
        QTest::addColumn<QString>("expected");
        QTest::newRow("drive-out") << desk::DriveOutParams(1234, 17) << J({u"1234"_s, u"17"_s});
        // A key above 32 bits is written in full, with no exponent.
        QTest::newRow("drive-out, key beyond 32 bits")
            << desk::DriveOutParams(4294967297.0, 17) << J({u"4294967297"_s, u"17"_s});
        QTest::newRow("settle three")
            << desk::SettleParams({101, 102, 105}) << J({u"101"_s, u"102"_s, u"105"_s});
        // A single order is sent with no separator.
        QTest::newRow("settle one") << desk::SettleParams({101}) << u"101"_s;
        // A negative employee key is written as it is, after the department key.
        QTest::newRow("employee settlement, key below 0")
            << desk::EmployeeSettlementParams(17, -3) << J({u"17"_s, u"-3"_s});
        QTest::newRow("report") << desk::ReportParams(55) << J({u"55"_s, u"PRINT"_s});
        // The caption joins the number and the name with " - ".
        QTest::newRow("caption") << desk::DriveBackCaption(12, u"Kari"_s)
                                 << u"Leveringsoppgjør for: 12 - Kari"_s;
    }
    void parameterTexts()
    {
        QFETCH(QString, made);
        QFETCH(QString, expected);
        QCOMPARE(made, expected);
    }

    // What the employee window does with an entry: the message, or the
    // question with the server's name, and what it asked the server.
    void employeeEntry_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("request"); // empty: nothing sent
        QTest::addColumn<QString>("box");     // message or question text
        QTest::newRow("empty") << QString() << QString() << u"Fyll ut ansattnr !"_s;
        QTest::newRow("blanks") << u"   "_s << QString() << u"Fyll ut ansattnr !"_s;
        // An entry that starts with letters, or that is zero, is refused before anything is sent.
        QTest::newRow("letters first") << u"abc12"_s << QString() << u"Fyll ut ansattnr !"_s;
        QTest::newRow("zero") << u"0"_s << QString() << u"Fyll ut ansattnr !"_s;
        // Surrounding blanks and trailing letters are dropped, so the lookup is sent as "12".
        QTest::newRow("blanks around")
            << u"  12  "_s << u"GETDRIVKEYNAME 12"_s << u"Kari <Sjåfør> \"x\""_s;
        QTest::newRow("letters after")
            << u"12ab"_s << u"GETDRIVKEYNAME 12"_s << u"Kari <Sjåfør> \"x\""_s;
        QTest::newRow("unknown") << u"7"_s << u"GETDRIVKEYNAME 7"_s << u"Ugyldig ansattnr !"_s;
        // Twelve digits are sent in full; the server's key 0 makes the desk refuse it.
        QTest::newRow("twelve digits")
            << u"123456789012"_s << u"GETDRIVKEYNAME 123456789012"_s << u"Ugyldig ansattnr !"_s;
        // A key without a name is refused as well.
        QTest::newRow("key without a name")
            << u"6"_s << u"GETDRIVKEYNAME 6"_s << u"Ugyldig ansattnr !"_s;
        // Entries that would format in exponent form, too large or too small, are refused without
        // a request. Fifteen nines are still plain, so they are sent.
        QTest::newRow("too large to write") << u"1e999"_s << QString() << u"Ugyldig ansattnr !"_s;
        QTest::newRow("fifteen digits")
            << u"999999999999999"_s << u"GETDRIVKEYNAME 999999999999999"_s
            << u"Ugyldig ansattnr !"_s;
        QTest::newRow("exponent form from 1e15")
            << u"1e15"_s << QString() << u"Ugyldig ansattnr !"_s;
        QTest::newRow("1e20") << u"1e20"_s << QString() << u"Ugyldig ansattnr !"_s;
        QTest::newRow("too small to write") << u"1e-7"_s << QString() << u"Ugyldig ansattnr !"_s;
    }
    void employeeEntry()
    {
        QFETCH(QString, typed);
        QFETCH(QString, request);
        QFETCH(QString, box);
        desk::frmDrivNum form;
        QVERIFY(!form.Chosen());
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.txtDrivNum->setText(typed);
        QString shown;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        // Armed before the click, so the box is handled from inside the modal loop it opens.
        auto answer = testsupport::WhenMessageBox([&](QWidget *w) {
            auto *b = static_cast<QMessageBox *>(w);
            shown = b->text();
            // Records which button Enter would press; the name question must default to Yes.
            defaultButton = b->standardButton(b->defaultButton());
            // No to the name, OK to a message: the window stays either way.
            if (b->button(QMessageBox::No))
                testsupport::AnswerNo(b);
            else
                b->accept();
        });
        QTest::mouseClick(form.cmdOK, Qt::LeftButton);
        QVERIFY(answer->Answered());
        QCOMPARE(shown, box);
        if (box.startsWith(u"Kari"))
            QCOMPARE(defaultButton, QMessageBox::Yes);
        // The recorded requests must match exactly: either the one lookup, or nothing at all.
        QCOMPARE(m_server->Texts(), request.isEmpty() ? QStringList() : QStringList{request});
        QVERIFY(form.isVisible());
        QVERIFY(!form.Chosen());
        // The entry is selected for the next try.
        QCOMPARE(form.focusWidget(), form.txtDrivNum);
        QCOMPARE(form.txtDrivNum->selectedText(), typed);
    }

    // Yes to the name leaves the choice; Esc leaves none.
    void employeeChosenOrCancelled()
    {
        std::optional<desk::Employee> chosen;
        {
            // " 12x" is read as number 12; the callback then answers Yes to Kari's name.
            EmployeeAnswer answer(u" 12x"_s);
            chosen = desk::ChooseEmployee(nullptr);
            QVERIFY(answer.Answered());
        }
        QVERIFY(chosen);
        // The chosen employee carries the server's key 17 and the typed number 12, as separate
        // values.
        QCOMPARE(chosen->Key, 17.0);
        QCOMPARE(chosen->Number, 12.0);
        QCOMPARE(chosen->Name, u"Kari <Sjåfør> \"x\""_s);
        {
            // An empty number makes EmployeeAnswer press Esc, which leaves no choice.
            EmployeeAnswer answer{QString()};
            chosen = desk::ChooseEmployee(nullptr);
            QVERIFY(answer.Answered());
        }
        QVERIFY(!chosen);
    }

    // A drive-out sends the selected order with a key above 0 only, and
    // reloads the list after it.
    void driveOut_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("driver") << u"12"_s
                                << QStringList{u"GETDRIVKEYNAME 12"_s,
                                               u"DRIVEOUT "_s + J({u"1234"_s, u"17"_s}),
                                               u"UNDELIV 17"_s};
        // Key -3: the lookup is sent, but no DRIVEOUT follows.
        QTest::newRow("key below 0") << u"5"_s << QStringList{u"GETDRIVKEYNAME 5"_s};
        QTest::newRow("cancelled") << QString() << QStringList();
    }
    void driveOut()
    {
        QFETCH(QString, number);
        QFETCH(QStringList, expected);
        // The rows the reload after the drive-out gets back from UNDELIV.
        m_server->Undelivered = {Row(77, u"77"_s), Row(1234, u"1234"_s)};
        auto form = Screen({77, 1234});
        // Row 1 holds order 1234, the one the drive-out must send.
        form->lstList->setCurrentRow(1);
        EmployeeAnswer answer(number);
        QTest::keyClick(form.get(), Qt::Key_F3);
        QVERIFY(answer.Answered());
        QCOMPARE(m_server->Texts(), expected);
        // After the reload the selection is still on the same row.
        QCOMPARE(form->lstList->currentRow(), 1);
        // The polling interval is back at its idle value afterwards.
        QCOMPARE(desk::Desk().PollEvery, desk::PollEveryIdle);
    }

    // The employee settlement takes any key but 0 and prints the report
    // through PRINT.TXT onto the port, printing switched off or not.
    void employeeSettlement_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("settlement");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("printed");
        // EMPZ sends the department key and then the employee key; both are 17 here.
        const QString empz = u"EMPZ "_s + J({u"17"_s, u"17"_s});
        QTest::newRow("settled") << u"12"_s << u"55"_s
                                 << QStringList{u"GETDRIVKEYNAME 12"_s, empz,
                                                u"PRINTEMPZ "_s + J({u"55"_s, u"PRINT"_s})}
                                 << true;
        QTest::newRow("key below 0 is sent")
            << u"5"_s << u"56"_s
            << QStringList{u"GETDRIVKEYNAME 5"_s, u"EMPZ "_s + J({u"17"_s, u"-3"_s}),
                           u"PRINTEMPZ "_s + J({u"56"_s, u"PRINT"_s})}
            << true;
        // A settlement number of "0", or an empty one, means nothing was settled: no report is
        // requested and nothing is printed.
        QTest::newRow("nothing to settle")
            << u"12"_s << u"0"_s << QStringList{u"GETDRIVKEYNAME 12"_s, empz} << false;
        QTest::newRow("empty result")
            << u"12"_s << QString() << QStringList{u"GETDRIVKEYNAME 12"_s, empz} << false;
        // Cancelling the employee window sends nothing at all.
        QTest::newRow("cancelled") << QString() << u"55"_s << QStringList() << false;
    }
    void employeeSettlement()
    {
        QFETCH(QString, number);
        QFETCH(QString, settlement);
        QFETCH(QStringList, expected);
        QFETCH(bool, printed);
        // The settlement number EMPZ answers, which PRINTEMPZ then asks the report for.
        m_drivers.EmpZ = settlement;
        m_drivers.Report = {u"ANSATTOPPGJØR"_s, u"Sum netto  1 245,50"_s};
        auto form = Screen();
        EmployeeAnswer answer(number);
        QTest::keyClick(form.get(), Qt::Key_F5);
        QVERIFY(answer.Answered());
        QCOMPARE(m_server->Texts(), expected);
        // The expected bytes: a leading control byte, then each report line encoded and followed
        // by CR LF. The same bytes must reach printer.out after the batch.
        const QByteArray report("\x0F"
                                "ANSATTOPPGJ\x9DR\r\nSum netto  1 245,50\r\n");
        // PRINT.TXT is written even though printing is switched off in init.
        QCOMPARE(ReadAll(Local(u"PRINT.TXT"_s)), printed ? report : QByteArray());
        // The copy to the port runs as a background batch, so printer.out is read only after the
        // batches are idle.
        QVERIFY(QTest::qWaitFor([] { return platform::BatchesIdle(); }, 10000));
        QCOMPARE(ReadAll(Local(u"printer.out"_s)), printed ? report : QByteArray());
    }

    // The department settlement asks first (Yes the default) and prints the
    // report.
    void departmentSettlement_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QString>("settlement");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("Enter answers Yes")
            << true << u"9"_s
            << QStringList{u"DEPAZ 17"_s, u"PRINTDEPAZ "_s + J({u"9"_s, u"PRINT"_s})}
            << QByteArray("\x0F"
                          "AVDELINGSOPPGJ\x9DR\r\n");
        QTest::newRow("nothing to settle")
            << true << u"0"_s << QStringList{u"DEPAZ 17"_s} << QByteArray();
        // No to the question sends nothing.
        QTest::newRow("No") << false << u"9"_s << QStringList() << QByteArray();
    }
    void departmentSettlement()
    {
        QFETCH(bool, yes);
        QFETCH(QString, settlement);
        QFETCH(QStringList, expected);
        QFETCH(QByteArray, file);
        m_drivers.DepaZ = settlement;
        m_drivers.Report = {u"AVDELINGSOPPGJØR"_s};
        auto form = Screen();
        QString question;
        auto answer = testsupport::WhenMessageBox([&](QWidget *w) {
            question = static_cast<QMessageBox *>(w)->text();
            // Return takes the default button, which must be Yes.
            if (yes)
                QTest::keyClick(w, Qt::Key_Return);
            else
                testsupport::AnswerNo(w);
        });
        QTest::keyClick(form.get(), Qt::Key_F6);
        QVERIFY(answer->Answered());
        QCOMPARE(question, u"Vil du kjøre avdelingsoppgjør ?"_s);
        QCOMPARE(m_server->Texts(), expected);
        QCOMPARE(ReadAll(Local(u"PRINT.TXT"_s)), file);
    }

    // A report that comes without lines (the server's fault message, an
    // empty list) is not printed as an empty page: the settlement is made,
    // so the user is asked whether to fetch its report again.
    void reportThatDidNotComeIsAskedForAgain_data()
    {
        QTest::addColumn<QByteArray>("first"); // tags of the first report reply
        QTest::addColumn<bool>("again");
        QTest::addColumn<QStringList>("boxes");
        const QString ask = u"Rapporten for oppgjør nr 9 kom ikke fra serveren.\r\n"
                            u"Vil du prøve igjen ?"_s;
        const QString fault = u"Feil på serveren. Prøv igjen om litt."_s;
        QTest::newRow("empty, fetched again")
            << QByteArray() << true << QStringList{u"Vil du kjøre avdelingsoppgjør ?"_s, ask};
        QTest::newRow("server message, fetched again")
            << shared::ToWin1252(QString(u"<4>"_s + fault + u"</4>")) << true
            << QStringList{u"Vil du kjøre avdelingsoppgjør ?"_s, fault, ask};
        QTest::newRow("empty, given up")
            << QByteArray() << false << QStringList{u"Vil du kjøre avdelingsoppgjør ?"_s, ask};
    }
    void reportThatDidNotComeIsAskedForAgain()
    {
        QFETCH(QByteArray, first);
        QFETCH(bool, again);
        QFETCH(QStringList, boxes);
        m_drivers.DepaZ = u"9"_s;
        m_drivers.Report = {u"AVDELINGSOPPGJØR"_s};
        // Only the first PRINTDEPAZ gets this reply. The queue is then empty, so a second request
        // is answered by the override with the Report lines.
        m_server->Raw[u"PRINTDEPAZ"_s] = {testsupport::ScriptedServer::Tagged(first)};
        testsupport::BoxReporter answered(false);
        // Esc declines the retry question when "again" is false; every other box is answered with
        // Return.
        answered.KeyFor = [again](const QString &text) {
            return text.startsWith(u"Rapporten"_s) && !again ? int(Qt::Key_Escape)
                                                             : int(Qt::Key_Return);
        };
        answered.Arm();
        auto form = Screen();
        QTest::keyClick(form.get(), Qt::Key_F6);
        // The boxes in the order shown. For a server message, the message comes before the retry
        // question.
        QCOMPARE(answered.Texts(), boxes);
        const QString report = u"PRINTDEPAZ "_s + J({u"9"_s, u"PRINT"_s});
        // A retry sends the same report request a second time, and only that second reply is
        // printed.
        QCOMPARE(m_server->Texts(), again ? QStringList({u"DEPAZ 17"_s, report, report})
                                          : QStringList({u"DEPAZ 17"_s, report}));
        QCOMPARE(ReadAll(Local(u"PRINT.TXT"_s)), again ? QByteArray("\x0F"
                                                                    "AVDELINGSOPPGJ\x9DR\r\n")
                                                       : QByteArray());
    }

    // The settlement window as the driver's list makes it: the caption,
    // the header, and F12 settling every listed order in list order.
    void settleEveryListedOrder_data()
    {
        QTest::addColumn<QList<double>>("orders");
        QTest::addColumn<QString>("settled");
        QTest::newRow("three") << QList<double>{101, 102, 105} << J({u"101"_s, u"102"_s, u"105"_s});
        QTest::newRow("one") << QList<double>{101} << u"101"_s;
    }
    void settleEveryListedOrder()
    {
        QFETCH(QList<double>, orders);
        QFETCH(QString, settled);
        // The orders the listing shows for driver 17.
        m_drivers.OrdersOut[17] = orders;
        auto form = Screen();
        QString caption, header;
        int rows = 0;
        auto window = testsupport::WhenWindow(u"frmDrivBack"_s, [&](QWidget *w) {
            auto *back = static_cast<desk::frmDrivBack *>(w);
            caption = back->windowTitle();
            header = back->lblHead->text();
            rows = back->lstList->count();
            // Nothing of the settlement window takes Enter for a settlement.
            QTest::keyClick(back->lstList, Qt::Key_Return);
            QTest::keyClick(back->lstList, Qt::Key_F12);
        });
        EmployeeAnswer answer(u"12"_s);
        QTest::keyClick(form.get(), Qt::Key_F4);
        QVERIFY(answer.Answered());
        QVERIFY(window->Answered());
        QCOMPARE(caption, u"Leveringsoppgjør for: 12 - Kari <Sjåfør> \"x\""_s);
        // The header must be exactly this text, 82 characters long.
        QCOMPARE(header, u"Best.nr  Adresse                             Dato   Tid    Betaling  "
                         u"Beløp   X-Rab"_s);
        QCOMPARE(header.size(), 82);
        QCOMPARE(rows, orders.size());
        // The listing sends department and driver keys. The settlement then sends the listed order
        // keys, in list order.
        QCOMPARE(m_server->Texts(),
                 (QStringList{u"GETDRIVKEYNAME 12"_s, u"DRIVEBACK "_s + J({u"17"_s, u"17"_s}),
                              u"DRIVEBACK "_s + settled}));
        // The settlement request carries call number 5.
        QCOMPARE(m_server->Requests.last().CallNo, 5);
    }

    // A driver with nothing out: the window closes at once and sends nothing
    // more; a cancelled employee window opens no settlement at all.
    void nothingToSettle_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QStringList>("expected");
        // With no orders out, the window closes after its listing request, and nothing more is
        // sent.
        QTest::newRow("no orders")
            << u"12"_s
            << QStringList{u"GETDRIVKEYNAME 12"_s, u"DRIVEBACK "_s + J({u"17"_s, u"17"_s})};
        // A negative key opens no settlement window and sends only the lookup.
        QTest::newRow("key below 0") << u"5"_s << QStringList{u"GETDRIVKEYNAME 5"_s};
        QTest::newRow("cancelled") << QString() << QStringList();
    }
    void nothingToSettle()
    {
        QFETCH(QString, number);
        QFETCH(QStringList, expected);
        auto form = Screen();
        EmployeeAnswer answer(number);
        QTest::keyClick(form.get(), Qt::Key_F4);
        QVERIFY(answer.Answered());
        QCOMPARE(m_server->Texts(), expected);
    }

    // F4 gives the selected order an extra discount; the list is reloaded
    // with that order selected again, or the first row when it is gone.
    void discountKeepsTheSelection_data()
    {
        QTest::addColumn<bool>("stillListed");
        QTest::addColumn<int>("selected");
        QTest::newRow("still listed") << true << 2;
        QTest::newRow("gone") << false << 0;
    }
    void discountKeepsTheSelection()
    {
        QFETCH(bool, stillListed);
        QFETCH(int, selected);
        m_drivers.OrdersOut[17] = {101, 102, 105};
        // Order 105, the third row, has discount 25; the discount window must show it.
        m_drivers.Discount[105] = 25;
        // The recorded requests are cleared, so Texts() starts with this window's first listing.
        m_server->Requests.clear();
        desk::frmDrivBack form(desk::Employee{17, 12, u"Kari"_s});
        QVERIFY(ShowLoaded(form));
        QCOMPARE(form.lstList->count(), 3);
        form.lstList->setCurrentRow(2);
        QString shown;
        auto discount = testsupport::WhenWindow(u"frmXDisc"_s, [&](QWidget *w) {
            auto *x = static_cast<desk::frmXDisc *>(w);
            shown = x->txtXDisc->text();
            // Removing 105 before the store makes the reload miss it, so the selection falls back
            // to row 0.
            if (!stillListed)
                m_drivers.OrdersOut[17] = {101, 102};
            // The typed text replaces the selected "25".
            QTest::keyClicks(x->txtXDisc, u"40"_s);
            QTest::keyClick(x, Qt::Key_F12);
        });
        QTest::keyClick(form.lstList, Qt::Key_F4);
        QVERIFY(discount->Answered());
        QCOMPARE(shown, u"25"_s);
        QCOMPARE(form.lstList->currentRow(), selected);
        QVERIFY(form.lstList->currentItem()->isSelected());
        if (stillListed)
            QVERIFY(form.lstList->item(2)->text().endsWith(u"X-rab 40"_s));
        // Skips the first listing; then comes reading the discount, storing 40 for order 105, and
        // the reload.
        QCOMPARE(m_server->Texts().mid(1),
                 (QStringList{u"GETDBLFLD "_s + J({u"ORDERS"_s, u"XDISCOUNT"_s, u"105"_s}),
                              u"XDISC "_s + J({u"105"_s, u"40"_s}),
                              u"DRIVEBACK "_s + J({u"17"_s, u"17"_s})}));
        // Closes the window, which would otherwise stay open past the test.
        form.reject();
    }

    // A reload that finds nothing leaves the window open: F12 and F4 do
    // nothing, and only a confirmed Esc closes it.
    void emptyAfterReload()
    {
        m_drivers.OrdersOut[17] = {101};
        desk::frmDrivBack form(desk::Employee{17, 12, u"Kari"_s});
        QVERIFY(ShowLoaded(form));
        auto discount = testsupport::WhenWindow(u"frmXDisc"_s, [&](QWidget *w) {
            // The orders are cleared while the discount window is open, so the reload after Esc
            // lists nothing.
            m_drivers.OrdersOut[17].clear();
            QTest::keyClick(w, Qt::Key_Escape);
        });
        QTest::keyClick(form.lstList, Qt::Key_F4);
        QVERIFY(discount->Answered());
        QVERIFY(form.isVisible());
        QCOMPARE(form.lstList->count(), 0);
        m_server->Requests.clear();
        QTest::keyClick(form.lstList, Qt::Key_F12);
        QTest::keyClick(form.lstList, Qt::Key_F4);
        // With an empty list, neither F12 nor F4 sends a request.
        QCOMPARE(m_server->Requests.size(), 0);
        QVERIFY(form.isVisible());
        auto yes = testsupport::WhenMessageBox(&testsupport::AnswerYes);
        QTest::keyClick(form.lstList, Qt::Key_Escape);
        QVERIFY(yes->Answered());
        QVERIFY(!form.isVisible());
        // A confirmed Esc rejects the dialog and sends nothing.
        QCOMPARE(form.result(), int(QDialog::Rejected));
        QCOMPARE(m_server->Requests.size(), 0);
    }

    // Esc asks "Vil du avbryte ?" with No the default, so Enter keeps the
    // window; in development mode it closes without asking.
    void cancelSettlement_data()
    {
        QTest::addColumn<bool>("devMode");
        QTest::newRow("asks") << false;
        QTest::newRow("development mode") << true;
    }
    void cancelSettlement()
    {
        QFETCH(bool, devMode);
        // Development mode skips the question when the window is closed with Esc.
        app::Global().DevMode = devMode;
        m_drivers.OrdersOut[17] = {101};
        desk::frmDrivBack form(desk::Employee{17, 12, u"Kari"_s});
        QVERIFY(ShowLoaded(form));
        QString question;
        auto no = testsupport::WhenMessageBox([&](QWidget *w) {
            question = static_cast<QMessageBox *>(w)->text();
            // Return takes the default No, so the window stays open.
            QTest::keyClick(w, Qt::Key_Return);
        });
        QTest::keyClick(form.lstList, Qt::Key_Escape);
        QCOMPARE(no->Answered(), !devMode);
        QCOMPARE(form.isVisible(), !devMode);
        if (!devMode) {
            QCOMPARE(question, u"Vil du avbryte ?"_s);
            // Closes the window that stayed open, so no modal is left for cleanup.
            form.reject();
        }
        // Only the first listing was sent; closing or cancelling sends no DRIVEBACK of its own.
        QCOMPARE(m_server->Count(u"DRIVEBACK"_s), 1);
    }

    // What an entry in the discount field sends: the floor of its leading
    // number, or "Ugyldig rabatt !" and nothing sent.
    void discountEntry_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent"); // empty: refused
        // Empty and letters-only entries send 0; a fraction or a decimal comma sends the whole
        // part, so 12.7 and 12,5 both send 12.
        QTest::newRow("empty") << QString() << u"0"_s;
        QTest::newRow("letters") << u"abc"_s << u"0"_s;
        QTest::newRow("digits, letters") << u"12abc"_s << u"12"_s;
        QTest::newRow("fraction") << u"12.7"_s << u"12"_s;
        QTest::newRow("negative") << u"-1"_s << QString();
        // -0.5 is below 0 and is refused like -1.
        QTest::newRow("just below 0") << u"-0.5"_s << QString();
        QTest::newRow("decimal comma") << u"12,5"_s << u"12"_s;
        // Typing 99999 leaves only the first four digits in the field, so 9999 is sent.
        QTest::newRow("fifth digit not taken") << u"99999"_s << u"9999"_s;
        // An exponent is taken, and a result that is still plain decimal is sent in full. 1e15 and
        // 9e99 would go out in exponent form, so they are refused.
        QTest::newRow("exponent") << u"1e9"_s << u"1000000000"_s;
        QTest::newRow("exponent, still plain") << u"9e14"_s << u"900000000000000"_s;
        QTest::newRow("exponent form from 1e15") << u"1e15"_s << QString();
        QTest::newRow("9e99") << u"9e99"_s << QString();
    }
    void discountEntry()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        desk::frmXDisc form(105);
        QVERIFY(ShowReady(form));
        // The field starts at "0", because no discount is set for order 105.
        QCOMPARE(form.txtXDisc->text(), u"0"_s);
        // Drops the GETDBLFLD read, so only the store is compared.
        m_server->Requests.clear();
        QTest::keyClicks(form.txtXDisc, typed);
        QString error;
        auto box = testsupport::WhenMessageBox([&](QWidget *w) {
            error = static_cast<QMessageBox *>(w)->text();
            static_cast<QMessageBox *>(w)->accept();
        });
        QTest::keyClick(form.txtXDisc, Qt::Key_F12);
        if (sent.isEmpty()) {
            QVERIFY(box->Answered());
            QCOMPARE(error, u"Ugyldig rabatt !"_s);
            QCOMPARE(m_server->Requests.size(), 0);
            QVERIFY(form.isVisible());
            // After the refusal the entry stays selected for the next try.
            QCOMPARE(form.txtXDisc->selectedText(), typed);
        } else {
            QCOMPARE(m_server->Texts(), QStringList{u"XDISC "_s + J({u"105"_s, sent})});
            QVERIFY(!form.isVisible());
            QCOMPARE(form.result(), int(QDialog::Accepted));
        }
    }

    // F12 and a click store; Enter does not. A store the server does not
    // confirm keeps the window open with the entry selected, without a
    // message; Esc then closes it without sending anything more.
    void storeOnlyByF12OrClick_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("stored");
        QTest::newRow("F12") << u"F12"_s << u"T"_s << true;
        QTest::newRow("click") << u"click"_s << u"T"_s << true;
        QTest::newRow("Enter") << u"Enter"_s << u"T"_s << false;
        QTest::newRow("refused") << u"F12"_s << u"F"_s << false;
        // Only an exact "T" counts as stored; a lower-case "t" leaves the window open.
        QTest::newRow("lower-case t") << u"click"_s << u"t"_s << false;
    }
    void storeOnlyByF12OrClick()
    {
        QFETCH(QString, how);
        QFETCH(QString, answer);
        QFETCH(bool, stored);
        m_drivers.XDiscAnswer = answer;
        desk::frmXDisc form(102);
        QVERIFY(ShowReady(form));
        QTest::keyClicks(form.txtXDisc, u"30"_s);
        if (how == u"F12")
            QTest::keyClick(form.txtXDisc, Qt::Key_F12);
        else if (how == u"click")
            QTest::mouseClick(form.cmdOK, Qt::LeftButton);
        else
            QTest::keyClick(form.txtXDisc, Qt::Key_Return);
        QCOMPARE(!form.isVisible(), stored);
        // Enter sends no XDISC; F12 and a click each send exactly one.
        QCOMPARE(m_server->Count(u"XDISC"_s), how == u"Enter" ? 0 : 1);
        if (stored)
            return;
        // A store the server did not confirm shows no message box.
        QVERIFY(!QApplication::activeModalWidget());
        if (how != u"Enter")
            QCOMPARE(form.txtXDisc->selectedText(), u"30"_s);
        const qsizetype sentBefore = m_server->Requests.size();
        QTest::keyClick(form.txtXDisc, Qt::Key_Escape);
        QVERIFY(!form.isVisible());
        // Esc closes the window without sending anything more.
        QCOMPARE(m_server->Requests.size(), sentBefore);
    }
};

KRV_TEST_MAIN(TestDrivers)
#include "tst_drivers.moc"
