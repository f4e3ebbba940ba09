#pragma once

#include <QList>
#include <QString>
#include <QStringView>

// What the employee window, the delivery settlement, the extra discount and
// the two settlements share, free of widgets so it can be checked without a
// window.
namespace desk {

// The employee number as typed: the leading number of the trimmed text, 0
// when it has none.
double EmployeeNumber(QStringView typed);

// The employee the server knows by a typed number.
// An employee as chosen in frmDrivNum.
struct Employee
{
    double Key = 0;
    double Number = 0; // as typed
    QString Name;
};

struct EmployeeLookup
{
    double Key = 0; // 0 when the number is not an employee's
    QString Name;
    bool Found() const { return Key != 0 && !Name.isEmpty(); }
};
// Asks "GETDRIVKEYNAME". A number that cannot be written as a plain decimal
// (infinite, or so large or small it takes an exponent) is no employee's and
// is not sent.
EmployeeLookup LookUpEmployee(double number);

// The extra discount as typed: the leading number cut down to the whole
// number below it ("12.7" gives 12, "-0.5" gives -1). Negative, or too large
// to write without an exponent ("9e99"), means the entry is refused.
double DiscountEntry(QStringView typed);
bool DiscountRefused(double discount);

// Parameter texts, each number a plain decimal joined by the field separator.
QString DriveOutParams(double orderNo, double employeeKey);
QString EmployeeSettlementParams(double departmentKey, double employeeKey);
// Every listed order, first to last; one order gives no separator.
QString SettleParams(const QList<double> &orderNos);
QString ReportParams(double settlementNo);

// "Leveringsoppgjør for: 12 - Kari Sjåfør"
QString DriveBackCaption(double employeeNumber, const QString &name);

// The settlement number in a result; 0 (none) when it is missing, not a
// number or not finite.
double SettlementNumber(const QString &result1);

// Fetches the settlement's report with the print command ("PRINTEMPZ" or
// "PRINTDEPAZ") and sends it through PRINT.TXT to the printer port, whether
// order printing is on or not. A report that comes without lines is not
// printed: the user is asked whether to fetch it again.
void PrintSettlement(const QString &printCommand, double settlementNo);

} // namespace desk
