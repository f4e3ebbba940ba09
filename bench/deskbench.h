#pragma once

#include "tests/server/serverprocess.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The reference server as a child process for the desk benchmarks.
namespace deskbench {

class Server
{
public:
    // Seeds the demo department into db (adding `extraOrders` waiting
    // orders) and serves it on a free loopback port.
    bool Start(const QString &db, int extraOrders);
    QString HostPort() const { return m_process.HostPort(); }
    quint16 Port() const { return m_process.Port(); }
    qint64 Pid() const { return m_process.Pid(); }

private:
    testsupport::ServerProcess m_process;
};

// Logs the demo department in as the desk does and sets the application
// state for it; false when the server refused.
bool LoginDemo(const QString &appPath, const QString &serverHost);

// The logged-in desk's request sent on a plain socket: milliseconds to the
// last byte of the reply, which goes to raw if given. The server's share of
// an exchange.
double ServerShareMs(quint16 port, int callNo, const QString &command, const QString &params,
                     QByteArray *raw = nullptr);

// CPU seconds (user + system) of this process; of another by its pid:
// testsupport::ProcessCpuSeconds.
double OwnCpuSeconds();

} // namespace deskbench
