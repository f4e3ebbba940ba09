#include "link/frmsock.h"

#include "app/endprogram.h"
#include "link/exchange.h"
#include "link/frmnoconnect.h"
#include "ui/msgbox.h"
#include "ui/window.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace comm {

frmSock::frmSock(Exchange &exchange, QWidget *parent) : QDialog(parent), m_exchange(exchange)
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

    QObject::connect(&m_exchange, &Exchange::connectFailed, this, &ShowConnectFailure);
    QObject::connect(&m_exchange, &Exchange::slow, this, &frmSock::ShowWait);
    QObject::connect(&m_exchange, &Exchange::finished, this, &frmSock::Finished);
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
    m_exchange.Start();
}

void frmSock::Finished()
{
    const ExchangeEnd &end = m_exchange.End();
    if (end.GaveUp) {
        ui::ShowError(
            u"Programmet får ikke kontakt med serveren.\r\nKontroler din internet forbindelse."_s);
        app::EndProgram();
    }
    if (end.ErrorPage)
        ui::ShowError(u"Intern feil 1: Kontakt systemleverandøren !"_s);
    done(QDialog::Accepted);
}

void frmSock::ShowWait()
{
    if (m_shown)
        return;
    m_shown = true;
    ui::CenterForm(this);
    raise();
}

void InstallExchangeWindows()
{
    InstallExchangeRunner([](Exchange &exchange) {
        frmSock window(exchange);
        window.exec();
    });
}

} // namespace comm
