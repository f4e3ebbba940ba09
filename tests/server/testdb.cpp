/*
 * Makes and resets databases for the server tests, on SQLite or PostgreSQL. FreshDatabase either
 * names a new SQLite file from a process-wide counter or wipes the server's tables in the given
 * PostgreSQL database. The wipe and DropOtherConnections both run a single statement through
 * OnOwnConnection, which opens a named connection, runs it and removes the connection again.
 * BackToSchema3 only builds statements; the caller runs them.
 */
#include "tests/server/testdb.h"

#include "server/store/storage.h"

#include <QAtomicInteger>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QtGlobal>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace servertest {

namespace {
// Shared by every caller in the process and atomic, so concurrent FreshDatabase calls get distinct
// files: t0.db, t1.db, and so on.
QAtomicInteger<int> counter;

} // namespace

QVariant OnOwnConnection(const QString &url, const QString &sql)
{
    const QString name = u"krv-test-admin"_s;
    QVariant result;
    {
        const bool pg = url.startsWith(u"postgres"_s);
        QSqlDatabase db = QSqlDatabase::addDatabase(pg ? u"QPSQL"_s : u"QSQLITE"_s, name);
        if (pg)
            server::ConfigurePostgres(db, url);
        else
            db.setDatabaseName(url);
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        QSqlQuery q(db);
        // Keeps PostgreSQL notices, such as those from DROP ... IF EXISTS on missing tables, out
        // of the test output.
        if (pg)
            q.exec(u"SET client_min_messages TO warning"_s);
        if (!q.exec(sql))
            throw std::runtime_error(q.lastError().text().toStdString());
        // Statements that return no row (DROP, UPDATE) leave result as a null QVariant.
        if (q.next())
            result = q.value(0);
    }
    // Runs only after the block above has destroyed db and q, because Qt expects no object to be
    // using the connection when it is removed.
    QSqlDatabase::removeDatabase(name);
    return result;
}

namespace {
void Wipe(const QString &url)
{
    // Only the tables a server creates; the rest of the database stays.
    OnOwnConnection(url,
                    u"DROP TABLE IF EXISTS settlements, order_items, orders, employees,"
                    " outgoing, logins, guesses, departments, companies, schema_version CASCADE"_s);
}
} // namespace

QString PostgresUrl()
{
    return qEnvironmentVariable("KRV_TEST_PG_URL");
}

int DropOtherConnections(const QString &url)
{
    return OnOwnConnection(url, u"SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity"
                                " WHERE datname = current_database() AND pid <> pg_backend_pid()"_s)
        .toInt();
}

QString FreshDatabase(const QString &backend, const QString &dir)
{
    // An empty backend means SQLite; the counter makes each file name new within this process.
    if (backend.isEmpty())
        return QDir(dir).filePath(u"t"_s + QString::number(counter.fetchAndAddRelaxed(1)) +
                                  u".db"_s);
    Wipe(backend);
    return backend;
}

QStringList BackToSchema3(bool postgres)
{
    // The index on settlements.number is dropped before the column it covers.
    QStringList back = {
        u"DROP INDEX settlements_number"_s,
        u"ALTER TABLE settlements DROP COLUMN number"_s,
        u"ALTER TABLE departments DROP COLUMN last_empz"_s,
        u"ALTER TABLE departments DROP COLUMN last_depaz"_s,
        u"ALTER TABLE logins DROP COLUMN driveback"_s,
        u"ALTER TABLE logins DROP COLUMN address"_s,
        u"DROP TABLE guesses"_s,
    };
    // On PostgreSQL the amount checks are table constraints; on SQLite they are triggers, so each
    // backend needs its own statements.
    back << (postgres
                 ? QStringList{u"ALTER TABLE orders DROP CONSTRAINT orders_amounts"_s,
                               u"ALTER TABLE order_items DROP CONSTRAINT order_items_amounts"_s}
                 : QStringList{u"DROP TRIGGER orders_amounts"_s, u"DROP TRIGGER orders_discount"_s,
                               u"DROP TRIGGER order_items_amounts"_s});
    back << u"UPDATE schema_version SET version = 3"_s;
    return back;
}

} // namespace servertest
