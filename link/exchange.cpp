#include "link/exchange.h"

#include "app/endprogram.h"
#include "app/global.h"
#include "app/log.h"
#include "shared/text.h"

#include <QEventLoop>
#include <QLatin1StringView>
#include <QTcpSocket>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace comm {

namespace {

constexpr QLatin1StringView ErrorPageMark("ERROR</TITLE>");

// Where a mark may start when new bytes were appended after `old` bytes: a
// mark split across two pieces is found too, without scanning the whole
// buffer again.
qsizetype ScanFrom(qsizetype old, qsizetype markSize)
{
    return old > markSize - 1 ? old - (markSize - 1) : 0;
}

// A piece as the log shows it: whole when small, else its head and its
// length, so a flood from the server cannot fill the disk through the log.
QString LogText(const QByteArray &piece)
{
    constexpr qsizetype Head = 4096;
    if (piece.size() <= Head)
        return shared::FromWin1252(piece);
    return shared::FromWin1252(piece.first(Head)) + u" ... ("_s + QString::number(piece.size()) +
           u" bytes)"_s;
}

class RealTimer : public ExchangeTimer
{
public:
    RealTimer()
    {
        m_timer.setSingleShot(true);
        // A coarse timer may fire up to 5 % early: the give-up would come
        // before the 15 seconds are over.
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this, &ExchangeTimer::Fired);
    }
    void Start(int ms) override { m_timer.start(ms); }
    void Stop() override { m_timer.stop(); }

private:
    QTimer m_timer;
};

ReplyActions &Actions()
{
    static ReplyActions actions;
    return actions;
}

TimerFactory &Factory()
{
    static TimerFactory factory;
    return factory;
}

ExchangeRunner &Runner()
{
    static ExchangeRunner runner;
    return runner;
}

// Without windows: the same exchange, the pause between attempts kept.
void RunUnseen(Exchange &exchange)
{
    QObject::connect(&exchange, &Exchange::connectFailed, &exchange, [] {
        QEventLoop pause;
        const std::unique_ptr<ExchangeTimer> timer = MakeTimer();
        QObject::connect(timer.get(), &ExchangeTimer::Fired, &pause, &QEventLoop::quit);
        timer->Start(2000);
        pause.exec();
    });
    QEventLoop loop;
    QObject::connect(&exchange, &Exchange::finished, &loop, &QEventLoop::quit);
    exchange.Start();
    if (!exchange.Ended())
        loop.exec();
    if (exchange.End().GaveUp)
        app::EndProgram();
}

} // namespace

void InstallReplyActions(ReplyActions actions)
{
    Actions() = std::move(actions);
}

void ApplyReplyActions(const shared::DecodedReply &reply)
{
    const ReplyActions &act = Actions();
    if (!reply.Message.isEmpty() && act.ShowMessage)
        act.ShowMessage(reply.Message);
    if (reply.Order == 1 && act.EndProgram)
        act.EndProgram();
    if (reply.Order == 2 && act.StartUpdate)
        act.StartUpdate(app::Global().UpdateHost);
}

shared::DecodedReply DecodeReply(const QString &replyText)
{
    shared::DecodedReply reply = shared::ParseReply(replyText);
    ApplyReplyActions(reply);
    return reply;
}

shared::DecodedReply DecodeReplyBytes(QByteArrayView replyBytes)
{
    shared::DecodedReply reply = shared::ParseReplyBytes(replyBytes);
    ApplyReplyActions(reply);
    return reply;
}

HostPort SplitServerHost(const QString &serverHost)
{
    HostPort hp;
    hp.Host = serverHost;
    const qsizetype colon = serverHost.indexOf(u':');
    // Exactly one colon with a port after it; anything else (an IPv6 literal,
    // a stray colon) is taken as a host name on port 80.
    if (colon < 0 || colon != serverHost.lastIndexOf(u':'))
        return hp;
    bool ok = false;
    const uint port = QStringView(serverHost).mid(colon + 1).toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        return hp;
    hp.Host = serverHost.left(colon);
    hp.Port = static_cast<quint16>(port);
    return hp;
}

void SetTimerFactory(TimerFactory factory)
{
    Factory() = std::move(factory);
}

std::unique_ptr<ExchangeTimer> MakeTimer()
{
    if (Factory())
        return Factory()();
    return std::make_unique<RealTimer>();
}

void InstallExchangeRunner(ExchangeRunner runner)
{
    Runner() = std::move(runner);
}

void RunExchange(Exchange &exchange)
{
    if (Runner())
        Runner()(exchange);
    else
        RunUnseen(exchange);
}

Exchange::Exchange(QString envelope, QObject *parent)
    : QObject(parent), m_envelope(std::move(envelope)), m_socket(new QTcpSocket(this)),
      m_showTimer(MakeTimer()), m_giveUpTimer(MakeTimer())
{
    setObjectName(u"Exchange"_s);
    m_socket->setObjectName(u"Socket1"_s);
    QObject::connect(m_socket, &QTcpSocket::readyRead, this, &Exchange::DataArrival);
    QObject::connect(m_showTimer.get(), &ExchangeTimer::Fired, this, &Exchange::Slow);
    QObject::connect(m_giveUpTimer.get(), &ExchangeTimer::Fired, this, &Exchange::GiveUp);
}

void Exchange::Start()
{
    const app::AppState &g = app::Global();
    app::WriteLog(u"IntCom start "_s + g.ServerHost);
    const QString encoded = shared::UrlEncodeEnvelope(m_envelope);
    m_buffer.clear();

    m_connectFailures = 0;
    while (!Connect()) {
        ++m_connectFailures;
        emit connectFailed(m_connectFailures);
    }
    app::WriteLog(u"After connect "_s);
    m_socket->write(shared::HttpRequest(encoded, g.ServerHost));
    m_socket->flush();
    // Both rules count from the moment the request is out. Timers rather
    // than the time of day, so midnight cannot cut the wait short or long.
    if (!m_ended) {
        m_showTimer->Start(ShowAfterMs);
        m_giveUpTimer->Start(GiveUpAfterMs);
    }
}

bool Exchange::Connect()
{
    const HostPort target = SplitServerHost(app::Global().ServerHost);
    m_socket->abort();

    QEventLoop loop;
    const std::unique_ptr<ExchangeTimer> timeout = MakeTimer();
    QObject::connect(timeout.get(), &ExchangeTimer::Fired, &loop, &QEventLoop::quit);
    QObject::connect(m_socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(m_socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    m_socket->connectToHost(target.Host, target.Port);
    if (m_socket->state() != QAbstractSocket::UnconnectedState &&
        m_socket->state() != QAbstractSocket::ConnectedState) {
        timeout->Start(ConnectTimeoutMs);
        loop.exec();
    }
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        return true;
    m_socket->abort();
    return false;
}

void Exchange::DataArrival()
{
    if (m_ended)
        return;
    const QByteArray piece = m_socket->readAll();
    if (piece.isEmpty())
        return;
    app::WriteLog(u"IN: "_s + LogText(piece));
    const qsizetype old = m_buffer.size();
    m_buffer += piece;

    // A reply with the end marker is decoded; an error page is reported
    // after that, so one that also carries the marker is both. No real reply
    // comes near MaxReplyBytes: a larger one is treated as an error page
    // rather than held in memory until the give-up.
    if (m_buffer.size() > MaxReplyBytes) {
        Complete(false, true);
        return;
    }
    const QLatin1StringView all(m_buffer.constData(), m_buffer.size());
    const bool complete =
        all.indexOf(shared::EndMarker, ScanFrom(old, shared::EndMarker.size())) >= 0;
    const bool errorPage =
        all.indexOf(ErrorPageMark, ScanFrom(old, ErrorPageMark.size()), Qt::CaseInsensitive) >= 0;
    if (complete || errorPage)
        Complete(complete, errorPage);
}

void Exchange::Complete(bool decode, bool errorPage)
{
    m_ended = true;
    m_showTimer->Stop();
    m_giveUpTimer->Stop();
    m_socket->abort();
    const QByteArray received = std::exchange(m_buffer, {});
    m_end.ErrorPage = errorPage;
    if (decode) {
        // Kept before the actions run: a message box or the end of the
        // program they bring comes after the lines are in place.
        m_end.Reply = shared::ParseReplyBytes(received);
        ApplyReplyActions(*m_end.Reply);
    }
    emit finished();
}

void Exchange::Slow()
{
    if (!m_ended)
        emit slow();
}

void Exchange::GiveUp()
{
    if (m_ended)
        return;
    m_ended = true;
    m_end.GaveUp = true;
    m_showTimer->Stop();
    // Nothing that still arrives may act while the message is open.
    m_socket->abort();
    emit finished();
}

} // namespace comm
