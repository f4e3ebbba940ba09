/*
 * Shows the delivery settlement for one employee: the orders the server lists for the department
 * and that employee. F4 opens the extra discount for the selected row and then reloads the list.
 * F12 settles every row on the server and closes the dialog. The list is loaded on the first
 * activation only, guarded by DeskState::BackActivated, which Form_Load clears.
 * DeskState::SelOrderNum carries the selected order across reloads.
 */
#include "desk/frmdrivback.h"

#include "app/global.h"
#include "desk/drivers.h"
#include "desk/frmxdisc.h"
#include "desk/neworders.h"
#include "link/comm.h"
#include "link/filllist.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "ui/formparts.h"
#include "ui/itemdata.h"
#include "ui/listbox.h"
#include "ui/msgbox.h"
#include "ui/window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace desk {
namespace {

QPushButton *Button(QWidget *parent, const char *name, const QString &caption, int left)
{
    // Not a default button: Enter must not settle or open anything, only the
    // function keys do.
    return ui::Button(parent, name, caption, left, 6480, 1575, 495);
}

} // namespace

// Item data of each row, top to bottom; an empty list gives an empty list.
QList<double> RowKeys(const QListWidget *list)
{
    QList<double> keys;
    keys.reserve(list->count());
    for (int i = 0; i < list->count(); ++i)
        keys << ui::ItemData(list->item(i));
    return keys;
}

frmDrivBack::frmDrivBack(Employee driver, QWidget *parent)
    : FunctionKeyDialog(parent), m_driver(std::move(driver))
{
    setObjectName(u"frmDrivBack"_s);
    setWindowTitle(u"Leveringsoppgjør"_s);
    setFixedSize(ui::Twips(10740), ui::Twips(7155));

    lblHead = ui::Label(this, "lblHead", QString(), 120, 120, 10455, 255);
    lblHead->setFont(ui::ListFont());

    lstList = new ui::ListBox(this);
    lstList->setObjectName(u"lstList"_s);
    lstList->setGeometry(ui::TwipsRect(120, 360, 10455, 5910));

    cmdXDiscount = Button(this, "cmdXDiscount", u"X-Rabatt (F4)"_s, 120);
    cmdOK = Button(this, "cmdOK", u"OK (F12)"_s, 1800);
    cmdCancel = Button(this, "cmdCancel", u"Avbryt (Esc)"_s, 3480);

    connect(cmdXDiscount, &QPushButton::clicked, this, &frmDrivBack::cmdXDiscount_Click);
    connect(cmdOK, &QPushButton::clicked, this, &frmDrivBack::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmDrivBack::cmdCancel_Click);
    SetCancelButton(cmdCancel);
    BindKey(ui::vk::F4, [this] { cmdXDiscount_Click(); });
    BindKey(ui::vk::F12, [this] { cmdOK_Click(); });
    // Called from the constructor, so every new dialog clears BackActivated and loads its list on
    // its first activation.
    Form_Load();
}

void frmDrivBack::Form_Load()
{
    ui::CenterForm(this);
    DeskState &d = Desk();
    setWindowTitle(DriveBackCaption(m_driver.Number, m_driver.Name));
    lblHead->setText(shared::DriveBackHeader.toString());
    ui::TakeButtonsOutOfTabOrder(this);
    d.BackActivated = false;
}

void frmDrivBack::Form_Activate()
{
    DeskState &d = Desk();
    // Later activations leave the list and the selection as they are.
    if (d.BackActivated)
        return;
    d.SelOrderNum = 0;
    d.BackActivated = true;
    LoadList();
    // With nothing to settle on the first load, the dialog closes as cancelled.
    if (lstList->count() == 0)
        reject();
}

void frmDrivBack::LoadList()
{
    lstList->clear();
    const DeskState &d = Desk();
    comm::FillList(shared::commands::DriveBackList.Name, lstList,
                   comm::Params({shared::FormatNumber(app::Global().DepartmentKey),
                                 shared::FormatNumber(m_driver.Key)}));
    // Reselects the row whose item data equals the remembered order number.
    ui::SelectByItemData(lstList, d.SelOrderNum, true);
}

void frmDrivBack::cmdXDiscount_Click()
{
    const QListWidgetItem *item = lstList->currentItem();
    // A current row that is not selected counts as no selection.
    if (!item || !item->isSelected())
        return;
    DeskState &d = Desk();
    // Remembered so that LoadList can select the same order again after the reload.
    d.SelOrderNum = ui::ItemData(item);
    {
        // Scoped so the discount dialog is destroyed before the list is reloaded.
        frmXDisc discount(d.SelOrderNum, this);
        discount.exec();
    }
    // Lets queued events run before the reload.
    QCoreApplication::processEvents();
    // Reloaded also after a cancel: the row texts then show what the server
    // holds now, whoever changed it.
    LoadList();
}

void frmDrivBack::cmdOK_Click()
{
    // An empty list sends nothing, and the dialog stays open.
    if (lstList->count() == 0)
        return;
    // Every row is settled, not only the selected one; the dialog is accepted whatever the call
    // returned.
    comm::ServerCall(shared::commands::DriveBackSettle.Name, SettleParams(RowKeys(lstList)));
    accept();
}

void frmDrivBack::cmdCancel_Click()
{
    // In DevMode the dialog closes without asking.
    if (app::Global().DevMode || ui::AskYesNo(u"Vil du avbryte ?"_s, 2))
        reject();
}

} // namespace desk
