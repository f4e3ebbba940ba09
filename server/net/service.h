#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <vector>

// The network side: a few worker threads, each with its own listening
// socket on the shared port and its own database connection.
namespace server {

// One worker per processor core, two to four (the README gives the
// measurements behind it).
int DefaultWorkers();

struct ServiceOptions
{
    QString DbUrl;
    int Workers = DefaultWorkers();
    // Beyond this many open connections new ones wait in the listen queue;
    // each worker takes an equal share.
    int MaxConnections = 512;
    // A connection must deliver its request, and take its reply, within
    // this time; a client that stalls is cut off.
    int IdleTimeoutMs = 10000;
    // A desk sends its whole request at once: a connection that has not
    // delivered it by then is cut off (never later than IdleTimeoutMs).
    int RequestTimeoutMs = 2000;
    // Connections of one client address at most; more are closed at once,
    // so one client cannot take the places of every desk.
    int MaxPerAddress = 64;
    // Connections of one network at most (a /24 of IPv4, a /64 of IPv6):
    // one machine holds many addresses of its network as easily as one.
    int MaxPerNetwork = 128;
    // After a reply that ends the connection (an error page) the client's
    // remaining input is read and dropped this long at most, so the page
    // is not lost to a reset; then the place is freed.
    int DrainMs = 200;
};

// The network of a client address for MaxPerNetwork: raw address bytes in
// (4 or 16, as the socket gives them), the bytes of its /24 or /64 out. An
// IPv4 address mapped into IPv6 counts in its IPv4 /24.
std::string NetworkKey(const std::string &address);

class OrderService : public QObject
{
    Q_OBJECT
public:
    explicit OrderService(ServiceOptions options, QObject *parent = nullptr);
    ~OrderService() override;

    // Opens the workers' databases and starts listening; port 0 picks a
    // free port. False with a reason in error on failure.
    bool Listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 Port() const { return port_; }
    int OpenConnections() const;
    // Reads taken from clients that had not yet sent their whole request:
    // what a client trickling its request a byte at a time costs us.
    qint64 RequestReads() const;

private:
    class Worker;
    struct Shared;

    ServiceOptions options_;
    std::unique_ptr<Shared> shared_;
    std::vector<std::unique_ptr<Worker>> workers_;
    quint16 port_ = 0;
};

} // namespace server
