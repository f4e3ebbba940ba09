#include "desk/actions.h"

// The employee window, the drive-out, the delivery settlement and the two
// settlements are not built yet. Until they land, the buttons and keys that
// lead here do nothing; their work replaces this file.
namespace desk {

void DoDriveout(frmNewOrders &) {}
void DoDriveBack(frmNewOrders &) {}
void DoEmpZ(frmNewOrders &) {}
void DoDepaZ(frmNewOrders &) {}

} // namespace desk
