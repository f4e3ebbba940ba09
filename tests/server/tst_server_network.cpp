// The server's connection handling in process: requests in pieces, slow and
// idle clients, the size and connection limits, many clients at once.
#include "server/net/service.h"
#include "server/store/demo.h"
#include "server/store/storage.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// What a client saw: the bytes until the server closed, and whether it did.
struct Seen
{
    QByteArray Bytes;
    bool Closed = false;
    qint64 Ms = 0;
    qint64 EndedAt = 0; // wall clock, to compare clients
};

// A client on its own thread, so the test's event loop (which accepts the
// connections) keeps running. pieces are sent pauseMs apart; after them the
// client reads until the server closes or timeoutMs pass.
std::future<Seen> Client(quint16 port, QList<QByteArray> pieces, int pauseMs = 0,
                         int timeoutMs = 10000, QString from = {})
{
    return std::async(std::launch::async, [=] {
        Seen seen;
        QElapsedTimer clock;
        clock.start();
        QTcpSocket s;
        // Another loopback address stands for another client machine.
        if (!from.isEmpty())
            s.bind(QHostAddress(from));
        s.connectToHost(u"127.0.0.1"_s, port);
        if (!s.waitForConnected(5000))
            return seen;
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (i > 0 && pauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            s.write(pieces[i]);
            s.waitForBytesWritten(5000);
        }
        while (clock.elapsed() < timeoutMs) {
            if (s.state() != QAbstractSocket::ConnectedState && s.bytesAvailable() == 0) {
                seen.Closed = true;
                break;
            }
            if (s.bytesAvailable() > 0 || s.waitForReadyRead(50))
                seen.Bytes += s.readAll();
        }
        seen.Ms = clock.elapsed();
        seen.EndedAt = QDateTime::currentMSecsSinceEpoch();
        return seen;
    });
}

// Waits for the client while the event loop runs.
Seen Wait(std::future<Seen> &f, int timeoutMs = 15000)
{
    QElapsedTimer t;
    t.start();
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           t.elapsed() < timeoutMs)
        QTest::qWait(10);
    return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready ? f.get() : Seen{};
}

shared::Identity Demo(const QString &password = server::DemoPassword)
{
    shared::Identity who;
    who.CompanyId = server::DemoCompanyId;
    who.DepartmentNo = QString::number(server::DemoDepartmentNo);
    who.DepartmentPassword = password;
    return who;
}

QByteArray Request(int call, const QString &command, const QString &params,
                   const shared::Identity &who)
{
    return shared::HttpRequest(
        shared::UrlEncodeEnvelope(shared::BuildEnvelope(call, command, params, who)),
        u"127.0.0.1"_s);
}

QByteArray LoginRequest(const QString &password = server::DemoPassword)
{
    return Request(1, {}, {}, Demo(password));
}

shared::DecodedReply Decoded(const Seen &seen)
{
    return shared::ParseReply(shared::FromWin1252(seen.Bytes));
}

// Connections that a client opens and holds without sending anything,
// opened anew as the server closes them, until Stop. Plain sockets: a
// QTcpSocket each would cost far more than the server's side of them.
class Holder
{
public:
    Holder(quint16 port, int count) : port_(port), fds_(size_t(count), -1)
    {
        for (int &fd : fds_)
            fd = Open();
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                for (int &fd : fds_) {
                    char byte;
                    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
                    if (n == 0 ||
                        (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
                        ::close(fd);
                        fd = Open();
                        reopened_.fetch_add(1);
                    }
                }
            }
        });
    }
    ~Holder() { Stop(); }
    void Stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        for (int &fd : fds_) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
    int Reopened() const { return reopened_.load(); }

private:
    int Open() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        return fd;
    }

    quint16 port_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

// A client's socket that sends bytes, then neither reads nor closes, as
// a hostile client would; -1 when it cannot connect.
int Hold(quint16 port, const QByteArray &bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // A test reading from it must not hang on a server that stays silent.
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (!bytes.isEmpty())
        ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    return fd;
}

// The server's log lines, caught from every thread.
class LogCatcher
{
public:
    LogCatcher()
    {
        self_ = this;
        previous_ = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &message) {
                const std::lock_guard lock(self_->mutex_);
                self_->lines_ << message;
            });
    }
    ~LogCatcher()
    {
        qInstallMessageHandler(previous_);
        self_ = nullptr;
    }
    QStringList Lines()
    {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    static inline LogCatcher *self_ = nullptr;
    QtMessageHandler previous_ = nullptr;
    std::mutex mutex_;
    QStringList lines_;
};

bool LoggedIn(const Seen &seen)
{
    const shared::DecodedReply r = shared::ParseReply(shared::FromWin1252(seen.Bytes));
    return seen.Closed && seen.Bytes.endsWith("!+!+!+") && r.Lines.size() == 1 &&
           r.Lines[0].startsWith(u"T"_s + shared::FieldSeparator);
}

} // namespace

class NetworkTest : public QObject
{
    Q_OBJECT
    QTemporaryDir dir_;
    QString db_;
    std::unique_ptr<server::OrderService> service_;

    quint16 Start(int workers = 2, int maxConnections = 64, int idleMs = 5000)
    {
        server::ServiceOptions o;
        o.Workers = workers;
        o.MaxConnections = maxConnections;
        o.IdleTimeoutMs = idleMs;
        return Start(o);
    }
    quint16 Start(server::ServiceOptions o)
    {
        o.DbUrl = db_;
        service_ = std::make_unique<server::OrderService>(o);
        QString error;
        if (!service_->Listen(QHostAddress::LocalHost, 0, &error))
            qWarning("listen: %s", qPrintable(error));
        return service_->Port();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        db_ = dir_.filePath(u"net.db"_s);
        auto storage = server::OpenStorage(db_);
        QVERIFY(server::SeedDemo(*storage, QDateTime::currentDateTime()));
    }
    void cleanup() { service_.reset(); }

    void requestInPieces_data()
    {
        QTest::addColumn<int>("pieces");
        QTest::newRow("whole") << 1;
        QTest::newRow("two") << 2;
        QTest::newRow("byte by byte, headers split") << 7;
    }
    void requestInPieces()
    {
        QFETCH(int, pieces);
        const quint16 port = Start();
        QVERIFY(port != 0);
        const QByteArray request = LoginRequest();
        QList<QByteArray> parts;
        const qsizetype step = (request.size() + pieces - 1) / pieces;
        for (qsizetype at = 0; at < request.size(); at += step)
            parts << request.mid(at, step);
        auto client = Client(port, parts, 30);
        const Seen seen = Wait(client);
        QVERIFY2(LoggedIn(seen), seen.Bytes.constData());
        QVERIFY(seen.Bytes.startsWith("HTTP/1.1 200 OK\r\n"));
    }

    void badRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("garbage") << QByteArray("HELLO THERE\r\n\r\n") << QByteArray("400");
        QTest::newRow("no p") << QByteArray("GET /krv201.php HTTP/1.1\r\n\r\n")
                              << QByteArray("400");
        QTest::newRow("over 64 KiB, no end")
            << QByteArray("GET /krv201.php?p=" + QByteArray(70000, 'x')) << QByteArray("413");
    }
    void badRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        const quint16 port = Start();
        auto client = Client(port, {request});
        const Seen seen = Wait(client);
        QVERIFY(seen.Closed);
        QVERIFY2(seen.Bytes.startsWith(QByteArray("HTTP/1.1 " + status)),
                 seen.Bytes.left(40).constData());
        QVERIFY(seen.Bytes.toUpper().contains("ERROR</TITLE>"));
    }

    // Stalled clients, more of them than there are workers, do not hold up
    // a desk that sends its request whole.
    void slowClientsDoNotBlock()
    {
        const quint16 port = Start(2, 64, 4000);
        std::vector<std::future<Seen>> stalled;
        for (int i = 0; i < 6; ++i)
            stalled.push_back(Client(port, {LoginRequest().left(20)}, 0, 10000));
        QTest::qWait(200);
        auto desk = Client(port, {LoginRequest()});
        const Seen seen = Wait(desk);
        QVERIFY(LoggedIn(seen));
        // Answered while the stalled ones still hung on; they are cut off
        // at their deadline, unanswered.
        for (auto &f : stalled) {
            const Seen s = Wait(f);
            QVERIFY(s.Closed);
            QVERIFY(s.Bytes.isEmpty());
            QVERIFY(seen.EndedAt < s.EndedAt);
        }
    }

    void idleConnectionClosed()
    {
        const quint16 port = Start(1, 64, 300);
        auto client = Client(port, {}, 0, 5000);
        const Seen seen = Wait(client);
        QVERIFY(seen.Closed);
        QVERIFY(seen.Ms < 4000);
        QTRY_COMPARE(service_->OpenConnections(), 0);
    }

    // With the table full of connections that sent nothing, or that were
    // given an error page and never closed, a new desk takes the place of
    // the oldest of them instead of waiting for them.
    void fullTableDropsSpareFirst_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("idle") << QByteArray();
        QTest::newRow("spent on an error page") << QByteArray("XX\r\n\r\n");
    }
    void fullTableDropsSpareFirst()
    {
        QFETCH(QByteArray, sent);
        // Deadlines far beyond a login's password check, even a sanitized
        // one on a loaded machine, so only the full table can end the first
        // holder first.
        server::ServiceOptions o;
        o.Workers = 1;
        o.MaxConnections = 2;
        o.IdleTimeoutMs = 8000;
        o.RequestTimeoutMs = 8000;
        o.DrainMs = 8000;
        const quint16 port = Start(o);
        const int holder1 = Hold(port, sent);
        QTRY_COMPARE(service_->OpenConnections(), 1);
        const int holder2 = Hold(port, sent);
        QTRY_COMPARE(service_->OpenConnections(), 2);
        // The desk gives up long before the holders' deadlines.
        auto desk = Client(port, {LoginRequest()}, 0, 4000);
        const Seen seen = Wait(desk);
        QVERIFY(LoggedIn(seen));
        // One holder made room; the other is left to its own deadline.
        QCOMPARE(service_->OpenConnections(), 1);
        ::close(holder1);
        ::close(holder2);
    }

    // A client given an error page that never closes is let go after a
    // short drain, not kept for the whole idle time.
    void spentConnectionClosedSoon()
    {
        server::ServiceOptions o;
        o.Workers = 1;
        o.IdleTimeoutMs = 8000;
        const quint16 port = Start(o);
        const int fd = Hold(port, "XX\r\n\r\n");
        QVERIFY(fd >= 0);
        QByteArray page;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            page.append(buffer, n);
        QVERIFY(page.startsWith("HTTP/1.1 400"));
        QTRY_COMPARE_WITH_TIMEOUT(service_->OpenConnections(), 0, o.IdleTimeoutMs / 2);
        ::close(fd);
    }

    // Many addresses of one network are capped as one client: past the cap
    // a connection from that network is closed at once, while a desk on
    // another network is served.
    void heldSocketsFromOneNetwork()
    {
        server::ServiceOptions o;
        o.Workers = 1;
        o.MaxPerNetwork = 3;
        o.IdleTimeoutMs = 8000;
        o.RequestTimeoutMs = 8000;
        const quint16 port = Start(o);
        std::vector<std::future<Seen>> held;
        for (int i = 0; i < 3; ++i)
            held.push_back(Client(port, {}, 0, 12000, u"127.0.0."_s + QString::number(10 + i)));
        QTRY_COMPARE(service_->OpenConnections(), 3);
        auto beyond = Client(port, {LoginRequest()}, 0, 5000, u"127.0.0.20"_s);
        const Seen refused = Wait(beyond);
        QVERIFY(refused.Closed);
        QVERIFY(refused.Bytes.isEmpty());
        auto desk = Client(port, {LoginRequest()}, 0, 5000, u"127.0.1.2"_s);
        QVERIFY(LoggedIn(Wait(desk)));
        service_.reset();
        for (auto &f : held)
            Wait(f);
    }

    void networkKey_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("same");
        QTest::newRow("IPv4 one /24") << u"192.0.2.1"_s << u"192.0.2.254"_s << true;
        QTest::newRow("IPv4 next /24") << u"192.0.2.1"_s << u"192.0.3.1"_s << false;
        QTest::newRow("IPv6 one /64") << u"2001:db8:1:2::1"_s << u"2001:db8:1:2:ffff::9"_s << true;
        QTest::newRow("IPv6 next /64") << u"2001:db8:1:2::1"_s << u"2001:db8:1:3::1"_s << false;
        QTest::newRow("mapped IPv4 in its /24") << u"::ffff:192.0.2.1"_s << u"192.0.2.7"_s << true;
        QTest::newRow("mapped IPv4 not all of IPv4")
            << u"::ffff:192.0.2.1"_s << u"::ffff:198.51.100.1"_s << false;
    }
    void networkKey()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, same);
        const auto raw = [](const QString &text) {
            unsigned char bytes[16];
            const bool v6 = text.contains(u':');
            if (::inet_pton(v6 ? AF_INET6 : AF_INET, text.toLatin1().constData(), bytes) != 1)
                return std::string();
            return std::string(reinterpret_cast<const char *>(bytes), v6 ? 16 : 4);
        };
        const std::string a = raw(first);
        const std::string b = raw(second);
        QVERIFY(!a.empty() && !b.empty());
        QCOMPARE(server::NetworkKey(a) == server::NetworkKey(b), same);
    }

    // A client trickling its request a byte at a time is still served, but
    // is read only now and then instead of at every byte.
    void tricklingClientIsPaced()
    {
        server::ServiceOptions o;
        o.Workers = 1;
        o.RequestTimeoutMs = 8000;
        const quint16 port = Start(o);
        const QByteArray request = LoginRequest();
        QList<QByteArray> bytes;
        for (const char c : request)
            bytes << QByteArray(1, c);
        auto client = Client(port, bytes, 2, 10000);
        QVERIFY(LoggedIn(Wait(client)));
        QVERIFY2(service_->RequestReads() < request.size() / 4,
                 qPrintable(QString::number(service_->RequestReads())));
    }

    // One client holding far more sockets than there are places, opening
    // each again as the server closes it, keeps no other desk waiting.
    void heldSocketsFromOneAddress()
    {
        const quint16 port = Start(server::ServiceOptions{});
        Holder holder(port, 2000);
        QTest::qWait(500);
        qint64 best = -1;
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto desk = Client(port, {LoginRequest()}, 0, 5000, u"127.0.0.2"_s);
            const Seen seen = Wait(desk);
            QVERIFY2(LoggedIn(seen), seen.Bytes.left(200).constData());
            best = best < 0 ? seen.Ms : qMin(best, seen.Ms);
        }
        qInfo("best of three desk logins beside 2,000 held sockets: %lld ms", best);
        QVERIFY2(best < 1000, qPrintable(QString::number(best)));
        holder.Stop();
    }

    // Many guesses at a department's password, from parallel connections
    // of one address, are answered slower and slower and are logged; a desk
    // elsewhere with the right password still logs in at once.
    void guessingSlowed()
    {
        LogCatcher log;
        const quint16 port = Start(4);
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::vector<std::future<void>> guessers;
        QElapsedTimer attack;
        attack.start();
        for (int t = 0; t < 8; ++t) {
            guessers.push_back(std::async(std::launch::async, [&, t] {
                for (int i = 0; !stop.load(); ++i) {
                    QTcpSocket s;
                    s.connectToHost(u"127.0.0.1"_s, port);
                    if (!s.waitForConnected(2000))
                        continue;
                    s.write(LoginRequest(u"G"_s + QString::number(t * 100000 + i)));
                    QByteArray bytes;
                    QElapsedTimer wait;
                    wait.start();
                    while (!bytes.contains("!+!+!+") && wait.elapsed() < 4000) {
                        s.waitForReadyRead(100);
                        bytes += s.readAll();
                        if (s.state() != QAbstractSocket::ConnectedState)
                            break;
                    }
                    bytes += s.readAll();
                    if (bytes.contains("!+!+!+") && !stop.load())
                        answered.fetch_add(1);
                }
            }));
        }
        QTest::qWait(1500);
        auto desk = Client(port, {LoginRequest()}, 0, 5000, u"127.0.0.2"_s);
        const Seen seen = Wait(desk);
        QTest::qWait(1500);
        stop.store(true);
        const double seconds = attack.elapsed() / 1000.0;
        const int guesses = answered.load();
        for (auto &g : guessers)
            g.wait();
        // The log is caught here, so the figures go out directly.
        std::fprintf(stderr,
                     "%d guesses answered in %.1f s; the right password from elsewhere took %lld"
                     " ms\n",
                     guesses, seconds, seen.Ms);
        QVERIFY(LoggedIn(seen));
        QVERIFY2(seen.Ms < 1000, qPrintable(QString::number(seen.Ms)));
        QVERIFY2(guesses / seconds < 10,
                 qPrintable(QString::number(guesses) + u" in "_s + QString::number(seconds)));
        bool logged = false;
        for (const QString &line : log.Lines())
            logged = logged || (line.contains(u"127.0.0.1"_s) && line.contains(u"department 1"_s) &&
                                line.contains(u"wrong login password"_s));
        QVERIFY(logged);
    }

    // A write lock held elsewhere: a write is answered with the server's
    // fault well inside the desk's limit, and a read sent after it on the
    // same worker does not wait for it, nor fail because a queued message
    // could not be taken off the queue.
    void lockHeldElsewhere()
    {
        const quint16 port = Start(1, 64, 10000);
        shared::Identity who = Demo();
        auto login = Client(port, {LoginRequest()});
        const shared::DecodedReply in = Decoded(Wait(login));
        QCOMPARE(in.Lines.size(), 1);
        const shared::LoginReply accepted =
            shared::LoginReply::Parse(in.Lines[0]).value_or(shared::LoginReply{});
        who.LoginKey = accepted.Key();
        who.LoginTag = accepted.Tag;
        QString order;
        {
            auto storage = server::OpenStorage(db_);
            order = QString::number(storage->LatestOrders(qint64(who.LoginKey), 1).at(0).Key);
            // Handing this over needs a write; the read must not fail for it.
            storage->QueueOutgoing(qint64(who.LoginKey), {u"Hei fra kontoret"_s, 0});
        }

        QSqlDatabase lock = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"lock"_s);
        lock.setDatabaseName(db_);
        QVERIFY(lock.open());
        {
            QSqlQuery q(lock);
            QVERIFY(q.exec(u"BEGIN IMMEDIATE"_s));
        }
        auto write = Client(port, {Request(5, u"PDPRINTED"_s, order, who)}, 0, 8000);
        QTest::qWait(200);
        auto read = Client(
            port, {Request(4, u"PRINTORD"_s, order + shared::FieldSeparator + u"SHOW"_s, who)}, 0,
            8000);
        const Seen r = Wait(read);
        const Seen w = Wait(write);
        {
            QSqlQuery q(lock);
            q.exec(u"ROLLBACK"_s);
        }
        lock.close();
        lock = QSqlDatabase();
        QSqlDatabase::removeDatabase(u"lock"_s);

        qInfo("under a held lock: read answered in %lld ms, write refused in %lld ms", r.Ms, w.Ms);
        QVERIFY(!Decoded(r).Lines.isEmpty());
        QVERIFY(Decoded(r).Message.isEmpty());
        QVERIFY(r.EndedAt < w.EndedAt);
        QVERIFY2(Decoded(w).Message.startsWith(u"Feil på serveren"_s), w.Bytes.constData());
        QVERIFY2(w.Ms < 5000, qPrintable(QString::number(w.Ms)));
        // With the lock gone the message comes with the next reply.
        auto next = Client(port, {Request(5, u"PDPRINTED"_s, order, who)});
        const shared::DecodedReply n = Decoded(Wait(next));
        QCOMPARE(n.Result, u"T"_s);
        QCOMPARE(n.Message, u"Hei fra kontoret"_s);
    }

    void manyDesksAtOnce()
    {
        const quint16 port = Start(4);
        std::vector<std::future<Seen>> desks;
        for (int i = 0; i < 24; ++i)
            desks.push_back(Client(port, {LoginRequest()}));
        for (auto &f : desks)
            QVERIFY(LoggedIn(Wait(f)));
        QTRY_COMPARE(service_->OpenConnections(), 0);
    }
};

QTEST_GUILESS_MAIN(NetworkTest)
#include "tst_server_network.moc"
