#include "history/frmhistory.h"

#include "app/global.h"
#include "desk/frmshoworder.h"
#include "desk/neworders.h"
#include "history/frmcanpw.h"
#include "history/frmhistwarn.h"
#include "history/history.h"
#include "link/comm.h"
#include "link/filllist.h"
#include "print/print.h"
#include "shared/clock.h"
#include "shared/protocol.h"
#include "shared/wire.h"
#include "ui/formparts.h"
#include "ui/itemdata.h"
#include "ui/listbox.h"
#include "ui/msgbox.h"
#include "ui/window.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace history {
namespace {

QPushButton *Button(QWidget *parent, const char *name, const QString &caption, int left, int width)
{
    return ui::Button(parent, name, caption, left, 7320, width, 495);
}

} // namespace

frmHistory::frmHistory(QWidget *parent) : FunctionKeyDialog(parent)
{
    setObjectName(u"frmHistory"_s);
    setWindowTitle(u"Historikk"_s);
    setFont(ui::DefaultFont());
    setFixedSize(ui::Twips(11625), ui::Twips(8055));

    lblHead = ui::Label(this, "lblHead", QString(), 120, 120, 11415, 255);
    lblHead->setFont(ui::ListFont());

    lstList = new ui::ListBox(this);
    lstList->setObjectName(u"lstList"_s);
    lstList->setGeometry(ui::TwipsRect(120, 360, 11415, 6690));

    cmdShow = Button(this, "cmdShow", u"Vis (F2)"_s, 120, 1575);
    cmdPrint = Button(this, "cmdPrint", u"Utskrift (F3)"_s, 1920, 1575);
    cmdExit = Button(this, "cmdExit", u"Avslutt (Esc)"_s, 3720, 1575);

    lblFilter = ui::Label(this, "lblFilter", u"Filter"_s, 6000, 7440, 735, 255);

    cmbFilter = new QComboBox(this);
    cmbFilter->setObjectName(u"cmbFilter"_s);
    cmbFilter->setFont(ui::ListFont());
    cmbFilter->setGeometry(ui::TwipsRect(6840, 7440, 2895, 315));

    cmdCancel = Button(this, "cmdCancel", u"Annuler (F9)"_s, 10200, 1335);

    connect(cmdShow, &QPushButton::clicked, this, &frmHistory::cmdShow_Click);
    connect(cmdPrint, &QPushButton::clicked, this, &frmHistory::cmdPrint_Click);
    connect(cmdExit, &QPushButton::clicked, this, &frmHistory::cmdExit_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmHistory::cmdCancel_Click);
    // A choice of the user, also of the entry already shown, which then
    // reloads it; filling the box at load is no choice and loads nothing.
    connect(cmbFilter, &QComboBox::activated, this, &frmHistory::cmbFilter_Click);
    SetCancelButton(cmdExit);
    BindKey(ui::vk::F2, [this] { cmdShow_Click(); });
    BindKey(ui::vk::F3, [this] { cmdPrint_Click(); });

    Form_Load();
}

void frmHistory::Form_Load()
{
    ui::CenterForm(this);
    lblHead->setText(shared::HistoryHeader.toString());
    // Only the list takes the focus, so the arrow keys always move in it.
    ui::TakeButtonsOutOfTabOrder(this);
    cmbFilter->setFocusPolicy(Qt::NoFocus);

    const app::AppState &g = app::Global();
    cmdCancel->setText(CancelCaption(g.CompanyId));
    // Without its button F9 is no key of this window and goes on to the list.
    if (LatestOnly(g.CompanyId, g.DepartmentPassword)) {
        cmdCancel->hide();
        cmbFilter->hide();
        lblFilter->hide();
    } else {
        BindKey(ui::vk::F9, [this] { cmdCancel_Click(); });
    }

    // The dates are those of the day the window opens.
    for (const FilterEntry &entry : FilterEntries(shared::Today()))
        cmbFilter->addItem(entry.Text, entry.Key);
    cmbFilter->setCurrentIndex(0);
    m_activated = false;
    lstList->setFocus();
}

void frmHistory::Form_Activate()
{
    // Later activations come back from the order view, a question or the
    // password window: the list keeps its lines and its selection.
    if (m_activated)
        return;
    m_activated = true;
    LoadHistory();
}

void frmHistory::cmbFilter_Click()
{
    if (m_activated)
        LoadHistory();
}

void frmHistory::LoadHistory()
{
    const int key = cmbFilter->currentData().toInt();
    lstList->clear();
    comm::FillList(shared::commands::History.Name, lstList,
                   HistoryParams(app::Global().DepartmentKey, key));
    if (lstList->count() > 0)
        lstList->setCurrentRow(0);
}

void frmHistory::cmdShow_Click()
{
    if (!desk::HasSelection(lstList))
        return;
    desk::Desk().CurOrderNum = desk::SelectedOrder(lstList);
    desk::frmShowOrder view(this);
    view.exec();
}

void frmHistory::cmdPrint_Click()
{
    if (!desk::HasSelection(lstList))
        return;
    const double order = desk::SelectedOrder(lstList);
    if (ui::AskYesNo(u"Vil du skrive ut kopi av denne bestillingen ?"_s, 2))
        print::PrintOrderForUser(order);
}

void frmHistory::cmdExit_Click()
{
    reject();
}

void frmHistory::cmdCancel_Click()
{
    if (!desk::HasSelection(lstList))
        return;
    // The question, the password window and the exchange are all modal, so
    // the list cannot change before the answer: the index still names the
    // line when it is removed.
    const int index = lstList->currentRow();
    if (!ui::AskYesNo(CancelQuestion(app::Global().CompanyId), 2))
        return;
    QString password;
    {
        frmCanPW window(this);
        window.exec();
        password = window.Password();
    }
    if (password.isEmpty())
        return;
    const double order = ui::ItemData(lstList->item(index));
    const comm::CallResult result =
        comm::ServerCall(shared::commands::CancelOrder.Name, CancelParams(order, password));
    // Anything but "T", a failed exchange included, leaves the line.
    if (!CancelConfirmed(result.Result1))
        return;
    delete lstList->takeItem(index);
    const int next = RowAfterRemoval(index, lstList->count());
    if (next < 0) {
        lstList->setCurrentRow(-1);
        lstList->clearSelection();
    } else {
        lstList->setCurrentRow(next);
    }
}

void OpenHistory(QWidget *parent)
{
    {
        frmHistWarn notice(parent);
        notice.exec();
    }
    frmHistory screen(parent);
    screen.exec();
}

} // namespace history
