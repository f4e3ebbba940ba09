#include "tests/server/serverprocess.h"

#include "shared/protocol.h"
#include "shared/text.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace testsupport {

QString ServerExe()
{
    // A benchmark can set another build beside this one to compare the two.
    const QString chosen = qEnvironmentVariable("KRV_SERVER_EXE");
    // The build-time KRV_SERVER_EXE macro is the default when the environment variable is unset or
    // empty.
    return chosen.isEmpty() ? QStringLiteral(KRV_SERVER_EXE) : chosen;
}

int RunServerTool(const QStringList &args, QString *output, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(ServerExe(), args);
    // The result is -1 for a timeout or a crash; otherwise it is the exit code.
    const bool finished = p.waitForFinished(timeoutMs);
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    if (!finished) {
        p.kill();
        p.waitForFinished(2000);
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

ServerProcess::~ServerProcess()
{
    // The destructor kills the server only if it is still running.
    if (m_proc && m_proc->state() != QProcess::NotRunning)
        Kill();
}

bool ServerProcess::Start(const QString &db, const QStringList &extra)
{
    // Each Start replaces any earlier process and resets the collected output and the port.
    m_proc = std::make_unique<QProcess>();
    m_output.clear();
    m_port = 0;
    m_proc->setProcessChannelMode(QProcess::MergedChannels);
    // m_setup, when set, runs in the child process before the server starts.
    if (m_setup)
        m_proc->setChildProcessModifier(m_setup);
    QStringList args{u"serve"_s, u"--db"_s, db, u"--listen"_s, u"127.0.0.1:0"_s};
    // The installed server is tried with its installed settings file.
    const QString config = qEnvironmentVariable("KRV_SERVER_CONFIG");
    if (!config.isEmpty())
        args += {u"--config"_s, config};
    m_proc->start(ServerExe(), args + extra);
    if (!m_proc->waitForStarted(10000)) {
        m_error = u"krvserver did not start: "_s + m_proc->errorString();
        return false;
    }
    static const QRegularExpression listening(u"listening on [^\\s:]+:(\\d+)"_s);
    const QDeadlineTimer deadline(20000);
    // This polls for up to 20 s and stops early once the server has ended without reporting a
    // port.
    while (!deadline.hasExpired()) {
        const QRegularExpressionMatch m = listening.match(QString::fromLocal8Bit(m_output));
        if (m.hasMatch()) {
            m_port = quint16(m.captured(1).toUInt());
            if (m_port != 0)
                return true;
            m_error = u"krvserver reported port 0"_s;
            return false;
        }
        if (m_proc->state() == QProcess::NotRunning)
            break;
        // The wait is at least 1 ms: a remaining time of 0 becomes 1, and a remaining time of -1
        // would otherwise mean waiting without limit.
        m_proc->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        m_output += m_proc->readAll();
    }
    m_error = u"krvserver did not report \"listening on\": "_s + QString::fromLocal8Bit(m_output);
    return false;
}

void ServerProcess::Kill()
{
    if (!m_proc)
        return;
    // Output written before the kill is still collected afterwards.
    m_proc->kill();
    m_proc->waitForFinished(10000);
    m_output += m_proc->readAll();
}

bool ServerProcess::Stop()
{
    if (!m_proc)
        return true;
    // Stop sends a polite terminate first and waits up to 10 s. It returns false when a kill was
    // needed.
    m_proc->terminate();
    const bool ended = m_proc->waitForFinished(10000);
    if (!ended)
        Kill();
    m_output += m_proc->readAll();
    return ended;
}

QString ServerProcess::Output()
{
    // What the server wrote waits in the pipe until it is read from there.
    while (m_proc && m_proc->state() == QProcess::Running && m_proc->waitForReadyRead(100))
        m_output += m_proc->readAll();
    // After the process has ended, one last read takes whatever was left in the pipe.
    if (m_proc)
        m_output += m_proc->readAll();
    return QString::fromLocal8Bit(m_output);
}

QString ServerProcess::HostPort() const
{
    return u"127.0.0.1:"_s + QString::number(m_port);
}

qint64 ServerProcess::Pid() const
{
    // Pid is 0 when no process was ever started.
    return m_proc ? m_proc->processId() : 0;
}

QByteArray RawExchange(quint16 port, const QByteArray &request, int timeoutMs)
{
    QByteArray raw;
    QTcpSocket s;
    s.connectToHost(u"127.0.0.1"_s, port);
    if (!s.waitForConnected(timeoutMs))
        return raw;
    s.write(request);
    const QDeadlineTimer deadline(timeoutMs);
    // The server closes after the reply; the desk stops at the end marker.
    // Only the new bytes are searched (with the marker's length before
    // them): a list of a megabyte comes in many pieces.
    constexpr QByteArrayView marker("!+!+!+");
    // searched is the raw size before the latest read.
    qsizetype searched = 0;
    // The search restarts marker.size() bytes before the old end, so a marker split across two
    // reads is still found. For example, with 1000 bytes already searched, the search starts at
    // 994.
    while (raw.indexOf(marker, qMax<qsizetype>(0, searched - marker.size())) < 0 &&
           !deadline.hasExpired()) {
        searched = raw.size();
        // A failed wait on a socket that is no longer connected means the server closed it: the
        // last bytes are read and the loop ends. A failed wait on a socket that is still connected
        // only repeats the deadline check.
        if (!s.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))) &&
            s.state() != QAbstractSocket::ConnectedState) {
            raw += s.readAll();
            break;
        }
        raw += s.readAll();
    }
    return raw;
}

Exchange Send(quint16 port, int callNo, const QString &command, const QString &params,
              const shared::Identity &who, int timeoutMs)
{
    Exchange ex;
    const QString envelope = shared::BuildEnvelope(callNo, command, params, who);
    ex.Raw = RawExchange(
        port, shared::HttpRequest(shared::UrlEncodeEnvelope(envelope), u"127.0.0.1"_s), timeoutMs);
    // Answered is true only when the end marker arrived. The reply is parsed either way.
    ex.Answered = ex.Raw.contains("!+!+!+");
    ex.Reply = shared::ParseReply(shared::FromWin1252(ex.Raw));
    return ex;
}

double ProcessCpuSeconds(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // Fields after the command name in parentheses; utime and stime are the
    // 14th and 15th fields of the line.
    const QByteArray line = stat.readAll();
    // Field n of the stat line is f[n-3] here, so utime is f[11] and stime is f[12]. Clock ticks
    // are turned into seconds with _SC_CLK_TCK.
    const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // At least 13 entries are needed for f[12] to exist.
    if (f.size() < 13)
        return 0;
    return double(f[11].toLongLong() + f[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

shared::Identity DemoIdentity()
{
    shared::Identity who;
    who.CompanyId = u"1001"_s;
    who.DepartmentNo = u"1"_s;
    who.DepartmentPassword = u"DEMO"_s;
    return who;
}

bool Login(quint16 port, shared::Identity &who)
{
    // A login is call 1 with an empty command and empty params; it is accepted only when exactly
    // one reply line parses as an accepted login.
    const Exchange ex = Send(port, 1, QString(), QString(), who);
    if (ex.Reply.Lines.size() != 1)
        return false;
    const std::optional<shared::LoginReply> login =
        shared::LoginReply::Parse(ex.Reply.Lines.first());
    if (!login || !login->Accepted)
        return false;
    who.LoginKey = login->Key();
    who.LoginTag = login->Tag;
    return true;
}

} // namespace testsupport
