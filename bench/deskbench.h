#pragma once

#include <QProcess>
#include <QString>

#include <memory>

// The reference server as a child process for the desk benchmarks.
namespace deskbench {

class Server
{
public:
    // Seeds the demo department into db (adding `extraOrders` waiting
    // orders) and serves it on a free loopback port.
    bool Start(const QString &db, int extraOrders);
    ~Server();
    QString HostPort() const;
    qint64 Pid() const { return m_proc ? m_proc->processId() : 0; }

private:
    std::unique_ptr<QProcess> m_proc;
    quint16 m_port = 0;
};

// Logs the demo department in as the desk does and sets the application
// state for it; false when the server refused.
bool LoginDemo(const QString &appPath, const QString &serverHost);

// One request as the desk would send it, on a plain socket: milliseconds
// from connecting to the last byte of the reply, which goes to raw if given.
double RawRequestMs(const QString &hostPort, int callNo, const QString &command,
                    const QString &params, QByteArray *raw = nullptr);

// CPU seconds (user + system) of this process, and of another by its pid.
double OwnCpuSeconds();
double ProcessCpuSeconds(qint64 pid);

} // namespace deskbench
