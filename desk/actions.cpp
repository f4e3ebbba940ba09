#include "desk/actions.h"

#include "app/global.h"
#include "desk/drivers.h"
#include "desk/frmdrivback.h"
#include "desk/frmdrivnum.h"
#include "desk/frmneworders.h"
#include "desk/neworders.h"
#include "link/comm.h"
#include "shared/text.h"
#include "ui/msgbox.h"

#include <QListWidget>

using namespace Qt::StringLiterals;

namespace desk {

void DoDriveout(frmNewOrders &form)
{
    const double order = SelectedOrder(form.lstList);
    ChooseEmployee(&form);
    const double driver = Desk().DrivKey;
    if (driver > 0) {
        comm::ServerCall(u"DRIVEOUT"_s, DriveOutParams(order, driver));
        LoadUndelivered(form.lstList);
    }
}

void DoDriveBack(frmNewOrders &form)
{
    ChooseEmployee(&form);
    DeskState &d = Desk();
    if (d.DrivKey > 0) {
        d.BackDrivKey = d.DrivKey;
        d.BackDrivNum = d.DrivNum;
        d.BackDrivName = d.DrivName;
        frmDrivBack settlement(&form);
        settlement.exec();
    }
}

void DoEmpZ(frmNewOrders &form)
{
    ChooseEmployee(&form);
    const double employee = Desk().DrivKey;
    // Unlike a drive-out, any key the server gave counts, also one below 0.
    if (employee == 0)
        return;
    const comm::CallResult r = comm::ServerCall(
        u"EMPZ"_s, EmployeeSettlementParams(app::Global().DepartmentKey, employee));
    const double settlement = SettlementNumber(r.Result1);
    if (settlement != 0)
        PrintSettlement(u"PRINTEMPZ"_s, settlement);
}

void DoDepaZ(frmNewOrders &)
{
    if (!ui::AskYesNo(u"Vil du kjøre avdelingsoppgjør ?"_s))
        return;
    const comm::CallResult r =
        comm::ServerCall(u"DEPAZ"_s, shared::FormatNumber(app::Global().DepartmentKey));
    const double settlement = SettlementNumber(r.Result1);
    if (settlement != 0)
        PrintSettlement(u"PRINTDEPAZ"_s, settlement);
}

} // namespace desk
