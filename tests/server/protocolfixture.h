#pragma once

// The fixture of the order protocol's tests (tst_server_login, _orders,
// _drivers, _history): envelope, URL encoding and HTTP text from the link's
// wire code, reply decoded by the link's parser, over a real database.
// Each test runs once on SQLite and once on PostgreSQL (KRV_TEST_PG_URL,
// else a throwaway cluster; skipped only where PostgreSQL is not installed).

#include "server/protocol/handler.h"
#include "server/store/storage.h"
#include "shared/clock.h"
#include "shared/protocol.h"
#include "shared/wire.h"
#include "tests/server/desk.h"
#include "tests/server/pgcluster.h"
#include "tests/server/testdb.h"

#include <QCoreApplication>
#include <QObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace servertest {

using namespace Qt::StringLiterals;

// The databases, desks and orders every case starts from; a test class
// derives from it and calls InitTestCase, Init and Cleanup from its slots.
class ProtocolFixture : public QObject
{
public:
    explicit ProtocolFixture(QString backend) : backend_(std::move(backend)) {}

protected:
    using Handler = server::Handler;
    using Storage = server::Storage;

    QString backend_; // empty: SQLite
    QString url_;
    QTemporaryDir dir_;
    std::unique_ptr<Storage> db_;
    std::unique_ptr<Handler> handler_;
    QDateTime now_;
    shared::ManualClock clock_{QDateTime()};
    qint64 deptA_ = 0, deptB_ = 0;
    qint64 kari_ = 0, ole_ = 0, nils_ = 0;
    qint64 o1_ = 0, o2_ = 0, o3_ = 0, oB_ = 0;
    Desk a_, b_;

    static server::NewOrder Sample(const QString &address, qint64 priceOre)
    {
        server::NewOrder o;
        o.Customer = u"Åse Ødegård"_s;
        o.Address = address;
        o.Phone = u"99887766"_s;
        o.MapRef = u"B4"_s;
        o.Payment = u"Kontant"_s;
        o.Items = {{2, u"Pizza Kjøttdeig"_s, priceOre}, {1, u"Cola"_s, 3900}};
        o.DeliveryOre = 4900;
        return o;
    }

    // Everything a refused request must leave alone.
    QString State()
    {
        QString s;
        for (const qint64 dept : {deptA_, deptB_}) {
            const auto d = db_->FindDepartment(u"1001"_s, dept == deptA_ ? 1 : 2);
            s += QString::number(d->ListVersion) + u'/' + QString::number(d->SeenVersion) + u';';
            for (const server::Order &o : db_->LatestOrders(dept, 1000)) {
                s += QString::number(o.Key) + u':' + QString::number(o.Printed) + u',' +
                     QString::number(o.DriverKey) + u',' + o.Delivered.toString() + u',' +
                     o.Cancelled.toString() + u',' + QString::number(o.ExtraDiscount) + u',' +
                     QString::number(o.EmployeeSettlement) + u',' +
                     QString::number(o.DepartmentSettlement) + u';';
            }
            for (qint64 k = 1; k < 5; ++k) {
                s += db_->SettlementReport(dept, server::SettlementKind::Employee, k) ? u"E"_s
                                                                                      : u"-"_s;
                s += db_->SettlementReport(dept, server::SettlementKind::Department, k) ? u"D"_s
                                                                                        : u"-"_s;
            }
        }
        return s;
    }

    bool Refused(const shared::DecodedReply &r)
    {
        return r.Started && !r.Message.isEmpty() && r.Lines.isEmpty() && r.Result.isEmpty();
    }

    // A login from the client at peer, through h (this test's handler when
    // none); the desk keeps what it gave.
    bool LoginFrom(Desk &d, const QString &peer, Handler *h = nullptr)
    {
        const Handler::Attempt a =
            (h ? *h : *handler_).Try(shared::BuildEnvelope(1, {}, {}, d.Id), peer);
        if (!a.Answer || a.Answer->Lines.size() != 1)
            return false;
        const std::optional<shared::LoginReply> login =
            shared::LoginReply::Parse(a.Answer->Lines[0]);
        if (!login || !login->Accepted)
            return false;
        d.Id.LoginKey = login->Key();
        d.Id.LoginTag = login->Tag;
        return true;
    }

    void InitTestCase()
    {
        if (backend_ == u"pg"_s) {
            QString why;
            backend_ = testsupport::FreshPgDatabase(u"protocol"_s, &why);
            if (backend_.isEmpty())
                QSKIP(qPrintable(u"PostgreSQL: "_s + why));
        }
        QVERIFY(dir_.isValid());
    }

    void Init()
    {
        url_ = servertest::FreshDatabase(backend_, dir_.path());
        db_ = server::OpenStorage(url_);
        now_ = QDateTime(QDate(2026, 12, 7), QTime(12, 0));
        clock_.Set(now_);
        handler_ = std::make_unique<Handler>(*db_, &clock_);
        db_->AddCompany(u"1001"_s, u"Testfirma AS"_s);
        deptA_ = db_->AddDepartment(u"1001"_s, 1, u"Avd. Test"_s, u"DEMO"_s, u"SLETT"_s);
        deptB_ = db_->AddDepartment(u"1001"_s, 2, u"Avd. Nord"_s, u"NORD"_s, QString());
        kari_ = db_->AddEmployee(deptA_, 1, u"Kari Sjåfør"_s, u"91234501"_s);
        ole_ = db_->AddEmployee(deptA_, 2, u"Ole Bråten"_s, QString());
        nils_ = db_->AddEmployee(deptB_, 1, u"Nils Nord"_s, u"40000000"_s);
        o1_ = db_->AddOrder(deptA_, Sample(u"Storgata 1"_s, 15900), now_.addSecs(-3 * 3600));
        o2_ = db_->AddOrder(deptA_, Sample(u"Åsveien 2"_s, 18900), now_.addSecs(-2 * 3600));
        o3_ = db_->AddOrder(deptA_, Sample(u"Kirkeveien 3"_s, 9900), now_.addSecs(-3600));
        oB_ = db_->AddOrder(deptB_, Sample(u"Nordveien 9"_s, 9900), now_.addSecs(-3600));
        a_ = Desk{};
        a_.Id.CompanyId = u"1001"_s;
        a_.Id.DepartmentNo = u"1"_s;
        a_.Id.DepartmentPassword = u"DEMO"_s;
        b_ = Desk{};
        b_.Id.CompanyId = u"1001"_s;
        b_.Id.DepartmentNo = u"2"_s;
        b_.Id.DepartmentPassword = u"NORD"_s;
    }

    void Cleanup()
    {
        handler_.reset();
        db_.reset();
    }
};

// Runs the cases of T on SQLite, then on PostgreSQL.
template <class T> int RunOnBothBackends(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int status = 0;
    {
        T sqlite{QString()};
        status |= QTest::qExec(&sqlite, argc, argv);
    }
    {
        T pg{u"pg"_s};
        status |= QTest::qExec(&pg, argc, argv);
    }
    return status;
}

} // namespace servertest
