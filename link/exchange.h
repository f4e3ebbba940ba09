#pragma once

#include "shared/wire.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;

namespace comm {

// A one-shot timer the exchange waits on. The program uses precise QTimers;
// a test installs a factory of its own and fires them when it chooses, so the
// 2, 3 and 15 second rules are checked without waiting for them.
class ExchangeTimer : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void Start(int ms) = 0;
    virtual void Stop() = 0;

signals:
    void Fired();
};

using TimerFactory = std::function<std::unique_ptr<ExchangeTimer>()>;
// An empty factory puts the real timers back.
void SetTimerFactory(TimerFactory factory);
std::unique_ptr<ExchangeTimer> MakeTimer();

// What a reply may ask of the program beyond its data: show the server's
// message (<4>), end the program (<6> 1), start the program update from
// UpdateHost (<6> 2). The program installs them at start; an empty action
// does nothing.
struct ReplyActions
{
    std::function<void(const QString &message)> ShowMessage;
    std::function<void()> EndProgram;
    std::function<void(const QString &sourceHost)> StartUpdate;
};
void InstallReplyActions(ReplyActions actions);

// Decodes a whole reply and hands <4> and <6> to the reply actions.
shared::DecodedReply DecodeReply(const QString &replyText);
// The same from the Windows-1252 bytes as received.
shared::DecodedReply DecodeReplyBytes(QByteArrayView replyBytes);
// Hands <4> and <6> of a decoded reply to the reply actions.
void ApplyReplyActions(const shared::DecodedReply &reply);

// ServerHost may carry a port ("host:port"); without one, port 80.
struct HostPort
{
    QString Host;
    quint16 Port = 80;
};
HostPort SplitServerHost(const QString &serverHost);

// How an exchange ended.
struct ExchangeEnd
{
    // Present when the end marker came; its <4> and <6> have been handed to
    // the reply actions by the time the exchange reports its end.
    std::optional<shared::DecodedReply> Reply;
    bool ErrorPage = false;
    bool GaveUp = false;
};

// One request and its reply over a fresh connection to ServerHost. Widgets
// are no part of it: a window that shows its progress listens to its signals.
class Exchange : public QObject
{
    Q_OBJECT
public:
    static constexpr int ShowAfterMs = 2000;
    static constexpr int GiveUpAfterMs = 15000;
    // An attempt not decided within this time counts as failed.
    static constexpr int ConnectTimeoutMs = 3000;
    // Far beyond any real reply (10,000 orders are under 1 MB).
    static constexpr qsizetype MaxReplyBytes = 16 * 1024 * 1024;

    explicit Exchange(QString envelope, QObject *parent = nullptr);

    // Connects (with connectFailed between attempts, without limit), sends
    // the request and starts the timers. The end comes later, as finished().
    void Start();

    bool Ended() const { return m_ended; }
    const ExchangeEnd &End() const { return m_end; }
    int ConnectFailures() const { return m_connectFailures; }

signals:
    // A connection attempt failed; the pause before the next one is the
    // receiver's, which returns when the next attempt may start.
    void connectFailed(int failures);
    // The reply has taken more than ShowAfterMs.
    void slow();
    // Once, however the exchange ended.
    void finished();

private:
    bool Connect();
    void DataArrival();
    void Complete(bool decode, bool errorPage);
    void Slow();
    void GiveUp();

    QString m_envelope;
    QTcpSocket *m_socket = nullptr;
    std::unique_ptr<ExchangeTimer> m_showTimer;
    std::unique_ptr<ExchangeTimer> m_giveUpTimer;
    QByteArray m_buffer;
    ExchangeEnd m_end;
    int m_connectFailures = 0;
    bool m_ended = false;
};

// Runs an exchange to its end, showing what the user should see. The windows
// install one that shows "VENT !" and the failure window; without one the
// exchange runs unseen in a local event loop.
using ExchangeRunner = std::function<void(Exchange &exchange)>;
void InstallExchangeRunner(ExchangeRunner runner);
// Runs the exchange through the installed runner.
void RunExchange(Exchange &exchange);

} // namespace comm
