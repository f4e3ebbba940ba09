#include "server/service.h"

#include "server/handler.h"
#include "server/http.h"
#include "server/storage.h"

#include <QAtomicInteger>
#include <QByteArray>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

using namespace Qt::StringLiterals;

namespace server {

namespace {

// A listening socket that shares its port with the other workers'
// (SO_REUSEPORT): the kernel spreads new connections over the workers, so a
// connection is accepted and served on one thread without any hand-over.
// With probe, a socket only bound, without sharing: it fails where anyone
// listens on the port already.
int ListenSocket(const QHostAddress &address, quint16 port, int backlog, QString *error,
                 bool probe = false)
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
    if ((!probe && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
        (!probe && ::listen(fd, backlog) != 0)) {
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

qint64 NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// One thread with its own listening socket, its own database connection
// and a plain epoll loop: every connection is read and written without
// blocking, so only the database work of a complete request takes the
// thread's time, and a request costs a handful of system calls.
class OrderService::Worker
{
public:
    Worker(int idleMs, int maxConnections) : idleMs_(idleMs), max_(maxConnections) {}
    ~Worker() { Stop(); }

    // Starts the thread; gives the reason when the database or the loop
    // cannot be set up.
    QString Start(const QString &url, int listenFd)
    {
        listen_ = listenFd;
        std::promise<QString> opened;
        std::future<QString> result = opened.get_future();
        thread_ = std::thread([this, url, p = std::move(opened)]() mutable { Run(url, p); });
        const QString failure = result.get();
        if (!failure.isEmpty())
            Stop();
        return failure;
    }

    void Stop()
    {
        if (!thread_.joinable())
            return;
        if (wake_ >= 0) {
            const quint64 one = 1;
            [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
        }
        thread_.join();
    }

    int Open() const { return open_.loadRelaxed(); }

private:
    struct Connection
    {
        QByteArray In;
        QByteArray Out;
        qsizetype Sent = 0;
        qint64 Deadline = 0;
        bool Answered = false;
        bool Drain = false;
    };

    void Run(const QString &url, std::promise<QString> &opened)
    {
        try {
            storage_ = OpenStorage(url);
            handler_ = std::make_unique<Handler>(*storage_);
        } catch (const StorageError &e) {
            ::close(listen_);
            opened.set_value(QString::fromLocal8Bit(e.what()));
            return;
        }
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0 || !Watch(listen_, EPOLLIN, EPOLL_CTL_ADD) ||
            !Watch(wake_, EPOLLIN, EPOLL_CTL_ADD)) {
            const QString why = QString::fromLocal8Bit(std::strerror(errno));
            Cleanup();
            opened.set_value(u"event loop: "_s + why);
            return;
        }
        opened.set_value({});
        Loop();
        Cleanup();
    }

    void Loop()
    {
        epoll_event events[64];
        const int sweepMs = qBound(10, idleMs_ / 4, 250);
        qint64 nextSweep = NowMs() + sweepMs;
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, 64, sweepMs);
            if (n < 0 && errno != EINTR)
                return;
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_)
                    return;
                if (fd == listen_)
                    AcceptAll();
                else if (events[i].events & EPOLLOUT)
                    Write(fd);
                else
                    Read(fd);
            }
            const qint64 now = NowMs();
            if (now >= nextSweep) {
                Sweep(now);
                nextSweep = now + sweepMs;
            }
        }
    }

    bool Watch(int fd, quint32 events, int op)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        return ::epoll_ctl(epoll_, op, fd, &ev) == 0;
    }

    void AcceptAll()
    {
        while (open_.loadRelaxed() < max_) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return; // EAGAIN, or out of descriptors: the rest wait
            }
            if (!Watch(fd, EPOLLIN, EPOLL_CTL_ADD)) {
                ::close(fd);
                continue;
            }
            connections_[fd].Deadline = NowMs() + idleMs_;
            open_.fetchAndAddRelaxed(1);
            // The desk sends its request right after connecting; it is
            // often here already.
            Read(fd);
        }
        // Beyond the limit new desks wait in the listen queue.
        if (!paused_) {
            paused_ = true;
            Watch(listen_, 0, EPOLL_CTL_MOD);
        }
    }

    void Read(int fd)
    {
        auto it = connections_.find(fd);
        if (it == connections_.end())
            return;
        Connection &c = it->second;
        char chunk[16384];
        bool eof = false;
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                if (!c.Answered)
                    c.In.append(chunk, n);
                if (c.In.size() > MaxRequestBytes)
                    break;
                continue;
            }
            if (n == 0) {
                eof = true;
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            Close(fd);
            return;
        }
        if (c.Answered) {
            // Draining after a refusal, or the client left before taking
            // the whole reply.
            if (eof)
                Close(fd);
            return;
        }
        const HttpRequest req = ParseHttpRequest(c.In);
        if (req.Status == ParseStatus::Incomplete) {
            if (eof)
                Close(fd);
            return;
        }
        c.Answered = true;
        // A refused request may still be coming in: closing with unread
        // input would reset the connection and lose the error page.
        c.Drain = req.Status != ParseStatus::Complete;
        c.Out = req.Status == ParseStatus::Complete ? HttpReply(handler_->Handle(req.Envelope))
                                                    : ErrorPageFor(req.Status);
        c.In = QByteArray();
        Write(fd);
    }

    void Write(int fd)
    {
        auto it = connections_.find(fd);
        if (it == connections_.end())
            return;
        Connection &c = it->second;
        while (c.Sent < c.Out.size()) {
            const ssize_t n =
                ::send(fd, c.Out.constData() + c.Sent, size_t(c.Out.size() - c.Sent), MSG_NOSIGNAL);
            if (n > 0) {
                c.Sent += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The rest when the client takes it, within the deadline.
                Watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
                return;
            }
            Close(fd);
            return;
        }
        if (c.Drain) {
            // Our side is done; the rest of the input is read and dropped
            // until the client closes or the deadline passes.
            ::shutdown(fd, SHUT_WR);
            Watch(fd, EPOLLIN, EPOLL_CTL_MOD);
            return;
        }
        Close(fd);
    }

    void Close(int fd)
    {
        if (connections_.erase(fd) == 0)
            return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        open_.fetchAndSubRelaxed(1);
        if (paused_ && open_.loadRelaxed() < max_) {
            paused_ = false;
            Watch(listen_, EPOLLIN, EPOLL_CTL_MOD);
        }
    }

    // Cuts off connections past their deadline: a client that does not
    // deliver its request, or does not take its reply, in time.
    void Sweep(qint64 now)
    {
        std::vector<int> late;
        for (const auto &[fd, c] : connections_) {
            if (c.Deadline <= now)
                late.push_back(fd);
        }
        for (const int fd : late)
            Close(fd);
    }

    void Cleanup()
    {
        std::vector<int> fds;
        for (const auto &entry : connections_)
            fds.push_back(entry.first);
        for (const int fd : fds)
            Close(fd);
        if (listen_ >= 0)
            ::close(listen_);
        listen_ = -1;
        if (epoll_ >= 0)
            ::close(epoll_);
        epoll_ = -1;
        // wake_ stays open until the thread is joined; Stop writes to it.
        handler_.reset();
        storage_.reset();
    }

public:
    void CloseWake()
    {
        if (wake_ >= 0)
            ::close(wake_);
        wake_ = -1;
    }

private:
    int idleMs_;
    int max_;
    int listen_ = -1;
    int epoll_ = -1;
    int wake_ = -1;
    bool paused_ = false;
    QAtomicInteger<int> open_ = 0;
    std::unordered_map<int, Connection> connections_;
    std::unique_ptr<Storage> storage_;
    std::unique_ptr<Handler> handler_;
    std::thread thread_;
};

OrderService::OrderService(ServiceOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options))
{}

OrderService::~OrderService()
{
    for (auto &w : workers_) {
        w->Stop();
        w->CloseWake();
    }
}

bool OrderService::Listen(const QHostAddress &address, quint16 port, QString *error)
{
    const int count = qMax(1, options_.Workers);
    // Each worker takes its share of the connection limit.
    const int share = qMax(1, options_.MaxConnections / count);
    const int backlog = qMax(64, options_.MaxConnections);
    // A shared port would also let a second server (another krvserver by
    // mistake, perhaps on another database) join this one and take part of
    // the desks' requests; the port must be free before we share it.
    if (port != 0) {
        const int probe = ListenSocket(address, port, backlog, error, true);
        if (probe < 0)
            return false;
        ::close(probe);
    }
    for (int i = 0; i < count; ++i) {
        // The first socket fixes the port (port 0 picks a free one); the
        // others join it.
        const int fd = ListenSocket(address, i == 0 ? port : port_, backlog, error);
        if (fd < 0)
            return false;
        if (i == 0)
            port_ = BoundPort(fd);
        auto w = std::make_unique<Worker>(options_.IdleTimeoutMs, share);
        const QString failure = w->Start(options_.DbUrl, fd);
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
        n += w->Open();
    return n;
}

} // namespace server
