// Cash-ups as two or three desks of one department make them through
// several servers on one database: every delivered order is counted once,
// in the employee settlement of the driver who handed its money in, at the
// amount the settling desk was shown; and every department settlement adds
// up to the employee settlements it closes, to the øre. Checked from the
// printed reports and from the database. Runs on SQLite and on PostgreSQL.
#include "server/protocol/handler.h"
#include "server/store/storage.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "tests/server/desk.h"
#include "tests/server/pgcluster.h"
#include "tests/server/testdb.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <latch>
#include <map>
#include <set>

using namespace Qt::StringLiterals;
using server::Handler;
using server::Storage;
using servertest::Desk;
using servertest::Join;

namespace {

const QChar Sep = shared::FieldSeparator;

// "1 234,50", "-25,00", "476,90" or "441" as øre.
qint64 Ore(QString text)
{
    text.remove(u' ');
    const bool negative = text.startsWith(u'-');
    if (negative)
        text.remove(0, 1);
    const QStringList parts = text.split(u',');
    qint64 ore = parts.value(0).toLongLong() * 100;
    if (parts.size() > 1)
        ore += parts[1].leftJustified(2, u'0').left(2).toLongLong();
    return negative ? -ore : ore;
}

// A delivery settlement row: its order and the amount under "Beløp".
struct ShownRow
{
    qint64 Order = 0;
    qint64 NetOre = 0;
};

ShownRow ReadRow(const QString &line)
{
    const QString text = line.section(Sep, 1);
    const qsizetype amountAt = shared::DriveBackHeader.indexOf(u"Beløp");
    const qsizetype discountAt = shared::DriveBackHeader.indexOf(u"X-Rab");
    return {line.section(Sep, 0, 0).toLongLong(),
            Ore(text.mid(amountAt, discountAt - amountAt).trimmed())};
}

// A printed settlement report, read back.
struct Report
{
    int EmployeeNumber = 0;          // employee settlements only
    std::map<qint64, qint64> Orders; // order, net øre
    qint64 NetOre = 0;
};

Report ReadReport(const QStringList &lines)
{
    // Order, ..., amount, X-rab: both amounts in kroner and øre.
    static const QRegularExpression orderLine(
        u"^(\\d+) +.*?(-?\\d{1,3}(?: \\d{3})*,\\d\\d) +(-?\\d{1,3}(?: \\d{3})*,\\d\\d)$"_s);
    static const QRegularExpression employee(u"^Ansatt: (\\d+) "_s);
    static const QRegularExpression net(u"^Sum netto +(-?[\\d ]+,\\d\\d)$"_s);
    Report r;
    for (const QString &line : lines) {
        if (const auto m = orderLine.match(line); m.hasMatch())
            r.Orders[m.captured(1).toLongLong()] = Ore(m.captured(2));
        else if (const auto e = employee.match(line); e.hasMatch())
            r.EmployeeNumber = e.captured(1).toInt();
        else if (const auto n = net.match(line); n.hasMatch())
            r.NetOre = Ore(n.captured(1));
    }
    return r;
}

// One server process: its own connection to the database.
struct Server
{
    explicit Server(const QString &url) : Db(server::OpenStorage(url)), H(*Db) {}
    std::unique_ptr<Storage> Db;
    Handler H;
};

} // namespace

class CashupTest : public QObject
{
    Q_OBJECT
public:
    explicit CashupTest(QString backend) : backend_(std::move(backend)) {}

private:
    QString backend_; // empty: SQLite
    QString url_;
    QTemporaryDir dir_;
    std::vector<std::unique_ptr<Server>> servers_;
    qint64 dept_ = 0;
    std::vector<qint64> drivers_; // keys of employees 1, 2 and 3
    Desk a_, b_, c_;
    // What the settling desk was shown for each order it settled.
    std::map<qint64, qint64> charged_;
    // Reports in the order they were made; a department settlement closes
    // the employee settlements made since the one before.
    std::vector<std::pair<bool, Report>> reports_; // true: department

    Handler &On(size_t server) { return servers_[server % servers_.size()]->H; }
    Storage &Db() { return *servers_[0]->Db; }

    qint64 NewOrder(qint64 priceOre)
    {
        server::NewOrder o;
        o.Address = u"Gate "_s + QString::number(priceOre);
        o.Payment = u"Kontant"_s;
        o.Items = {{1, u"Pizza"_s, priceOre}};
        o.DeliveryOre = 4900;
        return Db().AddOrder(dept_, o, QDateTime::currentDateTime());
    }

    std::vector<ShownRow> List(const Desk &d, Handler &h, qint64 driver)
    {
        std::vector<ShownRow> rows;
        for (const QString &line :
             d.Send(h, 2, u"DRIVEBACK"_s, Join({d.Key(), QString::number(driver)})).Lines)
            rows.push_back(ReadRow(line));
        return rows;
    }

    // The desk's F12: every listed order, charged as listed when accepted.
    shared::DecodedReply Settle(const Desk &d, Handler &h, const std::vector<ShownRow> &rows)
    {
        QStringList keys;
        for (const ShownRow &r : rows)
            keys << QString::number(r.Order);
        const shared::DecodedReply reply = d.Send(h, 5, u"DRIVEBACK"_s, Join(keys));
        if (reply.Result == u"T"_s) {
            for (const ShownRow &r : rows)
                charged_[r.Order] = r.NetOre;
        }
        return reply;
    }

    QString DriveOut(const Desk &d, Handler &h, qint64 order, qint64 driver)
    {
        return d.Call(h, u"DRIVEOUT"_s, Join({QString::number(order), QString::number(driver)}))
            .value(0);
    }

    void Cashup(Handler &h, bool department, qint64 driver = 0)
    {
        const QString no =
            department ? c_.Call(h, u"DEPAZ"_s, c_.Key()).value(0)
                       : c_.Call(h, u"EMPZ"_s, Join({c_.Key(), QString::number(driver)})).value(0);
        if (no.isEmpty() || no == u"0"_s)
            return;
        const QStringList lines =
            c_.Send(h, 4, department ? u"PRINTDEPAZ"_s : u"PRINTEMPZ"_s, Join({no, u"PRINT"_s}))
                .Lines;
        reports_.emplace_back(department, ReadReport(lines));
    }

    // Closes the day (every driver, then the department) and checks the
    // rule from the reports and from the database.
    void CheckDayAddsUp()
    {
        for (const qint64 driver : drivers_)
            Cashup(On(2), false, driver);
        Cashup(On(2), true);

        std::map<qint64, int> counted; // order, employee number
        qint64 employeesSince = 0;
        qint64 employeesTotal = 0;
        qint64 departmentsTotal = 0;
        std::set<qint64> closing;
        for (const auto &[department, r] : reports_) {
            if (department) {
                QCOMPARE(r.NetOre, employeesSince);
                std::set<qint64> listed;
                for (const auto &[order, ore] : r.Orders)
                    listed.insert(order);
                QCOMPARE(listed, closing);
                departmentsTotal += r.NetOre;
                employeesSince = 0;
                closing.clear();
                continue;
            }
            qint64 sum = 0;
            for (const auto &[order, ore] : r.Orders) {
                QVERIFY2(counted.emplace(order, r.EmployeeNumber).second,
                         qPrintable(u"order "_s + QString::number(order) + u" counted twice"_s));
                const auto shown = charged_.find(order);
                QVERIFY2(shown != charged_.end(), qPrintable(u"order "_s + QString::number(order) +
                                                             u" counted, never settled"_s));
                QCOMPARE(ore, shown->second);
                sum += ore;
                closing.insert(order);
            }
            QCOMPARE(r.NetOre, sum);
            employeesSince += r.NetOre;
            employeesTotal += r.NetOre;
        }
        QCOMPARE(employeesSince, qint64(0));
        QCOMPARE(departmentsTotal, employeesTotal);

        // Every delivered order, in its own driver's settlement, once.
        qint64 delivered = 0;
        for (const server::Order &o : Db().LatestOrders(dept_, 100000)) {
            if (o.Delivered.isValid() && o.Cancelled.isValid())
                QFAIL(qPrintable(u"order "_s + QString::number(o.Key) +
                                 u" delivered and cancelled: in no cash-up"_s));
            if (!o.Delivered.isValid())
                continue;
            const auto it = counted.find(o.Key);
            QVERIFY2(it != counted.end(), qPrintable(u"delivered order "_s +
                                                     QString::number(o.Key) + u" not counted"_s));
            QCOMPARE(it->second, o.DriverNumber);
            delivered += o.AmountOre - qint64(o.ExtraDiscount) * 100;
        }
        QCOMPARE(delivered, employeesTotal);
        const qint64 stored = servertest::OnOwnConnection(
                                  url_, u"SELECT COALESCE(SUM(amount_ore - xdiscount * 100), 0)"
                                        " FROM orders WHERE delivered_at IS NOT NULL"_s)
                                  .toLongLong();
        QCOMPARE(stored, departmentsTotal);
    }

private slots:
    void initTestCase()
    {
        if (backend_ == u"pg"_s) {
            QString why;
            backend_ = testsupport::FreshPgDatabase(u"cashup"_s, &why);
            if (backend_.isEmpty())
                QSKIP(qPrintable(u"PostgreSQL: "_s + why));
        }
        QVERIFY(dir_.isValid());
    }

    void init()
    {
        url_ = servertest::FreshDatabase(backend_, dir_.path());
        servers_.clear();
        for (int i = 0; i < 3; ++i)
            servers_.push_back(std::make_unique<Server>(url_));
        dept_ = Db().AddDepartment(u"1001"_s, 1, u"Avd. Test"_s, u"DEMO"_s, u"SLETT"_s);
        drivers_.clear();
        for (int n = 1; n <= 3; ++n)
            drivers_.push_back(
                Db().AddEmployee(dept_, n, u"Sjåfør "_s + QString::number(n), QString()));
        charged_.clear();
        reports_.clear();
        for (Desk *d : {&a_, &b_, &c_}) {
            *d = Desk{};
            d->Id.CompanyId = u"1001"_s;
            d->Id.DepartmentNo = u"1"_s;
            d->Id.DepartmentPassword = u"DEMO"_s;
            QVERIFY(d->Login(On(0)));
        }
    }

    void cleanup() { servers_.clear(); }

    // One desk lists a driver's orders, another changes one of them, the
    // first settles: it is told the list changed, and nothing is charged
    // that it did not show.
    void changedUnderTheList_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("extra discount") << u"discount"_s;
        QTest::newRow("driven out with another driver") << u"driveout"_s;
        QTest::newRow("cancelled") << u"cancel"_s;
    }
    void changedUnderTheList()
    {
        QFETCH(QString, change);
        const qint64 first = NewOrder(42790), second = NewOrder(21300);
        for (const qint64 o : {first, second})
            QCOMPARE(DriveOut(c_, On(2), o, drivers_[1]), u"T"_s);
        const std::vector<ShownRow> shown = List(a_, On(0), drivers_[1]);
        QCOMPARE(shown.size(), size_t(2));

        const QString order = QString::number(first);
        if (change == u"discount"_s) {
            QCOMPARE(b_.Call(On(1), u"XDISC"_s, Join({order, u"200"_s})).value(0), u"T"_s);
        } else if (change == u"driveout"_s) {
            const shared::DecodedReply r =
                b_.Send(On(1), 5, u"DRIVEOUT"_s, Join({order, QString::number(drivers_[2])}));
            QCOMPARE(r.Result, u"T"_s);
            // The desk that moved it is told whom it was taken from.
            QVERIFY2(r.Message.contains(u"sjåfør 2 Sjåfør 2"_s), qPrintable(r.Message));
        } else {
            QCOMPARE(b_.Call(On(1), u"DEPACAN"_s, Join({order, u"SLETT"_s})).value(0), u"T"_s);
        }
        const shared::DecodedReply late = Settle(a_, On(0), shown);
        QVERIFY(late.Result != u"T"_s);
        QVERIFY2(!late.Message.isEmpty(), "the desk must be told why nothing was settled");
        QVERIFY(!Db().FindOrder(dept_, second)->Delivered.isValid());

        // Opened again, the list is what is settled, as now shown.
        QCOMPARE(Settle(a_, On(0), List(a_, On(0), drivers_[1])).Result, u"T"_s);
        if (change == u"driveout"_s)
            QCOMPARE(Settle(a_, On(0), List(a_, On(0), drivers_[2])).Result, u"T"_s);
        CheckDayAddsUp();
    }

    // Once its money is handed in, an order cannot be cancelled away from
    // the cash-ups: not after the delivery settlement, not after the
    // employee settlement.
    void cancelAfterSettlement_data()
    {
        QTest::addColumn<bool>("employeeCashup");
        QTest::newRow("settled") << false;
        QTest::newRow("in an employee settlement") << true;
    }
    void cancelAfterSettlement()
    {
        QFETCH(bool, employeeCashup);
        const qint64 kept = NewOrder(80000), other = NewOrder(19000);
        for (const qint64 o : {kept, other})
            QCOMPARE(DriveOut(a_, On(0), o, drivers_[0]), u"T"_s);
        QCOMPARE(Settle(a_, On(0), List(a_, On(0), drivers_[0])).Result, u"T"_s);
        if (employeeCashup)
            Cashup(On(1), false, drivers_[0]);
        const shared::DecodedReply r =
            b_.Send(On(1), 5, u"DEPACAN"_s, Join({QString::number(kept), u"SLETT"_s}));
        QVERIFY(r.Result != u"T"_s);
        QVERIFY(r.Message.contains(u"levert"_s));
        QVERIFY(!Db().FindOrder(dept_, kept)->Cancelled.isValid());
        CheckDayAddsUp();
    }

    // A department settlement while a driver's money is not yet in an
    // employee settlement leaves those orders for the next one, and says so.
    void departmentBeforeEmployee()
    {
        const qint64 o = NewOrder(30000);
        QCOMPARE(DriveOut(a_, On(0), o, drivers_[0]), u"T"_s);
        QCOMPARE(Settle(a_, On(0), List(a_, On(0), drivers_[0])).Result, u"T"_s);
        const shared::DecodedReply early = c_.Send(On(2), 5, u"DEPAZ"_s, c_.Key());
        QCOMPARE(early.Result, u"0"_s);
        QVERIFY(early.Message.contains(u"ansattoppgjør"_s));
        CheckDayAddsUp();
    }

    // A slip of a cancelled order is never an ordinary slip.
    void cancelledSlip()
    {
        const qint64 o = NewOrder(15000);
        const QString order = QString::number(o);
        QCOMPARE(a_.Call(On(0), u"DEPASTATUS"_s, a_.Key()).value(0), order); // claimed
        QCOMPARE(b_.Call(On(1), u"DEPACAN"_s, Join({order, u"SLETT"_s})).value(0), u"T"_s);
        const QStringList slip = a_.Send(On(0), 4, u"PRINTORD"_s, Join({order, u"PRINT"_s})).Lines;
        QVERIFY(slip.value(0).contains(u"ANNULLERT"_s));
        const shared::DecodedReply confirmed = a_.Send(On(0), 5, u"PDPRINTED"_s, order);
        QVERIFY(confirmed.Result != u"T"_s);
        QVERIFY(confirmed.Message.contains(u"annullert"_s));
        QCOMPARE(a_.Call(On(0), u"DEPASTATUS"_s, a_.Key()).value(0), u"0"_s);
    }

    // A settlement and a change of the same order at the same instant,
    // through two servers: never both. Many rounds, as a lost race is rare
    // on some machines.
    void races_data()
    {
        QTest::addColumn<QString>("rival");
        QTest::newRow("cancel") << u"cancel"_s;
        QTest::newRow("extra discount") << u"discount"_s;
        QTest::newRow("drive-out") << u"driveout"_s;
    }
    void races()
    {
        QFETCH(QString, rival);
        constexpr int kRounds = 15;
        const QString url = url_;
        int both = 0, settled = 0;
        for (int round = 0; round < kRounds; ++round) {
            const qint64 o = NewOrder(20000 + round);
            QCOMPARE(DriveOut(c_, On(2), o, drivers_[0]), u"T"_s);
            const std::vector<ShownRow> shown = List(a_, On(2), drivers_[0]);
            QCOMPARE(shown.size(), size_t(1));
            QStringList rivalParams{QString::number(o)};
            QString command = u"DEPACAN"_s;
            if (rival == u"cancel"_s) {
                rivalParams << u"SLETT"_s;
            } else if (rival == u"discount"_s) {
                command = u"XDISC"_s;
                rivalParams << u"100"_s;
            } else {
                command = u"DRIVEOUT"_s;
                rivalParams << QString::number(drivers_[1]);
            }
            std::latch start(2);
            const auto run = [&](const Desk &d, const QString &cmd, const QString &params) {
                Server own(url);
                start.arrive_and_wait();
                return d.Send(own.H, 5, cmd, params).Result;
            };
            auto settle =
                std::async(std::launch::async, run, a_, u"DRIVEBACK"_s, QString::number(o));
            auto change = std::async(std::launch::async, run, b_, command, Join(rivalParams));
            const bool settledNow = settle.get() == u"T"_s;
            const bool changed = change.get() == u"T"_s;
            if (settledNow) {
                ++settled;
                charged_[o] = shown[0].NetOre;
            }
            both += settledNow && changed ? 1 : 0;
            if (!settledNow && rival != u"cancel"_s) {
                // The order is still out: settled now as shown again.
                const qint64 driver = rival == u"driveout"_s && changed ? drivers_[1] : drivers_[0];
                QCOMPARE(Settle(a_, On(0), List(a_, On(0), driver)).Result, u"T"_s);
            }
        }
        qInfo("%s: %d of %d rounds settled, %d with the rival also accepted", qPrintable(rival),
              settled, kRounds, both);
        QCOMPARE(both, 0);
        CheckDayAddsUp();
    }

    // A day of random operations from three desks through three servers,
    // with fixed seeds: the day always adds up, to the øre.
    void randomDay_data()
    {
        QTest::addColumn<quint32>("seed");
        for (const quint32 seed : {1u, 7u, 2026u})
            QTest::addRow("seed %u", seed) << seed;
    }
    void randomDay()
    {
        QFETCH(quint32, seed);
        QRandomGenerator rng(seed);
        std::vector<qint64> orders;
        // Per desk, the driver and rows of its open delivery settlement.
        std::vector<std::pair<qint64, std::vector<ShownRow>>> open(3);
        Desk *desks[] = {&a_, &b_, &c_};
        for (int i = 0; i < 6; ++i)
            orders.push_back(NewOrder(rng.bounded(1000, 50000)));
        for (int step = 0; step < 160; ++step) {
            const int who = int(rng.bounded(3));
            const Desk &d = *desks[who];
            Handler &h = On(rng.bounded(3));
            const qint64 order = orders[rng.bounded(quint32(orders.size()))];
            const qint64 driver = drivers_[rng.bounded(3)];
            switch (rng.bounded(10)) {
            case 0:
                orders.push_back(NewOrder(rng.bounded(1000, 50000)));
                break;
            case 1:
            case 2:
                DriveOut(d, h, order, driver);
                break;
            case 3:
            case 4:
                open[who] = {driver, List(d, h, driver)};
                break;
            case 5:
                if (!open[who].second.empty()) {
                    const auto &rows = open[who].second;
                    const QString listed =
                        QString::number(rows[rng.bounded(quint32(rows.size()))].Order);
                    d.Call(h, u"XDISC"_s, Join({listed, QString::number(rng.bounded(60))}));
                    // The window reloads its list after the discount.
                    open[who].second = List(d, h, open[who].first);
                }
                break;
            case 6:
            case 7:
                if (!open[who].second.empty())
                    Settle(d, h, open[who].second);
                open[who].second.clear();
                break;
            case 8:
                d.Call(h, u"DEPACAN"_s, Join({QString::number(order), u"SLETT"_s}));
                break;
            default:
                if (rng.bounded(3) == 0)
                    Cashup(h, true);
                else
                    Cashup(h, false, driver);
                break;
            }
        }
        CheckDayAddsUp();
    }

    // Settlement numbers count per department, and a database numbered
    // across the chain keeps its numbers and goes on from them.
    void settlementNumbers()
    {
        const qint64 other = Db().AddDepartment(u"1001"_s, 2, u"Avd. Nord"_s, u"NORD"_s, QString());
        const qint64 nils = Db().AddEmployee(other, 1, u"Nils"_s, QString());
        const auto settleDay = [&](qint64 dept, qint64 driver) {
            server::NewOrder n;
            n.Address = u"Vei 1"_s;
            n.Items = {{1, u"Pizza"_s, 10000}};
            const qint64 o = Db().AddOrder(dept, n, QDateTime::currentDateTime());
            Db().DriveOut(dept, o, driver, QDateTime::currentDateTime());
            Db().SettleDelivered(dept, {o}, QDateTime::currentDateTime());
            const auto none = [](qint64, const std::vector<server::Order> &) {
                return QStringList{u"rapport"_s};
            };
            const QDateTime now = QDateTime::currentDateTime();
            return std::pair{
                Db().MakeSettlement(dept, server::SettlementKind::Employee, driver, now, none),
                Db().MakeSettlement(dept, server::SettlementKind::Department, 0, now, none)};
        };
        QCOMPARE(settleDay(dept_, drivers_[0]), std::pair(qint64(1), qint64(1)));
        QCOMPARE(settleDay(other, nils), std::pair(qint64(1), qint64(1)));
        QCOMPARE(settleDay(dept_, drivers_[0]), std::pair(qint64(2), qint64(2)));
        // Each department finds its own report under its own number.
        QVERIFY(Db().SettlementReport(other, server::SettlementKind::Employee, 1));
        QVERIFY(!Db().SettlementReport(other, server::SettlementKind::Employee, 2));
    }

    // A database from before, numbered across the chain, keeps its numbers
    // and each department goes on from its own highest.
    void settlementNumbersMigrated()
    {
        const qint64 other = Db().AddDepartment(u"1001"_s, 2, u"Avd. Nord"_s, u"NORD"_s, QString());
        servers_.clear();
        QStringList back = servertest::BackToSchema3(!backend_.isEmpty());
        for (const auto &[id, dept, kind] :
             {std::tuple{5, dept_, "E"}, std::tuple{6, other, "E"}, std::tuple{7, dept_, "D"}}) {
            back << u"INSERT INTO settlements (id, department, kind, employee, created, report)"
                    " VALUES ("_s +
                        QString::number(id) + u", "_s + QString::number(dept) + u", '"_s +
                        QString::fromLatin1(kind) + u"', NULL, 0, 'gammel "_s +
                        QString::number(id) + u"')"_s;
        }
        for (const QString &sql : back)
            servertest::OnOwnConnection(url_, sql);

        servers_.push_back(std::make_unique<Server>(url_));
        const auto none = [](qint64, const std::vector<server::Order> &) {
            return QStringList{u"ny"_s};
        };
        // Nothing to settle gives no number and uses none up.
        const QDateTime now = QDateTime::currentDateTime();
        QCOMPARE(
            Db().MakeSettlement(dept_, server::SettlementKind::Employee, drivers_[0], now, none),
            qint64(0));
        const qint64 o = NewOrder(10000);
        Db().DriveOut(dept_, o, drivers_[0], now);
        Db().SettleDelivered(dept_, {o}, now);
        QCOMPARE(
            Db().MakeSettlement(dept_, server::SettlementKind::Employee, drivers_[0], now, none),
            qint64(6));
        QCOMPARE(Db().MakeSettlement(dept_, server::SettlementKind::Department, 0, now, none),
                 qint64(8));
        QCOMPARE(Db().SettlementReport(dept_, server::SettlementKind::Employee, 5),
                 QStringList{u"gammel 5"_s});
        QCOMPARE(Db().SettlementReport(other, server::SettlementKind::Employee, 6),
                 QStringList{u"gammel 6"_s});
        QCOMPARE(Db().SettlementReport(dept_, server::SettlementKind::Employee, 6),
                 QStringList{u"ny"_s});
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int status = 0;
    {
        CashupTest sqlite{QString()};
        status |= QTest::qExec(&sqlite, argc, argv);
    }
    {
        CashupTest pg{u"pg"_s};
        status |= QTest::qExec(&pg, argc, argv);
    }
    return status;
}

#include "tst_server_cashup.moc"
