// Every command the desk uses, against one department with an empty
// history and again after a long history was added to that department
// inside a chain of departments: a call's cost must not grow with the
// years a branch has run. The history goes in with a few SQL statements
// (not one order at a time), so a million orders take seconds.
//
//   bench_server_history [PAST_ORDERS] [DEPARTMENTS] [ROUNDS] [--pg] [--bare] [--plans] [--keep]
//
// Both histories live side by side (two files, or two databases of one
// PostgreSQL cluster), come to rest after seeding and are timed in
// alternating turns; each command's line gives the medians, their ratio
// and the spread of the ratios taken pair by pair.
//
// --pg runs on PostgreSQL (KRV_TEST_PG_URL, else a throwaway cluster);
// --bare drops the indexes on open orders, settlements and printing after
// seeding, to show what they are worth; --plans prints the query plans the
// database chose; --keep leaves the SQLite files.
#include "bench/median.h"
#include "server/protocol/handler.h"
#include "server/store/demo.h"
#include "server/store/storage.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "tests/server/pgcluster.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

namespace cmd = shared::commands;

// A command's name as the figures are labelled, with what follows it.
QByteArray Label(shared::Command command, const char *rest = "")
{
    return QByteArray(command.Name.latin1(), command.Name.size()) + rest;
}

const QChar Sep = shared::FieldSeparator;

QString Join(const QStringList &fields)
{
    return fields.join(Sep);
}

// Per command, the time of each call on the clock and on the processor.
struct Times
{
    std::map<QString, std::vector<double>> Wall, Cpu;
};

class Branch
{
public:
    explicit Branch(const QString &url) : url_(url)
    {
        db_ = server::OpenStorage(url);
        server::SeedDemo(*db_, QDateTime::currentDateTime());
        handler_ = std::make_unique<server::Handler>(*db_);
        who_.CompanyId = server::DemoCompanyId;
        who_.DepartmentNo = QString::number(server::DemoDepartmentNo);
        who_.DepartmentPassword = server::DemoPassword;
        const shared::LoginReply login =
            shared::LoginReply::Parse(Send(shared::calls::Login, {}, {}).Lines.value(0))
                .value_or(shared::LoginReply{});
        who_.LoginKey = login.Key();
        who_.LoginTag = login.Tag;
        dept_ = qint64(who_.LoginKey);
        driver_ = db_->EmployeeByNumber(dept_, 1)->Key;
    }

    shared::DecodedReply Send(int call, const QString &command, const QString &params)
    {
        return shared::ParseReply(shared::FromWin1252(handler_->Respond(shared::HttpRequest(
            shared::UrlEncodeEnvelope(shared::BuildEnvelope(call, command, params, who_)),
            u"127.0.0.1"_s))));
    }

    // Runs sql on a connection of its own; false with the reason printed.
    // The first column of the first row goes to *value when given.
    bool Sql(const QString &sql, QVariant *value = nullptr)
    {
        const QString name = u"bench-bulk"_s;
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(Pg() ? u"QPSQL"_s : u"QSQLITE"_s, name);
            if (Pg())
                server::ConfigurePostgres(db, url_);
            else
                db.setDatabaseName(url_);
            QSqlQuery q(db);
            ok = db.open() && q.exec(sql);
            if (!ok)
                std::fprintf(stderr, "bench_server_history: %s\n  %s\n",
                             qPrintable(q.lastError().text()), qPrintable(sql));
            if (ok && value)
                *value = q.next() ? q.value(0) : QVariant();
        }
        QSqlDatabase::removeDatabase(name);
        return ok;
    }

    // After seeding, what the database would do in the background anyway is
    // done before the rounds, so it cannot land in them: on PostgreSQL
    // statistics and the visibility map up to date, the dirty pages written
    // by a checkpoint, and no autovacuum worker left running (in the whole
    // cluster, so the other history's cannot either); on SQLite the write-ahead
    // log folded into the file.
    bool Rest()
    {
        if (!Pg())
            return Sql(u"PRAGMA wal_checkpoint(TRUNCATE)"_s);
        if (!Sql(u"VACUUM ANALYZE"_s) || !Sql(u"CHECKPOINT"_s))
            return false;
        QElapsedTimer waited;
        waited.start();
        int quiet = 0;
        while (quiet < 3 && waited.elapsed() < 600000) {
            QVariant workers;
            if (!Sql(u"SELECT count(*) FROM pg_stat_activity"
                     " WHERE backend_type = 'autovacuum worker'"_s,
                     &workers))
                return false;
            quiet = workers.toInt() == 0 ? quiet + 1 : 0;
            QThread::msleep(500);
        }
        return quiet == 3;
    }

    bool Pg() const { return url_.startsWith(u"postgres"_s); }

    // The plans of the queries whose cost could grow with the history, as
    // the database runs them for the server: on PostgreSQL the generic plan
    // of the prepared statement, with what it did.
    void PrintPlans()
    {
        const QString cols =
            u"o.id, e.name FROM orders o LEFT JOIN employees e ON e.id = o.driver"_s;
        const std::pair<QByteArray, QString> queries[] = {
            {Label(cmd::Undelivered), u"SELECT "_s + cols +
                                          u" WHERE o.department = $1 AND o.delivered_at IS NULL"
                                          " AND o.cancelled_at IS NULL ORDER BY o.id"_s},
            {Label(cmd::DriveBackList, " list"),
             u"SELECT "_s + cols +
                 u" WHERE o.department = $1 AND o.driver = $2"
                 " AND o.delivered_at IS NULL AND o.cancelled_at IS NULL"
                 " ORDER BY o.id"_s},
            {Label(cmd::DepaStatus, " claim"),
             u"SELECT id FROM orders WHERE department = $1 AND printed = 0"
             " AND cancelled_at IS NULL AND claimed_until <= 0"
             " ORDER BY id LIMIT 1"_s},
            {Label(cmd::EmployeeSettlement, " mark"),
             u"SELECT id FROM orders WHERE department = $1 AND driver = $2"
             " AND delivered_at IS NOT NULL AND cancelled_at IS NULL"
             " AND empz IS NULL"_s},
            {Label(cmd::DepartmentSettlement, " mark"),
             u"SELECT id FROM orders WHERE department = $1 AND empz IS NOT NULL"
             " AND delivered_at IS NOT NULL AND cancelled_at IS NULL"
             " AND depaz IS NULL"_s},
            {QByteArray("settlement rows"),
             u"SELECT "_s + cols + u" WHERE o.empz = $2 ORDER BY o.id"_s},
            {Label(cmd::History, " 100"),
             u"SELECT "_s + cols + u" WHERE o.department = $1 ORDER BY o.id DESC LIMIT 100"_s},
        };
        const QString d = QString::number(dept_);
        const QString drv = QString::number(driver_);
        const QString name = u"bench-plans"_s;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(Pg() ? u"QPSQL"_s : u"QSQLITE"_s, name);
            if (Pg())
                server::ConfigurePostgres(db, url_);
            else
                db.setDatabaseName(url_);
            db.open();
            QSqlQuery q(db);
            if (Pg())
                q.exec(u"SET plan_cache_mode = force_generic_plan"_s);
            for (const auto &[what, sql] : queries) {
                QString text = sql;
                if (Pg()) {
                    q.exec(u"PREPARE plan_me (BIGINT, BIGINT) AS "_s + text);
                    q.exec(u"EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF) EXECUTE plan_me("_s + d +
                           u", "_s + drv + u")"_s);
                } else {
                    q.exec(u"EXPLAIN QUERY PLAN "_s +
                           text.replace(u"$1"_s, d).replace(u"$2"_s, drv));
                }
                QStringList lines;
                while (q.next())
                    lines << q.value(Pg() ? 0 : 3).toString().trimmed();
                if (Pg())
                    q.exec(u"DEALLOCATE plan_me"_s);
                std::printf("  %-18s %s\n", what.constData(), qPrintable(lines.join(u" | "_s)));
            }
            if (Pg()) {
                // The writes of a round, as the server runs them, on two
                // orders of today added for the purpose and rolled back:
                // what a write touches beyond its row (index upkeep, checks)
                // shows in the buffers and the WAL.
                q.exec(u"BEGIN"_s);
                const auto added = [&] {
                    q.exec(u"INSERT INTO orders (department, created, day, customer, address,"
                           " phone, mapref, payment, comment, delivery_ore, amount_ore)"
                           " SELECT department, created, day, customer, address, phone, mapref,"
                           " payment, comment, delivery_ore, amount_ore FROM orders"
                           " WHERE id = (SELECT MAX(id) FROM orders WHERE department = "_s +
                           d + u") RETURNING id"_s);
                    return q.next() ? q.value(0).toString() : QString();
                };
                const QString one = added();
                const QString two = added();
                const std::pair<QByteArray, QString> writes[] = {
                    {Label(cmd::DriveOut),
                     u"UPDATE orders SET driver = $2, driven_at = 1 WHERE id = $3"
                     " AND department = $1 AND delivered_at IS NULL"
                     " AND cancelled_at IS NULL AND COALESCE(driver, 0) = 0"_s},
                    {Label(cmd::ExtraDiscount),
                     u"UPDATE orders SET xdiscount = 1 WHERE id = $3 AND department = $1"
                     " AND delivered_at IS NULL AND cancelled_at IS NULL"_s},
                    {QByteArray("settle"),
                     u"UPDATE orders SET delivered_at = 2 WHERE id = $3"
                     " AND department = $1 AND driver = $2 AND amount_ore >= 0"
                     " AND xdiscount = 1 AND delivered_at IS NULL"
                     " AND cancelled_at IS NULL"_s},
                    {QByteArray("list version"),
                     u"UPDATE departments SET list_version = list_version + 1"
                     " WHERE id = $1"_s},
                    {Label(cmd::EmployeeSettlement, " number"),
                     u"UPDATE departments SET last_empz = last_empz + 1"
                     " WHERE id = $1 RETURNING last_empz"_s},
                    {Label(cmd::EmployeeSettlement, " insert"),
                     u"INSERT INTO settlements (department, kind, employee, created,"
                     " report, number) VALUES ($1, 'E', $2, 1, '', 999999999)"
                     " RETURNING id"_s},
                    {Label(cmd::EmployeeSettlement, " mark"),
                     u"UPDATE orders SET empz = 999999999 WHERE department = $1"
                     " AND driver = $2 AND delivered_at IS NOT NULL"
                     " AND cancelled_at IS NULL AND empz IS NULL"_s},
                    {Label(cmd::DepartmentSettlement, " mark"),
                     u"UPDATE orders SET depaz = 999999999 WHERE department = $1"
                     " AND empz IS NOT NULL AND delivered_at IS NOT NULL"
                     " AND cancelled_at IS NULL AND depaz IS NULL"_s},
                    {Label(cmd::CancelOrder), u"UPDATE orders SET cancelled_at = 3 WHERE id = $3"
                                              " AND department = $1 AND cancelled_at IS NULL"
                                              " AND delivered_at IS NULL AND depaz IS NULL"_s},
                };
                for (const auto &[what, sql] : writes) {
                    const QString order = what == Label(cmd::CancelOrder) ? two : one;
                    q.exec(u"PREPARE plan_me (BIGINT, BIGINT, BIGINT) AS "_s + sql);
                    q.exec(u"EXPLAIN (ANALYZE, BUFFERS, WAL, COSTS OFF, TIMING OFF)"
                           " EXECUTE plan_me("_s +
                           d + u", "_s + drv + u", "_s + order + u")"_s);
                    QStringList lines;
                    while (q.next())
                        lines << q.value(0).toString().trimmed();
                    if (q.lastError().isValid())
                        lines << q.lastError().text();
                    q.exec(u"DEALLOCATE plan_me"_s);
                    std::printf("  %-18s %s\n", what.constData(), qPrintable(lines.join(u" | "_s)));
                }
                q.exec(u"ROLLBACK"_s);
            }
        }
        QSqlDatabase::removeDatabase(name);
    }

    // departments - 1 more departments of the same company, as both
    // histories have them.
    bool SeedChain(int departments)
    {
        return Sql(u"INSERT INTO departments (company, number, name, password, cancel_password,"
                   " password_hash, cancel_hash)"
                   " SELECT x.company, 1000 + n.i, 'Avd. ' || n.i, '', '', x.password_hash, ''"
                   " FROM (WITH RECURSIVE c(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM c"
                   " WHERE i < "_s +
                   QString::number(departments) +
                   u") SELECT i FROM c) n, departments x WHERE x.id = "_s + QString::number(dept_));
    }

    // pastOrders of the department's past, and a short past of each other
    // department of the chain: delivered and settled, one in twenty
    // cancelled, spread back from a day ago.
    bool SeedPast(int pastOrders, int ordersPerOther)
    {
        const QString now = QString::number(QDateTime::currentSecsSinceEpoch() - 86400);
        const QString day =
            Pg() ? u"CAST(to_char(to_timestamp(t), 'YYYYMMDD') AS INTEGER)"_s
                 : u"CAST(strftime('%Y%m%d', t, 'unixepoch', 'localtime') AS INTEGER)"_s;
        const QString dept = QString::number(dept_);
        const QString driver = QString::number(driver_);
        const auto orders = [&](const QString &source) -> QString {
            // source gives (d, i, t): department, running number, time.
            return u"INSERT INTO orders (department, created, day, customer, address, phone,"
                   " mapref, payment, comment, delivery_ore, amount_ore, printed, driver,"
                   " driven_at, delivered_at, cancelled_at, empz, depaz)"
                   " SELECT d, t, "_s +
                   day +
                   u", 'Kunde ' || i, 'Storgata ' || (i % 300), '99887766', 'B4', 'Kontant', '',"
                   " 4900, 25000, 1,"
                   " CASE WHEN i % 20 = 0 THEN NULL ELSE drv END,"
                   " CASE WHEN i % 20 = 0 THEN NULL ELSE t + 600 END,"
                   " CASE WHEN i % 20 = 0 THEN NULL ELSE t + 1800 END,"
                   " CASE WHEN i % 20 = 0 THEN t + 300 ELSE NULL END,"
                   // Settlement keys of their own, below any real one.
                   " CASE WHEN i % 20 = 0 THEN NULL ELSE -1 - i / 300 END,"
                   " CASE WHEN i % 20 = 0 THEN NULL ELSE -1 - i / 300 END FROM "_s +
                   source;
        };
        QElapsedTimer timer;
        timer.start();
        const bool ok =
            Sql(orders(
                u"(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < "_s +
                QString::number(pastOrders) + u") SELECT "_s + dept + u" AS d, i, "_s + driver +
                u" AS drv, "_s + now + u" - ("_s + QString::number(pastOrders) +
                u" - i) * 90 AS t FROM c) s"_s)) &&
            Sql(orders(
                u"(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < "_s +
                QString::number(ordersPerOther) +
                u") SELECT o.id AS d, c.i AS i, CAST(NULL AS BIGINT) AS drv, "_s + now +
                u" - c.i * 3600 AS t FROM c, departments o WHERE o.id <> "_s + dept + u") s"_s));
        std::printf("seeded %d past orders, %d each in the other departments, in %.1f s\n",
                    pastOrders, ordersPerOther, timer.elapsed() / 1000.0);
        return ok;
    }

    // A busy day so far, after the past: "the 100 latest" are then the same
    // 100 rows on both histories and only the past differs.
    void BusyDay()
    {
        const QDateTime morning = QDateTime::currentDateTime().addSecs(-3600);
        for (int i = 0; i < 100; ++i)
            db_->AddOrder(dept_, server::DemoOrder(quint32(1000 + i)), morning);
    }

    // Four fresh orders of today for a round.
    std::vector<QString> NewOrders(const QDateTime &now)
    {
        std::vector<QString> o;
        for (int i = 0; i < 4; ++i)
            o.push_back(QString::number(db_->AddOrder(dept_, server::DemoOrder(quint32(i)), now)));
        return o;
    }

    // One desk call: its time in ms added to wall[name], and the processor
    // time it took (this thread's and the database backend's) to cpu[name].
    shared::DecodedReply Time(const QString &name, int call, const QString &command,
                              const QString &params, Times &ms)
    {
        const double cpuBefore = CpuMs();
        QElapsedTimer t;
        t.start();
        shared::DecodedReply r = Send(call, command, params);
        ms.Wall[name].push_back(t.nsecsElapsed() / 1e6);
        ms.Cpu[name].push_back(CpuMs() - cpuBefore);
        if (!r.Message.isEmpty() && !r.Message.startsWith(u"Ingen"_s))
            std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(r.Message));
        return r;
    }

    // The processor time of the backends serving this branch's server is
    // counted with the calls' own: unlike the time on the clock, it does not
    // grow when other work on the machine takes the processor away.
    void FindBackends()
    {
        if (!Pg())
            return;
        QVariant pids;
        Sql(u"SELECT string_agg(pid::text, ',') FROM pg_stat_activity"
            " WHERE datname = current_database() AND pid <> pg_backend_pid()"
            " AND backend_type = 'client backend'"_s,
            &pids);
        backends_.clear();
        for (const QString &pid : pids.toString().split(u',', Qt::SkipEmptyParts)) {
            clockid_t clock;
            if (clock_getcpuclockid(pid.toInt(), &clock) == 0)
                backends_.push_back(clock);
        }
        if (backends_.empty())
            std::fprintf(stderr, "bench_server_history: no backend's processor time\n");
    }

    double CpuMs() const
    {
        double ms = 0;
        timespec ts{};
        if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0)
            ms += double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
        for (const clockid_t clock : backends_) {
            if (clock_gettime(clock, &ts) == 0)
                ms += double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
        }
        return ms;
    }

    QString Key() const { return shared::FormatNumber(who_.LoginKey); }
    QString Driver() const { return QString::number(driver_); }

private:
    QString url_;
    std::unique_ptr<server::Storage> db_;
    std::unique_ptr<server::Handler> handler_;
    shared::Identity who_;
    qint64 dept_ = 0;
    qint64 driver_ = 0;
    std::vector<clockid_t> backends_;
};

// One pass over the desk's commands with fresh orders of today on both
// histories, each command on the first and at once on the second: the two
// times of a pair are taken a moment apart, under the same load.
void PairedRound(Branch &first, Branch &second, Times &firstMs, Times &secondMs)
{
    struct Side
    {
        Branch &B;
        Times &Ms;
        std::vector<QString> O;
        QString Key, Drv, Settlement;
        shared::DecodedReply Last;
    };
    const QDateTime now = QDateTime::currentDateTime();
    const QString today = now.date().toString(u"yyyyMMdd"_s);
    Side sides[] = {
        {first, firstMs, first.NewOrders(now), first.Key(), first.Driver(), {}, {}},
        {second, secondMs, second.NewOrders(now), second.Key(), second.Driver(), {}, {}}};
    const auto both = [&](shared::Command command, const auto &params,
                          const QString &suffix = QString()) {
        for (Side &s : sides)
            s.Last = s.B.Time(command.Name + suffix, command.CallNo, command.Name, params(s), s.Ms);
    };
    both(cmd::DepaStatus, [](const Side &s) { return s.Key; });
    both(cmd::PdPrinted, [](const Side &s) { return s.O[0]; });
    both(cmd::Undelivered, [](const Side &s) { return s.Key; });
    both(cmd::PrintOrder, [](const Side &s) { return Join({s.O[0], shared::fields::Print}); });
    both(cmd::DriverKeyName, [](const Side &) { return u"1"_s; });
    both(cmd::DriveOut, [](const Side &s) { return Join({s.O[0], s.Drv}); });
    both(
        cmd::DriveBackList,
        [](const Side &s) {
            return Join({s.Key, s.Drv});
        },
        u" list"_s);
    both(cmd::ExtraDiscount, [](const Side &s) { return Join({s.O[1], u"10"_s}); });
    both(
        cmd::DriveBackSettle, [](const Side &s) { return s.O[0]; }, u" settle"_s);
    both(cmd::EmployeeSettlement, [](const Side &s) { return Join({s.Key, s.Drv}); });
    for (Side &s : sides)
        s.Settlement = s.Last.Result;
    both(cmd::PrintEmployeeSettlement, [](const Side &s) {
        return Join({s.Settlement, shared::fields::Print});
    });
    both(cmd::DepartmentSettlement, [](const Side &s) { return s.Key; });
    for (Side &s : sides)
        s.Settlement = s.Last.Result;
    both(cmd::PrintDepartmentSettlement, [](const Side &s) {
        return Join({s.Settlement, shared::fields::Print});
    });
    both(
        cmd::History,
        [](const Side &s) {
            return Join({s.Key, QString::number(shared::LatestHundredKey)});
        },
        u" 100 latest"_s);
    both(
        cmd::History,
        [&today](const Side &s) {
            return Join({s.Key, today});
        },
        u" one day"_s);
    both(cmd::CancelOrder, [](const Side &s) {
        return Join({s.O[2], server::DemoCancelPassword});
    });
}

using bench::Median;

// The figure at fraction q of the sorted figures (0 the least, 1 the most).
double Quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[size_t(q * double(v.size() - 1) + 0.5)];
}

QString LoadAverage()
{
    QFile f(u"/proc/loadavg"_s);
    if (!f.open(QIODevice::ReadOnly))
        return u"?"_s;
    return QString::fromLatin1(f.readAll()).section(u' ', 0, 2);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool pg = args.removeAll(u"--pg"_s) > 0;
    const bool bare = args.removeAll(u"--bare"_s) > 0;
    const bool keep = args.removeAll(u"--keep"_s) > 0;
    const bool plans = args.removeAll(u"--plans"_s) > 0;
    const int pastOrders = args.value(0, u"1000000"_s).toInt();
    const int departments = args.value(1, u"1000"_s).toInt();
    const int rounds = args.value(2, u"200"_s).toInt();

    QTemporaryDir dir;
    if (keep) {
        dir.setAutoRemove(false);
        std::printf("databases kept in %s\n", qPrintable(dir.path()));
    }
    QString emptyUrl = dir.filePath(u"empty.sqlite"_s);
    QString fullUrl = dir.filePath(u"history.sqlite"_s);
    if (pg) {
        QString why;
        emptyUrl = testsupport::FreshPgDatabase(u"bench_empty"_s, &why);
        fullUrl =
            emptyUrl.isEmpty() ? QString() : testsupport::FreshPgDatabase(u"bench_full"_s, &why);
        if (fullUrl.isEmpty()) {
            std::fprintf(stderr, "bench_server_history: PostgreSQL: %s\n", qPrintable(why));
            return 1;
        }
        // KRV_TEST_PG_URL names one database for every caller: both
        // histories would then be the same rows and every ratio near 1.
        if (emptyUrl == fullUrl) {
            std::fprintf(stderr, "bench_server_history: the empty and the long history need a"
                                 " database each; unset KRV_TEST_PG_URL for a throwaway"
                                 " cluster\n");
            return 1;
        }
    }
    std::printf("%s, %d past orders, %d departments, %d rounds, load average %s\n",
                pg ? "PostgreSQL" : "SQLite", pastOrders, departments, rounds,
                qPrintable(LoadAverage()));

    // Two databases side by side (one cluster on PostgreSQL) with the same
    // departments and the same day so far; only the long one has a past.
    Branch empty(emptyUrl);
    Branch full(fullUrl);
    if (!empty.SeedChain(departments) || !full.SeedChain(departments) ||
        !full.SeedPast(pastOrders, 100))
        return 1;
    if (bare) {
        for (const char *index : {"orders_open", "orders_to_print", "orders_empz_open",
                                  "orders_depaz_open", "orders_empz", "orders_depaz"}) {
            empty.Sql(u"DROP INDEX IF EXISTS "_s + QString::fromLatin1(index));
            full.Sql(u"DROP INDEX IF EXISTS "_s + QString::fromLatin1(index));
        }
        empty.Sql(u"CREATE INDEX orders_unprinted ON orders (department, printed, id)"_s);
        full.Sql(u"CREATE INDEX orders_unprinted ON orders (department, printed, id)"_s);
        std::printf("(without the indexes on open orders, settlements and printing)\n");
    }
    empty.BusyDay();
    full.BusyDay();
    QElapsedTimer resting;
    resting.start();
    if (!empty.Rest() || !full.Rest()) {
        std::fprintf(stderr, "bench_server_history: the databases did not come to rest\n");
        return 1;
    }
    std::printf("at rest after %.1f s, load average %s\n", resting.elapsed() / 1000.0,
                qPrintable(LoadAverage()));

    // Each command on the empty and the long history in turn, with the one
    // going first swapped each round, so a busy moment of the machine or
    // whatever a call leaves behind falls on both alike; each command's
    // ratio is also taken pair by pair, and the spread of those shows how
    // far the figure can be trusted. The first round warms prepared
    // statements, the hash check, caches.
    empty.FindBackends();
    full.FindBackends();
    Times emptyMs, fullMs;
    for (int r = 0; r <= rounds; ++r) {
        if (r % 2 == 0)
            PairedRound(empty, full, emptyMs, fullMs);
        else
            PairedRound(full, empty, fullMs, emptyMs);
        if (r == 0) {
            emptyMs = {};
            fullMs = {};
        }
    }
    const QString loadAfter = LoadAverage();
    if (plans) {
        std::printf("query plans, empty history:\n");
        empty.PrintPlans();
        std::printf("query plans, with the history:\n");
        full.PrintPlans();
    }

    double worst = 0;
    const auto table = [&worst](const char *what, const std::map<QString, std::vector<double>> &em,
                                const std::map<QString, std::vector<double>> &fm) {
        std::printf("%-20s %8s %9s %7s   %-19s %s\n", what, "empty", "history", "ratio",
                    "pairs 25/50/75%", "min-max");
        for (const auto &[name, e] : em) {
            const std::vector<double> &f = fm.at(name);
            std::vector<double> ratios;
            for (size_t i = 0; i < e.size() && i < f.size(); ++i)
                ratios.push_back(e[i] > 0 ? f[i] / e[i] : 0);
            const double ratio = Median(e) > 0 ? Median(f) / Median(e) : 0;
            worst = std::max(worst, ratio);
            std::printf("%-20s %8.3f %9.3f %6.2fx   %5.2f/%5.2f/%5.2fx  %5.2f-%5.2fx\n",
                        qPrintable(name), Median(e), Median(f), ratio, Quantile(ratios, 0.25),
                        Quantile(ratios, 0.5), Quantile(ratios, 0.75), Quantile(ratios, 0),
                        Quantile(ratios, 1));
        }
    };
    table("command (clock)", emptyMs.Wall, fullMs.Wall);
    std::printf("largest growth on the clock: %.2fx\n", worst);
    worst = 0;
    table(pg ? "(processor, +backend)" : "command (processor)", emptyMs.Cpu, fullMs.Cpu);
    std::printf("largest growth on the processor: %.2fx (medians in ms; ratio of the medians,"
                " then the spread of the ratios pair by pair), load average after %s\n",
                worst, qPrintable(loadAfter));
    return 0;
}
