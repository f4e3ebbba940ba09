/*
 * Drives the desk's forms against a real server process seeded with the demo department, with a
 * recording relay in between so each test can check the exact request texts that went out. Before
 * each test, init builds a fresh temporary directory, seeds a database there, starts the server,
 * points the program's server host at the relay and maps LPT1 to printer.out through an INI file;
 * cleanup stops the relay and then the server. The helpers read the print file's bytes: Ore turns
 * kroner text into øre, ReportText and ReportAmount pick the figure after a label, and ReportLines
 * keeps whole lines with their columns intact.
 */
#include "app/global.h"
#include "desk/frmdrivback.h"
#include "desk/frmmainmenu.h"
#include "desk/frmneworders.h"
#include "desk/frmshoworder.h"
#include "desk/frmxdisc.h"
#include "desk/neworders.h"
#include "link/comm.h"
#include "link/frmlogin.h"
#include "platform/batchrunner.h"
#include "shared/text.h"
#include "tests/desk/deskserver.h"
#include "tests/desk/employeeanswer.h"
#include "tests/server/reportcolumns.h"
#include "tests/server/serverprocess.h"
#include "tests/support/modal.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"
#include "ui/itemdata.h"

#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// "1 245,50" or "441" as øre.
qint64 Ore(QString kroner)
{
    // Spaces are thousands separators, so "1 245,50" becomes "1245,50" before it is split at the
    // comma.
    kroner.remove(u' ');
    const qsizetype comma = kroner.indexOf(u',');
    const QString whole = comma < 0 ? kroner : kroner.left(comma);
    // Without a comma the fraction is "00"; a short fraction is padded on the right, so "1245,5"
    // gives whole "1245" and part "50", that is 124550 øre.
    const QString part = comma < 0 ? u"00"_s : kroner.mid(comma + 1).leftJustified(2, u'0');
    // The sign comes from the whole part and covers the fraction too: "-20,00" gives -(20 * 100 +
    // 0) = -2000, and "-0,50" gives -50.
    const qint64 sign = whole.startsWith(u'-') ? -1 : 1;
    return sign * (whole.mid(sign < 0 ? 1 : 0).toLongLong() * 100 + part.toLongLong());
}

// What follows label on the report line that begins with it, from the print
// file's bytes (the figures are plain ASCII).
QString ReportText(const QByteArray &file, const QByteArray &label)
{
    // Only the first line that starts with the label counts; an empty string means no line
    // matched.
    for (QByteArray line : file.split('\n')) {
        line = line.trimmed();
        // The 0x0F that opens a print job sits before the first line's text, so it is stripped or
        // that line could never match.
        if (line.startsWith('\x0F'))
            line = line.mid(1);
        if (line.startsWith(label))
            return QString::fromLatin1(line.mid(label.size())).trimmed();
    }
    return {};
}

// The print file's lines as text; the printer's letters stay single bytes,
// so the columns keep their places.
QStringList ReportLines(const QByteArray &file)
{
    QStringList lines;
    // Lines are not trimmed here, only their CR and leading 0x0F removed, so the column positions
    // that MisplacedReportAmounts checks stay as printed.
    for (QByteArray line : file.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.startsWith('\x0F'))
            line = line.mid(1);
        lines << QString::fromLatin1(line);
    }
    return lines;
}

// Gives -1 when the label is missing or has nothing after it, so a missing line fails the amount
// comparisons.
qint64 ReportAmount(const QByteArray &file, const QByteArray &label)
{
    const QString text = ReportText(file, label);
    return text.isEmpty() ? -1 : Ore(text);
}

} // namespace

// The desk's road of a new order against the reference server with its demo
// department, every request passing through a recording relay.
class TestRealServer : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // All three are rebuilt by init for every test; the relay forwards to the process's port.
    std::unique_ptr<testsupport::ServerProcess> m_process;
    std::unique_ptr<desktest::DeskServer> m_relay;

    QString Local(const QString &name) const { return m_dir->path() + u'/' + name; }

    static QByteArray ReadAll(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Reads the port's output file; empty until the first job has been copied there.
    QByteArray Printed()
    {
        QFile out(Local(u"printer.out"_s));
        return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
    }

private slots:
    void init()
    {
        // A new directory per test keeps the database, INI and printer.out of one test from
        // showing up in the next.
        m_dir = std::make_unique<QTemporaryDir>();
        const QString db = Local(u"demo.db"_s);
        QCOMPARE(testsupport::RunServerTool({u"seed-demo"_s, u"--db"_s, db}), 0);
        m_process = std::make_unique<testsupport::ServerProcess>();
        QVERIFY2(m_process->Start(db), qPrintable(m_process->Error()));
        m_relay = std::make_unique<desktest::DeskServer>();
        m_relay->ForwardTo = m_process->Port();

        app::AppState &g = testsupport::ResetProgramState(m_dir->path());
        g.LogEnabled = false;
        g.CompanyId = u"1001"_s;
        g.DepartmentNo = u"1"_s;
        g.DepartmentPassword = u"DEMO"_s;
        // The program talks only to the relay, which records every request and forwards it to the
        // server.
        g.ServerHost = m_relay->Server.HostPort();
        QFile ini(Local(u"KRVMini.INI"_s));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("LPT1=printer.out\r\n");
        ini.close();
        QVERIFY(testsupport::ApplyIniFile(ini.fileName()));
    }
    void cleanup()
    {
        // The relay goes before the server it forwards to.
        m_relay.reset();
        m_process.reset();
    }

    // F2 in the menu logs in, shows the demo's names, opens the screen, which
    // prints every waiting order onto the port with its confirmation, and
    // lists the undelivered orders; the next poll finds nothing new.
    void loginPrintAndList()
    {
        desktest::SteppingClock clock;
        desk::frmMainMenu menu;
        menu.show();
        int rows = 0;
        QString company;
        // The callback runs once frmNewOrders is shown and the first UNDELIV has passed with no
        // poll running, that is, after the opening prints and the list.
        auto screen = testsupport::WhenWindowReady(
            u"frmNewOrders"_s,
            [&] { return m_relay->Count(u"UNDELIV"_s) == 1 && !desk::Desk().PollBusy; },
            [&](QWidget *w) {
                auto *form = static_cast<desk::frmNewOrders *>(w);
                company = menu.lblCompName->text();
                rows = form->lstList->count();
                // Clearing the record first leaves only this extra poll's requests, so a single
                // DEPASTATUS shows it found nothing new to print.
                m_relay->Requests.clear();
                desk::CheckDepaStatus(*form, false);
                QTest::keyClick(form, Qt::Key_Escape);
            },
            60000);
        QTest::keyClick(&menu, Qt::Key_F2);
        // Waits until the callback has run and its Escape has closed the screen.
        QTRY_VERIFY_WITH_TIMEOUT(screen->Answered() && !QApplication::activeModalWidget(), 30000);
        QCOMPARE(company, u"Pizzabakeriet Demo AS"_s);
        QCOMPARE(menu.lblDepaName->text(), u"Avd. Sentrum"_s);
        QVERIFY(rows > 0);
        QCOMPARE(m_relay->Texts(), QStringList{u"DEPASTATUS 1"_s});
    }

    void ordersPrintedOnceEach()
    {
        desktest::SteppingClock clock;
        app::Global().LoggedIn = false;
        comm::ShowLogin();
        QVERIFY(app::Global().LoggedIn);
        desk::frmNewOrders form;
        form.Timer1->stop();
        m_relay->Requests.clear();
        // Activation runs one poll: status, a print and confirmation for each waiting order, then
        // the list.
        desk::NewOrdersAction(form, desk::ActActivate);

        // DEPASTATUS, PRINTORD, PDPRINTED for each order, the final status and
        // the list.
        const QStringList texts = m_relay->Texts();
        QVERIFY(texts.size() >= 5);
        // The texts must be 3n + 2: for 11 texts n = 3 and 3 * 3 + 2 = 11; the division alone
        // would hide a stray request, hence the comparison below.
        const int printed = int(texts.size() - 2) / 3;
        QCOMPARE(texts.size(), 3 * printed + 2);
        QStringList orders;
        for (int i = 0; i < printed; ++i) {
            QCOMPARE(texts[3 * i], u"DEPASTATUS 1"_s);
            // The order number is taken from the PDPRINTED text and then required in the PRINTORD
            // before it, and no order may come twice.
            const QString order = texts[3 * i + 2].section(u' ', 1);
            QVERIFY(!orders.contains(order));
            orders << order;
            QCOMPARE(texts[3 * i + 1],
                     u"PRINTORD "_s + order + QString(shared::FieldSeparator) + u"PRINT"_s);
            QCOMPARE(texts[3 * i + 2], u"PDPRINTED "_s + order);
        }
        QCOMPARE(texts.mid(3 * printed), (QStringList{u"DEPASTATUS 1"_s, u"UNDELIV 1"_s}));
        // One print job per order, each beginning with the printer's 0x0F. The
        // copies to the port run detached: a job still running would read as a
        // missing printout.
        QVERIFY(QTest::qWaitFor([] { return platform::BatchesIdle(); }, 10000));
        // Each job begins with one 0x0F, so their count is the number of jobs.
        QCOMPARE(int(Printed().count('\x0F')), printed);
        // Each slip heads with the company and department of the login.
        QCOMPARE(int(Printed().count("Pizzabakeriet Demo AS")), printed);
        QCOMPARE(int(Printed().count("Avd. Sentrum")), printed);
    }

    // The order view of a listed order, before and after a drive-out.
    void orderViewWithAndWithoutDriver()
    {
        comm::ShowLogin();
        QVERIFY(app::Global().LoggedIn);
        QListWidget list;
        desk::LoadUndelivered(&list);
        QVERIFY(list.count() > 0);
        // An order no driver has yet.
        double order = 0;
        // Stops at the first listed order that has no driver line.
        for (int i = 0; i < list.count() && order == 0; ++i) {
            const double key = ui::ItemData(list.item(i));
            if (desk::DriverLine(key).isEmpty())
                order = key;
        }
        QVERIFY(order > 0);

        // Result1 starts with employee 1's key and Result2 holds the name shown in the driver
        // line.
        const comm::CallResult driver = comm::ServerCall(u"GETDRIVKEYNAME"_s, u"1"_s);
        const double driverKey = shared::LeadingNumber(driver.Result1);
        QVERIFY(driverKey > 0);
        comm::ServerCall(u"DRIVEOUT"_s, comm::Params({shared::FormatNumber(order),
                                                      shared::FormatNumber(driverKey)}));
        const QString mobile = comm::GetStrField(u"DRIV"_s, u"MOBTEL"_s, driverKey);
        QCOMPARE(desk::DriverLine(order), u"Sjåfør:   "_s + driver.Result2 + u"   "_s + mobile);

        desk::Desk().CurOrderNum = order;
        QStringList shown;
        desk::frmShowOrder window;
        // The view is answered only once the driver label is filled; its list is captured and
        // Return closes it.
        auto view = testsupport::WhenWindowReady(
            u"frmShowOrder"_s, [&] { return !window.lblDrivInfo->text().isEmpty(); },
            [&](QWidget *w) {
                auto *v = static_cast<desk::frmShowOrder *>(w);
                for (int i = 0; i < v->lstList->count(); ++i)
                    shown << v->lstList->item(i)->text();
                QTest::keyClick(v, Qt::Key_Return);
            });
        window.exec();
        QVERIFY(view->Answered());
        QVERIFY(!shown.isEmpty());
        QVERIFY(shown.join(u'\n').contains(shared::FormatNumber(order)));
        QVERIFY2(testsupport::HasLine(shown, u"Pizzabakeriet Demo AS"_s),
                 qPrintable(shown.join(u'\n')));
        QVERIFY2(testsupport::HasLine(shown, u"Avd. Sentrum"_s), qPrintable(shown.join(u'\n')));
    }

    // A driver's round through the keys: two orders out with employee 1, the
    // settlement with an extra discount on one of them, then the employee
    // and department settlements, whose printed totals add up to what the
    // settlement list said the driver owed.
    void driverRound()
    {
        comm::ShowLogin();
        QVERIFY(app::Global().LoggedIn);
        // Whatever the demo left delivered is settled first, so both reports
        // below cover this round alone.
        const QString departmentKey = shared::FormatNumber(app::Global().DepartmentKey);
        // The same key and settlements are used here to empty out anything already delivered.
        const QString kari = comm::ServerCall(u"GETDRIVKEYNAME"_s, u"1"_s).Result1;
        comm::ServerCall(u"EMPZ"_s, comm::Params({departmentKey, kari}));
        comm::ServerCall(u"DEPAZ"_s, departmentKey);
        desk::frmNewOrders form;
        form.Timer1->stop();
        desk::NewOrdersAction(form, desk::ActActivate);
        QList<double> free;
        // Takes the first two listed orders without a driver; both are needed for the round.
        for (int i = 0; i < form.lstList->count() && free.size() < 2; ++i) {
            const double key = ui::ItemData(form.lstList->item(i));
            if (desk::DriverLine(key).isEmpty())
                free << key;
        }
        QCOMPARE(free.size(), 2);
        for (const double order : free) {
            ui::SelectByItemData(form.lstList, order);
            // Answers the employee prompt that F3 raises with employee 1, which sends the selected
            // order out with Kari.
            desktest::EmployeeAnswer answer(u"1"_s);
            QTest::keyClick(&form, Qt::Key_F3);
            QVERIFY(answer.Answered());
            QVERIFY(desk::DriverLine(order).contains(u"Kari Sjåfør"_s));
        }

        // The list of the settlement after the discount: order and amount.
        QList<double> settled;
        qint64 owed = 0;
        QString discountRow;
        std::unique_ptr<testsupport::ModalAnswer> discount;
        // Once the settlement list holds both orders, the second row gets an extra discount of 20
        // through frmXDisc, then the amounts are read and F12 closes the settlement.
        auto back = testsupport::WhenWindowReady(
            u"frmDrivBack"_s,
            [] {
                auto *w = qobject_cast<desk::frmDrivBack *>(QApplication::activeModalWidget());
                return w && w->lstList->count() == 2;
            },
            [&](QWidget *w) {
                auto *b = static_cast<desk::frmDrivBack *>(w);
                b->lstList->setCurrentRow(1);
                discount = testsupport::WhenWindow(u"frmXDisc"_s, [](QWidget *x) {
                    QTest::keyClicks(static_cast<desk::frmXDisc *>(x)->txtXDisc, u"20"_s);
                    QTest::keyClick(x, Qt::Key_F12);
                });
                QTest::keyClick(b->lstList, Qt::Key_F4);
                // The amount column is the slice between the "Beløp" and "X-Rab" headings, so if
                // they sat at 30 and 40 each row's amount would be row.mid(30, 10); it is read
                // after the discount, so owed is the net sum.
                const qsizetype amountAt = shared::DriveBackHeader.indexOf(u"Beløp");
                const qsizetype discountAt = shared::DriveBackHeader.indexOf(u"X-Rab");
                for (int i = 0; i < b->lstList->count(); ++i) {
                    const QString row = b->lstList->item(i)->text();
                    settled << ui::ItemData(b->lstList->item(i));
                    owed += Ore(row.mid(amountAt, discountAt - amountAt).trimmed());
                }
                discountRow = b->lstList->currentItem()->text();
                QTest::keyClick(b->lstList, Qt::Key_F12);
            },
            60000);
        {
            // F4 opens the settlement for the employee answered here; the settlement callback
            // above runs inside this key press.
            desktest::EmployeeAnswer answer(u"1"_s);
            QTest::keyClick(&form, Qt::Key_F4);
            QVERIFY(answer.Answered());
        }
        QVERIFY(back->Answered());
        QVERIFY(discount && discount->Answered());
        std::sort(settled.begin(), settled.end());
        std::sort(free.begin(), free.end());
        QCOMPARE(settled, free);
        QVERIFY2(discountRow.endsWith(u" 20"_s), qPrintable(discountRow));
        // The settlement ends with one DRIVEBACK carrying exactly two fields.
        const QString last = m_relay->Requests.last().Text();
        QVERIFY2(last.startsWith(u"DRIVEBACK "_s) && last.count(shared::FieldSeparator) == 1,
                 qPrintable(last));

        {
            desktest::EmployeeAnswer answer(u"1"_s);
            QTest::keyClick(&form, Qt::Key_F5);
            QVERIFY(answer.Answered());
        }
        // F5 writes the employee report to PRINT.TXT and also copies it to the port, which is why
        // the port's tail must equal it once the batches are idle.
        const QByteArray employee = ReadAll(Local(u"PRINT.TXT"_s));
        QVERIFY(employee.startsWith('\x0F'));
        QVERIFY(employee.endsWith("\r\n"));
        QCOMPARE(ReportText(employee, "Antall bestillinger"), u"2"_s);
        // The 20 kr discount shows as -2000 øre, and gross is net plus that discount.
        QCOMPARE(ReportAmount(employee, "Sum X-rabatt"), -2000);
        QCOMPARE(ReportAmount(employee, "Sum netto"), owed);
        QCOMPARE(ReportAmount(employee, "Sum brutto"), owed + 2000);
        QVERIFY(QTest::qWaitFor([] { return platform::BatchesIdle(); }, 10000));
        QCOMPARE(Printed().right(employee.size()), employee);

        // F6 asks for confirmation before the department settlement; it is answered yes.
        auto yes = testsupport::WhenMessageBox(&testsupport::AnswerYes);
        QTest::keyClick(&form, Qt::Key_F6);
        QVERIFY(yes->Answered());
        const QByteArray department = ReadAll(Local(u"PRINT.TXT"_s));
        QVERIFY(department.contains("AVDELINGSOPPGJ\x9DR"));
        QCOMPARE(ReportText(department, "Antall bestillinger"), u"2"_s);
        QCOMPARE(ReportAmount(department, "Sum netto"), owed);
        // Kari's line among the drivers: "1 Kari Sjåfør" in the printer's letters.
        QCOMPARE(ReportAmount(department, "1 Kari Sj\x86"
                                          "f\x9Br"),
                 owed);
        // Both reports must head with the login's company and department and have every amount in
        // its column.
        for (const QByteArray &report : {employee, department}) {
            const QStringList lines = ReportLines(report);
            QVERIFY(testsupport::HasLine(lines, u"Pizzabakeriet Demo AS"_s));
            QVERIFY(testsupport::HasLine(lines, u"Avd. Sentrum"_s));
            QCOMPARE(testsupport::MisplacedReportAmounts(lines), QStringList());
        }
        // A space before 20,00 matches the discounted order's row only; the total's "-20,00" has a
        // minus there, so exactly one line qualifies.
        QVERIFY(ReportLines(employee).filter(QRegularExpression(u" 20,00$"_s)).size() == 1);
    }
};

KRV_TEST_MAIN(TestRealServer)
#include "tst_realserver.moc"
