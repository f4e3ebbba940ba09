#include "link/frmsock.h"

#include "app/endprogram.h"
#include "app/global.h"
#include "app/log.h"
#include "link/comm.h"
#include "link/frmnoconnect.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "ui/msgbox.h"
#include "ui/window.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QLatin1StringView>
#include <QScreen>
#include <QTcpSocket>
#include <QVBoxLayout>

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

} // namespace

frmSock::frmSock(QWidget *parent) : QDialog(parent)
{
    Form_Load();
}

void frmSock::Form_Load()
{
    setObjectName(u"frmSock"_s);
    setWindowTitle(QString());
    // Closes by itself; test helpers that answer modal windows pass it over.
    setProperty("krvPassiveModal", true);
    Label1 = new QLabel(u"VENT !"_s, this);
    Label1->setObjectName(u"Label1"_s);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setFont(ui::DefaultFont(18, true));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    resize(240, 90);

    // Out of view until the exchange has taken more than 2 seconds: 1000
    // twips beyond the screen's right edge.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->geometry().right() + 67, 0);

    Socket1 = new QTcpSocket(this);
    Socket1->setObjectName(u"Socket1"_s);
    QObject::connect(Socket1, &QTcpSocket::readyRead, this, &frmSock::Socket1_DataArrival);

    // A coarse timer may fire up to 5 % early: the give-up would come before
    // the 15 seconds are over.
    m_showTimer.setSingleShot(true);
    m_showTimer.setTimerType(Qt::PreciseTimer);
    m_showTimer.setInterval(ShowAfterMs);
    QObject::connect(&m_showTimer, &QTimer::timeout, this, &frmSock::ShowWait);
    m_giveUpTimer.setSingleShot(true);
    m_giveUpTimer.setTimerType(Qt::PreciseTimer);
    m_giveUpTimer.setInterval(GiveUpAfterMs);
    QObject::connect(&m_giveUpTimer, &QTimer::timeout, this, &frmSock::GiveUp);
}

void frmSock::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_activated) {
        m_activated = true;
        // Once the modal loop runs, so that the caller is blocked on it.
        QTimer::singleShot(0, this, &frmSock::Form_Activate);
    }
}

void frmSock::Form_Activate()
{
    InitCom(State().PendingRequest);
    // Both rules count from the moment the request is out. Timers rather
    // than the time of day, so midnight cannot cut the wait short or long.
    if (!m_ended) {
        m_showTimer.start();
        m_giveUpTimer.start();
    }
}

void frmSock::InitCom(const QString &strParamStr)
{
    app::AppState &g = app::Global();
    g.ReplyComplete = false;
    app::WriteLog(u"IntCom start "_s + g.ServerHost);
    const QString encoded = shared::UrlEncodeEnvelope(strParamStr);
    m_buffer.clear();

    State().ConnectFailures = 0;
    while (!Connect()) {
        ++State().ConnectFailures;
        ShowConnectFailure();
    }
    app::WriteLog(u"After connect "_s);
    Socket1->write(shared::HttpRequest(encoded, g.ServerHost));
    Socket1->flush();
}

bool frmSock::Connect()
{
    const HostPort target = SplitServerHost(app::Global().ServerHost);
    Socket1->abort();

    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(Socket1, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(Socket1, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    Socket1->connectToHost(target.Host, target.Port);
    if (Socket1->state() != QAbstractSocket::UnconnectedState &&
        Socket1->state() != QAbstractSocket::ConnectedState) {
        timeout.start(ConnectTimeoutMs);
        loop.exec();
    }
    if (Socket1->state() == QAbstractSocket::ConnectedState)
        return true;
    Socket1->abort();
    return false;
}

void frmSock::Socket1_DataArrival()
{
    if (m_ended)
        return;
    const QByteArray piece = Socket1->readAll();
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

void frmSock::Complete(bool decode, bool errorPage)
{
    m_ended = true;
    m_showTimer.stop();
    m_giveUpTimer.stop();
    Socket1->abort();
    const QByteArray received = std::exchange(m_buffer, {});
    if (decode)
        DecodeReplyBytes(received);
    app::Global().ReplyComplete = true;
    if (errorPage)
        ui::ShowError(u"Intern feil 1: Kontakt systemleverandøren !"_s);
    done(QDialog::Accepted);
}

void frmSock::ShowWait()
{
    if (m_ended || m_shown)
        return;
    m_shown = true;
    ui::CenterForm(this);
    raise();
}

void frmSock::GiveUp()
{
    if (m_ended)
        return;
    m_ended = true;
    m_showTimer.stop();
    // Nothing that still arrives may act while the message is open.
    Socket1->abort();
    ui::ShowError(
        u"Programmet får ikke kontakt med serveren.\r\nKontroler din internet forbindelse."_s);
    app::EndProgram();
}

} // namespace comm
