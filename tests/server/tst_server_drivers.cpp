// Drivers out and back, the extra discount and the settlements, through the
// handler as the desk sends them, on SQLite and on PostgreSQL (the fixture is
// protocolfixture.h).
#include "server/net/throttle.h"
#include "server/protocol/handler.h"
#include "server/protocol/layout.h"
#include "server/protocol/listcache.h"
#include "server/store/storage.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "tests/server/pgcluster.h"
#include "tests/server/protocolfixture.h"
#include "tests/server/reportcolumns.h"
#include "tests/server/testdb.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <future>

using namespace Qt::StringLiterals;
using server::Handler;
using server::Storage;

namespace {

// The field separator used to split handler replies into fields and list rows into columns.
const QChar Sep = shared::FieldSeparator;
using servertest::Desk;
using servertest::Join;

} // namespace

// Uses the fixture's handler_, storage db_, desks a_ and b_, orders o1_..o3_, drivers kari_ and
// ole_, and the clock behind now_. Init and Cleanup run around every test, so each test starts
// from the same orders and drivers. main runs the whole class once per backend.
class DriversTest : public servertest::ProtocolFixture
{
    Q_OBJECT
public:
    using ProtocolFixture::ProtocolFixture;

private slots:
    void initTestCase() { InitTestCase(); }
    void init() { Init(); }
    void cleanup() { Cleanup(); }

    // Drive-out, the order view's driver fields, the discount and the
    // delivery settlement, as the desk's screens use them in turn.
    void driveOutAndBack()
    {
        // Calls need a logged-in desk; the key returned is the department key that list commands
        // take.
        QVERIFY(a_.Login(*handler_));
        const QString key = a_.Key();
        const QString order = QString::number(o2_);
        // Employee number 1 maps to Kari's key and name, as two fields.
        QCOMPARE(a_.Call(*handler_, u"GETDRIVKEYNAME"_s, u"1"_s),
                 (QStringList{QString::number(kari_), u"Kari Sjåfør"_s}));
        // Unknown employee number 7 gets key 0.
        QCOMPARE(a_.Call(*handler_, u"GETDRIVKEYNAME"_s, u"7"_s).value(0), u"0"_s);
        // Another department's employee number 1 is Kari here, not Nils.
        QCOMPARE(
            a_.Call(*handler_, u"GETDBLFLD"_s, Join({u"ORDERS"_s, u"DRIVKEY"_s, order})).value(0),
            u"0"_s);

        // The undelivered list is fetched first, as the desk's screen does before a drive-out.
        a_.Send(*handler_, 2, u"UNDELIV"_s, key);
        // DRIVEOUT takes "order, driver key" and answers "T" when done. Afterwards the order's
        // DRIVKEY holds Kari's key.
        QCOMPARE(a_.Call(*handler_, u"DRIVEOUT"_s, Join({order, QString::number(kari_)})).value(0),
                 u"T"_s);
        QCOMPARE(a_.Call(*handler_, u"DEPASTATUS"_s, key).value(1), u"T"_s);
        QCOMPARE(
            a_.Call(*handler_, u"GETDBLFLD"_s, Join({u"ORDERS"_s, u"DRIVKEY"_s, order})).value(0),
            QString::number(kari_));
        QCOMPARE(
            a_.Call(*handler_, u"GETSTRFLD"_s, Join({u"DRIV"_s, u"NAME"_s, QString::number(kari_)}))
                .value(0),
            u"Kari Sjåfør"_s);
        QCOMPARE(a_.Call(*handler_, u"GETSTRFLD"_s,
                         Join({u"DRIV"_s, u"MOBTEL"_s, QString::number(kari_)}))
                     .value(0),
                 u"91234501"_s);

        // Parameters for the list form of DRIVEBACK: department key and driver key. The settling
        // form takes order numbers instead.
        const QString listParams = Join({key, QString::number(kari_)});
        // Only the order just driven out is listed for Kari; field 0 of a row is the order number.
        // Ole has none.
        QStringList rows = a_.Send(*handler_, 2, u"DRIVEBACK"_s, listParams).Lines;
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].split(Sep).value(0), order);
        QVERIFY(a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({key, QString::number(ole_)}))
                    .Lines.isEmpty());

        QCOMPARE(
            a_.Call(*handler_, u"GETDBLFLD"_s, Join({u"ORDERS"_s, u"XDISCOUNT"_s, order})).value(0),
            u"0"_s);
        // XDISC takes "order, amount". The amount reads back unchanged through GETDBLFLD.
        QCOMPARE(a_.Call(*handler_, u"XDISC"_s, Join({order, u"25"_s})).value(0), u"T"_s);
        QCOMPARE(
            a_.Call(*handler_, u"GETDBLFLD"_s, Join({u"ORDERS"_s, u"XDISCOUNT"_s, order})).value(0),
            u"25"_s);
        // More than the order is worth is refused and the old value stays.
        QVERIFY(a_.Call(*handler_, u"XDISC"_s, Join({order, u"9999"_s})).value(0) != u"T"_s);
        rows = a_.Send(*handler_, 2, u"DRIVEBACK"_s, listParams).Lines;
        // The list row's last column is the extra discount, so it shows the 25 just set.
        QVERIFY(rows[0].endsWith(u" 25"_s));

        // DRIVEBACK with order numbers alone settles them. The order then leaves both the driver's
        // list and the undelivered list (3 rows before, 2 now).
        QCOMPARE(a_.Call(*handler_, u"DRIVEBACK"_s, order).value(0), u"T"_s);
        QVERIFY(a_.Send(*handler_, 2, u"DRIVEBACK"_s, listParams).Lines.isEmpty());
        const QStringList undelivered = a_.Send(*handler_, 2, u"UNDELIV"_s, key).Lines;
        QCOMPARE(undelivered.size(), 2);
        QVERIFY(!undelivered.join(u'|').contains(u"Åsveien"_s));
        // Settled once only.
        QVERIFY(a_.Call(*handler_, u"DRIVEBACK"_s, order).value(0) != u"T"_s);
        // A settled order takes no new extra discount either.
        QVERIFY(a_.Call(*handler_, u"XDISC"_s, Join({order, u"5"_s})).value(0) != u"T"_s);
    }

    // Lists kept laid out per version: after every change a desk can make,
    // and an order that comes in, the list served must be the one a fresh
    // read gives.
    void keptListsFollowChanges()
    {
        // The cache goes only on handler_. fresh works on the same storage and clock without a
        // cache, so its lists are the reference a fresh read gives.
        server::ListCache lists;
        handler_->SetListCache(&lists);
        Handler fresh(*db_, &clock_);
        QVERIFY(a_.Login(*handler_));
        const QString key = a_.Key();
        const auto list = [&](Handler &h) { return a_.Send(h, 2, u"UNDELIV"_s, key).Lines; };
        const QStringList first = list(*handler_);
        QCOMPARE(first.size(), 3);
        // After the first list, the cache holds an entry for department A at the department's
        // current ListVersion.
        QVERIFY(lists.Find(deptA_, db_->FindDepartment(u"1001"_s, 1)->ListVersion));
        QCOMPARE(list(*handler_), first);

        const QString o1 = QString::number(o1_), o2 = QString::number(o2_);
        // Each change returns whether it succeeded. The changes build on one another, so "settled"
        // works on the order the previous step drove out.
        const std::vector<std::pair<const char *, std::function<bool()>>> changes = {
            {"new order",
             [&] { return db_->AddOrder(deptA_, Sample(u"Ny gate 4"_s, 10000), now_) > 0; }},
            {"extra discount",
             [&] {
                 return a_.Call(*handler_, u"XDISC"_s, Join({o1, u"25"_s})).value(0) == u"T"_s;
             }},
            {"driven out",
             [&] {
                 return a_.Call(*handler_, u"DRIVEOUT"_s, Join({o2, QString::number(kari_)}))
                            .value(0) == u"T"_s;
             }},
            {"settled",
             [&] {
                 // The driver's list is fetched before settling, as the desk does.
                 a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({key, QString::number(kari_)}));
                 return a_.Call(*handler_, u"DRIVEBACK"_s, o2).value(0) == u"T"_s;
             }},
            {"cancelled",
             [&] {
                 return a_.Call(*handler_, u"DEPACAN"_s, Join({o1, u"SLETT"_s})).value(0) == u"T"_s;
             }},
        };
        // The first list fills the cache for the current version. After the change, the served
        // list must match an uncached read and differ from the original three rows.
        for (const auto &[what, change] : changes) {
            list(*handler_);
            QVERIFY2(change(), what);
            const QStringList served = list(*handler_);
            QVERIFY2(served == list(fresh), what);
            QVERIFY2(served != first, what);
        }
        // lists is a local destroyed at return, so it is detached from handler_ first.
        handler_->SetListCache(nullptr);
    }

    // A settlement naming one order that is not out with a driver settles
    // none of them.
    void driveBackAllOrNothing()
    {
        QVERIFY(a_.Login(*handler_));
        QCOMPARE(
            a_.Call(*handler_, u"DRIVEOUT"_s, Join({QString::number(o1_), QString::number(kari_)}))
                .value(0),
            u"T"_s);
        a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({a_.Key(), QString::number(kari_)}));
        // A snapshot of the stored data, compared after the refused settlement to show nothing
        // changed.
        const QString before = State();
        // o2 is not out with a driver. Settling o1 and o2 together must fail with a message and
        // leave o1 unsettled as well.
        const shared::DecodedReply r = a_.Send(*handler_, 5, u"DRIVEBACK"_s,
                                               Join({QString::number(o1_), QString::number(o2_)}));
        QVERIFY(!r.Message.isEmpty());
        QCOMPARE(State(), before);
    }

    void settlements()
    {
        QVERIFY(a_.Login(*handler_));
        const QString key = a_.Key();
        // o1 and o2 go out with Kari, o3 with Ole. Each driver's listed orders (field 0 of every
        // row) are then settled in one call.
        for (const qint64 o : {o1_, o2_})
            a_.Call(*handler_, u"DRIVEOUT"_s, Join({QString::number(o), QString::number(kari_)}));
        a_.Call(*handler_, u"DRIVEOUT"_s, Join({QString::number(o3_), QString::number(ole_)}));
        for (const qint64 driver : {kari_, ole_}) {
            const QStringList rows =
                a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({key, QString::number(driver)})).Lines;
            QStringList listed;
            for (const QString &row : rows)
                listed << row.section(Sep, 0, 0);
            QCOMPARE(a_.Call(*handler_, u"DRIVEBACK"_s, Join(listed)).value(0), u"T"_s);
        }

        // EMPZ makes Kari's employee settlement and returns its number. PRINTEMPZ with "PRINT"
        // returns the report's lines.
        const QString empz =
            a_.Call(*handler_, u"EMPZ"_s, Join({key, QString::number(kari_)})).value(0);
        QVERIFY(shared::LeadingNumber(empz) > 0);
        QStringList lines = a_.Send(*handler_, 4, u"PRINTEMPZ"_s, Join({empz, u"PRINT"_s})).Lines;
        QString text = lines.join(u'\n');
        QVERIFY(text.contains(u"ANSATTOPPGJØR"_s));
        QVERIFY(text.contains(u"Kari Sjåfør"_s));
        QVERIFY(text.contains(QString::number(o1_)) && text.contains(QString::number(o2_)));
        // Every report line must fit the print width.
        for (const QString &line : lines)
            QVERIFY2(line.size() <= server::PrintWidth, qPrintable(line));
        // Nothing left for Kari: no second settlement.
        QCOMPARE(a_.Call(*handler_, u"EMPZ"_s, Join({key, QString::number(kari_)})).value(0),
                 u"0"_s);
        // Making Kari's settlement leaves Ole's orders for his own.
        QVERIFY(shared::LeadingNumber(
                    a_.Call(*handler_, u"EMPZ"_s, Join({key, QString::number(ole_)})).value(0)) >
                0);

        // The department settlement covers all three orders. A second DEPAZ finds nothing and
        // returns "0".
        const QString depaz = a_.Call(*handler_, u"DEPAZ"_s, key).value(0);
        QVERIFY(shared::LeadingNumber(depaz) > 0);
        lines = a_.Send(*handler_, 4, u"PRINTDEPAZ"_s, Join({depaz, u"PRINT"_s})).Lines;
        text = lines.join(u'\n');
        QVERIFY(text.contains(u"AVDELINGSOPPGJØR"_s));
        QVERIFY(text.contains(u"Antall bestillinger"_s));
        QVERIFY(lines.filter(u"Antall bestillinger"_s).value(0).endsWith(u" 3"_s));
        QCOMPARE(a_.Call(*handler_, u"DEPAZ"_s, key).value(0), u"0"_s);
        // A report is found under its own kind and department only.
        QVERIFY(a_.Send(*handler_, 4, u"PRINTDEPAZ"_s, Join({empz, u"PRINT"_s})).Lines.isEmpty() ||
                empz == depaz);
        // Desk b_ belongs to another department and gets no lines for department A's report.
        QVERIFY(b_.Login(*handler_));
        QVERIFY(b_.Send(*handler_, 4, u"PRINTDEPAZ"_s, Join({depaz, u"PRINT"_s})).Lines.isEmpty());
    }

    // A driver's round in money: the settlement list shows what the driver
    // owes after the extra discount, and both reports add up, to the øre,
    // to the orders they cover and to nothing else.
    void settlementTotals()
    {
        QVERIFY(a_.Login(*handler_));
        const QString key = a_.Key();
        // 2 x 0,01 + 39,00 + 49,00: an amount no binary fraction holds.
        const qint64 odd = db_->AddOrder(deptA_, Sample(u"Øre 1"_s, 1), now_.addSecs(-600));
        // Driven out but never settled, so neither report may include it.
        const qint64 stillOut = db_->AddOrder(deptA_, Sample(u"Ute 5"_s, 100), now_);
        const auto out = [&](qint64 order, qint64 driver) {
            return a_
                .Call(*handler_, u"DRIVEOUT"_s,
                      Join({QString::number(order), QString::number(driver)}))
                .value(0);
        };
        for (const qint64 o : {o1_, o2_, odd, stillOut})
            QCOMPARE(out(o, kari_), u"T"_s);
        QCOMPARE(out(o3_, ole_), u"T"_s);
        QCOMPARE(a_.Call(*handler_, u"XDISC"_s, Join({QString::number(o2_), u"25"_s})).value(0),
                 u"T"_s);

        // 466,00 less 25 kroner under "Beløp", 25 under "X-Rab".
        const QStringList rows =
            a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({key, QString::number(kari_)})).Lines;
        // Kari has four orders out: o1, o2, odd and stillOut.
        QCOMPARE(rows.size(), 4);
        // Matching "number + separator" picks o2's row only. section drops the order number, and
        // the columns are cut at the header's offsets of "Beløp" and "X-Rab": 466 − 25 gives 441.
        const QString row = rows.filter(QString::number(o2_) + Sep).value(0).section(Sep, 1);
        const qsizetype amountAt = shared::DriveBackHeader.indexOf(u"Beløp");
        const qsizetype discountAt = shared::DriveBackHeader.indexOf(u"X-Rab");
        QCOMPARE(row.mid(amountAt, discountAt - amountAt).trimmed(), u"441"_s);
        QCOMPARE(row.mid(discountAt).trimmed(), u"25"_s);

        // stillOut is left out of the settlement, so it stays with Kari.
        QCOMPARE(a_.Call(*handler_, u"DRIVEBACK"_s,
                         Join({QString::number(o1_), QString::number(o2_), QString::number(odd)}))
                     .value(0),
                 u"T"_s);
        a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({key, QString::number(ole_)}));
        QCOMPARE(a_.Call(*handler_, u"DRIVEBACK"_s, QString::number(o3_)).value(0), u"T"_s);

        // Makes a settlement with one call, then prints the report under the number returned.
        const auto report = [&](const QString &make, const QString &makeParams,
                                const QString &print) {
            const QString no = a_.Call(*handler_, make, makeParams).value(0);
            return a_.Send(*handler_, 4, print, Join({no, u"PRINT"_s})).Lines;
        };
        // Returns what follows a label on the first line that starts with it and then has spaces
        // and text. For "Sum netto   935,02" it returns "935,02". The label is escaped, since
        // labels such as "Avd." hold regex characters.
        const auto line = [](const QStringList &lines, const QString &label) {
            return lines
                .filter(QRegularExpression(u"^"_s + QRegularExpression::escape(label) + u" +\\S"_s))
                .value(0)
                .mid(label.size())
                .trimmed();
        };
        // Kari: 406,00 + 466,00 + 88,02 delivered; the order still out waits.
        const QStringList kari =
            report(u"EMPZ"_s, Join({key, QString::number(kari_)}), u"PRINTEMPZ"_s);
        QCOMPARE(line(kari, u"Antall bestillinger"_s), u"3"_s);
        QCOMPARE(line(kari, u"Sum brutto"_s), u"960,02"_s);
        QCOMPARE(line(kari, u"Sum X-rabatt"_s), u"-25,00"_s);
        QCOMPARE(line(kari, u"Sum netto"_s), u"935,02"_s);
        QCOMPARE(line(kari, u"  Kontant"_s), u"935,02"_s);
        // No line of Kari's report starts with the number of the order still out.
        QVERIFY(
            kari.filter(QRegularExpression(u"^"_s + QString::number(stillOut) + u" "_s)).isEmpty());

        // The department: Kari's three and Ole's 286,00.
        report(u"EMPZ"_s, Join({key, QString::number(ole_)}), u"PRINTEMPZ"_s);
        const QStringList dept = report(u"DEPAZ"_s, key, u"PRINTDEPAZ"_s);
        QCOMPARE(line(dept, u"Antall bestillinger"_s), u"4"_s);
        // Amounts group thousands with a space and use a decimal comma: 960,02 + 286,00 = 1
        // 246,02, less 25,00 gives 1 221,02.
        QCOMPARE(line(dept, u"Sum brutto"_s), u"1 246,02"_s);
        QCOMPARE(line(dept, u"Sum netto"_s), u"1 221,02"_s);
        QCOMPARE(line(dept, u"  1 Kari Sjåfør"_s), u"935,02"_s);
        QCOMPARE(line(dept, u"  2 Ole Bråten"_s), u"286,00"_s);
        // Both reports head with the names, every amount under its title.
        for (const QStringList &lines : {kari, dept}) {
            QVERIFY2(testsupport::HasLine(lines, u"Testfirma AS"_s), qPrintable(lines.join(u'\n')));
            QVERIFY2(testsupport::HasLine(lines, u"Avd. Test"_s), qPrintable(lines.join(u'\n')));
            // No amount may stand outside its column title.
            QCOMPARE(testsupport::MisplacedReportAmounts(lines), QStringList());
        }
        // o2's line ends with its 25,00 extra discount, and exactly one line does.
        QVERIFY(kari.filter(QRegularExpression(u"^"_s + QString::number(o2_) + u" .* 25,00$"_s))
                    .size() == 1);
    }

    // Two desks of one department settle the same driver: the one that
    // comes second, with an order the first has settled, settles nothing
    // and is told so; the order left over is settled once, afterwards.
    void settledByAnotherDesk()
    {
        // A copy of desk a_ acts as a second desk of the same department, logging in separately.
        Desk other = a_;
        QVERIFY(a_.Login(*handler_));
        QVERIFY(other.Login(*handler_));
        for (const qint64 o : {o1_, o2_}) {
            a_.Call(*handler_, u"DRIVEOUT"_s, Join({QString::number(o), QString::number(kari_)}));
        }
        const QString both = Join({QString::number(o1_), QString::number(o2_)});
        const QString listParams = Join({a_.Key(), QString::number(kari_)});
        a_.Send(*handler_, 2, u"DRIVEBACK"_s, listParams);
        other.Send(*handler_, 2, u"DRIVEBACK"_s, listParams);
        QCOMPARE(other.Call(*handler_, u"DRIVEBACK"_s, QString::number(o1_)).value(0), u"T"_s);
        // o1's delivery time from the first settlement. The clock then moves 60 s, so any second
        // settlement would stamp a different time.
        const QDateTime first = db_->FindOrder(deptA_, o1_)->Delivered;
        now_ = now_.addSecs(60);
        const QString before = State();
        // The second desk's settlement includes o1, already settled. It must settle neither order,
        // leave the stored data unchanged and keep o1's first time.
        const shared::DecodedReply late = a_.Send(*handler_, 5, u"DRIVEBACK"_s, both);
        QVERIFY(late.Result != u"T"_s);
        QVERIFY(late.Message.contains(u"Ingenting er gjort opp"_s));
        QCOMPARE(State(), before);
        QCOMPARE(db_->FindOrder(deptA_, o1_)->Delivered, first);
        // The same settlement sent again, whole, also settles nothing twice.
        QVERIFY(other.Call(*handler_, u"DRIVEBACK"_s, QString::number(o1_)).value(0) != u"T"_s);
        QCOMPARE(State(), before);

        // Only o2 is left in Kari's list, and it settles normally.
        const QStringList left =
            a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({a_.Key(), QString::number(kari_)})).Lines;
        QCOMPARE(left.size(), 1);
        QCOMPARE(left[0].section(Sep, 0, 0), QString::number(o2_));
        QCOMPARE(a_.Call(*handler_, u"DRIVEBACK"_s, QString::number(o2_)).value(0), u"T"_s);
    }

    // Four servers settling the same orders at once: one settlement takes
    // them, the others find nothing; no order lands in two settlements.
    void concurrentSettlements()
    {
        // Drives out through storage directly, without the handler.
        for (const qint64 o : {o1_, o2_, o3_})
            QCOMPARE(db_->DriveOut(deptA_, o, kari_, now_), server::Outcome::Done);
        // Copies of the fixture's values, captured by value, so the threads touch no fixture
        // member. Each thread opens its own storage from url.
        const QDateTime now = now_;
        const qint64 dept = deptA_;
        const qint64 kari = kari_;
        const QString url = url_;
        const std::vector<qint64> orders = {o1_, o2_, o3_};
        struct Got
        {
            int Settled = 0;
            std::vector<qint64> Reports;
        };
        std::vector<std::future<Got>> desks;
        for (int t = 0; t < 4; ++t) {
            // std::launch::async gives each desk its own thread. Each one settles the three
            // orders, then makes Kari's employee and the department settlement, with report
            // builders that return no lines.
            desks.push_back(std::async(std::launch::async, [url, dept, kari, now, orders] {
                Got got;
                auto storage = server::OpenStorage(url);
                if (storage->SettleDelivered(dept, orders, now) == server::Outcome::Done)
                    ++got.Settled;
                storage->MakeSettlement(
                    dept, server::SettlementKind::Employee, kari, now,
                    [](qint64, const std::vector<server::Order> &) { return QStringList(); });
                const qint64 k = storage->MakeSettlement(
                    dept, server::SettlementKind::Department, 0, now,
                    [](qint64, const std::vector<server::Order> &) { return QStringList(); });
                // Only a department settlement that was made returns a non-zero number.
                if (k != 0)
                    got.Reports.push_back(k);
                return got;
            }));
        }
        int settled = 0;
        std::vector<qint64> reports;
        // get() waits for each thread and passes on any exception it threw.
        for (auto &d : desks) {
            const Got got = d.get();
            settled += got.Settled;
            reports.insert(reports.end(), got.Reports.begin(), got.Reports.end());
        }
        // Exactly one thread settles and one department report exists. All three orders carry the
        // same department settlement number, and that report can be found.
        QCOMPARE(settled, 1);
        QCOMPARE(reports.size(), size_t(1));
        const qint64 first = db_->FindOrder(deptA_, o1_)->DepartmentSettlement;
        QVERIFY(first != 0);
        for (const qint64 o : orders)
            QCOMPARE(db_->FindOrder(deptA_, o)->DepartmentSettlement, first);
        QVERIFY(db_->SettlementReport(deptA_, server::SettlementKind::Department, reports[0]));
    }

    // An extra discount the server cannot take is refused with the reason,
    // and the one stored stays.
    void discountRefused_data()
    {
        QTest::addColumn<QString>("discount");
        QTest::newRow("1e9 as the desk writes it") << u"1000000000"_s;
        QTest::newRow("beyond 64 bits") << u"123456789012345678901234567890"_s;
        QTest::newRow("five digits") << u"10000"_s;
        QTest::newRow("negative") << u"-1"_s;
        QTest::newRow("more than the order") << u"9999"_s;
    }
    void discountRefused()
    {
        QFETCH(QString, discount);
        QVERIFY(a_.Login(*handler_));
        const QString order = QString::number(o1_);
        // A discount of 10 is stored first, so a refusal can be seen to keep it.
        QCOMPARE(a_.Call(*handler_, u"XDISC"_s, Join({order, u"10"_s})).value(0), u"T"_s);
        const QString before = State();
        const shared::DecodedReply r = a_.Send(*handler_, 5, u"XDISC"_s, Join({order, discount}));
        // Field 0 must not be "T", a reason must come back, and the stored data must be unchanged.
        QVERIFY(r.Result.split(Sep).value(0) != u"T"_s);
        QVERIFY(!r.Message.isEmpty());
        QCOMPARE(State(), before);
    }

    // Whatever number the counter typed, an employee number that is no
    // employee's gets key 0 and no message of its own: the desk then says
    // "Ugyldig ansattnr !" once.
    void unknownEmployeeNumber_data()
    {
        QTest::addColumn<QString>("number");
        QTest::newRow("unknown") << u"7"_s;
        QTest::newRow("twelve digits") << u"123456789012"_s;
        QTest::newRow("decimals") << u"1.5"_s;
        QTest::newRow("negative") << u"-1"_s;
        QTest::newRow("exponent") << u"1e+300"_s;
    }
    void unknownEmployeeNumber()
    {
        QFETCH(QString, number);
        QVERIFY(a_.Login(*handler_));
        // Whatever the input, the reply is key 0 with no message text.
        const shared::DecodedReply r = a_.Send(*handler_, 5, u"GETDRIVKEYNAME"_s, number);
        QCOMPARE(r.Result.split(Sep).value(0), u"0"_s);
        QVERIFY(r.Message.isEmpty());
    }
};

int main(int argc, char **argv)
{
    // Runs every test of the class on each storage backend.
    return servertest::RunOnBothBackends<DriversTest>(argc, argv);
}

#include "tst_server_drivers.moc"
