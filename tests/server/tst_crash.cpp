/*
 * Checks that a server killed with SIGKILL in the middle of work loses no change it had already
 * answered. The test seeds the demo department, starts the server, logs in, looks up a driver key
 * and adds 400 orders directly through storage. Two threads then split the orders and send
 * DRIVEOUT and PDPRINTED for each, recording the keys whose whole reply came back without a
 * message. Once 100 replies have been counted, the main thread kills the server. A second server
 * on the same database must then show every recorded change, both in storage and in its replies.
 */
#include "server/store/storage.h"
#include "shared/text.h"
#include "tests/server/pgcluster.h"
#include "tests/server/serverprocess.h"
#include "tests/support/testmain.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using testsupport::Send;

// The server is killed outright while desks drive orders out and confirm
// prints. A desk that got its answer has moved on, so whatever was answered
// must be in the database when the server comes back.
class TestCrash : public QObject
{
    Q_OBJECT

private slots:
    void killedMidStreamLosesNoAnsweredChange_data();
    void killedMidStreamLosesNoAnsweredChange();
};

void TestCrash::killedMidStreamLosesNoAnsweredChange_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("sqlite") << false;
    QTest::newRow("postgresql") << true;
}

void TestCrash::killedMidStreamLosesNoAnsweredChange()
{
    QFETCH(bool, postgres);
    QTemporaryDir dir;
    QString db = dir.filePath(u"orders.sqlite"_s);
    if (postgres) {
        QString why;
        db = testsupport::FreshPgDatabase(u"crash"_s, &why);
        // An empty URL is a skip only when the cluster helper gives a skip reason; any other
        // failure to get a database fails the test.
        if (db.isEmpty()) {
            if (!testsupport::PgCluster::SkipReason().isEmpty())
                QSKIP(qPrintable(why));
            QFAIL(qPrintable(why));
        }
    }
    QString out;
    QCOMPARE(testsupport::RunServerTool({u"seed-demo"_s, u"--db"_s, db}, &out), 0);

    testsupport::ServerProcess server;
    QVERIFY2(server.Start(db), qPrintable(server.Error()));
    shared::Identity who = testsupport::DemoIdentity();
    QVERIFY(testsupport::Login(server.Port(), who));
    // The login key serves as the department key for the storage calls below.
    const qint64 dept = qint64(who.LoginKey);

    const testsupport::Exchange driver = Send(server.Port(), 5, u"GETDRIVKEYNAME"_s, u"1"_s, who);
    // LeadingNumber gives 0 when no driver key came back, which the check below rejects.
    const qint64 driverKey = qint64(shared::LeadingNumber(driver.Reply.Result));
    QVERIFY2(driverKey != 0, driver.Raw.constData());

    std::vector<qint64> orders;
    {
        // Scoped so this storage handle is closed before the desks start.
        const auto storage = server::OpenStorage(db);
        for (int i = 0; i < 400; ++i) {
            server::NewOrder o;
            o.Customer = u"Kunde "_s + QString::number(i);
            o.Items.push_back({2, u"Kebab"_s, 12900});
            orders.push_back(storage->AddOrder(dept, o, QDateTime::currentDateTime()));
        }
    }

    // Two desks, each through its share of the orders: drive out, then
    // confirm the print. A change counts once its whole reply came back
    // without a refusal.
    QMutex lock;
    std::vector<qint64> drivenOut;
    std::vector<qint64> printed;
    // Counted by both desks without the lock; the main thread polls it.
    std::atomic<int> answered = 0;
    const quint16 port = server.Port();
    // first 0 takes indexes 0, 2, 4 and first 1 takes 1, 3, 5, so each of the 400 orders belongs
    // to exactly one desk.
    auto desk = [&](size_t first) {
        for (size_t i = first; i < orders.size(); i += 2) {
            const QString order = shared::FormatNumber(double(orders[i]));
            const testsupport::Exchange drive =
                Send(port, 5, u"DRIVEOUT"_s,
                     order + shared::FieldSeparator + shared::FormatNumber(double(driverKey)), who,
                     5000);
            // No whole reply means the server is gone, so the desk stops and records nothing sent
            // after the kill.
            if (!drive.Answered)
                return;
            // A refused change still counts toward answered, but it is not checked after the
            // restart.
            if (drive.Reply.Message.isEmpty()) {
                QMutexLocker guard(&lock);
                drivenOut.push_back(orders[i]);
            }
            ++answered;
            const testsupport::Exchange done = Send(port, 5, u"PDPRINTED"_s, order, who, 5000);
            if (!done.Answered)
                return;
            if (done.Reply.Message.isEmpty()) {
                QMutexLocker guard(&lock);
                printed.push_back(orders[i]);
            }
            ++answered;
        }
    };
    std::thread one(desk, 0);
    std::thread two(desk, 1);
    // If 100 answers do not arrive within 30 s, the loop ends and the check after the joins fails.
    const QDeadlineTimer deadline(30000);
    while (answered < 100 && !deadline.hasExpired())
        QThread::msleep(2);
    // Killing the server makes every pending or later Send come back unanswered, so both desks
    // return and the joins finish.
    server.Kill();
    one.join();
    two.join();
    QVERIFY2(answered >= 100, "the stream was too slow to kill in its middle");
    // At least one order must still be left undriven, which shows the kill landed mid-stream.
    QVERIFY2(drivenOut.size() < orders.size(), "the stream ended before the kill");

    // Back up on the same database, after the crash.
    testsupport::ServerProcess again;
    QVERIFY2(again.Start(db), qPrintable(again.Error()));
    const auto storage = server::OpenStorage(db);
    for (const qint64 key : drivenOut) {
        const std::optional<server::Order> o = storage->FindOrder(dept, key);
        QVERIFY(o);
        QVERIFY2(o->DriverKey == driverKey,
                 qPrintable(u"driven out lost: "_s + QString::number(key)));
    }
    for (const qint64 key : printed) {
        const std::optional<server::Order> o = storage->FindOrder(dept, key);
        QVERIFY(o);
        QVERIFY2(o->Printed, qPrintable(u"print confirmation lost: "_s + QString::number(key)));
    }
    // The restarted server serves from the same data: a confirmed order is
    // not offered for printing again, and the driver is still on the order.
    const QString keyText = shared::FormatNumber(who.LoginKey);
    const testsupport::Exchange st = Send(again.Port(), 5, u"DEPASTATUS"_s, keyText, who);
    QVERIFY(st.Answered);
    // Without at least one confirmed print, the loop below would prove nothing.
    QVERIFY(!printed.empty());
    // DEPASTATUS leads with the next order to print, so none of the confirmed orders may appear
    // there.
    for (const qint64 key : printed)
        QVERIFY(qint64(shared::LeadingNumber(st.Reply.Result)) != key);
    // Reads ORDERS.DRIVKEY of the last order recorded as driven out, through the restarted server.
    const testsupport::Exchange drv =
        Send(again.Port(), 5, u"GETDBLFLD"_s,
             u"ORDERS"_s + shared::FieldSeparator + u"DRIVKEY"_s + shared::FieldSeparator +
                 shared::FormatNumber(double(drivenOut.back())),
             who);
    QCOMPARE(qint64(shared::LeadingNumber(drv.Reply.Result)), driverKey);
    // Stop is true only when the restarted server ends by itself after SIGTERM.
    QVERIFY(again.Stop());
}

KRV_TEST_MAIN(TestCrash)
#include "tst_crash.moc"
