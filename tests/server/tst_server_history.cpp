// The history and cancellation, through the handler as the desk sends them,
// on SQLite and on PostgreSQL (the fixture is protocolfixture.h).
#include "server/net/throttle.h"
#include "server/protocol/handler.h"
#include "server/protocol/layout.h"
#include "server/protocol/listcache.h"
#include "server/store/storage.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "tests/server/pgcluster.h"
#include "tests/server/protocolfixture.h"
#include "tests/server/reportcolumns.h"
#include "tests/server/testdb.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <future>

using namespace Qt::StringLiterals;
using server::Handler;
using server::Storage;

namespace {

// Reply lines are split on this separator, and the first field of each line is the order key.
const QChar Sep = shared::FieldSeparator;
using servertest::Desk;
using servertest::Join;

} // namespace

class HistoryTest : public servertest::ProtocolFixture
{
    Q_OBJECT
public:
    using ProtocolFixture::ProtocolFixture;

private slots:
    void initTestCase() { InitTestCase(); }
    void init() { Init(); }
    void cleanup() { Cleanup(); }

    // The lists come from one department's reply to HISTORY. The date parameter picks either the
    // newest orders or one calendar day. A parameter that is not a date, such as a month 13, is
    // refused, while a valid day with no orders gives an empty list.
    void history()
    {
        QVERIFY(a_.Login(*handler_));
        const QString key = a_.Key();
        db_->AddOrder(deptA_, Sample(u"I går 1"_s, 100), now_.addDays(-1));
        const QStringList latest =
            a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"12345678"_s})).Lines;
        // There are four lines: the three that the day query below finds, plus the one order added
        // a day back.
        QCOMPARE(latest.size(), 4);
        // The order added last leads the list, even though it is dated a day earlier than the
        // others.
        QVERIFY(latest[0].contains(u"I går 1"_s)); // newest first
        const QStringList today =
            a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"20261207"_s})).Lines;
        QCOMPARE(today.size(), 3);
        // The first field of the first line is the fixture's first order key.
        QCOMPARE(today[0].split(Sep).value(0), QString::number(o1_));
        const QStringList yesterday =
            a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"20261206"_s})).Lines;
        QCOMPARE(yesterday.size(), 1);
        // A valid day with no orders gives an empty list, not a refusal.
        QVERIFY(a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"20261101"_s})).Lines.isEmpty());
        QVERIFY(Refused(a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"20261340"_s}))));
        // Only the department's own orders.
        QVERIFY(!latest.join(u'|').contains(u"Nordveien"_s));
    }

    // A busy branch: the latest 100 of more, newest first; a day runs from
    // midnight to midnight of the server's local time.
    void historyOfABusyBranch()
    {
        QVERIFY(a_.Login(*handler_));
        const QString key = a_.Key();
        const QDateTime midnight(QDate(2026, 12, 7), QTime(0, 0));
        const qint64 lastOfYesterday =
            db_->AddOrder(deptA_, Sample(u"Sent i går"_s, 100), midnight.addSecs(-1));
        const qint64 firstOfToday = db_->AddOrder(deptA_, Sample(u"Tidlig"_s, 100), midnight);
        const qint64 lastOfToday =
            db_->AddOrder(deptA_, Sample(u"Sent"_s, 100), midnight.addSecs(24 * 3600 - 1));
        db_->AddOrder(deptA_, Sample(u"I morgen"_s, 100), midnight.addSecs(24 * 3600));
        QList<qint64> added;
        // Order i is dated i minutes before the hundredth: i = 0 lies 6000 s before now_, and i =
        // 99 lies 60 s before it.
        for (int i = 0; i < 100; ++i)
            added << db_->AddOrder(deptA_, Sample(u"Vei "_s + QString::number(i), 100),
                                   now_.addSecs(-60 * (100 - i)));

        // The first field of each line is read as a number, so a line without a key becomes 0 and
        // fails the comparisons below.
        const auto keys = [](const QStringList &lines) {
            QList<qint64> out;
            for (const QString &line : lines)
                out << line.section(Sep, 0, 0).toLongLong();
            return out;
        };
        const QList<qint64> latest =
            keys(a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"12345678"_s})).Lines);
        QList<qint64> newestFirst = added;
        std::reverse(newestFirst.begin(), newestFirst.end());
        // The latest list is exactly the hundred added orders, last added first. The three
        // midnight-edge orders and the fixture's orders fall outside it.
        QCOMPARE(latest, newestFirst);

        const QList<qint64> today =
            keys(a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"20261207"_s})).Lines);
        // This is the fixture's three orders, the ones at 00:00:00 and 23:59:59, and the hundred
        // recent ones. The order at the next midnight is excluded.
        QCOMPARE(today.size(), 3 + 2 + 100);
        QVERIFY(today.contains(firstOfToday) && today.contains(lastOfToday));
        QVERIFY(!today.contains(lastOfYesterday));
        // The order one second before midnight belongs to the previous day.
        QVERIFY(keys(a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"20261206"_s})).Lines)
                    .contains(lastOfYesterday));
    }

    void cancellation()
    {
        QVERIFY(a_.Login(*handler_));
        const QString order = QString::number(o3_);
        QStringList r = a_.Call(*handler_, u"DEPACAN"_s, Join({order, u"slett"_s}));
        // The lowercase password is refused, since it is compared as typed, letter case included.
        QVERIFY(r.value(0) != u"T"_s);
        // After the refusal all three undelivered orders are still listed.
        QCOMPARE(a_.Send(*handler_, 2, u"UNDELIV"_s, a_.Key()).Lines.size(), 3);
        // The password is compared as typed: a trailing blank is wrong.
        QVERIFY(a_.Call(*handler_, u"DEPACAN"_s, Join({order, u"SLETT "_s})).value(0) != u"T"_s);
        QCOMPARE(a_.Call(*handler_, u"DEPACAN"_s, Join({order, u"SLETT"_s})).value(0), u"T"_s);
        QCOMPARE(a_.Send(*handler_, 2, u"UNDELIV"_s, a_.Key()).Lines.size(), 2);
        // Cancelling an already cancelled order is refused.
        QVERIFY(a_.Call(*handler_, u"DEPACAN"_s, Join({order, u"SLETT"_s})).value(0) != u"T"_s);
        // A cancelled order is never offered for printing.
        QStringList polled;
        // Each polled order is marked printed, so the next poll moves on to another order. Four
        // rounds is enough to pass every remaining order.
        for (int i = 0; i < 4; ++i) {
            const QString next = a_.Call(*handler_, u"DEPASTATUS"_s, a_.Key()).value(0);
            polled << next;
            a_.Call(*handler_, u"PDPRINTED"_s, next);
        }
        QVERIFY(!polled.contains(order));
        // Department 2 has no cancellation password: cancelling is off.
        QVERIFY(b_.Login(*handler_));
        QVERIFY(
            b_.Call(*handler_, u"DEPACAN"_s, Join({QString::number(oB_), QString()})).value(0) !=
            u"T"_s);
    }

    // A cancellation the server turns down: an answer other than "T", a
    // message, and no changed row.
    void cancellationRefused_data()
    {
        QTest::addColumn<QString>("params");
        const QString o = u"{o1}"_s;
        QTest::newRow("wrong password") << Join({o, u"slett"_s});
        QTest::newRow("empty password") << Join({o, QString()});
        QTest::newRow("login password") << Join({o, u"DEMO"_s});
        QTest::newRow("SQL in password") << Join({o, u"x' OR '1'='1"_s});
        QTest::newRow("other department's order") << Join({u"{oB}"_s, u"SLETT"_s});
        QTest::newRow("unknown order") << Join({u"999999"_s, u"SLETT"_s});
    }
    void cancellationRefused()
    {
        QFETCH(QString, params);
        QVERIFY(a_.Login(*handler_));
        // The placeholders stand for keys known only after the fixture has created its orders.
        params.replace(u"{o1}"_s, QString::number(o1_)).replace(u"{oB}"_s, QString::number(oB_));
        // The stored state is snapshotted, so that a refusal which still changed a row fails the
        // comparison below.
        const QString before = State();
        const shared::DecodedReply r = a_.Send(*handler_, 5, u"DEPACAN"_s, params);
        QVERIFY(r.Result.section(Sep, 0, 0) != u"T"_s);
        QVERIFY(!r.Message.isEmpty());
        QCOMPARE(State(), before);
    }
};

int main(int argc, char **argv)
{
    // The whole test class runs once per storage backend. The slots above must therefore hold on
    // SQLite and on PostgreSQL alike.
    return servertest::RunOnBothBackends<HistoryTest>(argc, argv);
}

#include "tst_server_history.moc"
