/*
 * Controller behind the new-orders screen: NewOrdersAction receives each screen event as an action
 * code and dispatches it. A shared DeskState, reached through Desk(), carries the poll counters,
 * the busy flag, the activation flag and the order being shown. Each timer tick counts up to
 * PollEvery and then polls the department status. The poll prints waiting orders one by one,
 * confirms each with PdPrinted, and reloads the undelivered list when the server reports a change.
 * Actions that open dialogs set PollEvery to PollEveryBusy while they run.
 */
#include "desk/neworders.h"

#include "app/global.h"
#include "app/log.h"
#include "desk/actions.h"
#include "desk/frmneworders.h"
#include "desk/frmshoworder.h"
#include "link/comm.h"
#include "link/filllist.h"
#include "print/print.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "ui/itemdata.h"
#include "ui/msgbox.h"
#include "ui/wait.h"
#include "ui/window.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QTimer>

#include <cmath>

using namespace Qt::StringLiterals;

namespace desk {
namespace {

// The hourglass for the whole screen while a poll runs.
class BusyPointer
{
public:
    // The destructor restores the cursor even when the poll leaves early through an exception.
    BusyPointer() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyPointer() { QApplication::restoreOverrideCursor(); }
    BusyPointer(const BusyPointer &) = delete;
    BusyPointer &operator=(const BusyPointer &) = delete;
};

// While an action's dialog is open the poll comes every two minutes only.
template <typename Fn> void WithRarePolls(Fn &&action)
{
    // The value is set, not saved and restored, so after the action PollEvery is PollEveryIdle.
    Desk().PollEvery = PollEveryBusy;
    action();
    Desk().PollEvery = PollEveryIdle;
}

void Load(frmNewOrders &form)
{
    form.lblHead->setText(shared::UndeliveredHeader.toString());
    form.Timer1->setInterval(TimerIntervalMs);
    DeskState &d = Desk();
    d.PollTick = 1;
    d.PollEvery = PollEveryIdle;
    d.PollBusy = false;
    form.SizeAndCenter();
    ui::TakeButtonsOutOfTabOrder(&form);
    // With DeskActivated false, the next activation polls and reloads the list.
    d.DeskActivated = false;
}

void Reprint(frmNewOrders &form)
{
    // The order is read before the question, so the row selected when F7 was pressed is the one
    // printed.
    const double order = SelectedOrder(form.lstList);
    WithRarePolls([order] {
        if (ui::AskYesNo(u"Vil du skrive ut denne på nytt ?"_s, 2))
            print::PrintOrderForUser(order);
    });
}

void ShowOrder(frmNewOrders &form)
{
    WithRarePolls([&form] {
        // CurOrderNum is set before the view is built, and frmShowOrder reads it at its first
        // activation.
        Desk().CurOrderNum = SelectedOrder(form.lstList);
        frmShowOrder view(&form);
        view.exec();
    });
}

void TimerTick(frmNewOrders &form)
{
    DeskState &d = Desk();
    // With PollEvery 3, the ticks raise PollTick from 1 to 2 and then to 3, and the third tick
    // polls and resets it to 1, giving one poll every PollEvery ticks.
    if (d.PollTick < d.PollEvery) {
        ++d.PollTick;
        return;
    }
    // A tick inside another request's wait must not start a second exchange:
    // the poll is held back to the next tick.
    if (comm::ExchangeRunning() && !d.PollBusy)
        return;
    // When the running exchange is the poll itself, PollBusy is set and CheckDepaStatus returns at
    // once, yet the tick still counts as done.
    CheckDepaStatus(form, false);
    d.PollTick = 1;
}

} // namespace

DeskState &Desk()
{
    // A function-local static, so every caller shares one state, created on the first call.
    static DeskState state;
    return state;
}

bool HasSelection(const QListWidget *lstList)
{
    const QListWidgetItem *item = lstList->currentItem();
    // A current item that is not selected counts as no selection, so actions that need a row do
    // nothing.
    return item && item->isSelected();
}

double SelectedOrder(const QListWidget *lstList)
{
    return ui::SelectedItemData(lstList);
}

void NewOrdersAction(frmNewOrders &form, int action)
{
    // Pending events are let through before every action, timer ticks included.
    QCoreApplication::processEvents();
    switch (action) {
    case ActLoad:
        Load(form);
        break;
    case ActActivate:
        // Only the first activation after Load polls and reloads the list; later activations, such
        // as after a dialog closes, do nothing.
        if (!Desk().DeskActivated) {
            Desk().DeskActivated = true;
            CheckDepaStatus(form, true);
        }
        break;
    case ActPrint:
        if (HasSelection(form.lstList))
            Reprint(form);
        break;
    case ActShow:
        if (HasSelection(form.lstList))
            ShowOrder(form);
        break;
    case ActDriveout:
        if (HasSelection(form.lstList))
            WithRarePolls([&form] { DoDriveout(form); });
        break;
    case ActDriveBack:
        // Unlike drive-out, these three actions run without a selected row.
        WithRarePolls([&form] { DoDriveBack(form); });
        break;
    case ActEmpZ:
        WithRarePolls([&form] { DoEmpZ(form); });
        break;
    case ActDepaZ:
        WithRarePolls([&form] { DoDepaZ(form); });
        break;
    case ActTimer:
        TimerTick(form);
        break;
    default:
        break;
    }
}

bool PrintWaitingOrders()
{
    const QString departmentKey = shared::FormatNumber(app::Global().DepartmentKey);
    // -1 only lets the loop start; the first answer replaces it.
    double order = -1;
    bool changed = false;
    int printed = 0;
    // A server that keeps reporting an order it has just been told is
    // printed would otherwise have it printed over and over.
    QSet<double> confirmed;
    while (order != 0) {
        const comm::CallResult status =
            comm::ServerCall(shared::commands::DepaStatus.Name, departmentKey);
        // A leading number of 0 means no order is waiting, and the loop ends below.
        order = shared::LeadingNumber(status.Result1);
        // A change is noted from every answer, including the last one, which reports no order.
        if (status.Result2 == shared::Yes)
            changed = true;
        if (order == 0)
            break;
        if (!std::isfinite(order)) {
            app::WriteLog(QString(shared::commands::DepaStatus.Name) +
                          u" gave no usable order number: "_s + status.Result1);
            break;
        }
        if (confirmed.contains(order)) {
            app::WriteLog(QString(shared::commands::DepaStatus.Name) + u" reported order "_s +
                          shared::FormatNumber(order) + u" again after "_s +
                          shared::commands::PdPrinted.Name + u"; poll ended"_s);
            break;
        }
        // The first order prints at once, the second and third after one second each, and the
        // fourth and later after five seconds each.
        ++printed;
        if (printed > 3)
            ui::WaitSeconds(5);
        else if (printed > 1)
            ui::WaitSeconds(1);
        if (!print::PrintOrder(order)) {
            // Unconfirmed, the order stays waiting for the next poll.
            app::WriteLog(u"Order "_s + shared::FormatNumber(order) +
                          u" not handed to the printer; not confirmed"_s);
            break;
        }
        comm::ServerCall(shared::commands::PdPrinted.Name, shared::FormatNumber(order));
        confirmed.insert(order);
    }
    // Returns whether any answer said Yes, even when the loop stopped on an error.
    return changed;
}

void CheckDepaStatus(frmNewOrders &form, bool reload)
{
    DeskState &d = Desk();
    // PollBusy keeps a second poll from starting while one runs, for example from an event let
    // through during its exchange.
    if (d.PollBusy)
        return;
    d.PollBusy = true;
    {
        BusyPointer hourglass;
        const bool changed = PrintWaitingOrders();
        // The list is reloaded on request or when the server reported a change; otherwise it is
        // left as it is.
        if (reload || changed)
            LoadUndelivered(form.lstList);
    }
    d.PollBusy = false;
}

void LoadUndelivered(QListWidget *lstList)
{
    // The selected order is remembered by its number, so the same row can be selected again after
    // the reload.
    const double remembered = SelectedOrder(lstList);
    // One repaint for the whole reload instead of an empty list during the
    // exchange and then thousands of rows coming in.
    const bool updates = lstList->updatesEnabled();
    lstList->setUpdatesEnabled(false);
    lstList->clear();
    comm::FillList(shared::commands::Undelivered.Name, lstList,
                   shared::FormatNumber(app::Global().DepartmentKey));
    ui::SelectByItemData(lstList, remembered, true);
    // The earlier updates setting is restored, not forced on.
    lstList->setUpdatesEnabled(updates);
}

} // namespace desk
