// The server's connection handling in process: requests in pieces, slow and
// idle clients, the size and connection limits, many clients at once.
#include "server/demo.h"
#include "server/service.h"
#include "server/storage.h"
#include "shared/text.h"
#include "shared/wire.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <memory>
#include <thread>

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
                         int timeoutMs = 10000)
{
    return std::async(std::launch::async, [=] {
        Seen seen;
        QElapsedTimer clock;
        clock.start();
        QTcpSocket s;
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

QByteArray LoginRequest()
{
    shared::Identity who;
    who.CompanyId = server::DemoCompanyId;
    who.DepartmentNo = QString::number(server::DemoDepartmentNo);
    who.DepartmentPassword = server::DemoPassword;
    return shared::HttpRequest(shared::UrlEncodeEnvelope(shared::BuildEnvelope(1, {}, {}, who)),
                               u"127.0.0.1"_s);
}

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
        o.DbUrl = db_;
        o.Workers = workers;
        o.MaxConnections = maxConnections;
        o.IdleTimeoutMs = idleMs;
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

    // With the limit reached, a new desk waits in the listen queue and is
    // served when a place frees up.
    void connectionLimit()
    {
        const quint16 port = Start(1, 2, 2000);
        auto idle1 = Client(port, {}, 0, 5000);
        auto idle2 = Client(port, {}, 0, 5000);
        QTRY_COMPARE(service_->OpenConnections(), 2);
        auto desk = Client(port, {LoginRequest()});
        QTest::qWait(300);
        QCOMPARE(service_->OpenConnections(), 2);
        const Seen seen = Wait(desk);
        QVERIFY(LoggedIn(seen));
        QVERIFY(seen.Ms >= 500); // it had to wait for the idle ones to go
        Wait(idle1);
        Wait(idle2);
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
