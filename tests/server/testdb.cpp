#include "tests/server/testdb.h"

#include <QAtomicInteger>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>
#include <QtGlobal>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace servertest {

namespace {
QAtomicInteger<int> counter;

// Runs sql on its own connection to the PostgreSQL database at url and
// gives the first column of the first row.
QVariant OnOwnConnection(const QString &url, const QString &sql)
{
    const QString name = u"krv-test-admin"_s;
    QVariant result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QPSQL"_s, name);
        const QUrl u(url);
        if (!u.host().isEmpty())
            db.setHostName(u.host());
        if (u.port() > 0)
            db.setPort(u.port());
        if (!u.userName().isEmpty())
            db.setUserName(u.userName());
        if (!u.password().isEmpty())
            db.setPassword(u.password());
        db.setDatabaseName(u.path().mid(1));
        const QUrlQuery query(u);
        if (query.hasQueryItem(u"host"_s))
            db.setHostName(query.queryItemValue(u"host"_s, QUrl::FullyDecoded));
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        QSqlQuery q(db);
        q.exec(u"SET client_min_messages TO warning"_s);
        if (!q.exec(sql))
            throw std::runtime_error(q.lastError().text().toStdString());
        if (q.next())
            result = q.value(0);
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

void Wipe(const QString &url)
{
    // Only the tables a server creates; the rest of the database stays.
    OnOwnConnection(url, u"DROP TABLE IF EXISTS settlements, order_items, orders, employees,"
                         " outgoing, logins, departments, companies, schema_version CASCADE"_s);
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
    if (backend.isEmpty())
        return QDir(dir).filePath(u"t"_s + QString::number(counter.fetchAndAddRelaxed(1)) +
                                  u".db"_s);
    Wipe(backend);
    return backend;
}

} // namespace servertest
