#include "tests/server/pgcluster.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>

using namespace Qt::StringLiterals;

// The cluster helper is what every PostgreSQL test stands on; when it breaks
// on a build machine, this says why before the server tests do.
class TestPgCluster : public QObject
{
    Q_OBJECT

private slots:
    void startQueryStop();
};

void TestPgCluster::startQueryStop()
{
    const QString skip = testsupport::PgCluster::SkipReason();
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));

    QString dir;
    int port = 0;
    {
        testsupport::PgCluster pg;
        QVERIFY2(pg.Start(), qPrintable(pg.Error()));
        dir = pg.SocketDir();
        port = pg.Port();
        const QString url = pg.CreateDatabase(u"Orders"_s);
        QVERIFY2(!url.isEmpty(), qPrintable(pg.Error()));
        QCOMPARE(url, u"postgresql://krv@127.0.0.1:"_s + QString::number(port) + u"/Orders"_s);
        // A second database in the same cluster stays apart from the first.
        QVERIFY2(!pg.CreateDatabase(u"other"_s).isEmpty(), qPrintable(pg.Error()));

        {
            QSqlDatabase db = QSqlDatabase::addDatabase(u"QPSQL"_s, u"probe"_s);
            db.setHostName(u"127.0.0.1"_s);
            db.setPort(port);
            db.setUserName(u"krv"_s);
            db.setDatabaseName(u"Orders"_s);
            QVERIFY2(db.open(), qPrintable(db.lastError().text()));
            QSqlQuery q(db);
            QVERIFY(q.exec(u"CREATE TABLE t (name TEXT)"_s));
            QVERIFY(q.prepare(u"INSERT INTO t VALUES (?)"_s));
            q.addBindValue(u"Kjørt ÆØÅ æøå"_s);
            QVERIFY(q.exec());
            QVERIFY(q.exec(u"SELECT name FROM t"_s));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toString(), u"Kjørt ÆØÅ æøå"_s);
        }
        QSqlDatabase::removeDatabase(u"probe"_s);
    }
    // Gone: nothing listens any more and the data folder is removed.
    QVERIFY(!QDir(dir).exists());
    QTcpSocket s;
    s.connectToHost(u"127.0.0.1"_s, quint16(port));
    QVERIFY(!s.waitForConnected(2000));
}

KRV_TEST_MAIN(TestPgCluster)
#include "tst_pgcluster.moc"
