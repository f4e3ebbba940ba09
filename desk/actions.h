#pragma once

// The desk's actions behind F3 to F6 of the new-orders screen: drive-out,
// delivery settlement, employee and department settlement.
namespace desk {

class frmNewOrders;

// Only called while a row is selected.
void DoDriveout(frmNewOrders &form);
void DoDriveBack(frmNewOrders &form);
void DoEmpZ(frmNewOrders &form);
void DoDepaZ(frmNewOrders &form);

} // namespace desk
