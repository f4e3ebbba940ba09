// Login, the session, the password checks and refused requests, through the
// handler as the desk sends them, on SQLite and on PostgreSQL (the fixture is
// protocolfixture.h).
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

class LoginTest : public servertest::ProtocolFixture
{
    Q_OBJECT
public:
    using ProtocolFixture::ProtocolFixture;

private slots:
    void initTestCase() { InitTestCase(); }
    void init() { Init(); }
    void cleanup() { Cleanup(); }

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
        QFETCH(QString, company);
        QFETCH(QString, department);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        Desk d;
        d.Id.CompanyId = company;
        d.Id.DepartmentNo = department;
        d.Id.DepartmentPassword = password;
        const shared::DecodedReply r = d.Send(*handler_, 1, {});
        QCOMPARE(r.Lines.size(), 1);
        const QStringList f = r.Lines[0].split(Sep);
        QCOMPARE(f.size(), 5);
        if (accepted) {
            QCOMPARE(f[0], u"T"_s);
            QCOMPARE(f[1], u"Testfirma AS"_s);
            QCOMPARE(f[2], QString::number(deptA_));
            QCOMPARE(f[3], u"Avd. Test"_s);
            QVERIFY(f[4].size() >= 16);
            QVERIFY(r.Message.isEmpty());
        } else {
            QVERIFY(f[0] != u"T"_s);
            // Nothing about the company is given away to a wrong password.
            QVERIFY(f[1].isEmpty() && f[3].isEmpty() && f[4].isEmpty());
            QVERIFY(!r.Message.isEmpty());
        }
    }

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
        QVERIFY(b_.Login(*handler_));
        Desk d = a_;
        if (what != u"none"_s)
            QVERIFY(d.Login(*handler_));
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
        const QString before = State();
        const QString key = QString::number(deptA_);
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
        QCOMPARE(again.Call(*handler_, u"DEPASTATUS"_s, key).value(0), QString::number(o1_));
    }

    // The desk sends a blank as "+" and a "+" as it is, so a "+" in a
    // password reaches the server as a blank; it must still match.
    void plusInPasswords()
    {
        const qint64 dept = db_->AddDepartment(u"1001"_s, 5, u"Avd. Pluss"_s, u"A+B 1"_s, u"X+Y"_s);
        const qint64 order = db_->AddOrder(dept, Sample(u"Plussveien 1"_s, 100), now_);
        Desk d;
        d.Id.CompanyId = u"1001"_s;
        d.Id.DepartmentNo = u"5"_s;
        d.Id.DepartmentPassword = u"A+B 1"_s;
        QVERIFY(d.Login(*handler_));
        QCOMPARE(d.Call(*handler_, u"DEPASTATUS"_s, d.Key()).value(0), QString::number(order));
        QCOMPARE(d.Call(*handler_, u"DEPACAN"_s, Join({QString::number(order), u"X+Y"_s})).value(0),
                 u"T"_s);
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
        QVERIFY(d.Call(*handler_, u"DEPACAN"_s, Join({QString::number(second), u"O'Hara"_s}))
                    .value(0) != u"T"_s);
        QCOMPARE(d.Call(*handler_, u"DEPACAN"_s, Join({QString::number(second), u"O'Hara\\1"_s}))
                     .value(0),
                 u"T"_s);
    }

    void secondLoginKeepsFirstDesk()
    {
        Desk first = a_;
        Desk second = a_;
        QVERIFY(first.Login(*handler_));
        QVERIFY(second.Login(*handler_));
        QVERIFY(first.Id.LoginTag != second.Id.LoginTag);
        QCOMPARE(first.Call(*handler_, u"GETDRIVKEYNAME"_s, u"1"_s).value(0),
                 QString::number(kari_));
    }

    // Logins handed out within one second: the newest 50 hold, in the order
    // they were handed out, whatever their tags.
    void loginsOfOneSecond()
    {
        std::vector<Desk> desks(60, a_);
        for (Desk &d : desks)
            QVERIFY(d.Login(*handler_));
        for (size_t i = 0; i < desks.size(); ++i) {
            const shared::DecodedReply r = desks[i].Send(*handler_, 5, u"GETDRIVKEYNAME"_s, u"1"_s);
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
        std::vector<Desk> working(3, a_);
        for (size_t i = 0; i < working.size(); ++i)
            QVERIFY(LoginFrom(working[i], u"10.0.0."_s + QString::number(i + 1)));
        for (int i = 0; i < 50; ++i) {
            Desk d = a_;
            QVERIFY(LoginFrom(d, oneAddress ? u"10.9.9.9"_s : u"10.9.9."_s + QString::number(i)));
        }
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
        int next = 0;
        const auto attempt = [&](const QString &password, const QString &peer,
                                 qint64 waitedMs = 0) {
            shared::Identity who = known.Id;
            if (!cancel)
                who.DepartmentPassword = password;
            // "1", "01" and "001" are one department, counted as one.
            who.DepartmentNo = u"0"_s.repeated(next % 3) + u"1"_s;
            Handler &h = *servers[size_t(next++ % 3)];
            return h.Try(cancel
                             ? shared::BuildEnvelope(5, u"DEPACAN"_s, Join({order, password}), who)
                             : shared::BuildEnvelope(1, {}, {}, who),
                         peer, 0, waitedMs);
        };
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
        QVERIFY(cancel ? late.Answer->Result.startsWith(u"F"_s)
                       : late.Answer->Lines.value(0).startsWith(u"F"_s + Sep));
        if (!cancel) {
            // The desk at its own address logs in at once.
            Desk again = a_;
            QVERIFY(LoginFrom(again, u"10.0.0.1"_s, servers[2].get()));
        }
        QVERIFY(!db_->FindOrder(deptA_, o3_)->Cancelled.isValid());
        servers.clear();
    }

    // The password checks of strangers take turns at a bounded number of
    // places; a desk known at its address does not wait for one.
    void passwordChecksBounded()
    {
        Desk known = a_;
        QVERIFY(LoginFrom(known, u"10.0.0.1"_s));
        server::GuessThrottle throttle;
        server::CheckGate checks(1);
        handler_->SetThrottle(&throttle);
        handler_->SetCheckGate(&checks);
        QVERIFY(checks.TryEnter());
        const QString envelope = shared::BuildEnvelope(1, {}, {}, a_.Id);
        Handler::Attempt a = handler_->Try(envelope, u"10.7.0.1"_s);
        QVERIFY(!a.Answer);
        QVERIFY(a.RetryInMs > 0 && !a.Locked);
        Desk desk = a_;
        QVERIFY(LoginFrom(desk, u"10.0.0.1"_s));
        checks.Leave();
        a = handler_->Try(envelope, u"10.7.0.1"_s);
        QVERIFY(a.Answer && a.Answer->Lines.value(0).startsWith(u"T"_s + Sep));
        // The place is free again after the check.
        QVERIFY(checks.TryEnter());
        checks.Leave();
        handler_->SetThrottle(nullptr);
        handler_->SetCheckGate(nullptr);
    }

    // A wrong cancellation password is told as such while another
    // connection holds the write lock: the slow check needs no lock.
    void cancellationCheckedBeforeTheWriteLock()
    {
        if (!backend_.isEmpty())
            QSKIP("the database-wide write lock is SQLite's");
        QVERIFY(a_.Login(*handler_));
        db_->SetLockTimeout(50);
        QSqlDatabase lock = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"lock"_s);
        lock.setDatabaseName(url_);
        QVERIFY(lock.open());
        QSqlQuery(lock).exec(u"BEGIN IMMEDIATE"_s);
        const shared::DecodedReply r =
            a_.Send(*handler_, 5, u"DEPACAN"_s, Join({QString::number(o3_), u"GJETT"_s}));
        QSqlQuery(lock).exec(u"ROLLBACK"_s);
        lock.close();
        lock = QSqlDatabase();
        QSqlDatabase::removeDatabase(u"lock"_s);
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
        server::GuessThrottle throttle({60000, 60000, 3600000});
        handler_->SetThrottle(&throttle);
        QVERIFY(a_.Login(*handler_));
        const QString order = QString::number(o3_);
        const auto attempt = [&](const QString &peer, const QString &password) {
            shared::Identity who = a_.Id;
            if (!cancel)
                who.DepartmentPassword = password;
            return handler_->Try(
                cancel ? shared::BuildEnvelope(5, u"DEPACAN"_s, Join({order, password}), who)
                       : shared::BuildEnvelope(1, {}, {}, who),
                peer);
        };
        const auto accepted = [cancel](const Handler::Attempt &a) {
            return cancel ? a.Answer->Result == u"T"_s
                          : a.Answer->Lines.value(0).startsWith(u"T"_s + Sep);
        };
        const QString right = cancel ? u"SLETT"_s : u"DEMO"_s;

        Handler::Attempt a = attempt(u"127.0.0.7"_s, u"GJETT"_s);
        QVERIFY(a.Answer && !accepted(a));
        a = attempt(u"127.0.0.7"_s, right);
        QVERIFY(!a.Answer);
        QVERIFY(a.RetryInMs > 0 && !a.Locked);
        QCOMPARE(a_.Send(*handler_, 2, u"UNDELIV"_s, a_.Key()).Lines.size(), 3);
        a = attempt(u"127.0.0.8"_s, right);
        QVERIFY(a.Answer && accepted(a));
        handler_->SetThrottle(nullptr);
    }

    // A client that knows one department's password cannot clear its record
    // of wrong guesses at another by logging in there; its own typing errors
    // are forgiven by its login.
    void rightPasswordElsewhereKeepsGuessesCounted()
    {
        server::GuessThrottle throttle({2000, 2000, 3600000});
        handler_->SetThrottle(&throttle);
        const auto login = [&](const QString &peer, const Desk &d, const QString &password) {
            shared::Identity who = d.Id;
            who.DepartmentPassword = password;
            return handler_->Try(shared::BuildEnvelope(1, {}, {}, who), peer);
        };
        Desk c;
        c.Id.CompanyId = u"1001"_s;
        c.Id.DepartmentNo = u"5"_s;
        db_->AddDepartment(u"1001"_s, 5, u"Avd. Fem"_s, u"FEM"_s, QString());
        // One client guesses at department 1, another mistypes at 2.
        QVERIFY(login(u"127.0.0.9"_s, a_, u"GJETT"_s).Answer);
        QVERIFY(login(u"127.0.0.10"_s, b_, u"NORT"_s).Answer);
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
        const QString columns =
            u"SELECT password || '|' || cancel_password || '|' || password_hash || '|' ||"
            " cancel_hash FROM departments WHERE id = "_s +
            QString::number(deptA_);
        QStringList stored = servertest::OnOwnConnection(url_, columns).toString().split(u'|');
        QCOMPARE(stored.mid(0, 2), QStringList({QString(), QString()}));
        QVERIFY(stored[2].startsWith(u"$argon2id$"_s) && stored[3].startsWith(u"$argon2id$"_s));

        // The database as the previous version left it: plain texts only.
        handler_.reset();
        db_.reset();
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
        db_ = server::OpenStorage(url_);
        handler_ = std::make_unique<Handler>(*db_, &clock_);

        stored = servertest::OnOwnConnection(url_, columns).toString().split(u'|');
        QCOMPARE(stored.mid(0, 2), QStringList({QString(), QString()}));
        QVERIFY(stored[2].startsWith(u"$argon2id$"_s) && stored[3].startsWith(u"$argon2id$"_s));
        Desk d = a_;
        d.Id.DepartmentPassword = u"A+B+2"_s;
        QVERIFY(!d.Login(*handler_));
        d.Id.DepartmentPassword = u"A+B 1"_s;
        QVERIFY(d.Login(*handler_));
        QCOMPARE(d.Call(*handler_, u"DEPACAN"_s, Join({QString::number(o3_), u"X Y"_s})).value(0),
                 u"T"_s);
        QVERIFY(b_.Login(*handler_));
    }

    // Well-formed requests the server cannot serve: a message, no data and
    // no changed row.
    void refusals_data()
    {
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
        params.replace(u"{o1}"_s, QString::number(o1_))
            .replace(u"{oB}"_s, QString::number(oB_))
            .replace(u"{keyB}"_s, QString::number(deptB_))
            .replace(u"{key}"_s, QString::number(deptA_))
            .replace(u"{kari}"_s, QString::number(kari_))
            .replace(u"{nils}"_s, QString::number(nils_));
        const QString before = State();
        const shared::DecodedReply r = a_.Send(*handler_, call, command, params);
        QVERIFY2(Refused(r), qPrintable(r.Result + u" / "_s + r.Message));
        QCOMPARE(State(), before);
    }

    // A parameter text cannot carry another identity: the server reads the
    // identity from the envelope's tail.
    void forgedIdentity()
    {
        QVERIFY(b_.Login(*handler_));
        Desk intruder; // knows department 2's tag and key, not its password
        intruder.Id.CompanyId = u"1001"_s;
        intruder.Id.DepartmentNo = u"2"_s;
        intruder.Id.DepartmentPassword = u"guess"_s;
        const QString forged = QString::number(deptB_) +
                               u"</e><k>1001</k><l>2</l><m>NORD</m>"
                               "<o>D</o><p>233</p><q>"_s +
                               b_.Id.LoginTag + u"</q><r>"_s + QString::number(deptB_) +
                               u"</r></a><e>"_s + QString::number(deptB_);
        const QString before = State();
        const shared::DecodedReply r = intruder.Send(*handler_, 2, u"UNDELIV"_s, forged);
        QVERIFY(Refused(r));
        QCOMPARE(State(), before);
    }
};

int main(int argc, char **argv)
{
    return servertest::RunOnBothBackends<LoginTest>(argc, argv);
}

#include "tst_server_login.moc"
