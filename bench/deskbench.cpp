#include "bench/deskbench.h"

#include "app/global.h"
#include "link/comm.h"
#include "server/demo.h"
#include "server/storage.h"
#include "shared/wire.h"
#include "tests/support/programstate.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>

#include <sys/resource.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace deskbench {

bool Server::Start(const QString &db, int extraOrders)
{
    {
        std::unique_ptr<server::Storage> storage = server::OpenStorage(db);
        const QDateTime now = QDateTime::currentDateTime();
        server::SeedDemo(*storage, now);
        const auto d = storage->FindDepartment(server::DemoCompanyId, server::DemoDepartmentNo);
        if (!d)
            return false;
        for (int i = 0; i < extraOrders; ++i)
            storage->AddOrder(d->Key, server::DemoOrder(quint32(i)), now);
    }
    m_proc = std::make_unique<QProcess>();
    m_proc->setProcessChannelMode(QProcess::MergedChannels);
    m_proc->start(QStringLiteral(KRV_SERVER_EXE),
                  {u"serve"_s, u"--db"_s, db, u"--listen"_s, u"127.0.0.1:0"_s});
    QElapsedTimer t;
    t.start();
    QByteArray out;
    static const QRegularExpression listening(u"listening on [^:]+:(\\d+)"_s);
    while (t.elapsed() < 10000 && m_proc->waitForReadyRead(200)) {
        out += m_proc->readAll();
        const auto m = listening.match(QString::fromLatin1(out));
        if (m.hasMatch()) {
            m_port = quint16(m.captured(1).toUInt());
            return true;
        }
    }
    return false;
}

Server::~Server()
{
    if (m_proc) {
        m_proc->terminate();
        if (!m_proc->waitForFinished(5000))
            m_proc->kill();
    }
}

QString Server::HostPort() const
{
    return u"127.0.0.1:"_s + QString::number(m_port);
}

bool LoginDemo(const QString &appPath, const QString &serverHost)
{
    app::AppState &g = testsupport::ResetProgramState(appPath);
    g.LogEnabled = false;
    g.PrintEnabled = false;
    g.CompanyId = server::DemoCompanyId;
    g.DepartmentNo = QString::number(server::DemoDepartmentNo);
    g.DepartmentPassword = u"DEMO"_s;
    g.ServerHost = serverHost;
    comm::LogInAndSave();
    return g.LoggedIn;
}

double RawRequestMs(const QString &hostPort, int callNo, const QString &command,
                    const QString &params, QByteArray *raw)
{
    shared::Identity who;
    const app::AppState &g = app::Global();
    who.CompanyId = g.CompanyId;
    who.DepartmentNo = g.DepartmentNo;
    who.DepartmentPassword = g.DepartmentPassword;
    who.LoginTag = comm::State().LoginTag;
    who.LoginKey = comm::State().LoginKey;
    const QByteArray request = shared::HttpRequest(
        shared::UrlEncodeEnvelope(shared::BuildEnvelope(callNo, command, params, who)), hostPort);
    QElapsedTimer t;
    t.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(hostPort.section(u':', 1).toUInt()));
    socket.waitForConnected(5000);
    socket.write(request);
    QByteArray reply;
    while (!reply.contains("!+!+!+") && socket.waitForReadyRead(10000))
        reply += socket.readAll();
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (raw)
        *raw = reply;
    return ms;
}

double OwnCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ProcessCpuSeconds(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // Fields after the command name in parentheses; utime and stime are the
    // 14th and 15th fields of the line.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (f.size() < 13)
        return 0;
    return double(f[11].toLongLong() + f[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

} // namespace deskbench
