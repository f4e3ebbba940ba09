#pragma once

#include <QLatin1StringView>
#include <QString>
#include <QStringView>

#include <optional>

// The words of the order protocol, for the desk and the reference server
// alike: a command is known by its name together with its call number, so
// the two sides can only disagree in one place.
namespace shared {

// What kind of reply a call number asks for.
namespace calls {
inline constexpr int Login = 1;
inline constexpr int Rows = 2;   // "key¹text" lines for a list box
inline constexpr int Lines = 4;  // plain lines (printouts)
inline constexpr int Result = 5; // one result, fields split at the separator
} // namespace calls

struct Command
{
    int CallNo;
    QLatin1StringView Name;

    bool Is(int callNo, QStringView name) const { return callNo == CallNo && name == Name; }
};

namespace commands {
inline constexpr Command Undelivered{calls::Rows, QLatin1StringView("UNDELIV")};
inline constexpr Command DepaStatus{calls::Result, QLatin1StringView("DEPASTATUS")};
inline constexpr Command PdPrinted{calls::Result, QLatin1StringView("PDPRINTED")};
inline constexpr Command PrintOrder{calls::Lines, QLatin1StringView("PRINTORD")};
inline constexpr Command DriverKeyName{calls::Result, QLatin1StringView("GETDRIVKEYNAME")};
inline constexpr Command DriveOut{calls::Result, QLatin1StringView("DRIVEOUT")};
// The same name under two call numbers: the list, then the settlement of it.
inline constexpr Command DriveBackList{calls::Rows, QLatin1StringView("DRIVEBACK")};
inline constexpr Command DriveBackSettle{calls::Result, QLatin1StringView("DRIVEBACK")};
inline constexpr Command ExtraDiscount{calls::Result, QLatin1StringView("XDISC")};
inline constexpr Command GetDblField{calls::Result, QLatin1StringView("GETDBLFLD")};
inline constexpr Command GetStrField{calls::Result, QLatin1StringView("GETSTRFLD")};
inline constexpr Command EmployeeSettlement{calls::Result, QLatin1StringView("EMPZ")};
inline constexpr Command PrintEmployeeSettlement{calls::Lines, QLatin1StringView("PRINTEMPZ")};
inline constexpr Command DepartmentSettlement{calls::Result, QLatin1StringView("DEPAZ")};
inline constexpr Command PrintDepartmentSettlement{calls::Lines, QLatin1StringView("PRINTDEPAZ")};
inline constexpr Command History{calls::Rows, QLatin1StringView("HISTORY")};
inline constexpr Command CancelOrder{calls::Result, QLatin1StringView("DEPACAN")};

// The login goes without a command name; logs and figures call it this.
inline constexpr QLatin1StringView LoginLabel = QLatin1StringView("LOGIN");
} // namespace commands

// The table and field pairs GETSTRFLD and GETDBLFLD read, and the last
// parameter of the printouts: on paper, or for the screen.
namespace fields {
inline constexpr QLatin1StringView Orders = QLatin1StringView("ORDERS");
inline constexpr QLatin1StringView ExtraDiscount = QLatin1StringView("XDISCOUNT");
inline constexpr QLatin1StringView DriverKey = QLatin1StringView("DRIVKEY");
inline constexpr QLatin1StringView Drivers = QLatin1StringView("DRIV");
inline constexpr QLatin1StringView Name = QLatin1StringView("NAME");
inline constexpr QLatin1StringView Mobile = QLatin1StringView("MOBTEL");
inline constexpr QLatin1StringView Print = QLatin1StringView("PRINT");
inline constexpr QLatin1StringView Show = QLatin1StringView("SHOW");
} // namespace fields

// The yes and no of results and of the login reply.
inline constexpr QStringView Yes = u"T";
inline constexpr QStringView No = u"F";

// The history's filter key for the latest 100 orders instead of one day.
inline constexpr int LatestHundredKey = 12345678;

// Left in the working folder by an update; the restarted program opens the
// new-orders screen when it finds it, and deletes it.
inline constexpr QStringView UpdateMarkerFile = u"NEWORD.1";

// The one line of a login reply: "T¹company¹key¹department¹tag", F for a
// refusal. The key stays as sent, so formatting what was parsed gives the
// same text back.
struct LoginReply
{
    bool Accepted = false;
    QString CompanyName;
    QString DepartmentKey;
    QString DepartmentName;
    QString Tag;

    // Nothing with fewer than five fields; fields after the fifth are passed over.
    static std::optional<LoginReply> Parse(QStringView line);
    QString Format() const;
    // The key as the desk keeps it: its leading number.
    double Key() const;
};

} // namespace shared
