#include "server/net/service.h"

#include "server/log.h"
#include "server/net/http.h"
#include "server/net/metrics.h"
#include "server/net/throttle.h"
#include "server/protocol/handler.h"
#include "server/protocol/listcache.h"
#include "server/store/storage.h"

#include <QAtomicInteger>
#include <QByteArray>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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

std::string NetworkKey(const std::string &address)
{
    static constexpr char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
    if (address.size() == 16 && std::memcmp(address.data(), kMapped, sizeof kMapped) == 0)
        return address.substr(12, 3);
    // The lengths keep an IPv4 /24 and an IPv6 /64 apart.
    return address.substr(0, address.size() == 16 ? 8 : 3);
}

// What the workers share: the per-address and per-network connection
// counts, the password throttle, the gate on password checks and the lists
// laid out.
struct OrderService::Shared
{
    explicit Shared(int checks) : Checks(checks) {}

    GuessThrottle Throttle;
    CheckGate Checks;
    ListCache Lists;
    QAtomicInteger<qint64> RequestReads = 0;

    // False when the address, or its network, has its share of
    // connections already.
    bool AddConnection(const std::string &address, const std::string &network, int perAddress,
                       int perNetwork)
    {
        const std::lock_guard lock(mutex);
        int &a = counts[address];
        int &n = counts[network];
        if (a >= perAddress || n >= perNetwork) {
            if (a == 0)
                counts.erase(address);
            if (n == 0)
                counts.erase(network);
            return false;
        }
        ++a;
        ++n;
        return true;
    }
    void RemoveConnection(const std::string &address, const std::string &network)
    {
        const std::lock_guard lock(mutex);
        for (const std::string *key : {&address, &network}) {
            auto it = counts.find(*key);
            if (it != counts.end() && --it->second <= 0)
                counts.erase(it);
        }
    }

private:
    std::mutex mutex;
    // Addresses and networks in one table: their keys differ in length.
    std::unordered_map<std::string, int> counts;
};

namespace {

// How long a request that meets a lock held elsewhere keeps trying before
// it is answered with the server's fault: well inside the desk's 15 s.
constexpr qint64 kLockBudgetMs = 2000;
// A worker's statements wait this long for a lock, then the request is put
// aside and tried again, so the worker serves other desks meanwhile.
constexpr int kWorkerLockWaitMs = 20;
// After running out of descriptors, accepting is tried again this often.
constexpr qint64 kDescriptorRetryMs = 100;
// Every request is answered within this long of its arrival, with the
// server's fault when the database does not answer in time: well inside the
// desk's 15 s, with room for one attempt to connect after it.
constexpr qint64 kAnswerWithinMs = 6000;
// At most this much of a throttle's hold moves the deadline on, so a held
// request, too, is answered well before the desk gives up.
constexpr qint64 kHeldCountsMs = 5000;

// How long ago the client's last bytes came in: a request that waited in
// the socket while the worker was held up (a database that hung) is older
// than its accept.
qint64 DataAgeMs(int fd)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return 0;
    return qint64(info.tcpi_last_data_recv);
}

// A desk's request comes in one piece, or a few over a slow line. After
// this many reads without the whole request, a connection is read at most
// once per kReadPauseMs: a client trickling its request a byte at a time
// would otherwise cost a wakeup of the worker per byte.
constexpr int kFreeReads = 4;
constexpr qint64 kReadPauseMs = 50;

// The client's address as raw bytes (the key of the per-address count) and
// as text (for the log).
void PeerAddress(const sockaddr_storage &peer, std::string *key, QString *text)
{
    char buffer[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&peer);
        key->assign(reinterpret_cast<const char *>(&a->sin6_addr), sizeof a->sin6_addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buffer, sizeof buffer);
        *text = QString::fromLatin1(buffer);
        return;
    }
    const auto *a = reinterpret_cast<const sockaddr_in *>(&peer);
    key->assign(reinterpret_cast<const char *>(&a->sin_addr), sizeof a->sin_addr);
    // Dotted decimal as inet_ntop writes it, without the sprintf it goes
    // through for every connection.
    const auto *b = reinterpret_cast<const unsigned char *>(&a->sin_addr);
    char *p = buffer;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            *p++ = '.';
        p = std::to_chars(p, buffer + sizeof buffer, b[i]).ptr;
    }
    *text = QString::fromLatin1(buffer, p - buffer);
}

} // namespace

// One thread with its own listening socket, its own database connection
// and a plain epoll loop: every connection is read and written without
// blocking, so only the database work of a complete request takes the
// thread's time, and a request costs a handful of system calls. A request
// that must wait (a client held back after wrong passwords, a database
// locked elsewhere) is put aside and taken up again from the loop.
class OrderService::Worker
{
public:
    Worker(const ServiceOptions &o, int maxConnections, Shared &shared)
        : idleMs_(o.IdleTimeoutMs), requestMs_(qMin(o.RequestTimeoutMs, o.IdleTimeoutMs)),
          drainMs_(qMin(o.DrainMs, o.IdleTimeoutMs)), perAddress_(o.MaxPerAddress),
          perNetwork_(o.MaxPerNetwork), max_(maxConnections), shared_(shared)
    {}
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
        qint64 Opened = 0;
        qint64 Deadline = 0;
        bool Answered = false;
        bool Drain = false;
        // In the epoll set: only once the connection has to wait for
        // something, as most are served from accept to close at once.
        bool Watched = false;
        std::string AddressKey;
        std::string NetworkKey;
        QString Address;
        // Reads before the whole request came; past kFreeReads the
        // connection is left unwatched until ResumeAt.
        int Reads = 0;
        bool Paused = false;
        qint64 ResumeAt = 0;
        // A whole request put aside until RetryAt.
        QString Envelope;
        bool Parked = false;
        qint64 RetryAt = 0;
        qint64 FirstTry = 0;
        bool MetLock = false; // put aside because the database was locked
        qint64 Arrived = 0;   // when the request's last bytes came in
        qint64 HeldMs = 0;    // held back by the password throttles so far
    };

    void Run(const QString &url, std::promise<QString> &opened)
    {
        try {
            storage_ = OpenStorage(url);
            storage_->SetLockTimeout(kWorkerLockWaitMs);
            handler_ = std::make_unique<Handler>(*storage_);
            handler_->SetThrottle(&shared_.Throttle);
            handler_->SetCheckGate(&shared_.Checks);
            handler_->SetListCache(&shared_.Lists);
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
        const int sweepMs = qBound(10, qMin(requestMs_ / 4, drainMs_ / 2), 250);
        qint64 nextSweep = NowMs() + sweepMs;
        for (;;) {
            // Requests put aside, reads paused and a pause for descriptors
            // need a finer tick.
            const int timeout = parked_ > 0 || paused_ > 0 || outOfDescriptors_ ? 20 : sweepMs;
            const int n = ::epoll_wait(epoll_, events, 64, timeout);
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
            if (outOfDescriptors_ && now >= descriptorRetryAt_) {
                outOfDescriptors_ = false;
                UpdateListening();
            }
            if (parked_ > 0)
                RetryParked(now);
            if (paused_ > 0)
                ResumePaused(now);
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

    bool Watch(int fd, Connection &c, quint32 events)
    {
        if (!Watch(fd, events, c.Watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD))
            return false;
        c.Watched = true;
        return true;
    }

    // The listening socket is watched unless the table is full or the
    // process is out of descriptors: a listening socket left readable with
    // no way to accept would wake the loop without end.
    void UpdateListening()
    {
        const bool want = !tableFull_ && !outOfDescriptors_;
        if (want == listening_)
            return;
        listening_ = want;
        Watch(listen_, want ? quint32(EPOLLIN) : 0u, EPOLL_CTL_MOD);
    }

    // How cheap a connection is to lose, 0 for one that must stay: one
    // draining after an error page has had its answer; one held back after
    // wrong passwords is a guesser's, as a rule; one that has not delivered
    // a request yet is no desk, which sends its request right away.
    static int Spare(const Connection &c)
    {
        if (c.Answered)
            return c.Drain ? 3 : 0;
        if (c.Parked)
            return c.MetLock ? 0 : 2;
        return 1;
    }

    // Closes the oldest of the cheapest connections to lose. False when
    // every connection is busy with a desk's request.
    bool DropSpare()
    {
        // A few rounds at most: each round either closes one or serves one.
        for (int round = 0; round < 8; ++round) {
            int victim = -1;
            int rank = 0;
            qint64 opened = 0;
            for (const auto &[fd, c] : connections_) {
                const int r = Spare(c);
                if (r > rank || (r == rank && r > 0 && c.Opened < opened)) {
                    victim = fd;
                    rank = r;
                    opened = c.Opened;
                }
            }
            if (victim < 0)
                return false;
            // A desk's request may have come since the loop last looked:
            // that connection is no longer idle, and is served, not lost.
            int waiting = 0;
            if (rank == 1 && ::ioctl(victim, FIONREAD, &waiting) == 0 && waiting > 0) {
                Read(victim);
                if (open_.loadRelaxed() < max_)
                    return true;
                continue;
            }
            Close(victim);
            return true;
        }
        return false;
    }

    // A connection waits in the listen queue.
    bool Pending() const
    {
        pollfd p{listen_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }

    // A bounded batch per wakeup: under a flood of connections the loop
    // must still come round to the requests of those already taken.
    void AcceptAll()
    {
        for (int batch = 0; batch < 64; ++batch) {
            if (open_.loadRelaxed() >= max_) {
                // Still watched while nobody waits: a newcomer may take the
                // place of a connection that sent nothing.
                if (!Pending())
                    return;
                if (!DropSpare()) {
                    // Every place is busy with a request: new desks wait in
                    // the listen queue until one frees.
                    tableFull_ = true;
                    UpdateListening();
                    return;
                }
            }
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(listen_, reinterpret_cast<sockaddr *>(&peer), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    LogOutOfDescriptors(errno);
                    // A connection that never sent anything gives its
                    // descriptor to the next one; else wait for one to free.
                    if (DropSpare())
                        continue;
                    outOfDescriptors_ = true;
                    descriptorRetryAt_ = NowMs() + kDescriptorRetryMs;
                    UpdateListening();
                }
                return; // EAGAIN: all taken
            }
            std::string key;
            QString address;
            PeerAddress(peer, &key, &address);
            std::string network = NetworkKey(key);
            if (!shared_.AddConnection(key, network, perAddress_, perNetwork_)) {
                ::close(fd);
                qCDebug(lcServer).noquote()
                    << "refused a connection from" << address << "beyond its" << perAddress_
                    << "connections or its network's" << perNetwork_;
                continue;
            }
            const qint64 now = NowMs();
            Connection &c = connections_[fd];
            c.Opened = now;
            c.Deadline = now + requestMs_;
            c.AddressKey = std::move(key);
            c.NetworkKey = std::move(network);
            c.Address = std::move(address);
            open_.fetchAndAddRelaxed(1);
            metrics::ConnectionOpened();
            // The desk sends its request right after connecting; it is
            // often here already, and then the connection is done with
            // before the loop would ever need to watch it.
            Read(fd);
            auto it = connections_.find(fd);
            if (it != connections_.end() && !it->second.Watched && !Watch(fd, it->second, EPOLLIN))
                Close(fd);
        }
    }

    // Once in a while, with how often it happened since.
    void LogOutOfDescriptors(int error)
    {
        ++descriptorShortages_;
        const qint64 now = NowMs();
        if (now < nextDescriptorLog_)
            return;
        nextDescriptorLog_ = now + 10000;
        qCWarning(lcServer).noquote()
            << u"out of file descriptors (%1) with %2 connections on this worker, %3 time(s)"
               " since the last report: idle connections are dropped, else new connections"
               " wait until one frees"_s.arg(QString::fromLocal8Bit(std::strerror(error)))
                   .arg(open_.loadRelaxed())
                   .arg(descriptorShortages_);
        descriptorShortages_ = 0;
    }

    void Read(int fd)
    {
        auto it = connections_.find(fd);
        if (it == connections_.end())
            return;
        Connection &c = it->second;
        const bool taking = !c.Answered && !c.Parked;
        char chunk[16384];
        bool eof = false;
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                if (taking)
                    c.In.append(chunk, n);
                // A short read took all there was: asking again would only
                // hear EAGAIN. Whatever comes later wakes the loop.
                if (c.In.size() > MaxRequestBytes || size_t(n) < sizeof chunk)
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
        if (!taking) {
            // Draining after a refusal, a request put aside, or the client
            // left before taking the whole reply.
            if (eof)
                Close(fd);
            return;
        }
        const HttpRequest req = ParseHttpRequest(c.In);
        if (req.Status == ParseStatus::Incomplete) {
            if (eof)
                Close(fd);
            else
                CountRead(fd, c);
            return;
        }
        c.In = QByteArray();
        if (req.Status != ParseStatus::Complete) {
            // A refused request may still be coming in: closing with unread
            // input would reset the connection and lose the error page.
            c.Drain = true;
            Answer(fd, c, ErrorPageFor(req.Status));
            return;
        }
        c.Envelope = req.Envelope;
        c.FirstTry = NowMs();
        c.Arrived = c.FirstTry - DataAgeMs(fd);
        Serve(fd, c);
    }

    // Past its free reads a connection still short of its request is read
    // again only after a pause, however fast its bytes come.
    void CountRead(int fd, Connection &c)
    {
        shared_.RequestReads.fetchAndAddRelaxed(1);
        if (++c.Reads < kFreeReads)
            return;
        if (!c.Paused)
            ++paused_;
        c.Paused = true;
        c.ResumeAt = NowMs() + kReadPauseMs;
        if (!Watch(fd, c, 0))
            Close(fd);
    }

    // The connections waiting (flag) whose time (at) has come.
    std::vector<int> Due(bool Connection::*flag, qint64 Connection::*at, qint64 now) const
    {
        std::vector<int> due;
        for (const auto &[fd, c] : connections_) {
            if (c.*flag && c.*at <= now)
                due.push_back(fd);
        }
        return due;
    }

    void ResumePaused(qint64 now)
    {
        for (const int fd : Due(&Connection::Paused, &Connection::ResumeAt, now)) {
            auto it = connections_.find(fd);
            if (it == connections_.end())
                continue;
            it->second.Paused = false;
            --paused_;
            if (!Watch(fd, it->second, EPOLLIN)) {
                Close(fd);
                continue;
            }
            Read(fd);
        }
    }

    void Serve(int fd, Connection &c)
    {
        // A request that has waited out its time does no database work: its
        // desk gets its answer at once, and it claims no order for a desk
        // that may have given up.
        // Time the throttles held a password check back is not the
        // database's: it moves the deadline on, within what the desk waits.
        QElapsedTimer handling;
        handling.start();
        const qint64 deadline = c.Arrived + kAnswerWithinMs + qMin(c.HeldMs, kHeldCountsMs);
        Handler::Attempt a = NowMs() < deadline ? handler_->Try(c.Envelope, c.Address, deadline,
                                                                NowMs() - c.FirstTry)
                                                : Handler::Attempt{Handler::ServerFault()};
        const qint64 now = NowMs();
        if (!a.Answer && a.Locked && now + a.RetryInMs - c.FirstTry > kLockBudgetMs) {
            qCWarning(lcServer) << "the database stayed locked for" << now - c.FirstTry
                                << "ms; request answered with a server fault";
            a.Answer = Handler::ServerFault();
        }
        if (!a.Answer) {
            c.Parked = true;
            c.MetLock = a.Locked;
            c.RetryAt = now + a.RetryInMs;
            if (!a.Locked)
                c.HeldMs += a.RetryInMs;
            c.Deadline = qMax(c.Deadline, c.RetryAt + idleMs_);
            ++parked_;
            return;
        }
        if (metrics::Enabled()) {
            // A request put aside waited from its first try; one answered at
            // once took the handler's time, finer than NowMs() measures.
            const double waited = c.RetryAt != 0 ? double(now - c.FirstTry) / 1000 : 0;
            metrics::Answered(c.Envelope, *a.Answer,
                              waited + double(handling.nsecsElapsed()) / 1e9);
        }
        c.Envelope.clear();
        Answer(fd, c, HttpReply(*a.Answer));
    }

    void Answer(int fd, Connection &c, QByteArray bytes)
    {
        c.Answered = true;
        c.Out = std::move(bytes);
        c.Deadline = NowMs() + idleMs_;
        Write(fd);
    }

    void RetryParked(qint64 now)
    {
        const std::vector<int> due = Due(&Connection::Parked, &Connection::RetryAt, now);
        // One request that meets the lock again speaks for the others put
        // aside for it: each try costs the worker a short wait, and the
        // desks' reads must not queue behind a row of such tries.
        bool locked = false;
        for (const int fd : due) {
            auto it = connections_.find(fd);
            if (it == connections_.end())
                continue;
            Connection &c = it->second;
            if (locked && c.MetLock && now - c.FirstTry < kLockBudgetMs) {
                c.RetryAt = now + 50;
                continue;
            }
            c.Parked = false;
            --parked_;
            Serve(fd, c);
            auto again = connections_.find(fd);
            locked = locked ||
                     (again != connections_.end() && again->second.Parked && again->second.MetLock);
        }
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
                if (!Watch(fd, c, EPOLLOUT))
                    Close(fd);
                return;
            }
            Close(fd);
            return;
        }
        if (c.Drain) {
            // Our side is done; the rest of the input is read and dropped
            // until the client closes or the short drain deadline passes: a
            // client that never closes must not keep the place.
            c.Deadline = NowMs() + drainMs_;
            ::shutdown(fd, SHUT_WR);
            if (!Watch(fd, c, EPOLLIN))
                Close(fd);
            return;
        }
        Close(fd);
    }

    void Close(int fd)
    {
        auto it = connections_.find(fd);
        if (it == connections_.end())
            return;
        if (it->second.Parked)
            --parked_;
        if (it->second.Paused)
            --paused_;
        const bool watched = it->second.Watched;
        shared_.RemoveConnection(it->second.AddressKey, it->second.NetworkKey);
        connections_.erase(it);
        if (watched)
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        open_.fetchAndSubRelaxed(1);
        metrics::ConnectionClosed();
        // A descriptor and a place in the table are free again.
        outOfDescriptors_ = false;
        if (open_.loadRelaxed() < max_)
            tableFull_ = false;
        UpdateListening();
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
        for (const int fd : late) {
            // A request that came in while the worker waited for the database
            // is late by the worker's fault, not the client's: it is answered.
            auto it = connections_.find(fd);
            if (it != connections_.end() && !it->second.Answered && !it->second.Parked)
                Read(fd);
            it = connections_.find(fd);
            if (it != connections_.end() && it->second.Deadline <= now)
                Close(fd);
        }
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
    int requestMs_;
    int drainMs_;
    int perAddress_;
    int perNetwork_;
    int max_;
    Shared &shared_;
    int listen_ = -1;
    int epoll_ = -1;
    int wake_ = -1;
    bool listening_ = true;
    bool tableFull_ = false;
    bool outOfDescriptors_ = false;
    qint64 nextDescriptorLog_ = 0;
    qint64 descriptorShortages_ = 0;
    qint64 descriptorRetryAt_ = 0;
    int parked_ = 0;
    int paused_ = 0;
    QAtomicInteger<int> open_ = 0;
    std::unordered_map<int, Connection> connections_;
    std::unique_ptr<Storage> storage_;
    std::unique_ptr<Handler> handler_;
    std::thread thread_;
};

// Half the workers at most check the passwords of strangers at once; the
// others stay free for the desks.
OrderService::OrderService(ServiceOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options)),
      shared_(std::make_unique<Shared>(qMax(1, options_.Workers / 2)))
{}

int DefaultWorkers()
{
    return qBound(2, QThread::idealThreadCount(), 4);
}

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
    // A deep listen queue (the kernel caps it at somaxconn): under a flood
    // of connections a desk then waits its turn in the queue, taken within
    // milliseconds, instead of having its connection dropped unseen and
    // trying again only a second later.
    const int backlog = qMax(4096, options_.MaxConnections);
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
        auto w = std::make_unique<Worker>(options_, share, *shared_);
        const QString failure = w->Start(options_.DbUrl, fd);
        workers_.push_back(std::move(w));
        if (!failure.isEmpty()) {
            *error = failure;
            return false;
        }
    }
    return true;
}

qint64 OrderService::RequestReads() const
{
    return shared_->RequestReads.loadRelaxed();
}

int OrderService::OpenConnections() const
{
    int n = 0;
    for (const auto &w : workers_)
        n += w->Open();
    return n;
}

} // namespace server
