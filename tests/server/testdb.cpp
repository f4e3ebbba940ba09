#include "tests/server/testdb.h"

#include <QAtomicInteger>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>
#include <QtGlobal>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace servertest {

namespace {
QAtomicInteger<int> counter;

void Wipe(const QString &url)
{
    const QString name = u"krv-test-wipe"_s;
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
        // Only the tables a server creates; the rest of the database stays.
        if (!q.exec(u"DROP TABLE IF EXISTS settlements, order_items, orders, employees, outgoing,"
                    " logins, departments, companies, schema_version CASCADE"_s))
            throw std::runtime_error(q.lastError().text().toStdString());
    }
    QSqlDatabase::removeDatabase(name);
}
} // namespace

QString PostgresUrl()
{
    return qEnvironmentVariable("KRV_TEST_PG_URL");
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
