#include "server/store/storage.h"
#include "shared/text.h"
#include "tests/server/pgcluster.h"
#include "tests/server/serverprocess.h"
#include "tests/support/testmain.h"

#include <QDateTime>
#include <QMutex>
#include <QTest>

#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using testsupport::Send;

// Two krvserver processes share one PostgreSQL database, as behind a load
// balancer: whatever one learns must be in the database for the other.
class TestScaleOut : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loginOnOneNextCallOnOther();
    void racingPollsHandOutEachOrderOnce();
    void cleanupTestCase();

private:
    QString m_url;
    testsupport::ServerProcess m_a;
    testsupport::ServerProcess m_b;
    shared::Identity m_who = testsupport::DemoIdentity();
};

void TestScaleOut::initTestCase()
{
    QString why;
    m_url = testsupport::FreshPgDatabase(u"scaleout"_s, &why);
    if (m_url.isEmpty()) {
        if (!testsupport::PgCluster::SkipReason().isEmpty())
            QSKIP(qPrintable(why));
        QFAIL(qPrintable(why));
    }
    QString out;
    QCOMPARE(testsupport::RunServerTool({u"seed-demo"_s, u"--db"_s, m_url}, &out), 0);
    QVERIFY2(m_a.Start(m_url), qPrintable(m_a.Error()));
    QVERIFY2(m_b.Start(m_url), qPrintable(m_b.Error()));
}

void TestScaleOut::cleanupTestCase()
{
    // Both must still be alive: a crash in either would otherwise go unseen.
    QVERIFY2(m_a.Stop(), qPrintable(m_a.Output()));
    QVERIFY2(m_b.Stop(), qPrintable(m_b.Output()));
}

void TestScaleOut::loginOnOneNextCallOnOther()
{
    QVERIFY(testsupport::Login(m_a.Port(), m_who));
    const QString key = shared::FormatNumber(m_who.LoginKey);

    const testsupport::Exchange list = Send(m_b.Port(), 2, u"UNDELIV"_s, key, m_who);
    QVERIFY(list.Answered);
    QVERIFY2(list.Reply.Message.isEmpty(), qPrintable(list.Reply.Message));
    QVERIFY(!list.Reply.Lines.isEmpty());

    // The other server checks the tag the first one handed out, not any tag.
    shared::Identity forged = m_who;
    forged.LoginTag += u'x';
    const testsupport::Exchange refused = Send(m_b.Port(), 2, u"UNDELIV"_s, key, forged);
    QVERIFY(refused.Answered);
    QVERIFY(!refused.Reply.Message.isEmpty());
    QVERIFY(refused.Reply.Lines.isEmpty());
}

void TestScaleOut::racingPollsHandOutEachOrderOnce()
{
    if (m_who.LoginTag.isEmpty())
        QVERIFY(testsupport::Login(m_a.Port(), m_who));
    const qint64 dept = qint64(m_who.LoginKey);
    {
        const auto storage = server::OpenStorage(m_url);
        for (int i = 0; i < 40; ++i) {
            server::NewOrder o;
            o.Customer = u"Kunde "_s + QString::number(i);
            o.Address = u"Storgata "_s + QString::number(i);
            o.Items.push_back({1, u"Pizza"_s, 15900});
            storage->AddOrder(dept, o, QDateTime::currentDateTime());
        }
    }

    // Four desks poll at once, two through each server: ask for the next
    // order, "print" it, confirm it, ask again, until there is none.
    QMutex lock;
    std::map<qint64, int> handedTo; // order -> first poller that got it
    std::vector<QString> faults;
    const QString key = shared::FormatNumber(m_who.LoginKey);
    auto poller = [&](int id, quint16 port) {
        for (int round = 0; round < 200; ++round) {
            const testsupport::Exchange st = Send(port, 5, u"DEPASTATUS"_s, key, m_who);
            const qint64 order = qint64(shared::LeadingNumber(st.Reply.Result));
            QMutexLocker guard(&lock);
            if (!st.Answered || !st.Reply.Message.isEmpty()) {
                faults.push_back(u"DEPASTATUS not served: "_s + QString::fromLatin1(st.Raw));
                return;
            }
            if (order == 0)
                return;
            // Each poller confirms before it asks again, so any order seen
            // twice, by the same poller or another, would be printed twice.
            const auto [it, fresh] = handedTo.emplace(order, id);
            if (!fresh) {
                faults.push_back(u"order "_s + QString::number(order) + u" handed to poller "_s +
                                 QString::number(it->second) + u" and "_s + QString::number(id));
            }
            guard.unlock();
            const testsupport::Exchange done =
                Send(port, 5, u"PDPRINTED"_s, QString::number(order), m_who);
            if (!done.Answered || !done.Reply.Message.isEmpty()) {
                guard.relock();
                faults.push_back(u"PDPRINTED not served: "_s + QString::fromLatin1(done.Raw));
                return;
            }
        }
    };
    std::vector<std::thread> desks;
    desks.emplace_back(poller, 1, m_a.Port());
    desks.emplace_back(poller, 2, m_b.Port());
    desks.emplace_back(poller, 3, m_a.Port());
    desks.emplace_back(poller, 4, m_b.Port());
    for (std::thread &t : desks)
        t.join();

    for (const QString &f : faults)
        qWarning("%s", qPrintable(f));
    QVERIFY(faults.empty());
    // Every new order was printed, and none is left for either server.
    QVERIFY2(handedTo.size() >= 40, qPrintable(QString::number(handedTo.size())));
    for (const quint16 port : {m_a.Port(), m_b.Port()}) {
        const testsupport::Exchange st = Send(port, 5, u"DEPASTATUS"_s, key, m_who);
        QCOMPARE(shared::LeadingNumber(st.Reply.Result), 0.0);
    }
}

KRV_TEST_MAIN(TestScaleOut)
#include "tst_scaleout.moc"
