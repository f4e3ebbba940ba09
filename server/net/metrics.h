#pragma once

#include "server/net/http.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringView>

#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;

// Figures for a monitoring system, counted where things happen and shown in
// Prometheus's text format on an address of their own. Until Enable() the
// counting calls return at once, so a server without --metrics pays nothing.
namespace server {

struct WaitingToPrint;
class Storage;

namespace metrics {

void Enable();
bool Enabled();

// A request answered: its envelope gives the command, the reply the result.
// seconds from the first try to the answer.
void Answered(QStringView envelope, const Reply &reply, double seconds);
void ConnectionOpened();
void ConnectionClosed();
// A login held back after wrong passwords.
void LoginThrottled();
// A statement that failed for a reason other than a lock.
void DatabaseError();
// The database became unreachable, and came back after seconds; a
// connection it dropped (a restart) opened again at once.
void DatabaseWentAway();
void DatabaseBack(double seconds);
void DatabaseReconnected();

// The text format for what was counted so far, with the orders waiting.
QByteArray Render(const std::vector<WaitingToPrint> &waiting);

// Forgets every figure; for tests.
void Reset();

} // namespace metrics

// GET /metrics and GET /healthz over HTTP/1.1, one request a connection,
// in the thread that creates it. Reads the waiting orders from its own
// database connection, opened at the first scrape and after failures.
class MetricsServer : public QObject
{
    Q_OBJECT
public:
    explicit MetricsServer(QString dbUrl, QObject *parent = nullptr);
    ~MetricsServer() override;

    bool Listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 Port() const;

private:
    void Accept();
    void Read(QTcpSocket *socket);
    // The database's answer, or false after counting the failure.
    bool ReadWaiting(std::vector<WaitingToPrint> *waiting);

    QString dbUrl_;
    QTcpServer *server_;
    std::unique_ptr<Storage> db_;
};

} // namespace server
