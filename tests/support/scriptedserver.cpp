/*
 * Plays scripted HTTP replies over loopback. Each connection gets a Conn that gathers bytes until
 * a blank line ends the headers. The reply then comes from the queue, else the handler, else the
 * default. It goes out piece by piece on timers, and each request is kept for WaitForRequests.
 */
#include "tests/support/scriptedserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace testsupport {

struct ScriptedServer::Conn
{
    // Null once the socket is deleted; every send checks it.
    QPointer<QTcpSocket> Socket;
    QByteArray Received;
    // Set at the first complete header block; later bytes are only appended.
    bool Answered = false;
    ScriptedReply Reply;
    // Index of the next piece to write.
    qsizetype Next = 0;
};

ScriptedServer::ScriptedServer(QObject *parent) : QObject(parent)
{
    QObject::connect(&m_server, &QTcpServer::newConnection, this, &ScriptedServer::OnNewConnection);
    // Port 0 lets the system choose a free port, which is kept for HostPort and Resume.
    m_server.listen(QHostAddress::LocalHost, 0);
    m_port = m_server.serverPort();
}

ScriptedServer::~ScriptedServer()
{
    for (const auto &c : m_conns) {
        if (c->Socket)
            c->Socket->abort();
    }
}

QString ScriptedServer::HostPort() const
{
    return QStringLiteral("127.0.0.1:") + QString::number(m_port);
}

void ScriptedServer::Enqueue(const ScriptedReply &reply)
{
    m_queue.append(reply);
}

void ScriptedServer::Refuse()
{
    m_server.close();
}

bool ScriptedServer::Resume()
{
    if (m_server.isListening())
        return true;
    // Listens on the same port again so the address already handed out still works; this fails if
    // the port was taken meanwhile.
    return m_server.listen(QHostAddress::LocalHost, m_port);
}

bool ScriptedServer::WaitForRequests(int n, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Pumps events so the server's own slots run, waking at least every 50 ms to check the
    // deadline.
    while (m_requests.size() < n && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return m_requests.size() >= n;
}

QByteArray ScriptedServer::HttpReply(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + body;
}

ScriptedReply ScriptedServer::Tagged(const QByteArray &tags)
{
    ScriptedReply r;
    // With tags "AB" the body is "<1>AB!+!+!+", after the headers.
    r.Pieces = {HttpReply("<1>" + tags + "!+!+!+")};
    return r;
}

ScriptedReply ScriptedServer::Split(const QByteArray &whole, const QList<qsizetype> &cuts,
                                    int delayMs)
{
    ScriptedReply r;
    r.DelayMs = delayMs;
    qsizetype from = 0;
    // Cuts are ascending offsets into the whole reply: "abcdef" with cuts {2,4} gives "ab", "cd",
    // "ef".
    for (const qsizetype cut : cuts) {
        r.Pieces.append(whole.mid(from, cut - from));
        from = cut;
    }
    r.Pieces.append(whole.mid(from));
    return r;
}

void ScriptedServer::OnNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        ++m_connections;
        auto conn = std::make_unique<Conn>();
        conn->Socket = socket;
        Conn *c = conn.get();
        // m_conns owns each Conn for the server's lifetime, so the raw pointer the lambda captures
        // stays valid.
        m_conns.push_back(std::move(conn));
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, c] { OnReadyRead(c); });
        // A request may already be waiting.
        if (socket->bytesAvailable() > 0)
            OnReadyRead(c);
    }
}

void ScriptedServer::OnReadyRead(Conn *conn)
{
    if (!conn->Socket)
        return;
    conn->Received += conn->Socket->readAll();
    if (conn->Answered)
        return;
    // Only the headers are awaited; a request body is not read before answering.
    const qsizetype end = conn->Received.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    conn->Answered = true;
    const QByteArray request = conn->Received.left(end + 4);
    m_requests.append(request);
    ScriptedReply reply = m_default;
    if (!m_queue.isEmpty())
        reply = m_queue.takeFirst();
    else if (m_handler)
        reply = m_handler(request);
    Answer(conn, reply);
}

void ScriptedServer::Answer(Conn *conn, const ScriptedReply &reply)
{
    conn->Reply = reply;
    conn->Next = 0;
    SendNext(conn);
}

void ScriptedServer::SendNext(Conn *conn)
{
    if (!conn->Socket)
        return;
    // After the last piece, the socket closes only when the reply asks for it.
    if (conn->Next >= conn->Reply.Pieces.size()) {
        if (conn->Reply.Close)
            conn->Socket->disconnectFromHost();
        return;
    }
    auto send = [this, conn] {
        if (!conn->Socket)
            return;
        // Next advances inside the timer call, so pieces are written once each and in order.
        conn->Socket->write(conn->Reply.Pieces.at(conn->Next++));
        conn->Socket->flush();
        SendNext(conn);
    };
    // Each piece goes out from its own event, so the client sees separate
    // arrivals even without a delay (given the loopback's timing).
    QTimer::singleShot(conn->Reply.DelayMs, this, send);
}

} // namespace testsupport
