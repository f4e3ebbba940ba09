#pragma once

// The desk's actions behind F3 to F6 of the new-orders screen: drive-out,
// delivery settlement, employee and department settlement.
namespace desk {

class frmNewOrders;

// Only called while a row is selected: that order goes out with the employee
// chosen, and the list is reloaded.
void DoDriveout(frmNewOrders &form);
// The delivery settlement of the employee chosen.
void DoDriveBack(frmNewOrders &form);
// Close a settlement on the server and print the report it returns.
void DoEmpZ(frmNewOrders &form);
void DoDepaZ(frmNewOrders &form);

} // namespace desk
