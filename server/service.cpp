#include "server/service.h"

#include "server/handler.h"
#include "server/http.h"
#include "server/storage.h"

#include <QElapsedTimer>
#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace server {

namespace {

// A listening socket that shares its port with the other workers'
// (SO_REUSEPORT): the kernel spreads new connections over the workers, so a
// connection is accepted and served on one thread without any hand-over.
int ListenSocket(const QHostAddress &address, quint16 port, int backlog, QString *error)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        family = AF_INET6;
        auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        const Q_IPV6ADDR ip = address.toIPv6Address();
        std::memcpy(&a->sin6_addr, &ip, sizeof ip);
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *a;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
        ::listen(fd, backlog) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

quint16 BoundPort(int fd)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return 0;
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
}

} // namespace

// Lives in its own thread with its own listening socket and database
// connection. Every connection is read and written without blocking, so
// only the database work of a complete request takes the thread's time.
class OrderService::Worker : public QTcpServer
{
public:
    Worker(int idleMs, int maxConnections) : idleMs_(idleMs), max_(maxConnections)
    {
        clock_.start();
        sweep_.setInterval(qBound(10, idleMs / 4, 250));
        QObject::connect(&sweep_, &QTimer::timeout, this, [this] { Sweep(); });
    }

    // Runs in the worker thread.
    QString Open(const QString &url, int listenFd)
    {
        try {
            storage_ = OpenStorage(url);
            handler_ = std::make_unique<Handler>(*storage_);
        } catch (const StorageError &e) {
            ::close(listenFd);
            return QString::fromLocal8Bit(e.what());
        }
        if (!setSocketDescriptor(listenFd)) {
            ::close(listenFd);
            return errorString();
        }
        return {};
    }
    void Close()
    {
        close();
        sweep_.stop();
        const QList<QTcpSocket *> sockets = findChildren<QTcpSocket *>();
        for (QTcpSocket *s : sockets)
            delete s;
        handler_.reset();
        storage_.reset();
    }
    int Open() const { return open_.loadRelaxed(); }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            ::close(int(descriptor));
            delete socket;
            return;
        }
        // Beyond the limit new desks wait in the listen queue.
        if (open_.fetchAndAddRelaxed(1) + 1 >= max_)
            pauseAccepting();
        deadlines_.insert(socket, clock_.elapsed() + idleMs_);
        if (!sweep_.isActive())
            sweep_.start();
        auto buffer = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        QObject::connect(socket, &QObject::destroyed, this, [this, socket] {
            deadlines_.remove(socket);
            if (open_.fetchAndSubRelaxed(1) - 1 < max_)
                resumeAccepting();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, answered] {
            if (*answered) {
                socket->readAll();
                return;
            }
            buffer->append(socket->readAll());
            const HttpRequest req = ParseHttpRequest(*buffer);
            if (req.Status == ParseStatus::Incomplete)
                return;
            *answered = true;
            const QByteArray reply = req.Status == ParseStatus::Complete
                                         ? HttpReply(handler_->Handle(req.Envelope))
                                         : ErrorPageFor(req.Status);
            *buffer = QByteArray();
            socket->write(reply);
            // A reply fits the socket buffer: written now, the connection
            // closes without another turn of the event loop.
            socket->flush();
            socket->disconnectFromHost();
        });
        // The desk sends its request right after connecting; it is usually
        // here already.
        socket->waitForReadyRead(0);
    }

    // Cuts off connections past their deadline: a client that does not
    // deliver its request, or does not take its reply, in time.
    void Sweep()
    {
        const qint64 now = clock_.elapsed();
        QList<QTcpSocket *> late;
        for (auto it = deadlines_.cbegin(); it != deadlines_.cend(); ++it) {
            if (it.value() <= now)
                late << it.key();
        }
        for (QTcpSocket *s : late) {
            deadlines_.remove(s);
            s->abort();
            s->deleteLater();
        }
        if (deadlines_.isEmpty())
            sweep_.stop();
    }

private:
    int idleMs_;
    int max_;
    QAtomicInteger<int> open_ = 0;
    // One timer per worker rather than one per connection.
    QElapsedTimer clock_;
    QTimer sweep_{this};
    QHash<QTcpSocket *, qint64> deadlines_;
    std::unique_ptr<Storage> storage_;
    std::unique_ptr<Handler> handler_;
};

struct OrderService::WorkerThread
{
    QThread Thread;
    Worker *Object = nullptr;
};

OrderService::OrderService(ServiceOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options))
{}

OrderService::~OrderService()
{
    for (auto &w : workers_) {
        QMetaObject::invokeMethod(
            w->Object, [o = w->Object] { o->Close(); }, Qt::BlockingQueuedConnection);
        w->Thread.quit();
        w->Thread.wait();
        delete w->Object;
    }
}

bool OrderService::Listen(const QHostAddress &address, quint16 port, QString *error)
{
    const int count = qMax(1, options_.Workers);
    // Each worker takes its share of the connection limit.
    const int share = qMax(1, options_.MaxConnections / count);
    const int backlog = qMax(64, options_.MaxConnections);
    for (int i = 0; i < count; ++i) {
        // The first socket fixes the port (port 0 picks a free one); the
        // others join it.
        const int fd = ListenSocket(address, i == 0 ? port : port_, backlog, error);
        if (fd < 0)
            return false;
        if (i == 0)
            port_ = BoundPort(fd);
        auto w = std::make_unique<WorkerThread>();
        w->Object = new Worker(options_.IdleTimeoutMs, share);
        w->Object->moveToThread(&w->Thread);
        w->Thread.start();
        QString failure;
        QMetaObject::invokeMethod(
            w->Object,
            [o = w->Object, url = options_.DbUrl, fd, &failure] { failure = o->Open(url, fd); },
            Qt::BlockingQueuedConnection);
        workers_.push_back(std::move(w));
        if (!failure.isEmpty()) {
            *error = failure;
            return false;
        }
    }
    return true;
}

int OrderService::OpenConnections() const
{
    int n = 0;
    for (const auto &w : workers_)
        n += w->Object->Open();
    return n;
}

} // namespace server
