#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <memory>

class QTcpSocket;

namespace testsupport {

// What the server does with one connection once it has read a whole request
// (up to the empty line that ends the headers).
struct ScriptedReply
{
    // Sent in order; an empty list sends nothing.
    QList<QByteArray> Pieces;
    // Pause before each piece; 0 sends at once (still as separate writes).
    int DelayMs = 0;
    // Close the connection after the last piece. Leaving it open with no end
    // marker in the pieces is how a server "never answers".
    bool Close = true;
};

// An HTTP-ish server on 127.0.0.1 for tests of the desk's server link. Every
// connection's request bytes are recorded; each request is answered from the
// queue (Enqueue), else by the handler (SetHandler), else with the default
// reply (SetDefault; initially an empty answer that closes at once).
//
//   testsupport::ScriptedServer server;
//   server.Enqueue(testsupport::ScriptedServer::Tagged("<3>17</3>"));
//   app::Global().ServerHost = server.HostPort();
//   ... run the code under test ...
//   QCOMPARE(server.Requests().size(), 1);
//
// Everything runs on the thread that created the server, so the code under
// test must process events while it waits (the desk's exchange does).
class ScriptedServer : public QObject
{
public:
    using Handler = std::function<ScriptedReply(const QByteArray &request)>;

    // Listens on 127.0.0.1 on a free port.
    explicit ScriptedServer(QObject *parent = nullptr);
    ~ScriptedServer() override;

    quint16 Port() const { return m_port; }
    // "127.0.0.1:port", the form the desk's ServerHost accepts.
    QString HostPort() const;

    void Enqueue(const ScriptedReply &reply);
    void SetHandler(Handler handler) { m_handler = std::move(handler); }
    void SetDefault(const ScriptedReply &reply) { m_default = reply; }

    // Stops listening, so that connection attempts are refused, and listens
    // again on the same port.
    void Refuse();
    bool Resume();

    // Raw bytes of each complete request, in order of arrival.
    const QList<QByteArray> &Requests() const { return m_requests; }
    // Connections accepted so far (also those that never sent a request).
    int Connections() const { return m_connections; }
    // Processes events until n requests have arrived; false on time-out.
    bool WaitForRequests(int n, int timeoutMs = 5000);

    // A whole HTTP reply: status line, headers, the body as given.
    static QByteArray HttpReply(const QByteArray &body);
    // HttpReply of "<1>" + tags + "!+!+!+", as one piece.
    static ScriptedReply Tagged(const QByteArray &tags);
    // The same reply cut into pieces at the given byte offsets.
    static ScriptedReply Split(const QByteArray &whole, const QList<qsizetype> &cuts,
                               int delayMs = 0);

private:
    struct Conn;
    void OnNewConnection();
    void OnReadyRead(Conn *conn);
    void Answer(Conn *conn, const ScriptedReply &reply);
    void SendNext(Conn *conn);

    QTcpServer m_server;
    quint16 m_port = 0;
    QList<ScriptedReply> m_queue;
    Handler m_handler;
    ScriptedReply m_default;
    QList<QByteArray> m_requests;
    int m_connections = 0;
    std::vector<std::unique_ptr<Conn>> m_conns;
};

} // namespace testsupport
