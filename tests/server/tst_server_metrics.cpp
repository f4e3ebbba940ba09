// The monitoring figures of krvserver serve --metrics, scraped over HTTP as
// a monitoring system does, before and after desks call.
#include "server/net/metrics.h"
#include "shared/text.h"
#include "tests/server/scrape.h"
#include "tests/server/serverprocess.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

using testsupport::Fetch;
using testsupport::Page;
using testsupport::Sample;

// Starts one server with monitoring enabled in initTestCase, and shares it with countersMove and
// endpoints; databaseDown builds its own MetricsServer instead.
class MetricsTest : public QObject
{
    Q_OBJECT
    QTemporaryDir dir_;
    testsupport::ServerProcess server_;
    // Port of the monitoring listener, read from the server's output; it stays 0 until
    // initTestCase has parsed it.
    quint16 metrics_ = 0;

private slots:
    // Seeds a demo database, adds department 3 with one demo order under an awkward company id,
    // then starts the server with monitoring bound to port 0 so the system picks a free port.
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        const QString db = dir_.filePath(u"metrics.db"_s);
        QCOMPARE(testsupport::RunServerTool({u"seed-demo"_s, u"--db"_s, db}), 0);
        // A company id that needs escaping in a label.
        const QString company = u"Q\"1\\x"_s;
        QCOMPARE(testsupport::RunServerTool({u"add-department"_s, u"--db"_s, db, u"--company"_s,
                                             company, u"--number"_s, u"3"_s, u"--name"_s, u"N"_s,
                                             u"--password"_s, u"PW"_s}),
                 0);
        QCOMPARE(testsupport::RunServerTool({u"add-order"_s, u"--db"_s, db, u"--company"_s, company,
                                             u"--department"_s, u"3"_s, u"--demo"_s, u"1"_s}),
                 0);
        QVERIFY2(server_.Start(db, {u"--metrics"_s, u"127.0.0.1:0"_s}),
                 qPrintable(server_.Error()));
        static const QRegularExpression at(u"metrics on 127\\.0\\.0\\.1:(\\d+)"_s);
        // If the line is missing, captured(1) is empty and toUInt gives 0, which the next check
        // rejects.
        metrics_ = quint16(at.match(server_.Output()).captured(1).toUInt());
        QVERIFY(metrics_ != 0);
    }

    void countersMove()
    {
        const Page before = Fetch(metrics_, u"/metrics"_s);
        QCOMPARE(before.Status, 200);
        const QString waiting = u"krv_orders_waiting_to_print{company=\"1001\",department=\"1\"}"_s;
        QVERIFY2(Sample(before.Body, waiting) > 0, qPrintable(before.Body));
        // In the exposition format a quote and a backslash inside a label value are escaped, so
        // Q"1\x appears as Q\"1\\x; the single add-order call gives exactly 1.
        QCOMPARE(Sample(before.Body,
                        u"krv_orders_waiting_to_print{company=\"Q\\\"1\\\\x\",department=\"3\"}"_s),
                 1.0);

        shared::Identity who = testsupport::DemoIdentity();
        QVERIFY(testsupport::Login(server_.Port(), who));
        const QString key = shared::FormatNumber(who.LoginKey);
        const testsupport::Exchange poll =
            testsupport::Send(server_.Port(), 5, u"DEPASTATUS"_s, key, who);
        // The first field of the status reply is taken as the next order; marking it printed is
        // what lowers the waiting figure by one at the end.
        const QString next = poll.Reply.Result.split(shared::FieldSeparator).value(0);
        QCOMPARE(testsupport::Send(server_.Port(), 5, u"PDPRINTED"_s, next, who).Reply.Result,
                 u"T"_s);
        // An unknown command is counted under the label "other", and its own name must never reach
        // the output.
        testsupport::Send(server_.Port(), 5, u"MADEUP"_s, key, who);
        shared::Identity wrong = testsupport::DemoIdentity();
        wrong.DepartmentPassword = u"FEIL"_s;
        // Two refused logins raise the refused count by 2, and the held-back second try also
        // counts as a throttled login.
        QVERIFY(!testsupport::Login(server_.Port(), wrong));
        // The next try of that address is held back a while.
        QVERIFY(!testsupport::Login(server_.Port(), wrong));

        const Page after = Fetch(metrics_, u"/metrics"_s);
        QCOMPARE(after.Status, 200);
        // Negative samples are counted as zero before subtracting, so each check sees only the
        // change between the two scrapes.
        const auto moved = [&](const QString &series) {
            return qMax(0.0, Sample(after.Body, series)) - qMax(0.0, Sample(before.Body, series));
        };
        QCOMPARE(moved(u"krv_requests_total{command=\"LOGIN\",result=\"ok\"}"_s), 1.0);
        QCOMPARE(moved(u"krv_requests_total{command=\"LOGIN\",result=\"refused\"}"_s), 2.0);
        QCOMPARE(moved(u"krv_requests_total{command=\"PDPRINTED\",result=\"ok\"}"_s), 1.0);
        QCOMPARE(moved(u"krv_requests_total{command=\"other\",result=\"refused\"}"_s), 1.0);
        QVERIFY(!after.Body.contains(u"MADEUP"_s));
        // One status call adds one observation to the count and to the +Inf bucket, which holds
        // every observation.
        QCOMPARE(moved(u"krv_request_duration_seconds_count{command=\"DEPASTATUS\"}"_s), 1.0);
        QCOMPARE(
            moved(u"krv_request_duration_seconds_bucket{command=\"DEPASTATUS\",le=\"+Inf\"}"_s),
            1.0);
        QVERIFY(moved(u"krv_throttled_logins_total"_s) >= 1);
        QCOMPARE(moved(waiting), -1.0);
        // The server lets a connection go once its client has closed it,
        // which may come a moment after the client's last reply.
        QTRY_COMPARE_WITH_TIMEOUT(
            Sample(Fetch(metrics_, u"/metrics"_s).Body, u"krv_open_connections"_s), 0.0, 5000);
        // Checks the earlier scrape, taken before the closing wait; after all these calls no
        // database error may have been counted.
        QCOMPARE(Sample(after.Body, u"krv_database_errors_total"_s), 0.0);
    }

    void endpoints_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        // The 404 page names /metrics and the 405 page names GET, and each row checks for that
        // text in the body.
        QTest::newRow("health") << u"/healthz"_s << QByteArray("GET") << 200 << u"ok"_s;
        QTest::newRow("query ignored") << u"/metrics?x=1"_s << QByteArray("GET") << 200
                                       << u"# TYPE krv_requests_total counter"_s;
        QTest::newRow("other path") << u"/orders"_s << QByteArray("GET") << 404 << u"/metrics"_s;
        QTest::newRow("not GET") << u"/metrics"_s << QByteArray("POST") << 405 << u"GET"_s;
    }
    void endpoints()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, verb);
        QFETCH(int, status);
        QFETCH(QString, body);
        const Page page = Fetch(metrics_, path, verb);
        QCOMPARE(page.Status, status);
        QVERIFY2(page.Body.contains(body), qPrintable(page.Body));
    }

    // A database that cannot be reached: unhealthy, and counted.
    void databaseDown()
    {
        // Resets the shared counters so that the expected 2 reflects only this test's two fetches;
        // the test runs after countersMove, so those figures are already checked.
        server::metrics::Reset();
        // Nothing is expected to answer on port 1 of loopback, so every database check fails.
        server::MetricsServer down(u"postgresql://krv@127.0.0.1:1/none"_s);
        QString error;
        QVERIFY2(down.Listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
        const Page health = Fetch(down.Port(), u"/healthz"_s);
        QCOMPARE(health.Status, 503);
        const Page page = Fetch(down.Port(), u"/metrics"_s);
        QCOMPARE(page.Status, 200);
        QCOMPARE(Sample(page.Body, u"krv_database_errors_total"_s), 2.0);
    }

    // Stop must report success, so a server that fails to shut down fails the run.
    void cleanupTestCase() { QVERIFY(server_.Stop()); }
};

QTEST_GUILESS_MAIN(MetricsTest)
#include "tst_server_metrics.moc"
