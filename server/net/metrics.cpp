/*
 * Keeps process-wide figures for the desk service: per-command request counts by result with
 * latency histograms, plus connection, login and database counters. The command map and the outage
 * total sit behind one mutex; the rest are relaxed atomics. Every recording call does nothing
 * until Enable, which MetricsServer::Listen calls. Render writes the figures in the Prometheus
 * text format. MetricsServer answers /metrics and /healthz over a small HTTP listener and reads
 * the orders waiting to print through a storage it opens lazily and drops on error.
 */
#include "server/net/metrics.h"

#include "server/log.h"
#include "server/protocol/handler.h"
#include "server/store/storage.h"
#include "shared/protocol.h"
#include "shared/wire.h"

#include <QMutex>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <array>
#include <atomic>
#include <map>

using namespace Qt::StringLiterals;

namespace server {

namespace metrics {

namespace {

// Upper bounds in seconds: a desk's call takes well under a millisecond
// when all is well, and seconds when a lock or the throttle holds it.
constexpr std::array<double, 14> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// The values index the per-result arrays, and ResultCount gives their size.
enum Result
{
    Ok,
    Refused,
    Fault,
    ResultCount
};
// The names must follow the enum's order, since Render pairs them by index.
constexpr std::array<const char *, ResultCount> kResultNames = {"ok", "refused", "fault"};

// Count also includes requests slower than the last bound, which land in no bucket and appear only
// under +Inf.
struct CommandFigures
{
    std::array<quint64, ResultCount> Results{};
    std::array<quint64, kBuckets.size()> Buckets{}; // not cumulative here
    quint64 Count = 0;
    double Seconds = 0;
};

struct Figures
{
    // The lock guards Commands and outageSeconds; the atomics need no lock.
    QMutex Lock;
    std::map<QString, CommandFigures> Commands;
};

Figures &All()
{
    // A function-local static is built on first use, so no recording call sees it unbuilt.
    static Figures figures;
    return figures;
}

std::atomic<bool> enabled{false};
std::atomic<qint64> openConnections{0};
std::atomic<quint64> throttledLogins{0};
std::atomic<quint64> databaseErrors{0};
// Used as a 0 or 1 gauge.
std::atomic<int> databaseDown{0};
std::atomic<quint64> databaseOutages{0};
std::atomic<quint64> databaseReconnects{0};
double outageSeconds = 0; // under All().Lock

// Only the commands the protocol has become label values: a client
// sending made-up names must not grow the figures without end.
QString CommandLabel(QStringView envelope)
{
    // An unparsable envelope is counted as "invalid". A login is recognised by its call number
    // alone, and an unknown command becomes "other".
    const shared::ParsedEnvelope env = shared::ParseEnvelope(envelope);
    if (!env.Valid)
        return u"invalid"_s;
    if (env.CallNo == shared::calls::Login)
        return shared::commands::LoginLabel;
    return Handler::KnowsCommand(env.CallNo, env.Command) ? env.Command : u"other"_s;
}

Result ResultOf(const Reply &reply)
{
    // A fault is recognised by the exact text of the server-fault message.
    if (reply.Message == Handler::ServerFault().Message)
        return Fault;
    // A refused login answers with its "F" line; every other refusal is a
    // message alone.
    if (!reply.Lines.isEmpty() && reply.Lines.first().startsWith(u'F') && !reply.Message.isEmpty())
        return Refused;
    // A reply carrying only a message is a refusal; any reply with content counts as ok, even if
    // it also carries a message.
    if (!reply.Message.isEmpty() && reply.Lines.isEmpty() && reply.EncodedLines.isEmpty() &&
        reply.Result.isEmpty())
        return Refused;
    return Ok;
}

// A label value with \, " and line ends escaped as the text format wants.
QByteArray Label(const QString &value)
{
    QByteArray out;
    // The escaping works on UTF-8 bytes; multi-byte sequences never contain these ASCII bytes, so
    // they pass through unchanged.
    for (const char c : value.toUtf8()) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

QByteArray Number(double value)
{
    // Seventeen significant digits are enough to write any double so it reads back exactly.
    return QByteArray::number(value, 'g', 17);
}

} // namespace

void Enable()
{
    // Relaxed order is enough, since the flag publishes no other data.
    enabled.store(true, std::memory_order_relaxed);
}

bool Enabled()
{
    return enabled.load(std::memory_order_relaxed);
}

void Answered(QStringView envelope, const Reply &reply, double seconds)
{
    if (!Enabled())
        return;
    const QString command = CommandLabel(envelope);
    const Result result = ResultOf(reply);
    size_t bucket = 0;
    // The bucket is the first bound at or above seconds. Example: 0.003 passes 0.0005, 0.001 and
    // 0.0025 and lands in bucket 3 (0.005); anything over 10 ends at 14 and fills no bucket.
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket])
        ++bucket;
    Figures &all = All();
    const QMutexLocker locker(&all.Lock);
    // operator[] creates the entry on first use; CommandLabel keeps the set of keys bounded.
    CommandFigures &f = all.Commands[command];
    ++f.Results[result];
    if (bucket < kBuckets.size())
        ++f.Buckets[bucket];
    ++f.Count;
    f.Seconds += seconds;
}

void ConnectionOpened()
{
    if (Enabled())
        openConnections.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionClosed()
{
    if (Enabled())
        openConnections.fetch_sub(1, std::memory_order_relaxed);
}

void LoginThrottled()
{
    if (Enabled())
        throttledLogins.fetch_add(1, std::memory_order_relaxed);
}

void DatabaseError()
{
    if (Enabled())
        databaseErrors.fetch_add(1, std::memory_order_relaxed);
}

void DatabaseWentAway()
{
    if (!Enabled())
        return;
    // The gauge goes up and the outage is counted once per call.
    databaseDown.store(1, std::memory_order_relaxed);
    databaseOutages.fetch_add(1, std::memory_order_relaxed);
}

void DatabaseBack(double seconds)
{
    if (!Enabled())
        return;
    databaseDown.store(0, std::memory_order_relaxed);
    // outageSeconds is a plain double and shares the lock with Commands.
    const QMutexLocker locker(&All().Lock);
    outageSeconds += seconds;
}

void DatabaseReconnected()
{
    if (Enabled())
        databaseReconnects.fetch_add(1, std::memory_order_relaxed);
}

QByteArray Render(const std::vector<WaitingToPrint> &waiting)
{
    std::map<QString, CommandFigures> commands;
    {
        Figures &all = All();
        const QMutexLocker locker(&all.Lock);
        // The map is copied under the lock, so formatting runs without holding it.
        commands = all.Commands;
    }
    QByteArray out;
    out += "# HELP krv_requests_total Desk requests answered, by command and result.\n"
           "# TYPE krv_requests_total counter\n";
    for (const auto &[command, f] : commands) {
        // Every result name is written for each command, zeros included.
        for (size_t r = 0; r < kResultNames.size(); ++r) {
            out += "krv_requests_total{command=\"" + Label(command) + "\",result=\"" +
                   kResultNames[r] + "\"} " + QByteArray::number(f.Results[r]) + '\n';
        }
    }
    out += "# HELP krv_request_duration_seconds Time from a request's arrival to its answer.\n"
           "# TYPE krv_request_duration_seconds histogram\n";
    for (const auto &[command, f] : commands) {
        const QByteArray name = "krv_request_duration_seconds";
        const QByteArray label = "command=\"" + Label(command) + '"';
        quint64 cumulative = 0;
        for (size_t b = 0; b < kBuckets.size(); ++b) {
            // The stored buckets are per range and are summed here, as the format wants. Example:
            // stored 2, 1, 0 give le 0.0005 → 2, le 0.001 → 3, le 0.0025 → 3.
            cumulative += f.Buckets[b];
            out += name + "_bucket{" + label + ",le=\"" + Number(kBuckets[b]) + "\"} " +
                   QByteArray::number(cumulative) + '\n';
        }
        // +Inf uses Count, which includes the requests slower than every bound.
        out += name + "_bucket{" + label + ",le=\"+Inf\"} " + QByteArray::number(f.Count) + '\n';
        out += name + "_sum{" + label + "} " + Number(f.Seconds) + '\n';
        out += name + "_count{" + label + "} " + QByteArray::number(f.Count) + '\n';
    }
    out += "# HELP krv_open_connections Desk connections open now.\n"
           "# TYPE krv_open_connections gauge\n"
           "krv_open_connections " +
           QByteArray::number(openConnections.load(std::memory_order_relaxed)) + '\n';
    out += "# HELP krv_throttled_logins_total Logins held back after wrong passwords.\n"
           "# TYPE krv_throttled_logins_total counter\n"
           "krv_throttled_logins_total " +
           QByteArray::number(throttledLogins.load(std::memory_order_relaxed)) + '\n';
    out += "# HELP krv_database_errors_total Database statements that failed.\n"
           "# TYPE krv_database_errors_total counter\n"
           "krv_database_errors_total " +
           QByteArray::number(databaseErrors.load(std::memory_order_relaxed)) + '\n';
    double outageTotal = 0;
    {
        // The outage total is read under the same lock that DatabaseBack writes it under.
        const QMutexLocker locker(&All().Lock);
        outageTotal = outageSeconds;
    }
    out += "# HELP krv_database_down Whether the database is unreachable now.\n"
           "# TYPE krv_database_down gauge\n"
           "krv_database_down " +
           QByteArray::number(databaseDown.load(std::memory_order_relaxed)) + '\n';
    out += "# HELP krv_database_outages_total Times the database became unreachable.\n"
           "# TYPE krv_database_outages_total counter\n"
           "krv_database_outages_total " +
           QByteArray::number(databaseOutages.load(std::memory_order_relaxed)) + '\n';
    out += "# HELP krv_database_outage_seconds_total How long the outages that ended lasted.\n"
           "# TYPE krv_database_outage_seconds_total counter\n"
           "krv_database_outage_seconds_total " +
           QByteArray::number(outageTotal, 'f', 3) + '\n';
    out += "# HELP krv_database_reconnects_total Connections the database dropped, opened again at "
           "once.\n"
           "# TYPE krv_database_reconnects_total counter\n"
           "krv_database_reconnects_total " +
           QByteArray::number(databaseReconnects.load(std::memory_order_relaxed)) + '\n';
    out += "# HELP krv_orders_waiting_to_print Orders no desk has confirmed as printed.\n"
           "# TYPE krv_orders_waiting_to_print gauge\n";
    // Each company and department pair becomes its own labelled series.
    for (const WaitingToPrint &w : waiting) {
        out += "krv_orders_waiting_to_print{company=\"" + Label(w.CompanyId) + "\",department=\"" +
               QByteArray::number(w.Department) + "\"} " + QByteArray::number(w.Orders) + '\n';
    }
    return out;
}

void Reset()
{
    Figures &all = All();
    const QMutexLocker locker(&all.Lock);
    // Everything is cleared whether or not recording is on, and the enabled flag is left as it is.
    all.Commands.clear();
    openConnections = 0;
    throttledLogins = 0;
    databaseErrors = 0;
    databaseDown = 0;
    databaseOutages = 0;
    databaseReconnects = 0;
    outageSeconds = 0;
}

} // namespace metrics

namespace {

// A scraper sends its few header lines at once; anything slower or larger
// is not one.
constexpr int kScrapeTimeoutMs = 5000;
// Bytes allowed before the headers end; a request over this is dropped.
constexpr qsizetype kMaxScrapeRequest = 8192;
// Also used as the listen queue's pending limit.
constexpr int kMaxScrapeConnections = 16;

QByteArray Response(const QByteArray &status, const QByteArray &body, bool head)
{
    QByteArray out = "HTTP/1.1 " + status +
                     "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                     "Content-Length: " +
                     QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    // For HEAD the headers still give the body's length, but no body is sent.
    if (!head)
        out += body;
    return out;
}

} // namespace

MetricsServer::MetricsServer(QString dbUrl, QObject *parent)
    : QObject(parent), dbUrl_(std::move(dbUrl)), server_(new QTcpServer(this))
{
    // server_ is a child of this object, so it is deleted with it.
    server_->setMaxPendingConnections(kMaxScrapeConnections);
    connect(server_, &QTcpServer::newConnection, this, &MetricsServer::Accept);
}

MetricsServer::~MetricsServer() = default;

bool MetricsServer::Listen(const QHostAddress &address, quint16 port, QString *error)
{
    // Recording is switched on before the listen is tried, so it stays on even if listening fails;
    // error must be non-null for the failure case.
    metrics::Enable();
    if (server_->listen(address, port))
        return true;
    *error = server_->errorString();
    return false;
}

quint16 MetricsServer::Port() const
{
    return server_->serverPort();
}

void MetricsServer::Accept()
{
    // Takes every pending connection, since one signal can stand for several.
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        // findChildren searches recursively and also counts the new socket, which still belongs to
        // server_, so a connection over the limit is aborted.
        if (findChildren<QTcpSocket *>().size() > kMaxScrapeConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Reparenting keeps the socket counted by the check above and deletes it with this object.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // With the socket as context, the timer is dropped if the socket is deleted first;
        // otherwise it aborts the socket after 5 seconds, answered or not.
        QTimer::singleShot(kScrapeTimeoutMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        // Bytes that arrived before the connect are read at once.
        Read(socket);
    }
}

void MetricsServer::Read(QTcpSocket *socket)
{
    // Data arriving after the answer is ignored.
    if (socket->property("answered").toBool())
        return;
    // Partial input is kept in a socket property between readyRead calls.
    QByteArray in = socket->property("in").toByteArray() + socket->readAll();
    const qsizetype end = in.indexOf("\r\n\r\n");
    if (end < 0) {
        if (in.size() > kMaxScrapeRequest) {
            socket->abort();
            socket->deleteLater();
        } else {
            socket->setProperty("in", in);
        }
        return;
    }
    // The answered mark is set before writing, so later reads on this socket stop early.
    socket->setProperty("answered", true);
    // Missing parts of the request line come back from value() as empty arrays and fall through to
    // 404.
    const QList<QByteArray> line = in.left(in.indexOf("\r\n")).split(' ');
    const QByteArray method = line.value(0);
    // Only the path part before "?" is compared.
    const QByteArray path = line.value(1).split('?').value(0);
    const bool head = method == "HEAD";
    QByteArray reply;
    if (method != "GET" && !head) {
        reply = Response("405 Method Not Allowed", "GET only\n", false);
    } else if (path == "/metrics") {
        std::vector<WaitingToPrint> waiting;
        // If the database read fails, the list stays empty and the other figures are still served
        // with 200.
        ReadWaiting(&waiting);
        reply = Response("200 OK", metrics::Render(waiting), head);
    } else if (path == "/healthz") {
        std::vector<WaitingToPrint> waiting;
        // The health check passes only if the database query succeeds.
        reply = ReadWaiting(&waiting)
                    ? Response("200 OK", "ok\n", head)
                    : Response("503 Service Unavailable", "database down\n", head);
    } else {
        reply = Response("404 Not Found", "/metrics or /healthz\n", head);
    }
    socket->write(reply);
    // disconnectFromHost waits for the written bytes to go out before closing.
    socket->disconnectFromHost();
}

bool MetricsServer::ReadWaiting(std::vector<WaitingToPrint> *waiting)
{
    try {
        // The storage is opened on the first scrape and again after each failure.
        if (!db_)
            db_ = OpenStorage(dbUrl_);
        *waiting = db_->OrdersWaitingToPrint();
        return true;
    } catch (const StorageError &e) {
        metrics::DatabaseError();
        qCWarning(lcServer) << "metrics:" << e.what();
        // Opened anew at the next scrape, when the database is back.
        db_.reset();
        return false;
    }
}

} // namespace server
