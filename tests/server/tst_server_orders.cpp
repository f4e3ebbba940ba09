// New orders, printing, the desk's messages and a lost database connection,
// through the handler as the desk sends them, on SQLite and on PostgreSQL
// (the fixture is protocolfixture.h).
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

const QChar Sep = shared::FieldSeparator;
using servertest::Desk;
using servertest::Join;

} // namespace

class OrdersTest : public servertest::ProtocolFixture
{
    Q_OBJECT
public:
    using ProtocolFixture::ProtocolFixture;

private slots:
    void initTestCase() { InitTestCase(); }
    void init() { Init(); }
    void cleanup() { Cleanup(); }

    // The poll: every unconfirmed order once, oldest first, then 0; the
    // changed flag until the list is fetched.
    void newOrders()
    {
        QVERIFY(a_.Login(*handler_));
        const QString key = a_.Key();
        QStringList seen;
        for (int i = 0; i < 5; ++i) {
            const QStringList r = a_.Call(*handler_, u"DEPASTATUS"_s, key);
            QCOMPARE(r.size(), 2);
            if (i == 0)
                QCOMPARE(r[1], u"T"_s);
            if (r[0] == u"0"_s)
                break;
            const shared::DecodedReply print =
                a_.Send(*handler_, 4, u"PRINTORD"_s, Join({r[0], u"PRINT"_s}));
            QVERIFY(print.Lines.size() > 10);
            QVERIFY(print.Lines.join(u'\n').contains(u"Bestilling nr: "_s + r[0]));
            QCOMPARE(a_.Call(*handler_, u"PDPRINTED"_s, r[0]).value(0), u"T"_s);
            seen << r[0];
        }
        QCOMPARE(seen,
                 (QStringList{QString::number(o1_), QString::number(o2_), QString::number(o3_)}));

        const shared::DecodedReply list = a_.Send(*handler_, 2, u"UNDELIV"_s, key);
        QCOMPARE(list.Lines.size(), 3);
        for (qsizetype i = 0; i < list.Lines.size(); ++i) {
            const QStringList f = list.Lines[i].split(Sep);
            QCOMPARE(f.size(), 2);
            QCOMPARE(f[0], seen[i]);
            QVERIFY(f[1].startsWith(seen[i]));
        }
        QCOMPARE(a_.Call(*handler_, u"DEPASTATUS"_s, key), (QStringList{u"0"_s, u"F"_s}));

        // A new order is reported at the next poll with the list changed.
        const qint64 o4 = db_->AddOrder(deptA_, Sample(u"Ny gate 4"_s, 10000), now_);
        QCOMPARE(a_.Call(*handler_, u"DEPASTATUS"_s, key),
                 (QStringList{QString::number(o4), u"T"_s}));
    }

    // Two desks of one department polling at once never get the same order;
    // an order taken but never confirmed comes back after the claim ends.
    void racingPollsPrintOnce()
    {
        Desk other = a_;
        QVERIFY(a_.Login(*handler_));
        QVERIFY(other.Login(*handler_));
        const QString key = a_.Key();
        const QString first = a_.Call(*handler_, u"DEPASTATUS"_s, key).value(0);
        const QString second = other.Call(*handler_, u"DEPASTATUS"_s, key).value(0);
        QCOMPARE(first, QString::number(o1_));
        QCOMPARE(second, QString::number(o2_));
        QCOMPARE(a_.Call(*handler_, u"PDPRINTED"_s, first).value(0), u"T"_s);
        now_ = now_.addSecs(Handler::ClaimSeconds + 1);
        clock_.Set(now_);
        QCOMPARE(a_.Call(*handler_, u"DEPASTATUS"_s, key).value(0), second);
    }

    // The poll finds its order with the login check and claims it after: an
    // order another desk claimed, or the counter cancelled, in between is
    // not handed out.
    void pollFoundOrderTakenMeanwhile()
    {
        QCOMPARE(db_->ClaimNextToPrint(deptA_, now_, Handler::ClaimSeconds), o1_);
        QCOMPARE(db_->ClaimNextToPrint(deptA_, now_, Handler::ClaimSeconds, o1_), o2_);
        QCOMPARE(db_->Cancel(deptA_, o3_, u"SLETT"_s, now_), server::Outcome::Done);
        QCOMPARE(db_->ClaimNextToPrint(deptA_, now_, Handler::ClaimSeconds, o3_), 0);
        const qint64 o4 = db_->AddOrder(deptA_, Sample(u"Ny gate 4"_s, 10000), now_);
        QCOMPARE(db_->ClaimNextToPrint(deptA_, now_, Handler::ClaimSeconds, 0), 0);
        QCOMPARE(db_->ClaimNextToPrint(deptA_, now_, Handler::ClaimSeconds), o4);
    }

    // Four connections polling one department at once, as four server
    // processes would: every order is handed out exactly once.
    void concurrentClaims()
    {
        for (int i = 0; i < 37; ++i)
            db_->AddOrder(deptA_, Sample(u"Kø "_s + QString::number(i), 100), now_);
        const QDateTime now = now_;
        const qint64 dept = deptA_;
        const QString url = url_;
        std::vector<std::future<std::vector<qint64>>> pollers;
        for (int t = 0; t < 4; ++t) {
            pollers.push_back(std::async(std::launch::async, [url, dept, now] {
                std::vector<qint64> got;
                auto storage = server::OpenStorage(url);
                for (;;) {
                    const qint64 k = storage->ClaimNextToPrint(dept, now, Handler::ClaimSeconds);
                    if (k == 0)
                        break;
                    storage->ConfirmPrinted(dept, k, now);
                    got.push_back(k);
                }
                return got;
            }));
        }
        std::vector<qint64> all;
        for (auto &p : pollers) {
            const std::vector<qint64> got = p.get();
            all.insert(all.end(), got.begin(), got.end());
        }
        std::sort(all.begin(), all.end());
        QCOMPARE(all.size(), size_t(40));
        QVERIFY(std::adjacent_find(all.begin(), all.end()) == all.end());
    }

    void printAndShow()
    {
        QVERIFY(a_.Login(*handler_));
        const QString order = QString::number(o1_);
        const QStringList print =
            a_.Send(*handler_, 4, u"PRINTORD"_s, Join({order, u"PRINT"_s})).Lines;
        const QStringList show =
            a_.Send(*handler_, 4, u"PRINTORD"_s, Join({order, u"SHOW"_s})).Lines;
        for (const QStringList &lines : {print, show}) {
            for (const QString &line : lines)
                QVERIFY2(line.size() <= server::PrintWidth, qPrintable(line));
            const QString all = lines.join(u'\n');
            QVERIFY(all.contains(u"Åse Ødegård"_s));
            QVERIFY(all.contains(u"2 x Pizza Kjøttdeig"_s));
            QVERIFY(all.contains(u"Storgata 1"_s));
            // 2 x 159 + 39 + 49 delivery.
            QVERIFY(all.contains(u"406,00"_s));
        }
        QVERIFY(show.join(u'\n').contains(u"Status:"_s));
        QVERIFY(!print.join(u'\n').contains(u"Status:"_s));
        // The slip and the view head with the names the login gave.
        for (const QStringList &lines : {print, show}) {
            QVERIFY2(testsupport::HasLine(lines, u"Testfirma AS"_s), qPrintable(lines.join(u'\n')));
            QVERIFY2(testsupport::HasLine(lines, u"Avd. Test"_s), qPrintable(lines.join(u'\n')));
        }
        // Another department's order is not shown.
        const shared::DecodedReply foreign =
            a_.Send(*handler_, 4, u"PRINTORD"_s, Join({QString::number(oB_), u"SHOW"_s}));
        QVERIFY(foreign.Lines.isEmpty());
        QVERIFY(!foreign.Message.isEmpty());
    }

    // Texts from the database never break the reply: no tags, separators,
    // line breaks or end marker inside a line.
    void hostileTexts()
    {
        server::NewOrder n = Sample(u"Gate <2>1</2> ¹ 5\r\n!+!+!+ x"_s, 100);
        n.Customer = u"<4>Hei</4>"_s;
        const qint64 o = db_->AddOrder(deptA_, n, now_);
        QVERIFY(a_.Login(*handler_));
        const shared::DecodedReply list = a_.Send(*handler_, 2, u"UNDELIV"_s, a_.Key());
        QCOMPARE(list.Lines.size(), 4);
        QCOMPARE(list.Lines[3].split(Sep).size(), 2);
        QCOMPARE(list.Lines[3].split(Sep).value(0), QString::number(o));
        QVERIFY(list.Message.isEmpty());
        const shared::DecodedReply show =
            a_.Send(*handler_, 4, u"PRINTORD"_s, Join({QString::number(o), u"SHOW"_s}));
        QVERIFY(show.Message.isEmpty());
        QVERIFY(show.Lines.join(u'\n').contains(u"Bestilling nr: "_s + QString::number(o)));
        QVERIFY(show.Lines.join(u'\n').contains(u"========"_s)); // the end came through
    }

    void queuedMessageAndOrder()
    {
        QVERIFY(a_.Login(*handler_));
        QVERIFY(b_.Login(*handler_));
        db_->QueueOutgoing(deptA_, {u"Ring kontoret før stengetid."_s, 0});
        db_->QueueOutgoing(deptA_, {QString(), 2});
        const QString key = a_.Key();
        shared::DecodedReply r = b_.Send(*handler_, 5, u"DEPASTATUS"_s, b_.Key());
        QVERIFY(r.Message.isEmpty());
        QCOMPARE(r.Order, 0);
        r = a_.Send(*handler_, 5, u"DEPASTATUS"_s, key);
        QCOMPARE(r.Message, u"Ring kontoret før stengetid."_s);
        QCOMPARE(r.Order, 0);
        QCOMPARE(r.Result.split(Sep).value(0), QString::number(o1_)); // the data still comes
        r = a_.Send(*handler_, 5, u"DEPASTATUS"_s, key);
        QCOMPARE(r.Order, 2);
        QVERIFY(r.Message.isEmpty());
        r = a_.Send(*handler_, 5, u"DEPASTATUS"_s, key);
        QCOMPARE(r.Order, 0);
        // Delivered with a login too, and not lost behind a refusal.
        db_->QueueOutgoing(deptA_, {u"Oppdatering i kveld."_s, 1});
        r = a_.Send(*handler_, 5, u"NOSUCH"_s, key);
        QVERIFY(r.Message.startsWith(u"Ukjent kommando"_s));
        Desk again = a_;
        r = again.Send(*handler_, 1, {});
        QCOMPARE(r.Message, u"Oppdatering i kveld."_s);
        QCOMPARE(r.Order, 1);
    }

    // A database restart drops every connection; the server answers the
    // request that meets it with a message and serves the next one.
    void connectionLostAndFound()
    {
        if (backend_.isEmpty())
            QSKIP("PostgreSQL only: a SQLite file cannot drop its connection");
        QVERIFY(a_.Login(*handler_));
        QVERIFY(servertest::DropOtherConnections(url_) >= 1);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u".*"_s));
        const shared::DecodedReply first = a_.Send(*handler_, 5, u"DEPASTATUS"_s, a_.Key());
        if (!first.Message.isEmpty())
            QVERIFY(first.Result.isEmpty());
        QCOMPARE(a_.Call(*handler_, u"DEPASTATUS"_s, a_.Key()).value(0),
                 first.Message.isEmpty() ? QString::number(o2_) : QString::number(o1_));
    }

    void schemaReopens()
    {
        // A second connection to a migrated database finds the schema in place.
        const qint64 o = db_->AddOrder(deptA_, Sample(u"Igjen 1"_s, 100), now_);
        auto second = server::OpenStorage(url_);
        QVERIFY(second->FindOrder(deptA_, o).has_value());
        QVERIFY(server::SchemaVersion() >= 1);
    }
};

int main(int argc, char **argv)
{
    return servertest::RunOnBothBackends<OrdersTest>(argc, argv);
}

#include "tst_server_orders.moc"
