// The desk's road of new orders against krvserver on PostgreSQL when the
// database restarts between the poll's claim and the order's print: every
// order must reach paper exactly once, whatever the server answers while it
// finds its connection gone.
#include "app/global.h"
#include "desk/frmneworders.h"
#include "desk/neworders.h"
#include "link/frmlogin.h"
#include "platform/batchrunner.h"
#include "server/store/storage.h"
#include "shared/text.h"
#include "tests/desk/deskserver.h"
#include "tests/server/pgcluster.h"
#include "tests/server/serverprocess.h"
#include "tests/support/modal.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"

#include <QFile>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Runs sql on a connection of the test's own; gives the first column of
// every row.
QList<qint64> Query(const QString &url, const QString &sql, QString *error)
{
    QList<qint64> out;
    const QString name = u"printrestart-check"_s;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QPSQL"_s, name);
        server::ConfigurePostgres(db, url);
        QSqlQuery q(db);
        if (!db.open() || !q.exec(sql))
            *error = db.lastError().text() + q.lastError().text();
        while (q.next())
            out << q.value(0).toLongLong();
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

} // namespace

class TestPrintRestart : public QObject
{
    Q_OBJECT

private slots:
    void restartBetweenClaimAndPrint();
};

void TestPrintRestart::restartBetweenClaimAndPrint()
{
    const QString skip = testsupport::PgCluster::SkipReason();
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    testsupport::PgCluster pg;
    QVERIFY2(pg.Start(), qPrintable(pg.Error()));
    const QString url = pg.CreateDatabase(u"printrestart"_s);
    QVERIFY2(!url.isEmpty(), qPrintable(pg.Error()));
    QCOMPARE(testsupport::RunServerTool({u"seed-demo"_s, u"--db"_s, url}), 0);
    QString error;
    const QString waitingSql =
        u"SELECT id FROM orders WHERE printed = 0 AND cancelled_at IS NULL ORDER BY id"_s;
    const QList<qint64> waiting = Query(url, waitingSql, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(!waiting.isEmpty());

    testsupport::ServerProcess server;
    QVERIFY2(server.Start(url), qPrintable(server.Error()));
    desktest::DeskServer relay;
    relay.ForwardTo = server.Port();
    int restarts = 0;
    bool restarted = true;
    relay.BeforeForward = [&](const desktest::Seen &seen) {
        if (seen.Command == u"PRINTORD" && restarts == 0) {
            ++restarts;
            restarted = pg.Restart();
        }
    };

    QTemporaryDir dir;
    app::AppState &g = testsupport::ResetProgramState(dir.path());
    g.CompanyId = u"1001"_s;
    g.DepartmentNo = u"1"_s;
    g.DepartmentPassword = u"DEMO"_s;
    g.ServerHost = relay.Server.HostPort();
    g.PrintEnabled = true;
    QFile ini(dir.filePath(u"KRVMini.INI"_s));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("LPT1=printer.out\r\n");
    ini.close();
    QVERIFY(testsupport::ApplyIniFile(ini.fileName()));
    comm::ShowLogin();
    QVERIFY(g.LoggedIn);

    // The server's own messages ("Feil på serveren") are answered as a
    // clerk would; what counts is what reaches paper.
    testsupport::BoxReporter boxes(false);
    boxes.Arm();
    desk::frmNewOrders form;
    form.Timer1->stop();
    for (int poll = 0; poll < 15; ++poll) {
        desk::CheckDepaStatus(form, false);
        // A claim whose print did not come holds the order for 90 s before
        // the next poll may take it; here that time is over at once.
        Query(url, u"UPDATE orders SET claimed_until = 0 WHERE printed = 0"_s, &error);
        if (Query(url, waitingSql, &error).isEmpty() && error.isEmpty())
            break;
        error.clear();
    }
    QCOMPARE(restarts, 1);
    QVERIFY2(restarted, qPrintable(pg.Error()));
    QVERIFY2(Query(url, waitingSql, &error).isEmpty(), qPrintable(error));

    // Each waiting order confirmed once, and one job per confirmation, each
    // the slip of its order.
    QList<qint64> confirmed;
    for (const desktest::Seen &s : relay.Requests) {
        if (s.Command == u"PDPRINTED")
            confirmed << s.Params.toLongLong();
    }
    QCOMPARE(confirmed, waiting);
    QVERIFY(QTest::qWaitFor([] { return platform::BatchesIdle(); }, 10000));
    QFile out(dir.filePath(u"printer.out"_s));
    QVERIFY(out.open(QIODevice::ReadOnly));
    const QList<QByteArray> jobs = out.readAll().split('\x0F').mid(1);
    QCOMPARE(jobs.size(), waiting.size());
    for (int i = 0; i < jobs.size(); ++i) {
        QVERIFY2(jobs[i].contains(QByteArray("Bestilling nr: " + QByteArray::number(waiting[i]))),
                 jobs[i].constData());
    }
    QVERIFY2(server.Stop(), qPrintable(server.Output()));
}

KRV_TEST_MAIN(TestPrintRestart)
#include "tst_printrestart.moc"
