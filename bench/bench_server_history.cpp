// Every command the desk uses, against one department with an empty
// history and again after a long history was added to that department
// inside a chain of departments: a call's cost must not grow with the
// years a branch has run. The history goes in with a few SQL statements
// (not one order at a time), so a million orders take seconds.
//
//   bench_server_history [PAST_ORDERS] [DEPARTMENTS] [ROUNDS] [--pg] [--bare] [--plans] [--keep]
//
// --pg runs on PostgreSQL (KRV_TEST_PG_URL, else a throwaway cluster);
// --bare drops the indexes on open orders, settlements and printing after
// seeding, to show what they are worth; --plans prints the query plans the
// database chose; --keep leaves the SQLite files.
#include "bench/median.h"
#include "server/demo.h"
#include "server/handler.h"
#include "server/storage.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "tests/server/pgcluster.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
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
    bool Sql(const QString &sql)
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
        }
        QSqlDatabase::removeDatabase(name);
        return ok;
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
                // The settlements' writes, on one order delivered for the
                // purpose and rolled back: what they touch beyond the rows
                // they mark (index upkeep) shows in the buffers.
                const std::pair<QByteArray, QString> writes[] = {
                    {Label(cmd::EmployeeSettlement, " mark (write)"),
                     u"UPDATE orders SET empz = 999999999 WHERE department = $1 AND driver = $2"
                     " AND delivered_at IS NOT NULL AND cancelled_at IS NULL AND empz IS NULL"_s},
                    {Label(cmd::DepartmentSettlement, " mark (write)"),
                     u"UPDATE orders SET depaz = 999999999 WHERE department = $1"
                     " AND empz IS NOT NULL AND delivered_at IS NOT NULL AND cancelled_at IS NULL"
                     " AND depaz IS NULL"_s},
                };
                for (const auto &[what, sql] : writes) {
                    q.exec(u"BEGIN"_s);
                    // The department settlement takes what an employee
                    // settlement counted.
                    const QString counted = what.startsWith(Label(cmd::DepartmentSettlement))
                                                ? u", empz = 999999998"_s
                                                : QString();
                    q.exec(u"UPDATE orders SET driver = "_s + drv + counted +
                           u", delivered_at = created WHERE id = (SELECT MAX(id) FROM orders"
                           " WHERE department = "_s +
                           d + u")"_s);
                    q.exec(u"PREPARE plan_me (BIGINT, BIGINT) AS "_s + sql);
                    q.exec(u"EXPLAIN (ANALYZE, BUFFERS, COSTS OFF, TIMING OFF) EXECUTE plan_me("_s +
                           d + u", "_s + drv + u")"_s);
                    QStringList lines;
                    while (q.next())
                        lines << q.value(0).toString().trimmed();
                    q.exec(u"ROLLBACK"_s);
                    q.exec(u"DEALLOCATE plan_me"_s);
                    std::printf("  %-18s %s\n", what.constData(), qPrintable(lines.join(u" | "_s)));
                }
            }
        }
        QSqlDatabase::removeDatabase(name);
    }

    // pastOrders of the department's past, and departments - 1 more
    // departments of the same company with a short past each: delivered
    // and settled, one in twenty cancelled, spread back from a day ago.
    bool Seed(int pastOrders, int departments, int ordersPerOther)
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
            Sql(u"INSERT INTO departments (company, number, name, password, cancel_password,"
                " password_hash, cancel_hash)"
                " SELECT x.company, 1000 + n.i, 'Avd. ' || n.i, '', '', x.password_hash, ''"
                " FROM (WITH RECURSIVE c(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM c WHERE i < "_s +
                QString::number(departments) +
                u")"
                " SELECT i FROM c) n, departments x WHERE x.id = "_s +
                dept) &&
            Sql(orders(
                u"(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < "_s +
                QString::number(pastOrders) + u") SELECT "_s + dept + u" AS d, i, "_s + driver +
                u" AS drv, "_s + now + u" - ("_s + QString::number(pastOrders) +
                u" - i) * 90 AS t FROM c) s"_s)) &&
            Sql(orders(
                u"(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < "_s +
                QString::number(ordersPerOther) +
                u") SELECT o.id AS d, c.i AS i, CAST(NULL AS BIGINT) AS drv, "_s + now +
                u" - c.i * 3600 AS t FROM c, departments o WHERE o.id <> "_s + dept + u") s"_s)) &&
            // What autovacuum would do before long; its running during the
            // rounds would blur them.
            (!Pg() || Sql(u"VACUUM ANALYZE"_s));
        std::printf("seeded %d past orders, %d departments with %d each, in %.1f s\n", pastOrders,
                    departments - 1, ordersPerOther, timer.elapsed() / 1000.0);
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

    // One pass over the desk's commands with fresh orders of today.
    void Round(std::map<QString, std::vector<double>> &ms)
    {
        const QDateTime now = QDateTime::currentDateTime();
        std::vector<QString> o;
        for (int i = 0; i < 4; ++i)
            o.push_back(QString::number(db_->AddOrder(dept_, server::DemoOrder(quint32(i)), now)));
        const QString key = shared::FormatNumber(who_.LoginKey);
        const QString drv = QString::number(driver_);
        const QString today = now.date().toString(u"yyyyMMdd"_s);
        QString settlement;
        const auto time = [&](shared::Command command, const QString &params,
                              const QString &suffix = QString()) {
            const QString name = command.Name + suffix;
            QElapsedTimer t;
            t.start();
            const shared::DecodedReply r = Send(command.CallNo, command.Name, params);
            ms[name].push_back(t.nsecsElapsed() / 1e6);
            if (!r.Message.isEmpty() && !r.Message.startsWith(u"Ingen"_s))
                std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(r.Message));
            return r;
        };
        time(cmd::DepaStatus, key);
        time(cmd::PdPrinted, o[0]);
        time(cmd::Undelivered, key);
        time(cmd::PrintOrder, Join({o[0], shared::fields::Print}));
        time(cmd::DriverKeyName, u"1"_s);
        time(cmd::DriveOut, Join({o[0], drv}));
        time(cmd::DriveBackList, Join({key, drv}), u" list"_s);
        time(cmd::ExtraDiscount, Join({o[1], u"10"_s}));
        time(cmd::DriveBackSettle, o[0], u" settle"_s);
        settlement = time(cmd::EmployeeSettlement, Join({key, drv})).Result;
        time(cmd::PrintEmployeeSettlement, Join({settlement, shared::fields::Print}));
        settlement = time(cmd::DepartmentSettlement, key).Result;
        time(cmd::PrintDepartmentSettlement, Join({settlement, shared::fields::Print}));
        time(cmd::History, Join({key, QString::number(shared::LatestHundredKey)}),
             u" 100 latest"_s);
        time(cmd::History, Join({key, today}), u" one day"_s);
        time(cmd::CancelOrder, Join({o[2], server::DemoCancelPassword}));
    }

private:
    QString url_;
    std::unique_ptr<server::Storage> db_;
    std::unique_ptr<server::Handler> handler_;
    shared::Identity who_;
    qint64 dept_ = 0;
    qint64 driver_ = 0;
};

using bench::Median;

std::map<QString, double> Medians(const std::map<QString, std::vector<double>> &ms)
{
    std::map<QString, double> medians;
    for (const auto &[name, v] : ms)
        medians[name] = Median(v);
    return medians;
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
    const int rounds = args.value(2, u"15"_s).toInt();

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
    std::printf("%s, %d rounds, medians in ms\n", pg ? "PostgreSQL" : "SQLite", rounds);

    Branch empty(emptyUrl);
    Branch full(fullUrl);
    if (!full.Seed(pastOrders, departments, 100))
        return 1;
    if (bare) {
        for (const char *index : {"orders_open", "orders_to_print", "orders_empz_open",
                                  "orders_depaz_open", "orders_empz", "orders_depaz"})
            full.Sql(u"DROP INDEX IF EXISTS "_s + QString::fromLatin1(index));
        full.Sql(u"CREATE INDEX orders_unprinted ON orders (department, printed, id)"_s);
        std::printf("(without the indexes on open orders, settlements and printing)\n");
    }
    empty.BusyDay();
    full.BusyDay();
    // Rounds taken in turns, so a busy moment of the machine falls on both;
    // the first of each warms prepared statements, the hash check, caches.
    std::map<QString, std::vector<double>> emptyMs, fullMs;
    for (int r = 0; r <= rounds; ++r) {
        empty.Round(emptyMs);
        full.Round(fullMs);
        if (r == 0) {
            emptyMs.clear();
            fullMs.clear();
        }
    }
    if (plans) {
        std::printf("query plans, empty history:\n");
        empty.PrintPlans();
        std::printf("query plans, with the history:\n");
        full.PrintPlans();
    }
    const std::map<QString, double> before = Medians(emptyMs);
    const std::map<QString, double> after = Medians(fullMs);

    std::printf("%-20s %10s %12s %8s\n", "command", "empty", "with history", "ratio");
    double worst = 0;
    for (const auto &[name, ms] : before) {
        const double ratio = ms > 0 ? after.at(name) / ms : 0;
        worst = std::max(worst, ratio);
        std::printf("%-20s %10.3f %12.3f %7.2fx\n", qPrintable(name), ms, after.at(name), ratio);
    }
    std::printf("largest growth: %.2fx\n", worst);
    return 0;
}
