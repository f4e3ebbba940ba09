// krvserver on PostgreSQL while the database goes away under it: restarted,
// frozen, stopped. Desks must get an answer to every request before their
// 15 s are up, no order may be held for a desk that was answered late, and
// the log must tell the operator what happened in a few lines.
#include "server/store/storage.h"
#include "shared/text.h"
#include "tests/server/pgcluster.h"
#include "tests/server/scrape.h"
#include "tests/server/serverprocess.h"
#include "tests/support/testmain.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using testsupport::Send;

namespace {

// How long the desk waits for a reply before it ends its program.
constexpr int kDeskWaitMs = 15000;

// Desks polling as fast as a busy branch's counters would all together,
// until told to stop; counts what they got.
class Desks
{
public:
    Desks(quint16 port, const shared::Identity &who, int count, int pauseMs)
    {
        const QString key = shared::FormatNumber(who.LoginKey);
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this, port, who, key, pauseMs] {
                while (!m_stop) {
                    QElapsedTimer took;
                    took.start();
                    const testsupport::Exchange st =
                        Send(port, 5, u"DEPASTATUS"_s, key, who, kDeskWaitMs);
                    {
                        QMutexLocker guard(&m_lock);
                        ++Sent;
                        LongestMs = qMax(LongestMs, took.elapsed());
                        if (!st.Answered)
                            ++Unanswered;
                        else if (!st.Reply.Message.isEmpty())
                            ++Faults;
                        else if (shared::LeadingNumber(st.Reply.Result) != 0)
                            Claimed << qint64(shared::LeadingNumber(st.Reply.Result));
                    }
                    QThread::msleep(ulong(pauseMs));
                }
            });
        }
    }
    ~Desks() { Stop(); }
    void Stop()
    {
        m_stop = true;
        for (std::thread &t : m_threads) {
            if (t.joinable())
                t.join();
        }
    }

    int Sent = 0;
    qint64 LongestMs = 0; // for the log of the test, not a limit
    int Unanswered = 0;
    int Faults = 0;
    QList<qint64> Claimed;

private:
    QMutex m_lock;
    std::atomic<bool> m_stop = false;
    std::vector<std::thread> m_threads;
};

QStringList Lines(const QString &text)
{
    return text.split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

class TestOutage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void restartCostsNoRequestAnError();
    void frozenDatabaseAnswersInTimeAndClaimsNothing();
    void lateClaimTakesNothing();
    void shortFreezeIsOnlySlow();
    void stoppedDatabaseLogsAHandfulOfLines();
    void cleanupTestCase();

private:
    // Confirms every order waiting to be printed, so a new one is the next.
    void PrintAllWaiting();
    qint64 AddOrder();
    QString Since(qsizetype from) { return m_server.Output().mid(from); }

    testsupport::PgCluster m_pg;
    QString m_url;
    testsupport::ServerProcess m_server;
    quint16 m_metrics = 0;
    shared::Identity m_who = testsupport::DemoIdentity();
    QString m_key;
};

void TestOutage::initTestCase()
{
    const QString skip = testsupport::PgCluster::SkipReason();
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    QVERIFY2(m_pg.Start(), qPrintable(m_pg.Error()));
    m_url = m_pg.CreateDatabase(u"outage"_s);
    QVERIFY2(!m_url.isEmpty(), qPrintable(m_pg.Error()));
    QCOMPARE(testsupport::RunServerTool({u"seed-demo"_s, u"--db"_s, m_url}), 0);
    QVERIFY2(m_server.Start(m_url, {u"--metrics"_s, u"127.0.0.1:0"_s}),
             qPrintable(m_server.Error()));
    static const QRegularExpression at(u"metrics on 127\\.0\\.0\\.1:(\\d+)"_s);
    m_metrics = quint16(at.match(m_server.Output()).captured(1).toUInt());
    QVERIFY(m_metrics != 0);
    QVERIFY(testsupport::Login(m_server.Port(), m_who));
    m_key = shared::FormatNumber(m_who.LoginKey);
}

void TestOutage::cleanupTestCase()
{
    // Alive through it all: a crash would otherwise go unseen.
    QVERIFY2(m_server.Stop(), qPrintable(m_server.Output()));
}

void TestOutage::PrintAllWaiting()
{
    for (int i = 0; i < 50; ++i) {
        const testsupport::Exchange st = Send(m_server.Port(), 5, u"DEPASTATUS"_s, m_key, m_who);
        QVERIFY2(st.Answered && st.Reply.Message.isEmpty(), st.Raw.constData());
        const QString order = st.Reply.Result.section(shared::FieldSeparator, 0, 0);
        if (shared::LeadingNumber(order) == 0)
            return;
        const testsupport::Exchange done = Send(m_server.Port(), 5, u"PDPRINTED"_s, order, m_who);
        QVERIFY2(done.Answered && done.Reply.Message.isEmpty(), done.Raw.constData());
    }
    QFAIL("orders kept coming");
}

qint64 TestOutage::AddOrder()
{
    const auto storage = server::OpenStorage(m_url);
    server::NewOrder o;
    o.Customer = u"Kari"_s;
    o.Address = u"Storgata 1"_s;
    o.Items.push_back({1, u"Pizza"_s, 15900});
    return storage->AddOrder(qint64(m_who.LoginKey), o, QDateTime::currentDateTime());
}

// Each worker finds its connection dropped by the restart: the request that
// finds it so runs again on a new one, and no desk sees a fault. The log
// says so once, without SQL.
void TestOutage::restartCostsNoRequestAnError()
{
    PrintAllWaiting();
    const qsizetype logFrom = m_server.Output().size();
    const QString sep(shared::FieldSeparator);
    for (int restart = 0; restart < 2; ++restart) {
        QVERIFY2(m_pg.Restart(), qPrintable(m_pg.Error()));
        // More requests than workers, of every kind that touches the
        // database: reads, the poll's claim, a confirmation.
        for (int i = 0; i < 3; ++i) {
            const qint64 order = AddOrder();
            const QString o = QString::number(order);
            const QList<std::tuple<int, QString, QString>> requests{
                {5, u"DEPASTATUS"_s, m_key},
                {4, u"PRINTORD"_s, o + sep + u"PRINT"_s},
                {5, u"PDPRINTED"_s, o},
                {2, u"UNDELIV"_s, m_key},
            };
            for (const auto &[call, command, params] : requests) {
                const testsupport::Exchange ex =
                    Send(m_server.Port(), call, command, params, m_who, kDeskWaitMs);
                QVERIFY2(ex.Answered && ex.Reply.Message.isEmpty(),
                         qPrintable(command + u": "_s + QString::fromLatin1(ex.Raw)));
                if (command == u"DEPASTATUS")
                    QCOMPARE(ex.Reply.Result.section(sep, 0, 0), o);
            }
        }
    }
    const QStringList logged = Lines(Since(logFrom));
    qInfo("log:\n%s", qPrintable(logged.join(u'\n')));
    QVERIFY2(logged.size() <= 2, qPrintable(logged.join(u'\n')));
    for (const QString &line : logged) {
        QVERIFY2(!line.contains(u"SELECT"_s) && !line.contains(u"UPDATE"_s) &&
                     !line.contains(u"Unable to free"_s),
                 qPrintable(line));
    }
}

// A database that hangs with its connections open, for longer than every
// timeout: each request is answered before the desk gives up, and when the
// database comes back the order that waited is handed out at once, not
// held for desks that were answered long before.
void TestOutage::frozenDatabaseAnswersInTimeAndClaimsNothing()
{
    PrintAllWaiting();
    const qint64 order = AddOrder();
    const qsizetype logFrom = m_server.Output().size();
    QVERIFY2(m_pg.Freeze(), qPrintable(m_pg.Error()));
    int exitCode = 0;
    QString out;
    {
        Desks desks(m_server.Port(), m_who, 6, 300);
        // The command line gives up too, with status 1.
        QElapsedTimer took;
        took.start();
        exitCode =
            testsupport::RunServerTool({u"add-order"_s, u"--db"_s, m_url, u"--company"_s, u"1001"_s,
                                        u"--department"_s, u"1"_s, u"--demo"_s, u"3"_s},
                                       &out, 40000);
        qInfo("add-order gave up after %lld ms", took.elapsed());
        QThread::msleep(12000);
        // Every desk has had its answer before the database is back.
        desks.Stop();
        QVERIFY2(m_pg.Thaw(), qPrintable(m_pg.Error()));
        qInfo("frozen: %d requests, %d faults, longest answer %lld ms", desks.Sent, desks.Faults,
              desks.LongestMs);
        QVERIFY(desks.Sent > 0);
        QCOMPARE(desks.Unanswered, 0);
        QVERIFY2(desks.Claimed.isEmpty(), qPrintable(QString::number(desks.Claimed.value(0))));
    }
    QVERIFY2(exitCode == 1, qPrintable(out));

    // The claims sent into the frozen database ran when it came back, too
    // late to count: the order goes to the next poll.
    testsupport::Exchange st;
    for (int i = 0; i < 5; ++i) {
        st = Send(m_server.Port(), 5, u"DEPASTATUS"_s, m_key, m_who, kDeskWaitMs);
        QVERIFY(st.Answered);
        if (st.Reply.Message.isEmpty())
            break;
        QThread::msleep(500);
    }
    QVERIFY2(st.Reply.Message.isEmpty(), qPrintable(st.Reply.Message));
    QCOMPARE(qint64(shared::LeadingNumber(st.Reply.Result)), order);
    QVERIFY(Send(m_server.Port(), 5, u"PDPRINTED"_s, QString::number(order), m_who).Answered);

    const QStringList logged = Lines(Since(logFrom));
    qInfo("log:\n%s", qPrintable(logged.join(u'\n')));
    QVERIFY2(logged.size() <= 4, qPrintable(logged.join(u'\n')));
    QVERIFY2(logged.filter(u"database unreachable"_s).size() == 1, qPrintable(logged.join(u'\n')));
    QVERIFY2(logged.filter(u"database reachable again after"_s).size() == 1,
             qPrintable(logged.join(u'\n')));
}

// A database that hangs for less than a request's time only slows the
// request down; the log names the statement that waited, once.
void TestOutage::shortFreezeIsOnlySlow()
{
    const qsizetype logFrom = m_server.Output().size();
    for (int round = 0; round < 2; ++round) {
        QVERIFY2(m_pg.Freeze(), qPrintable(m_pg.Error()));
        std::thread thaw([this] {
            QThread::msleep(2000);
            m_pg.Thaw();
        });
        const testsupport::Exchange st =
            Send(m_server.Port(), 5, u"DEPASTATUS"_s, m_key, m_who, kDeskWaitMs);
        thaw.join();
        QVERIFY2(st.Answered && st.Reply.Message.isEmpty(), st.Raw.constData());
    }
    // Once for the process: a load earlier in the run may have logged it.
    const bool before = m_server.Output().left(logFrom).contains(u"slow statement Authenticate"_s);
    const QStringList logged = Lines(Since(logFrom));
    QVERIFY2(logged.filter(u"slow statement Authenticate"_s).size() == (before ? 0 : 1),
             qPrintable(logged.join(u'\n')));
    QVERIFY2(logged.filter(u"unreachable"_s).isEmpty(), qPrintable(logged.join(u'\n')));
}

// The claim of an order is the poll's one write that outlives its reply: a
// request past its deadline claims nothing, one in time claims as before.
void TestOutage::lateClaimTakesNothing()
{
    PrintAllWaiting();
    const qint64 order = AddOrder();
    const qint64 dept = qint64(m_who.LoginKey);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    {
        // Past its deadline the connection may be cut under the request at
        // any moment (a server's next request would open it again): the
        // claim in time below goes through a connection of its own.
        const auto late = server::OpenStorage(m_url);
        late->BeginRequest(server::SteadyNowMs() - 1);
        QCOMPARE(late->ClaimNextToPrint(dept, now, 90), 0);
        late->EndRequest();
    }
    const auto storage = server::OpenStorage(m_url);
    storage->BeginRequest(server::SteadyNowMs() + 5000);
    QCOMPARE(storage->ClaimNextToPrint(dept, now, 90), order);
    storage->EndRequest();
    QCOMPARE(storage->ConfirmPrinted(dept, order, now), server::Outcome::Done);
}

// A stop under load: hundreds of requests fail, the log has a line when the
// database goes and one when it is back, with how long it was away.
void TestOutage::stoppedDatabaseLogsAHandfulOfLines()
{
    const qsizetype logFrom = m_server.Output().size();
    const testsupport::Page before = testsupport::Fetch(m_metrics, u"/metrics"_s);
    QCOMPARE(before.Status, 200);
    QVERIFY2(m_pg.ShutDown(), qPrintable(m_pg.Error()));
    int sent = 0;
    {
        Desks desks(m_server.Port(), m_who, 6, 20);
        QThread::msleep(6000);
        QVERIFY2(m_pg.StartAgain(), qPrintable(m_pg.Error()));
        QThread::msleep(4000);
        desks.Stop();
        sent = desks.Sent;
        qInfo("stopped: %d requests, %d faults, longest answer %lld ms", desks.Sent, desks.Faults,
              desks.LongestMs);
        QCOMPARE(desks.Unanswered, 0);
        QVERIFY(desks.Faults > 0);
    }
    const testsupport::Exchange st = Send(m_server.Port(), 5, u"DEPASTATUS"_s, m_key, m_who);
    QVERIFY2(st.Answered && st.Reply.Message.isEmpty(), st.Raw.constData());

    const QStringList logged = Lines(Since(logFrom));
    qInfo("log:\n%s", qPrintable(logged.join(u'\n')));
    QVERIFY2(logged.size() <= 6,
             qPrintable(QString::number(sent) + u" requests, log:\n"_s + logged.join(u'\n')));
    QVERIFY2(logged.filter(u"database unreachable"_s).size() == 1, qPrintable(logged.join(u'\n')));
    QVERIFY2(logged.filter(u"database reachable again after"_s).size() == 1,
             qPrintable(logged.join(u'\n')));

    // The operator's figures tell the same: one outage, over, with its length.
    const testsupport::Page after = testsupport::Fetch(m_metrics, u"/metrics"_s);
    QCOMPARE(after.Status, 200);
    const auto moved = [&](const QString &series) {
        return testsupport::Sample(after.Body, series) - testsupport::Sample(before.Body, series);
    };
    QCOMPARE(moved(u"krv_database_outages_total"_s), 1.0);
    QVERIFY2(moved(u"krv_database_outage_seconds_total"_s) > 0, qPrintable(after.Body));
    QCOMPARE(testsupport::Sample(after.Body, u"krv_database_down"_s), 0.0);
}

KRV_TEST_MAIN(TestOutage)
#include "tst_outage.moc"
