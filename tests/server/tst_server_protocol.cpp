// The order protocol end to end through the handler, as the desk sends it:
// envelope, URL encoding and HTTP text from the link's wire code, reply
// decoded by the link's parser. Runs once on SQLite and once on PostgreSQL
// (KRV_TEST_PG_URL, else a throwaway cluster; skipped only where PostgreSQL
// is not installed).
#include "server/net/throttle.h"
#include "server/protocol/handler.h"
#include "server/protocol/layout.h"
#include "server/protocol/listcache.h"
#include "server/store/storage.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "tests/server/desk.h"
#include "tests/server/pgcluster.h"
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

// Replies come back as lines of fields joined by this separator; tests split on it to check single
// fields, such as the five fields of a login reply.
const QChar Sep = shared::FieldSeparator;
using servertest::Desk;
using servertest::Join;

} // namespace

// Runs every protocol test against one backend. main() builds one instance for SQLite and one for
// PostgreSQL. Each test starts from a new database that init() fills, and cleanup() closes it.
class ProtocolTest : public QObject
{
    Q_OBJECT
public:
    // An empty backend selects SQLite. "pg" asks initTestCase() for a new PostgreSQL database, and
    // that call's result then takes the place of this value.
    explicit ProtocolTest(QString backend) : backend_(std::move(backend)) {}

private:
    QString backend_; // empty: SQLite
    // Where this test's database lives, as FreshDatabase() returns it. For SQLite it is also used
    // directly as the file name, as the write-lock test shows.
    QString url_;
    // Holds the SQLite database files for the whole run; initTestCase() checks that it could be
    // created.
    QTemporaryDir dir_;
    // Declared before handler_, which is built on *db_. cleanup() and the hashing test reset
    // handler_ first, so the handler never outlives the storage it refers to.
    std::unique_ptr<Storage> db_;
    std::unique_ptr<Handler> handler_;
    // The time every sample order is dated against. A test that moves it must also set clock_,
    // because the handler only sees the clock.
    QDateTime now_;
    // The handler reads the time only from this clock. Claims therefore expire, and logins fall
    // into one second, exactly when a test decides.
    shared::ManualClock clock_{QDateTime()};
    // Database keys of the two departments, assigned in init().
    qint64 deptA_ = 0, deptB_ = 0;
    // Employee keys: kari_ and ole_ work in department A, nils_ in department B.
    qint64 kari_ = 0, ole_ = 0, nils_ = 0;
    // Order keys from init(): three in department A, one (oB_) in department B.
    qint64 o1_ = 0, o2_ = 0, o3_ = 0, oB_ = 0;
    // One desk per department. Each carries the company, department and password, and after
    // Login() also the key and tag the server handed out.
    Desk a_, b_;

    // Builds an order of two pizzas at priceOre each, one drink at 3900 and delivery at 4900, all
    // in øre. Its total is 2 × priceOre + 8800: for 15900 that is 40600 øre, printed as 406,00.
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
        // The snapshot is one string, so two snapshots compare with a single QCOMPARE and a
        // difference prints in full.
        QString s;
        for (const qint64 dept : {deptA_, deptB_}) {
            // FindDepartment() takes the department number, not the key, so the key is mapped
            // back: deptA_ is number 1 and deptB_ is number 2.
            const auto d = db_->FindDepartment(u"1001"_s, dept == deptA_ ? 1 : 2);
            // The list and seen versions come first. A refused request that touched either version
            // would change the snapshot even if no order changed.
            s += QString::number(d->ListVersion) + u'/' + QString::number(d->SeenVersion) + u';';
            // Each order adds its print flag, driver, delivery and cancel times, extra discount
            // and both settlement links. The limit of 1000 is far above what any test creates.
            for (const server::Order &o : db_->LatestOrders(dept, 1000)) {
                s += QString::number(o.Key) + u':' + QString::number(o.Printed) + u',' +
                     QString::number(o.DriverKey) + u',' + o.Delivered.toString() + u',' +
                     o.Cancelled.toString() + u',' + QString::number(o.ExtraDiscount) + u',' +
                     QString::number(o.EmployeeSettlement) + u',' +
                     QString::number(o.DepartmentSettlement) + u';';
            }
            // Report numbers 1 to 4 are probed under both kinds, adding "E"/"D" when a report
            // exists and "-" when not. For example, only employee report 1 existing gives "E-"
            // followed by six dashes.
            for (qint64 k = 1; k < 5; ++k) {
                s += db_->SettlementReport(dept, server::SettlementKind::Employee, k) ? u"E"_s
                                                                                      : u"-"_s;
                s += db_->SettlementReport(dept, server::SettlementKind::Department, k) ? u"D"_s
                                                                                        : u"-"_s;
            }
        }
        // Equal strings before and after a request mean that nothing the snapshot covers was
        // changed.
        return s;
    }

    // A refusal is a reply that was decoded from its start and carries a message but neither lines
    // nor a result. A held attempt or an undecodable reply does not count as one.
    bool Refused(const shared::DecodedReply &r)
    {
        return r.Started && !r.Message.isEmpty() && r.Lines.isEmpty() && r.Result.isEmpty();
    }

    // A login from the client at peer, through h (this test's handler when
    // none); the desk keeps what it gave.
    bool LoginFrom(Desk &d, const QString &peer, Handler *h = nullptr)
    {
        // Goes through Try() rather than Desk::Login() so the peer address can be chosen. Call 1
        // with no command and no parameters is a login envelope.
        const Handler::Attempt a =
            (h ? *h : *handler_).Try(shared::BuildEnvelope(1, {}, {}, d.Id), peer);
        // No answer means the handler held the attempt back. An accepted login reply is exactly
        // one line.
        if (!a.Answer || a.Answer->Lines.size() != 1)
            return false;
        const std::optional<shared::LoginReply> login =
            shared::LoginReply::Parse(a.Answer->Lines[0]);
        if (!login || !login->Accepted)
            return false;
        // Key and tag are stored only on acceptance, so a failed attempt leaves whatever login the
        // desk held before.
        d.Id.LoginKey = login->Key();
        d.Id.LoginTag = login->Tag;
        return true;
    }

private slots:
    // Runs once per test object, so the PostgreSQL database is created once for its whole run.
    void initTestCase()
    {
        // Only the "pg" object needs a server. FreshPgDatabase() reports why it could not make one
        // in why.
        if (backend_ == u"pg"_s) {
            QString why;
            backend_ = testsupport::FreshPgDatabase(u"protocol"_s, &why);
            // Without PostgreSQL the whole second run is skipped, with the reason, instead of
            // failing.
            if (backend_.isEmpty())
                QSKIP(qPrintable(u"PostgreSQL: "_s + why));
        }
        // The temporary directory is needed for SQLite files; a directory that could not be made
        // stops the run here.
        QVERIFY(dir_.isValid());
    }

    void init()
    {
        // Every test gets its own new database, so orders, logins, claims and settlements never
        // carry over from one test to the next.
        url_ = servertest::FreshDatabase(backend_, dir_.path());
        db_ = server::OpenStorage(url_);
        // Noon leaves room for orders dated hours earlier and for the history tests that count
        // from midnight on both sides of this day.
        now_ = QDateTime(QDate(2026, 12, 7), QTime(12, 0));
        clock_.Set(now_);
        // The handler gets the manual clock, so every time it uses is under the test's control.
        handler_ = std::make_unique<Handler>(*db_, &clock_);
        db_->AddCompany(u"1001"_s, u"Testfirma AS"_s);
        // Department A has both a login and a cancellation password. Department B's empty
        // cancellation password turns cancelling off for it, as cancellation() checks.
        deptA_ = db_->AddDepartment(u"1001"_s, 1, u"Avd. Test"_s, u"DEMO"_s, u"SLETT"_s);
        deptB_ = db_->AddDepartment(u"1001"_s, 2, u"Avd. Nord"_s, u"NORD"_s, QString());
        // Employee numbers are per department: number 1 is kari_ in A and nils_ in B. This lets
        // tests check that a lookup stays inside the caller's department.
        kari_ = db_->AddEmployee(deptA_, 1, u"Kari Sjåfør"_s, u"91234501"_s);
        ole_ = db_->AddEmployee(deptA_, 2, u"Ole Bråten"_s, QString());
        nils_ = db_->AddEmployee(deptB_, 1, u"Nils Nord"_s, u"40000000"_s);
        // Dated three, two and one hours back, so o1_, o2_ and o3_ come oldest first; that is the
        // order in which the poll hands them out.
        o1_ = db_->AddOrder(deptA_, Sample(u"Storgata 1"_s, 15900), now_.addSecs(-3 * 3600));
        o2_ = db_->AddOrder(deptA_, Sample(u"Åsveien 2"_s, 18900), now_.addSecs(-2 * 3600));
        o3_ = db_->AddOrder(deptA_, Sample(u"Kirkeveien 3"_s, 9900), now_.addSecs(-3600));
        // Department B's only order, used to check that department A's desk can never see or touch
        // it.
        oB_ = db_->AddOrder(deptB_, Sample(u"Nordveien 9"_s, 9900), now_.addSecs(-3600));
        // The desks start without key or tag; each test logs in the ones it needs.
        a_ = Desk{};
        a_.Id.CompanyId = u"1001"_s;
        a_.Id.DepartmentNo = u"1"_s;
        a_.Id.DepartmentPassword = u"DEMO"_s;
        b_ = Desk{};
        b_.Id.CompanyId = u"1001"_s;
        b_.Id.DepartmentNo = u"2"_s;
        b_.Id.DepartmentPassword = u"NORD"_s;
    }

    void cleanup()
    {
        // Handler first: it was built on *db_ and must not outlive the storage.
        handler_.reset();
        db_.reset();
    }

    // Each row is one login attempt and whether it must be accepted. The SQL rows check that the
    // texts are compared as data and cannot change the query.
    void login_data()
    {
        QTest::addColumn<QString>("company");
        QTest::addColumn<QString>("department");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right") << u"1001"_s << u"1"_s << u"DEMO"_s << true;
        QTest::newRow("wrong password") << u"1001"_s << u"1"_s << u"demo"_s << false;
        QTest::newRow("other department's password") << u"1001"_s << u"1"_s << u"NORD"_s << false;
        QTest::newRow("wrong company") << u"1002"_s << u"1"_s << u"DEMO"_s << false;
        QTest::newRow("unknown department") << u"1001"_s << u"3"_s << u"DEMO"_s << false;
        QTest::newRow("department not a number") << u"1001"_s << u"1a"_s << u"DEMO"_s << false;
        QTest::newRow("empty password") << u"1001"_s << u"1"_s << QString() << false;
        QTest::newRow("SQL in password") << u"1001"_s << u"1"_s << u"x' OR '1'='1"_s << false;
        QTest::newRow("SQL in company") << u"1001' --"_s << u"1"_s << u"DEMO"_s << false;
    }
    void login()
    {
        // Only the credentials vary between rows; key and tag stay empty, so the server sees a
        // plain first login.
        QFETCH(QString, company);
        QFETCH(QString, department);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        Desk d;
        d.Id.CompanyId = company;
        d.Id.DepartmentNo = department;
        d.Id.DepartmentPassword = password;
        // A login is call 1 with no command; accepted or not, the reply is a single line of five
        // fields.
        const shared::DecodedReply r = d.Send(*handler_, 1, {});
        QCOMPARE(r.Lines.size(), 1);
        const QStringList f = r.Lines[0].split(Sep);
        QCOMPARE(f.size(), 5);
        // An accepted login returns "T", the company name, the department key and the department
        // name; the last field, expected to be at least 16 characters, is checked only for length.
        if (accepted) {
            QCOMPARE(f[0], u"T"_s);
            QCOMPARE(f[1], u"Testfirma AS"_s);
            QCOMPARE(f[2], QString::number(deptA_));
            QCOMPARE(f[3], u"Avd. Test"_s);
            QVERIFY(f[4].size() >= 16);
            QVERIFY(r.Message.isEmpty());
        } else {
            // Anything but "T" counts as refused here; the reply's message explains the refusal.
            QVERIFY(f[0] != u"T"_s);
            // Nothing about the company is given away to a wrong password.
            QVERIFY(f[1].isEmpty() && f[3].isEmpty() && f[4].isEmpty());
            QVERIFY(!r.Message.isEmpty());
        }
    }

    // Each row names one way the desk's credentials are missing or spoiled after a successful
    // login.
    void authentication_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("not logged in") << u"none"_s;
        QTest::newRow("wrong tag") << u"tag"_s;
        QTest::newRow("empty tag") << u"emptytag"_s;
        QTest::newRow("other department's key") << u"key"_s;
        QTest::newRow("password changed after login") << u"password"_s;
        QTest::newRow("other department's tag") << u"othertag"_s;
    }
    void authentication()
    {
        QFETCH(QString, what);
        // b_ logs in first so that its tag exists for the "othertag" row to copy.
        QVERIFY(b_.Login(*handler_));
        // d is a copy of a_, so a_ itself stays logged out and the later fresh login starts clean.
        Desk d = a_;
        if (what != u"none"_s)
            QVERIFY(d.Login(*handler_));
        // Flipping the first character between 'a' and 'b' yields a tag that differs from the real
        // one in a single place.
        if (what == u"tag"_s)
            d.Id.LoginTag[0] = d.Id.LoginTag[0] == u'a' ? u'b' : u'a';
        else if (what == u"emptytag"_s)
            d.Id.LoginTag.clear();
        else if (what == u"key"_s)
            d.Id.LoginKey = double(deptB_);
        else if (what == u"password"_s)
            d.Id.DepartmentPassword = u"NORD"_s;
        else if (what == u"othertag"_s)
            d.Id.LoginTag = b_.Id.LoginTag;
        // Snapshot taken after the spoiling, so only what the four commands might do is compared.
        const QString before = State();
        const QString key = QString::number(deptA_);
        // Two reads, one view and one write. Every one of them must be refused, and the snapshot
        // must show that no row changed.
        for (const auto &[call, command, params] :
             {std::tuple{5, u"DEPASTATUS"_s, key}, std::tuple{2, u"UNDELIV"_s, key},
              std::tuple{4, u"PRINTORD"_s, Join({QString::number(o1_), u"SHOW"_s})},
              std::tuple{5, u"DRIVEOUT"_s, Join({QString::number(o1_), QString::number(kari_)})}}) {
            const shared::DecodedReply r = d.Send(*handler_, call, command, params);
            QVERIFY2(Refused(r), qPrintable(command));
        }
        QCOMPARE(State(), before);
        // With a fresh login the same desk is served again.
        Desk again = a_;
        QVERIFY(again.Login(*handler_));
        // Nothing was claimed by the refused polls, so the first order is still the next one
        // handed out.
        QCOMPARE(again.Call(*handler_, u"DEPASTATUS"_s, key).value(0), QString::number(o1_));
    }

    // The desk sends a blank as "+" and a "+" as it is, so a "+" in a
    // password reaches the server as a blank; it must still match.
    void plusInPasswords()
    {
        // Department 5's login password holds a "+" and a blank, and its cancellation password a
        // "+".
        const qint64 dept = db_->AddDepartment(u"1001"_s, 5, u"Avd. Pluss"_s, u"A+B 1"_s, u"X+Y"_s);
        const qint64 order = db_->AddOrder(dept, Sample(u"Plussveien 1"_s, 100), now_);
        Desk d;
        d.Id.CompanyId = u"1001"_s;
        d.Id.DepartmentNo = u"5"_s;
        d.Id.DepartmentPassword = u"A+B 1"_s;
        QVERIFY(d.Login(*handler_));
        // The login key from the reply is used as the poll parameter, and the department's only
        // order comes back.
        QCOMPARE(d.Call(*handler_, u"DEPASTATUS"_s, d.Key()).value(0), QString::number(order));
        QCOMPARE(d.Call(*handler_, u"DEPACAN"_s, Join({QString::number(order), u"X+Y"_s})).value(0),
                 u"T"_s);
        // Sent as "A+B+2", this reaches the server as "A B 2". That differs in its last character
        // from the stored password read the same way, "A B 1", so the login is refused.
        d.Id.DepartmentPassword = u"A+B+2"_s;
        QVERIFY(!d.Login(*handler_));

        // The parameter text carries an apostrophe as "´" and a backslash as
        // "/"; the cancellation password typed with them still matches.
        const qint64 other =
            db_->AddDepartment(u"1001"_s, 6, u"Avd. Tegn"_s, u"TEGN"_s, u"O'Hara\\1"_s);
        const qint64 second = db_->AddOrder(other, Sample(u"Tegnveien 1"_s, 100), now_);
        d.Id.DepartmentNo = u"6"_s;
        d.Id.DepartmentPassword = u"TEGN"_s;
        QVERIFY(d.Login(*handler_));
        // "O'Hara" alone is only a prefix of the stored password and must be refused; the whole
        // text, backslash and digit included, matches.
        QVERIFY(d.Call(*handler_, u"DEPACAN"_s, Join({QString::number(second), u"O'Hara"_s}))
                    .value(0) != u"T"_s);
        QCOMPARE(d.Call(*handler_, u"DEPACAN"_s, Join({QString::number(second), u"O'Hara\\1"_s}))
                     .value(0),
                 u"T"_s);
    }

    void secondLoginKeepsFirstDesk()
    {
        // Two copies of one desk log in to the same department one after the other.
        Desk first = a_;
        Desk second = a_;
        QVERIFY(first.Login(*handler_));
        QVERIFY(second.Login(*handler_));
        // Each login gets its own tag, so the second cannot take over the first one's.
        QVERIFY(first.Id.LoginTag != second.Id.LoginTag);
        // The first desk is still served after the second login; the employee lookup gives kari_'s
        // key.
        QCOMPARE(first.Call(*handler_, u"GETDRIVKEYNAME"_s, u"1"_s).value(0),
                 QString::number(kari_));
    }

    // Logins handed out within one second: the newest 50 hold, in the order
    // they were handed out, whatever their tags.
    void loginsOfOneSecond()
    {
        // Sixty copies of a_ log in while the clock stands still, so every login falls within one
        // second.
        std::vector<Desk> desks(60, a_);
        for (Desk &d : desks)
            QVERIFY(d.Login(*handler_));
        for (size_t i = 0; i < desks.size(); ++i) {
            const shared::DecodedReply r = desks[i].Send(*handler_, 5, u"GETDRIVKEYNAME"_s, u"1"_s);
            // With the newest 50 kept, desks 0 to 9 are the ten oldest and are refused, while 10
            // to 59 are served.
            QVERIFY2(Refused(r) == (i < 10), qPrintable(QString::number(i)));
        }
    }

    // A burst of logins, from one address or from many, leaves every desk
    // at work logged in: the newest login of each address is kept.
    void burstOfLoginsKeepsWorkingDesks_data()
    {
        QTest::addColumn<bool>("oneAddress");
        QTest::newRow("from one address") << true;
        QTest::newRow("from fifty addresses") << false;
    }
    void burstOfLoginsKeepsWorkingDesks()
    {
        QFETCH(bool, oneAddress);
        // Three desks at work, each logged in from a peer of its own.
        std::vector<Desk> working(3, a_);
        for (size_t i = 0; i < working.size(); ++i)
            QVERIFY(LoginFrom(working[i], u"10.0.0."_s + QString::number(i + 1)));
        // Fifty further logins to the same department, all from one peer or each from a different
        // one.
        for (int i = 0; i < 50; ++i) {
            Desk d = a_;
            QVERIFY(LoginFrom(d, oneAddress ? u"10.9.9.9"_s : u"10.9.9."_s + QString::number(i)));
        }
        // Every desk at work must still be served after the burst, in both variants.
        for (const Desk &d : working) {
            const shared::DecodedReply r = d.Send(*handler_, 5, u"GETDRIVKEYNAME"_s, u"1"_s);
            QVERIFY2(!Refused(r), qPrintable(r.Message));
        }
    }

    // Wrong passwords from ever new addresses, spread over three servers of
    // one database, are counted for the department together: past the free
    // ones each guess waits its turn, held in the network loop rather than
    // answered. A desk that holds a login at its address is not held up.
    void guessesCountedAcrossServers_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("login") << false;
        QTest::newRow("cancellation") << true;
    }
    void guessesCountedAcrossServers()
    {
        QFETCH(bool, cancel);
        Desk known = a_;
        QVERIFY(LoginFrom(known, u"10.0.0.1"_s));
        // Three handlers stand for three servers. Each has its own storage connection and throttle
        // on one database, so anything counted across them must be kept in the database.
        std::vector<std::unique_ptr<Storage>> dbs;
        std::vector<std::unique_ptr<server::GuessThrottle>> throttles;
        std::vector<std::unique_ptr<Handler>> servers;
        for (int i = 0; i < 3; ++i) {
            dbs.push_back(server::OpenStorage(url_));
            throttles.push_back(std::make_unique<server::GuessThrottle>());
            servers.push_back(std::make_unique<Handler>(*dbs.back(), &clock_));
            servers.back()->SetThrottle(throttles.back().get());
        }
        const QString order = QString::number(o3_);
        // Counts attempts across all three servers. Attempt n goes to server n % 3 and carries n %
        // 3 leading zeros: attempt 4 goes to server 1 as department "01".
        int next = 0;
        const auto attempt = [&](const QString &password, const QString &peer,
                                 qint64 waitedMs = 0) {
            // The known desk's identity supplies the company. In the cancellation variant the
            // login stays right and only the cancellation password in the parameters varies.
            shared::Identity who = known.Id;
            if (!cancel)
                who.DepartmentPassword = password;
            // "1", "01" and "001" are one department, counted as one.
            who.DepartmentNo = u"0"_s.repeated(next % 3) + u"1"_s;
            Handler &h = *servers[size_t(next++ % 3)];
            // waitedMs tells the handler how long this attempt has already been held; it is zero
            // unless a test says otherwise.
            return h.Try(cancel
                             ? shared::BuildEnvelope(5, u"DEPACAN"_s, Join({order, password}), who)
                             : shared::BuildEnvelope(1, {}, {}, who),
                         peer, 0, waitedMs);
        };
        // Builds a new peer for each number, so no address repeats and no per-address count can
        // build up.
        const auto stranger = [](int i) -> QString {
            return u"10.7."_s + QString::number(i) + u".1"_s;
        };
        // The free failures, then the first turn: all answered.
        for (int i = 0; i < 11; ++i) {
            const Handler::Attempt a = attempt(u"GJETT"_s + QString::number(i), stranger(i));
            QVERIFY2(a.Answer, qPrintable(QString::number(i)));
        }
        // The next guess, and the right password from a stranger, wait.
        for (const QString &password : {u"GJETT"_s, cancel ? u"SLETT"_s : u"DEMO"_s}) {
            // Past that point a new guess, and even the right password, from an unknown peer gets
            // no answer: only a positive retry time and no lock.
            const Handler::Attempt a = attempt(password, stranger(20 + next));
            QVERIFY(!a.Answer);
            QVERIFY(a.RetryInMs > 0 && !a.Locked);
        }
        // Held long enough, a guess is answered unchecked, the right
        // password refused with it.
        Handler::Attempt late = attempt(cancel ? u"SLETT"_s : u"DEMO"_s, stranger(40),
                                        server::DepartmentGate::HoldBudgetMs);
        QVERIFY(late.Answer);
        QVERIFY(late.Answer->Message.contains(u"For mange feil passord"_s));
        // The refusal looks different per variant: a cancellation's result starts with "F", a
        // login's first line starts with "F" and a separator.
        QVERIFY(cancel ? late.Answer->Result.startsWith(u"F"_s)
                       : late.Answer->Lines.value(0).startsWith(u"F"_s + Sep));
        if (!cancel) {
            // The desk at its own address logs in at once.
            Desk again = a_;
            // Sent to the third server, not the one the desk first used: the peer being known
            // carries across servers.
            QVERIFY(LoginFrom(again, u"10.0.0.1"_s, servers[2].get()));
        }
        // Neither the guesses nor the held right password cancelled the order.
        QVERIFY(!db_->FindOrder(deptA_, o3_)->Cancelled.isValid());
        // The handlers go first, while the storages and throttles they refer to still exist.
        servers.clear();
    }

    // The password checks of strangers take turns at a bounded number of
    // places; a desk known at its address does not wait for one.
    void passwordChecksBounded()
    {
        Desk known = a_;
        // The known desk logs in from its peer before the throttle and the gate are installed.
        QVERIFY(LoginFrom(known, u"10.0.0.1"_s));
        server::GuessThrottle throttle;
        // A gate with a single place. The test takes that place itself, so every stranger's
        // password check has to wait.
        server::CheckGate checks(1);
        handler_->SetThrottle(&throttle);
        handler_->SetCheckGate(&checks);
        QVERIFY(checks.TryEnter());
        const QString envelope = shared::BuildEnvelope(1, {}, {}, a_.Id);
        // A stranger's login finds the place taken and is held: no answer, a retry time, no lock.
        Handler::Attempt a = handler_->Try(envelope, u"10.7.0.1"_s);
        QVERIFY(!a.Answer);
        QVERIFY(a.RetryInMs > 0 && !a.Locked);
        Desk desk = a_;
        // The desk known at its peer logs in although the only place is still taken.
        QVERIFY(LoginFrom(desk, u"10.0.0.1"_s));
        checks.Leave();
        // With the place given back, the same stranger's envelope is checked and accepted.
        a = handler_->Try(envelope, u"10.7.0.1"_s);
        QVERIFY(a.Answer && a.Answer->Lines.value(0).startsWith(u"T"_s + Sep));
        // The place is free again after the check.
        QVERIFY(checks.TryEnter());
        checks.Leave();
        // The throttle and the gate are locals of this test, so the handler drops its pointers to
        // them before they go out of scope.
        handler_->SetThrottle(nullptr);
        handler_->SetCheckGate(nullptr);
    }

    // A wrong cancellation password is told as such while another
    // connection holds the write lock: the slow check needs no lock.
    void cancellationCheckedBeforeTheWriteLock()
    {
        // Only SQLite locks the whole database for writing, so there is nothing to hold on
        // PostgreSQL.
        if (!backend_.isEmpty())
            QSKIP("the database-wide write lock is SQLite's");
        QVERIFY(a_.Login(*handler_));
        // A short lock timeout keeps the test from stalling if a step of the request does meet the
        // held lock.
        db_->SetLockTimeout(50);
        // A second connection of its own name to the same file. BEGIN IMMEDIATE takes SQLite's
        // write lock at once and holds it until the ROLLBACK.
        QSqlDatabase lock = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"lock"_s);
        lock.setDatabaseName(url_);
        QVERIFY(lock.open());
        QSqlQuery(lock).exec(u"BEGIN IMMEDIATE"_s);
        const shared::DecodedReply r =
            a_.Send(*handler_, 5, u"DEPACAN"_s, Join({QString::number(o3_), u"GJETT"_s}));
        // The lock is released before any check, so a failing QCOMPARE cannot return from the test
        // with the lock still held.
        QSqlQuery(lock).exec(u"ROLLBACK"_s);
        lock.close();
        // The last handle is dropped before removeDatabase(), since Qt warns when a connection is
        // removed while still in use.
        lock = QSqlDatabase();
        QSqlDatabase::removeDatabase(u"lock"_s);
        // Even with the write lock held elsewhere, the wrong password is answered with "F" and its
        // own message.
        QCOMPARE(r.Result, u"F"_s);
        QCOMPARE(r.Message, u"Feil passord. Bestillingen er ikke annullert."_s);
    }

    // After a wrong password the same client's next try is held back, even
    // with the right password, while another client is served at once.
    void wrongPasswordsHeldBack_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("login") << false;
        QTest::newRow("cancellation") << true;
    }
    void wrongPasswordsHeldBack()
    {
        QFETCH(bool, cancel);
        // A throttle with this test's own settings, installed only for this test.
        server::GuessThrottle throttle({60000, 60000, 3600000});
        handler_->SetThrottle(&throttle);
        QVERIFY(a_.Login(*handler_));
        const QString order = QString::number(o3_);
        // One attempt from the given peer: a login with that password, or a cancellation of o3_
        // with it, depending on the row.
        const auto attempt = [&](const QString &peer, const QString &password) {
            shared::Identity who = a_.Id;
            if (!cancel)
                who.DepartmentPassword = password;
            return handler_->Try(
                cancel ? shared::BuildEnvelope(5, u"DEPACAN"_s, Join({order, password}), who)
                       : shared::BuildEnvelope(1, {}, {}, who),
                peer);
        };
        // Only called on attempts that have an answer; the meaning of "T" differs between the
        // cancellation result and the login line.
        const auto accepted = [cancel](const Handler::Attempt &a) {
            return cancel ? a.Answer->Result == u"T"_s
                          : a.Answer->Lines.value(0).startsWith(u"T"_s + Sep);
        };
        const QString right = cancel ? u"SLETT"_s : u"DEMO"_s;

        // The guess is answered, and refused.
        Handler::Attempt a = attempt(u"127.0.0.7"_s, u"GJETT"_s);
        QVERIFY(a.Answer && !accepted(a));
        // From the same peer, the right password is now held: no answer, a retry time, no lock.
        a = attempt(u"127.0.0.7"_s, right);
        QVERIFY(!a.Answer);
        QVERIFY(a.RetryInMs > 0 && !a.Locked);
        // The desk already logged in is still served its list of three orders while the guessing
        // client waits.
        QCOMPARE(a_.Send(*handler_, 2, u"UNDELIV"_s, a_.Key()).Lines.size(), 3);
        // Another peer with the right password is answered at once and accepted.
        a = attempt(u"127.0.0.8"_s, right);
        QVERIFY(a.Answer && accepted(a));
        handler_->SetThrottle(nullptr);
    }

    // A client that knows one department's password cannot clear its record
    // of wrong guesses at another by logging in there; its own typing errors
    // are forgiven by its login.
    void rightPasswordElsewhereKeepsGuessesCounted()
    {
        // A throttle with this test's settings; the wait further down is sized to follow them.
        server::GuessThrottle throttle({2000, 2000, 3600000});
        handler_->SetThrottle(&throttle);
        // One login attempt from the given peer, with the desk's company and department and the
        // given password.
        const auto login = [&](const QString &peer, const Desk &d, const QString &password) {
            shared::Identity who = d.Id;
            who.DepartmentPassword = password;
            return handler_->Try(shared::BuildEnvelope(1, {}, {}, who), peer);
        };
        // A desk for department 5, which is added just below. The password is supplied per
        // attempt.
        Desk c;
        c.Id.CompanyId = u"1001"_s;
        c.Id.DepartmentNo = u"5"_s;
        db_->AddDepartment(u"1001"_s, 5, u"Avd. Fem"_s, u"FEM"_s, QString());
        // One client guesses at department 1, another mistypes at 2.
        QVERIFY(login(u"127.0.0.9"_s, a_, u"GJETT"_s).Answer);
        QVERIFY(login(u"127.0.0.10"_s, b_, u"NORT"_s).Answer);
        // The test sleeps in real time before the next tries, which are expected to be answered.
        QTest::qWait(2100);
        // The typist gets in, and is held up nowhere after.
        QVERIFY(login(u"127.0.0.10"_s, b_, u"NORD"_s).Answer);
        QVERIFY(login(u"127.0.0.10"_s, a_, u"DEMO"_s).Answer);
        // The guesser knows department 5's password: it gets in there, and
        // its next guess at department 1 still waits.
        QVERIFY(login(u"127.0.0.9"_s, c, u"FEM"_s).Answer);
        QVERIFY(!login(u"127.0.0.9"_s, a_, u"GJETT2"_s).Answer);
        handler_->SetThrottle(nullptr);
    }

    // No password lies in the database as typed. A database from before
    // hashing has its plain passwords moved over when it is opened, and the
    // same rules hold for them after ("+" read as a blank).
    void passwordsStoredHashed()
    {
        // Reads, for department A, the plain login and cancellation passwords and both hashes,
        // joined by '|' into one text.
        const QString columns =
            u"SELECT password || '|' || cancel_password || '|' || password_hash || '|' ||"
            " cancel_hash FROM departments WHERE id = "_s +
            QString::number(deptA_);
        // Read on a connection of its own, outside the storage under test.
        QStringList stored = servertest::OnOwnConnection(url_, columns).toString().split(u'|');
        // Both plain columns are empty: no password is stored as typed.
        QCOMPARE(stored.mid(0, 2), QStringList({QString(), QString()}));
        // Both hashes are in Argon2id's encoded form.
        QVERIFY(stored[2].startsWith(u"$argon2id$"_s) && stored[3].startsWith(u"$argon2id$"_s));

        // The database as the previous version left it: plain texts only.
        handler_.reset();
        db_.reset();
        // Takes the schema back, puts plain passwords in for both departments, drops the hash
        // columns and marks version 1, so reopening has to migrate.
        for (
            const QString &sql :
            servertest::BackToSchema3(!backend_.isEmpty()) +
                QStringList{
                    u"UPDATE departments SET password = 'A+B 1', cancel_password = 'X+Y' WHERE id = "_s +
                        QString::number(deptA_),
                    u"UPDATE departments SET password = 'NORD' WHERE id = "_s +
                        QString::number(deptB_),
                    u"ALTER TABLE departments DROP COLUMN password_hash"_s,
                    u"ALTER TABLE departments DROP COLUMN cancel_hash"_s,
                    u"UPDATE schema_version SET version = 1"_s})
            servertest::OnOwnConnection(url_, sql);
        // Opening the storage runs the migration; a new handler is built on it.
        db_ = server::OpenStorage(url_);
        handler_ = std::make_unique<Handler>(*db_, &clock_);

        // After the migration the plain texts are gone and hashes are written in their place.
        stored = servertest::OnOwnConnection(url_, columns).toString().split(u'|');
        QCOMPARE(stored.mid(0, 2), QStringList({QString(), QString()}));
        QVERIFY(stored[2].startsWith(u"$argon2id$"_s) && stored[3].startsWith(u"$argon2id$"_s));
        Desk d = a_;
        // "A+B+2" stays wrong after the move, as it was before hashing.
        d.Id.DepartmentPassword = u"A+B+2"_s;
        QVERIFY(!d.Login(*handler_));
        d.Id.DepartmentPassword = u"A+B 1"_s;
        QVERIFY(d.Login(*handler_));
        // "X Y" matches the moved "X+Y", because the "+" is read as a blank.
        QCOMPARE(d.Call(*handler_, u"DEPACAN"_s, Join({QString::number(o3_), u"X Y"_s})).value(0),
                 u"T"_s);
        // Department B's password, moved over the same way, still logs in.
        QVERIFY(b_.Login(*handler_));
    }

    // The poll: every unconfirmed order once, oldest first, then 0; the
    // changed flag until the list is fetched.
    void newOrders()
    {
        QVERIFY(a_.Login(*handler_));
        // The department key the login returned is the parameter of the poll and the list.
        const QString key = a_.Key();
        QStringList seen;
        // Five rounds are enough for three orders and the closing "0".
        for (int i = 0; i < 5; ++i) {
            const QStringList r = a_.Call(*handler_, u"DEPASTATUS"_s, key);
            QCOMPARE(r.size(), 2);
            // Only the first poll's flag is checked: the desk has not fetched the list yet, so it
            // is reported changed.
            if (i == 0)
                QCOMPARE(r[1], u"T"_s);
            if (r[0] == u"0"_s)
                break;
            const shared::DecodedReply print =
                a_.Send(*handler_, 4, u"PRINTORD"_s, Join({r[0], u"PRINT"_s}));
            QVERIFY(print.Lines.size() > 10);
            QVERIFY(print.Lines.join(u'\n').contains(u"Bestilling nr: "_s + r[0]));
            // PDPRINTED confirms the print. Without it the order stays only claimed and comes back
            // once the claim runs out, as racingPollsPrintOnce() shows.
            QCOMPARE(a_.Call(*handler_, u"PDPRINTED"_s, r[0]).value(0), u"T"_s);
            seen << r[0];
        }
        // The orders were handed out oldest first, each once.
        QCOMPARE(seen,
                 (QStringList{QString::number(o1_), QString::number(o2_), QString::number(o3_)}));

        const shared::DecodedReply list = a_.Send(*handler_, 2, u"UNDELIV"_s, key);
        QCOMPARE(list.Lines.size(), 3);
        for (qsizetype i = 0; i < list.Lines.size(); ++i) {
            const QStringList f = list.Lines[i].split(Sep);
            QCOMPARE(f.size(), 2);
            QCOMPARE(f[0], seen[i]);
            // The row's second field begins with the order's key.
            QVERIFY(f[1].startsWith(seen[i]));
        }
        // After the list fetch the poll reports no order and "F": nothing new, nothing changed.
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
        // A second desk of department A, sharing a_'s credentials, with a login of its own.
        Desk other = a_;
        QVERIFY(a_.Login(*handler_));
        QVERIFY(other.Login(*handler_));
        const QString key = a_.Key();
        // Both desks poll one after the other. The first claims o1_, so the second is handed o2_.
        const QString first = a_.Call(*handler_, u"DEPASTATUS"_s, key).value(0);
        const QString second = other.Call(*handler_, u"DEPASTATUS"_s, key).value(0);
        QCOMPARE(first, QString::number(o1_));
        QCOMPARE(second, QString::number(o2_));
        // Only the first desk confirms its print; o2_ stays claimed and unconfirmed.
        QCOMPARE(a_.Call(*handler_, u"PDPRINTED"_s, first).value(0), u"T"_s);
        // Moving both the test's time and the handler's clock one second past the claim lets o2_'s
        // claim lapse.
        now_ = now_.addSecs(Handler::ClaimSeconds + 1);
        clock_.Set(now_);
        // The lapsed order is offered again, to whichever desk polls next.
        QCOMPARE(a_.Call(*handler_, u"DEPASTATUS"_s, key).value(0), second);
    }

    // The poll finds its order with the login check and claims it after: an
    // order another desk claimed, or the counter cancelled, in between is
    // not handed out.
    void pollFoundOrderTakenMeanwhile()
    {
        // Called on the storage directly, without a handler.
        QCOMPARE(db_->ClaimNextToPrint(deptA_, now_, Handler::ClaimSeconds), o1_);
        // The fourth argument is the order the poll found. o1_ is already claimed, and the call
        // returns the next one, o2_.
        QCOMPARE(db_->ClaimNextToPrint(deptA_, now_, Handler::ClaimSeconds, o1_), o2_);
        QCOMPARE(db_->Cancel(deptA_, o3_, u"SLETT"_s, now_), server::Outcome::Done);
        // o3_ was cancelled, and o1_ and o2_ are claimed, so a poll that found o3_ claims nothing.
        QCOMPARE(db_->ClaimNextToPrint(deptA_, now_, Handler::ClaimSeconds, o3_), 0);
        const qint64 o4 = db_->AddOrder(deptA_, Sample(u"Ny gate 4"_s, 10000), now_);
        // A found key of 0 claims nothing, even though o4 now waits.
        QCOMPARE(db_->ClaimNextToPrint(deptA_, now_, Handler::ClaimSeconds, 0), 0);
        // Without a found order the call claims o4 as the next one.
        QCOMPARE(db_->ClaimNextToPrint(deptA_, now_, Handler::ClaimSeconds), o4);
    }

    // Four connections polling one department at once, as four server
    // processes would: every order is handed out exactly once.
    void concurrentClaims()
    {
        // Together with init()'s three, department A now has 40 orders; oB_ belongs to department
        // B and is not counted.
        for (int i = 0; i < 37; ++i)
            db_->AddOrder(deptA_, Sample(u"Kø "_s + QString::number(i), 100), now_);
        // Copied into locals so the threads capture values and never touch the test object.
        const QDateTime now = now_;
        const qint64 dept = deptA_;
        const QString url = url_;
        std::vector<std::future<std::vector<qint64>>> pollers;
        for (int t = 0; t < 4; ++t) {
            // Each thread opens its own storage, as a separate server process would have its own
            // connection.
            pollers.push_back(std::async(std::launch::async, [url, dept, now] {
                std::vector<qint64> got;
                auto storage = server::OpenStorage(url);
                for (;;) {
                    // Each poller claims and confirms until nothing is left.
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
        // Sorted, so that any order handed out twice would sit next to its copy.
        std::sort(all.begin(), all.end());
        // Forty keys with no neighbours equal means every order was handed out exactly once.
        QCOMPARE(all.size(), size_t(40));
        QVERIFY(std::adjacent_find(all.begin(), all.end()) == all.end());
    }

    void printAndShow()
    {
        QVERIFY(a_.Login(*handler_));
        const QString order = QString::number(o1_);
        // The same order laid out both ways: as a printed slip and as a view on screen.
        const QStringList print =
            a_.Send(*handler_, 4, u"PRINTORD"_s, Join({order, u"PRINT"_s})).Lines;
        const QStringList show =
            a_.Send(*handler_, 4, u"PRINTORD"_s, Join({order, u"SHOW"_s})).Lines;
        for (const QStringList &lines : {print, show}) {
            // No line of either layout may be wider than the print width; a failure prints the
            // offending line.
            for (const QString &line : lines)
                QVERIFY2(line.size() <= server::PrintWidth, qPrintable(line));
            const QString all = lines.join(u'\n');
            QVERIFY(all.contains(u"Åse Ødegård"_s));
            QVERIFY(all.contains(u"2 x Pizza Kjøttdeig"_s));
            QVERIFY(all.contains(u"Storgata 1"_s));
            // 2 x 159 + 39 + 49 delivery.
            QVERIFY(all.contains(u"406,00"_s));
        }
        // Only the view carries the status; the slip leaves it out.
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
        // Department B's order is refused with a message and no lines.
        QVERIFY(foreign.Lines.isEmpty());
        QVERIFY(!foreign.Message.isEmpty());
    }

    // Drive-out, the order view's driver fields, the discount and the
    // delivery settlement, as the desk's screens use them in turn.
    void driveOutAndBack()
    {
        QVERIFY(a_.Login(*handler_));
        const QString key = a_.Key();
        const QString order = QString::number(o2_);
        // Employee number 1 resolves to kari_'s key and the employee's name.
        QCOMPARE(a_.Call(*handler_, u"GETDRIVKEYNAME"_s, u"1"_s),
                 (QStringList{QString::number(kari_), u"Kari Sjåfør"_s}));
        // Number 7 belongs to no employee and gives key 0.
        QCOMPARE(a_.Call(*handler_, u"GETDRIVKEYNAME"_s, u"7"_s).value(0), u"0"_s);
        // Another department's employee number 1 is Kari here, not Nils.
        QCOMPARE(
            a_.Call(*handler_, u"GETDBLFLD"_s, Join({u"ORDERS"_s, u"DRIVKEY"_s, order})).value(0),
            u"0"_s);

        // The undelivered list is fetched first, as the screens do. This also clears the changed
        // flag, so the "T" after the drive-out comes from the drive-out itself.
        a_.Send(*handler_, 2, u"UNDELIV"_s, key);
        QCOMPARE(a_.Call(*handler_, u"DRIVEOUT"_s, Join({order, QString::number(kari_)})).value(0),
                 u"T"_s);
        QCOMPARE(a_.Call(*handler_, u"DEPASTATUS"_s, key).value(1), u"T"_s);
        // The driver key is now stored on the order.
        QCOMPARE(
            a_.Call(*handler_, u"GETDBLFLD"_s, Join({u"ORDERS"_s, u"DRIVKEY"_s, order})).value(0),
            QString::number(kari_));
        // The name and the mobile number are read by the employee's key through the field
        // commands.
        QCOMPARE(
            a_.Call(*handler_, u"GETSTRFLD"_s, Join({u"DRIV"_s, u"NAME"_s, QString::number(kari_)}))
                .value(0),
            u"Kari Sjåfør"_s);
        QCOMPARE(a_.Call(*handler_, u"GETSTRFLD"_s,
                         Join({u"DRIV"_s, u"MOBTEL"_s, QString::number(kari_)}))
                     .value(0),
                 u"91234501"_s);

        // The settlement list's parameters are the department key and the driver.
        const QString listParams = Join({key, QString::number(kari_)});
        // With this driver, only o2_ is out.
        QStringList rows = a_.Send(*handler_, 2, u"DRIVEBACK"_s, listParams).Lines;
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].split(Sep).value(0), order);
        // ole_ has nothing out, so the list is empty.
        QVERIFY(a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({key, QString::number(ole_)}))
                    .Lines.isEmpty());

        QCOMPARE(
            a_.Call(*handler_, u"GETDBLFLD"_s, Join({u"ORDERS"_s, u"XDISCOUNT"_s, order})).value(0),
            u"0"_s);
        // A discount of 25 is stored and read back as it was given.
        QCOMPARE(a_.Call(*handler_, u"XDISC"_s, Join({order, u"25"_s})).value(0), u"T"_s);
        QCOMPARE(
            a_.Call(*handler_, u"GETDBLFLD"_s, Join({u"ORDERS"_s, u"XDISCOUNT"_s, order})).value(0),
            u"25"_s);
        // More than the order is worth is refused and the old value stays.
        QVERIFY(a_.Call(*handler_, u"XDISC"_s, Join({order, u"9999"_s})).value(0) != u"T"_s);
        // The driver's list shows the discount at the end of the order's row.
        rows = a_.Send(*handler_, 2, u"DRIVEBACK"_s, listParams).Lines;
        QVERIFY(rows[0].endsWith(u" 25"_s));

        // Called with order keys alone, DRIVEBACK settles them.
        QCOMPARE(a_.Call(*handler_, u"DRIVEBACK"_s, order).value(0), u"T"_s);
        QVERIFY(a_.Send(*handler_, 2, u"DRIVEBACK"_s, listParams).Lines.isEmpty());
        // The settled order leaves the undelivered list: three rows become two, and its street is
        // gone.
        const QStringList undelivered = a_.Send(*handler_, 2, u"UNDELIV"_s, key).Lines;
        QCOMPARE(undelivered.size(), 2);
        QVERIFY(!undelivered.join(u'|').contains(u"Åsveien"_s));
        // Settled once only.
        QVERIFY(a_.Call(*handler_, u"DRIVEBACK"_s, order).value(0) != u"T"_s);
        QVERIFY(a_.Call(*handler_, u"XDISC"_s, Join({order, u"5"_s})).value(0) != u"T"_s);
    }

    // Lists kept laid out per version: after every change a desk can make,
    // and an order that comes in, the list served must be the one a fresh
    // read gives.
    void keptListsFollowChanges()
    {
        // The cache is installed on handler_ only. The handler fresh has none, so its answers
        // always come from a new read.
        server::ListCache lists;
        handler_->SetListCache(&lists);
        Handler fresh(*db_, &clock_);
        QVERIFY(a_.Login(*handler_));
        const QString key = a_.Key();
        const auto list = [&](Handler &h) { return a_.Send(h, 2, u"UNDELIV"_s, key).Lines; };
        const QStringList first = list(*handler_);
        QCOMPARE(first.size(), 3);
        // The first list fetch leaves an entry under the department and its current list version.
        QVERIFY(lists.Find(deptA_, db_->FindDepartment(u"1001"_s, 1)->ListVersion));
        // The second fetch, served from the cache, equals the first.
        QCOMPARE(list(*handler_), first);

        const QString o1 = QString::number(o1_), o2 = QString::number(o2_);
        // Each change returns whether it was accepted, and is named so that a failure says which
        // one broke.
        const std::vector<std::pair<const char *, std::function<bool()>>> changes = {
            {"new order",
             [&] { return db_->AddOrder(deptA_, Sample(u"Ny gate 4"_s, 10000), now_) > 0; }},
            {"extra discount",
             [&] {
                 return a_.Call(*handler_, u"XDISC"_s, Join({o1, u"25"_s})).value(0) == u"T"_s;
             }},
            {"driven out",
             [&] {
                 return a_.Call(*handler_, u"DRIVEOUT"_s, Join({o2, QString::number(kari_)}))
                            .value(0) == u"T"_s;
             }},
            {"settled",
             [&] {
                 // The driver's list is fetched before the settlement, in the order the screens
                 // use.
                 a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({key, QString::number(kari_)}));
                 return a_.Call(*handler_, u"DRIVEBACK"_s, o2).value(0) == u"T"_s;
             }},
            {"cancelled",
             [&] {
                 return a_.Call(*handler_, u"DEPACAN"_s, Join({o1, u"SLETT"_s})).value(0) == u"T"_s;
             }},
        };
        // A list is fetched before every change so the cache holds the old version. The list
        // served after the change must then equal the uncached one and differ from the first.
        for (const auto &[what, change] : changes) {
            list(*handler_);
            QVERIFY2(change(), what);
            const QStringList served = list(*handler_);
            QVERIFY2(served == list(fresh), what);
            QVERIFY2(served != first, what);
        }
        // The cache is a local, so the handler drops its pointer to it before it goes away.
        handler_->SetListCache(nullptr);
    }

    // A settlement naming one order that is not out with a driver settles
    // none of them.
    void driveBackAllOrNothing()
    {
        QVERIFY(a_.Login(*handler_));
        QCOMPARE(
            a_.Call(*handler_, u"DRIVEOUT"_s, Join({QString::number(o1_), QString::number(kari_)}))
                .value(0),
            u"T"_s);
        // Only o1_ is out with kari_; the list is fetched as before any settlement.
        a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({a_.Key(), QString::number(kari_)}));
        const QString before = State();
        // o2_ was never driven out, so the settlement of both is refused whole: o1_ stays
        // unsettled too.
        const shared::DecodedReply r = a_.Send(*handler_, 5, u"DRIVEBACK"_s,
                                               Join({QString::number(o1_), QString::number(o2_)}));
        QVERIFY(!r.Message.isEmpty());
        QCOMPARE(State(), before);
    }

    void settlements()
    {
        QVERIFY(a_.Login(*handler_));
        const QString key = a_.Key();
        // Two orders go out with kari_ and one with ole_.
        for (const qint64 o : {o1_, o2_})
            a_.Call(*handler_, u"DRIVEOUT"_s, Join({QString::number(o), QString::number(kari_)}));
        a_.Call(*handler_, u"DRIVEOUT"_s, Join({QString::number(o3_), QString::number(ole_)}));
        // For each driver the listed keys are settled in one call, the way the desk sends back its
        // list.
        for (const qint64 driver : {kari_, ole_}) {
            const QStringList rows =
                a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({key, QString::number(driver)})).Lines;
            QStringList listed;
            for (const QString &row : rows)
                listed << row.section(Sep, 0, 0);
            QCOMPARE(a_.Call(*handler_, u"DRIVEBACK"_s, Join(listed)).value(0), u"T"_s);
        }

        // EMPZ begins its result with the number of the report it made.
        const QString empz =
            a_.Call(*handler_, u"EMPZ"_s, Join({key, QString::number(kari_)})).value(0);
        QVERIFY(shared::LeadingNumber(empz) > 0);
        QStringList lines = a_.Send(*handler_, 4, u"PRINTEMPZ"_s, Join({empz, u"PRINT"_s})).Lines;
        QString text = lines.join(u'\n');
        QVERIFY(text.contains(u"ANSATTOPPGJØR"_s));
        QVERIFY(text.contains(u"Kari Sjåfør"_s));
        // Kari's report lists both of that driver's orders.
        QVERIFY(text.contains(QString::number(o1_)) && text.contains(QString::number(o2_)));
        for (const QString &line : lines)
            QVERIFY2(line.size() <= server::PrintWidth, qPrintable(line));
        // Nothing left for Kari: no second settlement.
        QCOMPARE(a_.Call(*handler_, u"EMPZ"_s, Join({key, QString::number(kari_)})).value(0),
                 u"0"_s);
        // Each employee is settled separately: ole_'s order still makes a report of its own.
        QVERIFY(shared::LeadingNumber(
                    a_.Call(*handler_, u"EMPZ"_s, Join({key, QString::number(ole_)})).value(0)) >
                0);

        // The department report covers all three settled orders, whichever driver took them.
        const QString depaz = a_.Call(*handler_, u"DEPAZ"_s, key).value(0);
        QVERIFY(shared::LeadingNumber(depaz) > 0);
        lines = a_.Send(*handler_, 4, u"PRINTDEPAZ"_s, Join({depaz, u"PRINT"_s})).Lines;
        text = lines.join(u'\n');
        QVERIFY(text.contains(u"AVDELINGSOPPGJØR"_s));
        QVERIFY(text.contains(u"Antall bestillinger"_s));
        QVERIFY(lines.filter(u"Antall bestillinger"_s).value(0).endsWith(u" 3"_s));
        // Everything already settled leaves a second department report with nothing, so it returns
        // 0.
        QCOMPARE(a_.Call(*handler_, u"DEPAZ"_s, key).value(0), u"0"_s);
        // A report is found under its own kind and department only.
        QVERIFY(a_.Send(*handler_, 4, u"PRINTDEPAZ"_s, Join({empz, u"PRINT"_s})).Lines.isEmpty() ||
                empz == depaz);
        // Department B cannot print department A's report.
        QVERIFY(b_.Login(*handler_));
        QVERIFY(b_.Send(*handler_, 4, u"PRINTDEPAZ"_s, Join({depaz, u"PRINT"_s})).Lines.isEmpty());
    }

    // A driver's round in money: the settlement list shows what the driver
    // owes after the extra discount, and both reports add up, to the øre,
    // to the orders they cover and to nothing else.
    void settlementTotals()
    {
        QVERIFY(a_.Login(*handler_));
        const QString key = a_.Key();
        // 2 x 0,01 + 39,00 + 49,00: an amount no binary fraction holds.
        const qint64 odd = db_->AddOrder(deptA_, Sample(u"Øre 1"_s, 1), now_.addSecs(-600));
        // Driven out but never settled, so it must stay out of every report.
        const qint64 stillOut = db_->AddOrder(deptA_, Sample(u"Ute 5"_s, 100), now_);
        const auto out = [&](qint64 order, qint64 driver) {
            return a_
                .Call(*handler_, u"DRIVEOUT"_s,
                      Join({QString::number(order), QString::number(driver)}))
                .value(0);
        };
        // kari_ takes four orders, ole_ takes o3_; o2_ then gets a discount of 25.
        for (const qint64 o : {o1_, o2_, odd, stillOut})
            QCOMPARE(out(o, kari_), u"T"_s);
        QCOMPARE(out(o3_, ole_), u"T"_s);
        QCOMPARE(a_.Call(*handler_, u"XDISC"_s, Join({QString::number(o2_), u"25"_s})).value(0),
                 u"T"_s);

        // 466,00 less 25 kroner under "Beløp", 25 under "X-Rab".
        const QStringList rows =
            a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({key, QString::number(kari_)})).Lines;
        // One row for each of kari_'s orders still out: o1_, o2_, odd and stillOut.
        QCOMPARE(rows.size(), 4);
        const QString row = rows.filter(QString::number(o2_) + Sep).value(0).section(Sep, 1);
        // Columns are cut at the positions of the header titles, so the amount is the text between
        // "Beløp" and "X-Rab".
        const qsizetype amountAt = shared::DriveBackHeader.indexOf(u"Beløp");
        const qsizetype discountAt = shared::DriveBackHeader.indexOf(u"X-Rab");
        QCOMPARE(row.mid(amountAt, discountAt - amountAt).trimmed(), u"441"_s);
        QCOMPARE(row.mid(discountAt).trimmed(), u"25"_s);

        // Three of kari_'s orders are settled; stillOut stays out.
        QCOMPARE(a_.Call(*handler_, u"DRIVEBACK"_s,
                         Join({QString::number(o1_), QString::number(o2_), QString::number(odd)}))
                     .value(0),
                 u"T"_s);
        a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({key, QString::number(ole_)}));
        QCOMPARE(a_.Call(*handler_, u"DRIVEBACK"_s, QString::number(o3_)).value(0), u"T"_s);

        // Makes a report with one command and prints it with another, by the number the first
        // returned.
        const auto report = [&](const QString &make, const QString &makeParams,
                                const QString &print) {
            const QString no = a_.Call(*handler_, make, makeParams).value(0);
            return a_.Send(*handler_, 4, print, Join({no, u"PRINT"_s})).Lines;
        };
        // Finds the first line that starts with the label and then blanks before a value, and
        // returns that value: "Sum netto" followed by blanks and "935,02" gives "935,02".
        const auto line = [](const QStringList &lines, const QString &label) {
            return lines
                .filter(QRegularExpression(u"^"_s + QRegularExpression::escape(label) + u" +\\S"_s))
                .value(0)
                .mid(label.size())
                .trimmed();
        };
        // Kari: 406,00 + 466,00 + 88,02 delivered; the order still out waits.
        const QStringList kari =
            report(u"EMPZ"_s, Join({key, QString::number(kari_)}), u"PRINTEMPZ"_s);
        QCOMPARE(line(kari, u"Antall bestillinger"_s), u"3"_s);
        QCOMPARE(line(kari, u"Sum brutto"_s), u"960,02"_s);
        QCOMPARE(line(kari, u"Sum X-rabatt"_s), u"-25,00"_s);
        // Net is gross less the discount: 960,02 − 25,00 = 935,02.
        QCOMPARE(line(kari, u"Sum netto"_s), u"935,02"_s);
        // Every sample order is paid in cash, so the cash line equals the net.
        QCOMPARE(line(kari, u"  Kontant"_s), u"935,02"_s);
        QVERIFY(
            kari.filter(QRegularExpression(u"^"_s + QString::number(stillOut) + u" "_s)).isEmpty());

        // The department: Kari's three and Ole's 286,00.
        report(u"EMPZ"_s, Join({key, QString::number(ole_)}), u"PRINTEMPZ"_s);
        const QStringList dept = report(u"DEPAZ"_s, key, u"PRINTDEPAZ"_s);
        QCOMPARE(line(dept, u"Antall bestillinger"_s), u"4"_s);
        // Adds ole_'s o3_, 2 × 99,00 + 39,00 + 49,00 = 286,00, to 960,02, giving 1 246,02; less
        // 25,00 this is 1 221,02.
        QCOMPARE(line(dept, u"Sum brutto"_s), u"1 246,02"_s);
        QCOMPARE(line(dept, u"Sum netto"_s), u"1 221,02"_s);
        // The per-employee lines are labelled with the employee number and name.
        QCOMPARE(line(dept, u"  1 Kari Sjåfør"_s), u"935,02"_s);
        QCOMPARE(line(dept, u"  2 Ole Bråten"_s), u"286,00"_s);
        // Both reports head with the names, every amount under its title.
        for (const QStringList &lines : {kari, dept}) {
            QVERIFY2(testsupport::HasLine(lines, u"Testfirma AS"_s), qPrintable(lines.join(u'\n')));
            QVERIFY2(testsupport::HasLine(lines, u"Avd. Test"_s), qPrintable(lines.join(u'\n')));
            // MisplacedReportAmounts() returns every amount not under its column title, so an
            // empty list passes.
            QCOMPARE(testsupport::MisplacedReportAmounts(lines), QStringList());
        }
        // o2_'s line on the employee report ends with its discount, exactly once.
        QVERIFY(kari.filter(QRegularExpression(u"^"_s + QString::number(o2_) + u" .* 25,00$"_s))
                    .size() == 1);
    }

    // Two desks of one department settle the same driver: the one that
    // comes second, with an order the first has settled, settles nothing
    // and is told so; the order left over is settled once, afterwards.
    void settledByAnotherDesk()
    {
        Desk other = a_;
        QVERIFY(a_.Login(*handler_));
        QVERIFY(other.Login(*handler_));
        // Both orders go out with kari_.
        for (const qint64 o : {o1_, o2_}) {
            a_.Call(*handler_, u"DRIVEOUT"_s, Join({QString::number(o), QString::number(kari_)}));
        }
        const QString both = Join({QString::number(o1_), QString::number(o2_)});
        const QString listParams = Join({a_.Key(), QString::number(kari_)});
        // Both desks fetch the driver's list before settling.
        a_.Send(*handler_, 2, u"DRIVEBACK"_s, listParams);
        other.Send(*handler_, 2, u"DRIVEBACK"_s, listParams);
        // The other desk settles o1_ first; its delivery time is kept for the check below.
        QCOMPARE(other.Call(*handler_, u"DRIVEBACK"_s, QString::number(o1_)).value(0), u"T"_s);
        const QDateTime first = db_->FindOrder(deptA_, o1_)->Delivered;
        now_ = now_.addSecs(60);
        const QString before = State();
        // Settling both orders now fails whole, because o1_ is already settled: nothing changes,
        // and the message says so.
        const shared::DecodedReply late = a_.Send(*handler_, 5, u"DRIVEBACK"_s, both);
        QVERIFY(late.Result != u"T"_s);
        QVERIFY(late.Message.contains(u"Ingenting er gjort opp"_s));
        QCOMPARE(State(), before);
        // o1_ keeps the delivery time of its first settlement.
        QCOMPARE(db_->FindOrder(deptA_, o1_)->Delivered, first);
        // The same settlement sent again, whole, also settles nothing twice.
        QVERIFY(other.Call(*handler_, u"DRIVEBACK"_s, QString::number(o1_)).value(0) != u"T"_s);
        QCOMPARE(State(), before);

        // Only o2_ is left out, and it settles once.
        const QStringList left =
            a_.Send(*handler_, 2, u"DRIVEBACK"_s, Join({a_.Key(), QString::number(kari_)})).Lines;
        QCOMPARE(left.size(), 1);
        QCOMPARE(left[0].section(Sep, 0, 0), QString::number(o2_));
        QCOMPARE(a_.Call(*handler_, u"DRIVEBACK"_s, QString::number(o2_)).value(0), u"T"_s);
    }

    // Four servers settling the same orders at once: one settlement takes
    // them, the others find nothing; no order lands in two settlements.
    void concurrentSettlements()
    {
        // All three orders go out with kari_, directly through the storage.
        for (const qint64 o : {o1_, o2_, o3_})
            QCOMPARE(db_->DriveOut(deptA_, o, kari_, now_), server::Outcome::Done);
        const QDateTime now = now_;
        const qint64 dept = deptA_;
        const qint64 kari = kari_;
        const QString url = url_;
        const std::vector<qint64> orders = {o1_, o2_, o3_};
        // What one thread reports: whether its settlement was accepted and which department report
        // it made.
        struct Got
        {
            int Settled = 0;
            std::vector<qint64> Reports;
        };
        std::vector<std::future<Got>> desks;
        for (int t = 0; t < 4; ++t) {
            desks.push_back(std::async(std::launch::async, [url, dept, kari, now, orders] {
                Got got;
                auto storage = server::OpenStorage(url);
                // All four threads try to settle the same three orders; only one call may return
                // Done.
                if (storage->SettleDelivered(dept, orders, now) == server::Outcome::Done)
                    ++got.Settled;
                // The report formatters return no lines: only which orders land in which report is
                // checked.
                storage->MakeSettlement(
                    dept, server::SettlementKind::Employee, kari, now,
                    [](qint64, const std::vector<server::Order> &) { return QStringList(); });
                const qint64 k = storage->MakeSettlement(
                    dept, server::SettlementKind::Department, 0, now,
                    [](qint64, const std::vector<server::Order> &) { return QStringList(); });
                // A department report number of 0 means the thread found nothing to report.
                if (k != 0)
                    got.Reports.push_back(k);
                return got;
            }));
        }
        int settled = 0;
        std::vector<qint64> reports;
        for (auto &d : desks) {
            const Got got = d.get();
            settled += got.Settled;
            reports.insert(reports.end(), got.Reports.begin(), got.Reports.end());
        }
        // Exactly one settlement and one department report across the four threads.
        QCOMPARE(settled, 1);
        QCOMPARE(reports.size(), size_t(1));
        const qint64 first = db_->FindOrder(deptA_, o1_)->DepartmentSettlement;
        QVERIFY(first != 0);
        // All three orders point to the same department settlement.
        for (const qint64 o : orders)
            QCOMPARE(db_->FindOrder(deptA_, o)->DepartmentSettlement, first);
        QVERIFY(db_->SettlementReport(deptA_, server::SettlementKind::Department, reports[0]));
    }

    // An extra discount the server cannot take is refused with the reason,
    // and the one stored stays.
    void discountRefused_data()
    {
        // Each row is a discount the server must refuse, from a number too large for 64 bits down
        // to a negative one.
        QTest::addColumn<QString>("discount");
        QTest::newRow("1e9 as the desk writes it") << u"1000000000"_s;
        QTest::newRow("beyond 64 bits") << u"123456789012345678901234567890"_s;
        QTest::newRow("five digits") << u"10000"_s;
        QTest::newRow("negative") << u"-1"_s;
        QTest::newRow("more than the order") << u"9999"_s;
    }
    void discountRefused()
    {
        QFETCH(QString, discount);
        QVERIFY(a_.Login(*handler_));
        const QString order = QString::number(o1_);
        // A discount of 10 is stored first so there is a value that must stay.
        QCOMPARE(a_.Call(*handler_, u"XDISC"_s, Join({order, u"10"_s})).value(0), u"T"_s);
        const QString before = State();
        const shared::DecodedReply r = a_.Send(*handler_, 5, u"XDISC"_s, Join({order, discount}));
        // Anything but "T" in the first field is a refusal; the message must say why.
        QVERIFY(r.Result.split(Sep).value(0) != u"T"_s);
        QVERIFY(!r.Message.isEmpty());
        QCOMPARE(State(), before);
    }

    // Whatever number the counter typed, an employee number that is no
    // employee's gets key 0 and no message of its own: the desk then says
    // "Ugyldig ansattnr !" once.
    void unknownEmployeeNumber_data()
    {
        // Each row is a typed number that names no employee of department A.
        QTest::addColumn<QString>("number");
        QTest::newRow("unknown") << u"7"_s;
        QTest::newRow("twelve digits") << u"123456789012"_s;
        QTest::newRow("decimals") << u"1.5"_s;
        QTest::newRow("negative") << u"-1"_s;
        QTest::newRow("exponent") << u"1e+300"_s;
    }
    void unknownEmployeeNumber()
    {
        QFETCH(QString, number);
        QVERIFY(a_.Login(*handler_));
        const shared::DecodedReply r = a_.Send(*handler_, 5, u"GETDRIVKEYNAME"_s, number);
        // Key 0 and no message; the reply is not a refusal.
        QCOMPARE(r.Result.split(Sep).value(0), u"0"_s);
        QVERIFY(r.Message.isEmpty());
    }

    void history()
    {
        QVERIFY(a_.Login(*handler_));
        const QString key = a_.Key();
        // Added last but dated the day before.
        db_->AddOrder(deptA_, Sample(u"I går 1"_s, 100), now_.addDays(-1));
        // With this filter HISTORY returns the latest orders.
        const QStringList latest =
            a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"12345678"_s})).Lines;
        // Department A's three and the one just added, and none of department B's.
        QCOMPARE(latest.size(), 4);
        // The order added last comes first although it is dated earliest, so "newest" here follows
        // the order of adding.
        QVERIFY(latest[0].contains(u"I går 1"_s)); // newest first
        const QStringList today =
            a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"20261207"_s})).Lines;
        QCOMPARE(today.size(), 3);
        QCOMPARE(today[0].split(Sep).value(0), QString::number(o1_));
        const QStringList yesterday =
            a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"20261206"_s})).Lines;
        QCOMPARE(yesterday.size(), 1);
        QVERIFY(a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"20261101"_s})).Lines.isEmpty());
        // A filter that is no valid calendar day is refused, not read as an empty day.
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
        // Four orders around the day's boundaries: the last second before midnight, midnight
        // itself, the day's last second and the next midnight.
        const qint64 lastOfYesterday =
            db_->AddOrder(deptA_, Sample(u"Sent i går"_s, 100), midnight.addSecs(-1));
        const qint64 firstOfToday = db_->AddOrder(deptA_, Sample(u"Tidlig"_s, 100), midnight);
        const qint64 lastOfToday =
            db_->AddOrder(deptA_, Sample(u"Sent"_s, 100), midnight.addSecs(24 * 3600 - 1));
        db_->AddOrder(deptA_, Sample(u"I morgen"_s, 100), midnight.addSecs(24 * 3600));
        QList<qint64> added;
        // One hundred more, one minute apart, ending one minute before now_. These are the last
        // added.
        for (int i = 0; i < 100; ++i)
            added << db_->AddOrder(deptA_, Sample(u"Vei "_s + QString::number(i), 100),
                                   now_.addSecs(-60 * (100 - i)));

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
        // Exactly the hundred added last, newest first. The four boundary orders and init()'s
        // three were added earlier and fall outside the limit.
        QCOMPARE(latest, newestFirst);

        const QList<qint64> today =
            keys(a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"20261207"_s})).Lines);
        // init()'s three, the two boundary orders inside the day, and the hundred.
        QCOMPARE(today.size(), 3 + 2 + 100);
        QVERIFY(today.contains(firstOfToday) && today.contains(lastOfToday));
        // The second before midnight belongs to the day before, where it is found.
        QVERIFY(!today.contains(lastOfYesterday));
        QVERIFY(keys(a_.Send(*handler_, 2, u"HISTORY"_s, Join({key, u"20261206"_s})).Lines)
                    .contains(lastOfYesterday));
    }

    void cancellation()
    {
        QVERIFY(a_.Login(*handler_));
        const QString order = QString::number(o3_);
        // The cancellation password is compared case by case: lower case is wrong.
        QStringList r = a_.Call(*handler_, u"DEPACAN"_s, Join({order, u"slett"_s}));
        QVERIFY(r.value(0) != u"T"_s);
        // The refused cancellation left all three orders undelivered.
        QCOMPARE(a_.Send(*handler_, 2, u"UNDELIV"_s, a_.Key()).Lines.size(), 3);
        // The password is compared as typed: a trailing blank is wrong.
        QVERIFY(a_.Call(*handler_, u"DEPACAN"_s, Join({order, u"SLETT "_s})).value(0) != u"T"_s);
        QCOMPARE(a_.Call(*handler_, u"DEPACAN"_s, Join({order, u"SLETT"_s})).value(0), u"T"_s);
        QCOMPARE(a_.Send(*handler_, 2, u"UNDELIV"_s, a_.Key()).Lines.size(), 2);
        // An order already cancelled cannot be cancelled again.
        QVERIFY(a_.Call(*handler_, u"DEPACAN"_s, Join({order, u"SLETT"_s})).value(0) != u"T"_s);
        // A cancelled order is never offered for printing.
        QStringList polled;
        // Four polls, each followed by a print confirmation, cover both remaining orders and the
        // closing "0".
        for (int i = 0; i < 4; ++i) {
            const QString next = a_.Call(*handler_, u"DEPASTATUS"_s, a_.Key()).value(0);
            polled << next;
            a_.Call(*handler_, u"PDPRINTED"_s, next);
        }
        QVERIFY(!polled.contains(order));
        // Department 2 has no cancellation password: cancelling is off.
        QVERIFY(b_.Login(*handler_));
        // Department B's empty cancellation password refuses even an empty password.
        QVERIFY(
            b_.Call(*handler_, u"DEPACAN"_s, Join({QString::number(oB_), QString()})).value(0) !=
            u"T"_s);
    }

    // A cancellation the server turns down: an answer other than "T", a
    // message, and no changed row.
    void cancellationRefused_data()
    {
        // Each row holds the parameters of one cancellation that must be refused. Placeholders
        // stand for keys that exist only after init().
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
        // Placeholders are replaced with this run's order keys.
        params.replace(u"{o1}"_s, QString::number(o1_)).replace(u"{oB}"_s, QString::number(oB_));
        const QString before = State();
        const shared::DecodedReply r = a_.Send(*handler_, 5, u"DEPACAN"_s, params);
        // Any first field but "T" is a refusal; a message must come with it, and no row may
        // change.
        QVERIFY(r.Result.section(Sep, 0, 0) != u"T"_s);
        QVERIFY(!r.Message.isEmpty());
        QCOMPARE(State(), before);
    }

    // Well-formed requests the server cannot serve: a message, no data and
    // no changed row.
    void refusals_data()
    {
        // Each row gives the call number, command and parameters of one well-formed request the
        // server must refuse.
        QTest::addColumn<int>("call");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("params");
        const QString o = u"{o1}"_s;
        const QString k = u"{key}"_s;
        QTest::newRow("unknown command") << 5 << u"DROPALL"_s << k;
        QTest::newRow("no command") << 5 << QString() << k;
        QTest::newRow("lower-case command") << 5 << u"depastatus"_s << k;
        QTest::newRow("list command with call 5") << 5 << u"UNDELIV"_s << k;
        QTest::newRow("call 3") << 3 << u"UNDELIV"_s << k;
        QTest::newRow("call 9") << 9 << u"DEPASTATUS"_s << k;
        QTest::newRow("DRIVEOUT one field") << 5 << u"DRIVEOUT"_s << o;
        QTest::newRow("DRIVEOUT three fields") << 5 << u"DRIVEOUT"_s << Join({o, u"{kari}"_s, o});
        QTest::newRow("DRIVEOUT key with letters")
            << 5 << u"DRIVEOUT"_s << Join({o + u"a"_s, u"{kari}"_s});
        QTest::newRow("DRIVEOUT decimal key")
            << 5 << u"DRIVEOUT"_s << Join({o + u".5"_s, u"{kari}"_s});
        QTest::newRow("DRIVEOUT SQL")
            << 5 << u"DRIVEOUT"_s << Join({o + u"; DELETE FROM orders"_s, u"{kari}"_s});
        QTest::newRow("DRIVEOUT other department's driver")
            << 5 << u"DRIVEOUT"_s << Join({o, u"{nils}"_s});
        QTest::newRow("DRIVEOUT other department's order")
            << 5 << u"DRIVEOUT"_s << Join({u"{oB}"_s, u"{kari}"_s});
        QTest::newRow("DRIVEOUT empty") << 5 << u"DRIVEOUT"_s << QString();
        // A blank in front of the key is enough to make it unreadable.
        QTest::newRow("PDPRINTED blank key") << 5 << u"PDPRINTED"_s << (u" "_s + o);
        QTest::newRow("PDPRINTED other department's order") << 5 << u"PDPRINTED"_s << u"{oB}"_s;
        QTest::newRow("UNDELIV other department") << 2 << u"UNDELIV"_s << u"{keyB}"_s;
        QTest::newRow("DEPASTATUS other department") << 5 << u"DEPASTATUS"_s << u"{keyB}"_s;
        QTest::newRow("DEPASTATUS two fields") << 5 << u"DEPASTATUS"_s << Join({k, k});
        QTest::newRow("PRINTORD bad mode") << 4 << u"PRINTORD"_s << Join({o, u"FAX"_s});
        QTest::newRow("GETSTRFLD field not offered")
            << 5 << u"GETSTRFLD"_s << Join({u"DRIV"_s, u"PASSWORD"_s, u"{kari}"_s});
        QTest::newRow("GETDBLFLD SQL table")
            << 5 << u"GETDBLFLD"_s << Join({u"ORDERS; DROP TABLE orders"_s, u"XDISCOUNT"_s, o});
        QTest::newRow("GETSTRFLD number field as text")
            << 5 << u"GETSTRFLD"_s << Join({u"ORDERS"_s, u"XDISCOUNT"_s, o});
        QTest::newRow("XDISC not a number") << 5 << u"XDISC"_s << Join({o, u"10kr"_s});
        QTest::newRow("XDISC one field") << 5 << u"XDISC"_s << o;
        QTest::newRow("DRIVEBACK settle with text") << 5 << u"DRIVEBACK"_s << Join({o, u"x"_s});
        QTest::newRow("EMPZ other department")
            << 5 << u"EMPZ"_s << Join({u"{keyB}"_s, u"{kari}"_s});
        QTest::newRow("EMPZ other department's employee")
            << 5 << u"EMPZ"_s << Join({k, u"{nils}"_s});
        QTest::newRow("DEPAZ other department") << 5 << u"DEPAZ"_s << u"{keyB}"_s;
        QTest::newRow("HISTORY unknown filter") << 2 << u"HISTORY"_s << Join({k, u"12345"_s});
        QTest::newRow("HISTORY three fields")
            << 2 << u"HISTORY"_s << Join({k, u"12345678"_s, u"1"_s});
        QTest::newRow("one field") << 5 << u"DEPACAN"_s << o;
        QTest::newRow("tags in parameter")
            << 5 << u"DRIVEOUT"_s << Join({o, u"{kari}</e><k>1001</k>"_s});
    }
    void refusals()
    {
        QFETCH(int, call);
        QFETCH(QString, command);
        QFETCH(QString, params);
        QVERIFY(a_.Login(*handler_));
        // Placeholders become this run's keys: department B's key stands for another department's
        // login key.
        params.replace(u"{o1}"_s, QString::number(o1_))
            .replace(u"{oB}"_s, QString::number(oB_))
            .replace(u"{keyB}"_s, QString::number(deptB_))
            .replace(u"{key}"_s, QString::number(deptA_))
            .replace(u"{kari}"_s, QString::number(kari_))
            .replace(u"{nils}"_s, QString::number(nils_));
        const QString before = State();
        const shared::DecodedReply r = a_.Send(*handler_, call, command, params);
        // On failure, the result and message that came back are printed.
        QVERIFY2(Refused(r), qPrintable(r.Result + u" / "_s + r.Message));
        QCOMPARE(State(), before);
    }

    // A parameter text cannot carry another identity: the server reads the
    // identity from the envelope's tail.
    void forgedIdentity()
    {
        QVERIFY(b_.Login(*handler_));
        // The intruder has department 2's company and number but a wrong password.
        Desk intruder; // knows department 2's tag and key, not its password
        intruder.Id.CompanyId = u"1001"_s;
        intruder.Id.DepartmentNo = u"2"_s;
        intruder.Id.DepartmentPassword = u"guess"_s;
        // The parameter text closes the parameter tag and writes a second identity with department
        // 2's password, b_'s tag and department 2's key.
        const QString forged = QString::number(deptB_) +
                               u"</e><k>1001</k><l>2</l><m>NORD</m>"
                               "<o>D</o><p>233</p><q>"_s +
                               b_.Id.LoginTag + u"</q><r>"_s + QString::number(deptB_) +
                               u"</r></a><e>"_s + QString::number(deptB_);
        const QString before = State();
        const shared::DecodedReply r = intruder.Send(*handler_, 2, u"UNDELIV"_s, forged);
        // The forged tail is ignored: the envelope's own identity, with its wrong password,
        // refuses the request.
        QVERIFY(Refused(r));
        QCOMPARE(State(), before);
    }

    // Texts from the database never break the reply: no tags, separators,
    // line breaks or end marker inside a line.
    void hostileTexts()
    {
        // An address with tags, a line break and repeated marker characters, and a customer name
        // made of tags.
        server::NewOrder n = Sample(u"Gate <2>1</2> ¹ 5\r\n!+!+!+ x"_s, 100);
        n.Customer = u"<4>Hei</4>"_s;
        const qint64 o = db_->AddOrder(deptA_, n, now_);
        QVERIFY(a_.Login(*handler_));
        const shared::DecodedReply list = a_.Send(*handler_, 2, u"UNDELIV"_s, a_.Key());
        // The new order is the fourth row. Its row still splits into exactly two fields, the first
        // being its key.
        QCOMPARE(list.Lines.size(), 4);
        QCOMPARE(list.Lines[3].split(Sep).size(), 2);
        QCOMPARE(list.Lines[3].split(Sep).value(0), QString::number(o));
        QVERIFY(list.Message.isEmpty());
        // The view of that order comes through without a message and ends with its closing line.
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
        // Two messages queued for department A: one with text and the number 0, one without text
        // and with the number 2.
        db_->QueueOutgoing(deptA_, {u"Ring kontoret før stengetid."_s, 0});
        db_->QueueOutgoing(deptA_, {QString(), 2});
        const QString key = a_.Key();
        // Department B's poll gets neither: the queue belongs to the department.
        shared::DecodedReply r = b_.Send(*handler_, 5, u"DEPASTATUS"_s, b_.Key());
        QVERIFY(r.Message.isEmpty());
        QCOMPARE(r.Order, 0);
        // The first poll carries the text message, and the poll's own data still comes with it.
        r = a_.Send(*handler_, 5, u"DEPASTATUS"_s, key);
        QCOMPARE(r.Message, u"Ring kontoret før stengetid."_s);
        QCOMPARE(r.Order, 0);
        QCOMPARE(r.Result.split(Sep).value(0), QString::number(o1_)); // the data still comes
        // The next poll carries the second queued item, with its number and no text.
        r = a_.Send(*handler_, 5, u"DEPASTATUS"_s, key);
        QCOMPARE(r.Order, 2);
        QVERIFY(r.Message.isEmpty());
        // After both, the queue is empty.
        r = a_.Send(*handler_, 5, u"DEPASTATUS"_s, key);
        QCOMPARE(r.Order, 0);
        // Delivered with a login too, and not lost behind a refusal.
        db_->QueueOutgoing(deptA_, {u"Oppdatering i kveld."_s, 1});
        // The refusal carries its own message; the queued one waits for the next reply.
        r = a_.Send(*handler_, 5, u"NOSUCH"_s, key);
        QVERIFY(r.Message.startsWith(u"Ukjent kommando"_s));
        Desk again = a_;
        // A login reply delivers the waiting message with its number.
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
        // Every other connection to the database is dropped, the storage's own included.
        QVERIFY(servertest::DropOtherConnections(url_) >= 1);
        // The lost connection is logged as warnings, which must not fail the test.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u".*"_s));
        // The first request after the drop either succeeds or is answered with a message and no
        // result.
        const shared::DecodedReply first = a_.Send(*handler_, 5, u"DEPASTATUS"_s, a_.Key());
        if (!first.Message.isEmpty())
            QVERIFY(first.Result.isEmpty());
        // If the first poll went through, o1_ was claimed and o2_ comes next; if it failed, o1_ is
        // still free and comes now.
        QCOMPARE(a_.Call(*handler_, u"DEPASTATUS"_s, a_.Key()).value(0),
                 first.Message.isEmpty() ? QString::number(o2_) : QString::number(o1_));
    }

    void schemaReopens()
    {
        // A second connection to a migrated database finds the schema in place.
        const qint64 o = db_->AddOrder(deptA_, Sample(u"Igjen 1"_s, 100), now_);
        // A second storage opened on the same database sees the order the first one wrote.
        auto second = server::OpenStorage(url_);
        QVERIFY(second->FindOrder(deptA_, o).has_value());
        QVERIFY(server::SchemaVersion() >= 1);
    }
};

int main(int argc, char **argv)
{
    // One application object serves both runs.
    QCoreApplication app(argc, argv);
    // Exit statuses are OR-ed, so a failure in either run makes the whole run fail.
    int status = 0;
    {
        // Each run gets its own test object in its own scope, so the SQLite run's storage and
        // directory are gone before the PostgreSQL run starts.
        ProtocolTest sqlite{QString()};
        status |= QTest::qExec(&sqlite, argc, argv);
    }
    {
        ProtocolTest pg{u"pg"_s};
        status |= QTest::qExec(&pg, argc, argv);
    }
    return status;
}

#include "tst_server_protocol.moc"
