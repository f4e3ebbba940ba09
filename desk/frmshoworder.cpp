/*
 * Shows one order in a list, as the PrintOrder command returns it for the screen, with a line
 * below naming the order's driver and mobile. The order number is read from Desk().CurOrderNum at
 * the first window activation, which event() catches. Later activations do nothing, so the content
 * is loaded once per dialog.
 */
#include "desk/frmshoworder.h"

#include "desk/neworders.h"
#include "link/comm.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "ui/listbox.h"
#include "ui/window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace desk {

QString DriverLine(double orderNo)
{
    // A driver key of 0 on the order means no driver, and the line is then left empty.
    const double driver =
        comm::GetDblField(shared::fields::Orders, shared::fields::DriverKey, orderNo);
    if (driver == 0)
        return {};
    const QString name = comm::GetStrField(shared::fields::Drivers, shared::fields::Name, driver);
    const QString mobile =
        comm::GetStrField(shared::fields::Drivers, shared::fields::Mobile, driver);
    return u"Sjåfør:   "_s + name + u"   "_s + mobile;
}

frmShowOrder::frmShowOrder(QWidget *parent) : QDialog(parent)
{
    setObjectName(u"frmShowOrder"_s);
    setWindowTitle(u"Bestilling"_s);
    setFixedSize(ui::Twips(7950), ui::Twips(7455));

    lstList = new ui::ListBox(this);
    lstList->setObjectName(u"lstList"_s);
    lstList->setGeometry(ui::TwipsRect(120, 120, 7695, 6495));

    // Default and cancel button at once: Enter and Esc both close the view.
    cmdOK = new QPushButton(u"OK"_s, this);
    cmdOK->setObjectName(u"cmdOK"_s);
    cmdOK->setDefault(true);
    cmdOK->setGeometry(ui::TwipsRect(120, 6840, 1215, 495));

    lblDrivInfo = ui::PlainLabel(this, u"lblDrivInfo"_s);
    lblDrivInfo->setGeometry(ui::TwipsRect(2160, 6960, 5535, 375));

    connect(cmdOK, &QPushButton::clicked, this, &frmShowOrder::cmdOK_Click);
    Form_Load();
}

bool frmShowOrder::event(QEvent *e)
{
    // Activation is acted on after the base class has handled the event, and the base result is
    // returned unchanged.
    const bool handled = QDialog::event(e);
    if (e->type() == QEvent::WindowActivate)
        Form_Activate();
    return handled;
}

void frmShowOrder::Form_Load()
{
    ui::CenterForm(this);
    lblDrivInfo->clear();
    m_activated = false;
}

void frmShowOrder::Form_Activate()
{
    if (m_activated)
        return;
    m_activated = true;
    const double order = Desk().CurOrderNum;
    const QStringList lines =
        comm::GetList(shared::commands::PrintOrder.Name,
                      comm::Params({shared::FormatNumber(order), shared::fields::Show}));
    // Starts at index 1, so the first line of the returned list is not shown.
    for (qsizetype i = 1; i < lines.size(); ++i)
        lstList->addItem(lines.at(i));
    // Events are let through between filling the list and the two driver lookups.
    QCoreApplication::processEvents();
    lblDrivInfo->setText(DriverLine(order));
    ui::ShowWholeText(lblDrivInfo);
}

void frmShowOrder::cmdOK_Click()
{
    accept();
}

} // namespace desk
