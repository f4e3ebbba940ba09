#include "desk/drivers.h"

#include "app/global.h"
#include "app/log.h"
#include "link/comm.h"
#include "print/print.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "ui/msgbox.h"

#include <cmath>

using namespace Qt::StringLiterals;

namespace desk {

double EmployeeNumber(QStringView typed)
{
    return shared::LeadingNumber(shared::Trim(typed));
}

EmployeeLookup LookUpEmployee(double number)
{
    EmployeeLookup found;
    // An infinite number would go out as "0", a huge one in exponent form:
    // either way the server would be asked for another employee than the
    // one typed.
    if (!shared::IsPlainDecimal(number))
        return found;
    const comm::CallResult r =
        comm::ServerCall(shared::commands::DriverKeyName.Name, shared::FormatNumber(number));
    found.Key = shared::LeadingNumber(r.Result1);
    if (!std::isfinite(found.Key))
        found.Key = 0;
    found.Name = r.Result2;
    return found;
}

double DiscountEntry(QStringView typed)
{
    return std::floor(shared::LeadingNumber(typed));
}

bool DiscountRefused(double discount)
{
    // An infinite entry would go out as "0" and clear the discount instead;
    // a huge one would go out in exponent form.
    return discount < 0 || !shared::IsPlainDecimal(discount);
}

QString DriveOutParams(double orderNo, double employeeKey)
{
    return comm::Params({shared::FormatNumber(orderNo), shared::FormatNumber(employeeKey)});
}

QString EmployeeSettlementParams(double departmentKey, double employeeKey)
{
    return comm::Params({shared::FormatNumber(departmentKey), shared::FormatNumber(employeeKey)});
}

QString SettleParams(const QList<double> &orderNos)
{
    QStringList fields;
    fields.reserve(orderNos.size());
    for (const double order : orderNos)
        fields << shared::FormatNumber(order);
    return comm::Params(fields);
}

QString ReportParams(double settlementNo)
{
    return comm::Params({shared::FormatNumber(settlementNo), shared::fields::Print});
}

QString DriveBackCaption(double employeeNumber, const QString &name)
{
    return u"Leveringsoppgjør for: "_s + shared::FormatNumber(employeeNumber) + u" - "_s + name;
}

double SettlementNumber(const QString &result1)
{
    const double n = shared::LeadingNumber(result1);
    return std::isfinite(n) ? n : 0;
}

void PrintSettlement(const QString &printCommand, double settlementNo)
{
    // The settlement is already made on the server and this report is its
    // only paper: one that did not come is asked for again, not printed empty.
    QStringList lines;
    for (;;) {
        lines = comm::GetList(printCommand, ReportParams(settlementNo));
        if (print::HoldsPrint(lines))
            break;
        const QString number = shared::FormatNumber(settlementNo);
        app::WriteLog(u"Settlement "_s + number +
                      u" not printed, the server sent nothing to print"_s);
        if (!ui::AskYesNo(u"Rapporten for oppgjør nr "_s + number +
                          u" kom ikke fra serveren.\r\nVil du prøve igjen ?"_s))
            return;
    }
    const QString file = app::LocalFile(u"PRINT.TXT");
    print::WritePrintFile(lines, file);
    print::SendToPrinterPort(file);
}

} // namespace desk
