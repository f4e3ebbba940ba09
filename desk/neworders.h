#pragma once

#include <QString>
#include <QtGlobal>

class QListWidget;

// The desk controller: every event of the new-orders screen arrives here as
// an action code, so the screen itself holds no logic and the controller can
// be driven by tests without showing it.
namespace desk {

class frmNewOrders;

enum Action : qint16
{
    ActLoad = 2,
    ActActivate = 3,
    ActPrint = 9,
    ActShow = 12,
    ActDriveout = 37,
    ActDriveBack = 38,
    ActEmpZ = 52,
    ActDepaZ = 53,
    ActTimer = 59,
};

// Interval of the screen's Timer1.
inline constexpr int TimerIntervalMs = 10000;
// How often the printer alarm sounds again while it shows.
inline constexpr int AlarmRepeatMs = 5000;
// Ticks between polls while idle, and while an action's dialog is open.
inline constexpr qint16 PollEveryIdle = 3;
inline constexpr qint16 PollEveryBusy = 12;

// Everything the desk keeps between events, in one place.
struct DeskState
{
    // The poll; reset at each load of the screen.
    qint16 PollTick = 1;
    qint16 PollEvery = PollEveryIdle;
    bool PollBusy = false;
    bool DeskActivated = false;
    // The order the order view shows; set just before it is opened (by this
    // screen and the history).
    double CurOrderNum = 0;
    // frmDrivBack: the order last given an extra discount (reselected after
    // each reload), and its first activation.
    double SelOrderNum = 0;
    bool BackActivated = false;
};
DeskState &Desk();

// Any code other than the Action values does nothing.
void NewOrdersAction(frmNewOrders &form, int action);

// Prints every order the server reports as waiting, confirming each with
// PDPRINTED; true when the server said the list of orders has changed.
bool PrintWaitingOrders();
// The poll of the screen: PrintWaitingOrders under the hourglass, guarded
// against re-entry, then the list reloaded when asked to or when it changed.
void CheckDepaStatus(frmNewOrders &form, bool reload);

// Refills the list with the department's undelivered orders and keeps the
// selected order selected where it is still listed.
void LoadUndelivered(QListWidget *lstList);

bool HasSelection(const QListWidget *lstList);
// The order number of the selected row, 0 when no row is selected.
double SelectedOrder(const QListWidget *lstList);

} // namespace desk
