#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

// The network side: a few worker threads, each with its own listening
// socket on the shared port and its own database connection.
namespace server {

// One worker per processor core, two to four: more workers than cores only
// take turns at SQLite's shared lock (CPU per poll 1.7 times nginx's against
// 1.2-1.3 with as many workers as cores), while on PostgreSQL two workers on
// two cores answered the lunch load as fast as four.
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
};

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

private:
    class Worker;
    struct Shared;

    ServiceOptions options_;
    std::unique_ptr<Shared> shared_;
    std::vector<std::unique_ptr<Worker>> workers_;
    quint16 port_ = 0;
};

} // namespace server
