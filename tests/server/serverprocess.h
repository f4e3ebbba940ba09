#pragma once

#include "shared/wire.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Drives the real krvserver program from tests and benchmarks: runs its
// sub-commands, serves on a free loopback port, and talks to it as the desk
// does, one request per connection.
namespace testsupport {

QString ServerExe();

// Runs "krvserver args..." to its end; gives the exit code (-1 when it did
// not finish) and its output.
int RunServerTool(const QStringList &args, QString *output = nullptr, int timeoutMs = 30000);

class ServerProcess
{
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Runs in the child between fork and exec (e.g. to lower its limits).
    void SetChildSetup(std::function<void()> setup) { m_setup = std::move(setup); }
    // "serve --db DB --listen 127.0.0.1:0 extra..." and waits for its
    // "listening on HOST:PORT"; false with Error() when it does not come.
    bool Start(const QString &db, const QStringList &extra = {});
    quint16 Port() const { return m_port; }
    // "127.0.0.1:PORT", as the desk's server setting takes it.
    QString HostPort() const;
    qint64 Pid() const;
    QString Error() const { return m_error; }
    // SIGKILL: no chance to finish anything.
    void Kill();
    // SIGTERM and wait; true when it ended by itself.
    bool Stop();
    QString Output();

private:
    std::unique_ptr<QProcess> m_proc;
    std::function<void()> m_setup;
    QByteArray m_output;
    QString m_error;
    quint16 m_port = 0;
};

struct Exchange
{
    bool Answered = false; // the reply came in whole, end marker included
    QByteArray Raw;
    shared::DecodedReply Reply;
};

// Request bytes as they are on a new loopback connection; gives what came
// back until the reply's end marker, the server's close, or the timeout.
// Usable from any thread.
QByteArray RawExchange(quint16 port, const QByteArray &request, int timeoutMs = 10000);

// One request on a new connection. Usable from any thread.
Exchange Send(quint16 port, int callNo, const QString &command, const QString &params,
              const shared::Identity &who, int timeoutMs = 10000);

// CPU seconds (user and system) a process has used so far, by its pid; 0
// when it cannot be read.
double ProcessCpuSeconds(qint64 pid);

// The demo department's identity as seed-demo creates it.
shared::Identity DemoIdentity();

// Call 1; on acceptance fills LoginTag and LoginKey of who.
bool Login(quint16 port, shared::Identity &who);

} // namespace testsupport
