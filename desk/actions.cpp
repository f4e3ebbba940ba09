/*
 * Runs the new-orders screen's actions against the server. Each action except the department
 * settlement first lets the user choose an employee, and does nothing when no employee comes back.
 * The two settlements print a report only when the server's first result holds a nonzero
 * settlement number.
 */
#include "desk/actions.h"

#include "app/global.h"
#include "desk/drivers.h"
#include "desk/frmdrivback.h"
#include "desk/frmdrivnum.h"
#include "desk/frmneworders.h"
#include "desk/neworders.h"
#include "link/comm.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "ui/msgbox.h"

#include <QListWidget>

using namespace Qt::StringLiterals;

namespace desk {

void DoDriveout(frmNewOrders &form)
{
    // Read before the employee dialog opens, so the order sent is the row selected when the action
    // began.
    const double order = SelectedOrder(form.lstList);
    const std::optional<Employee> driver = ChooseEmployee(&form);
    // A missing choice, a key of 0 or a negative key sends nothing.
    if (driver && driver->Key > 0) {
        comm::ServerCall(shared::commands::DriveOut.Name, DriveOutParams(order, driver->Key));
        // Reloaded after the call so the list shows what the server holds now.
        LoadUndelivered(form.lstList);
    }
}

void DoDriveBack(frmNewOrders &form)
{
    const std::optional<Employee> driver = ChooseEmployee(&form);
    if (driver && driver->Key > 0) {
        frmDrivBack settlement(*driver, &form);
        settlement.exec();
    }
}

void DoEmpZ(frmNewOrders &form)
{
    const std::optional<Employee> employee = ChooseEmployee(&form);
    // Unlike a drive-out, any key the server gave counts, also one below 0.
    if (!employee || employee->Key == 0)
        return;
    const comm::CallResult r =
        comm::ServerCall(shared::commands::EmployeeSettlement.Name,
                         EmployeeSettlementParams(app::Global().DepartmentKey, employee->Key));
    // SettlementNumber gives 0 for a missing, non-numeric or non-finite result, and then nothing
    // is printed.
    const double settlement = SettlementNumber(r.Result1);
    if (settlement != 0)
        PrintSettlement(shared::commands::PrintEmployeeSettlement.Name, settlement);
}

void DoDepaZ(frmNewOrders &)
{
    // A "no" answer leaves the server untouched.
    if (!ui::AskYesNo(u"Vil du kjøre avdelingsoppgjør ?"_s))
        return;
    const comm::CallResult r = comm::ServerCall(shared::commands::DepartmentSettlement.Name,
                                                shared::FormatNumber(app::Global().DepartmentKey));
    const double settlement = SettlementNumber(r.Result1);
    if (settlement != 0)
        PrintSettlement(shared::commands::PrintDepartmentSettlement.Name, settlement);
}

} // namespace desk
