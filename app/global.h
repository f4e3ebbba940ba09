#pragma once

#include <QString>

// Application state of the desk, one instance for the process.
namespace app {

// The central order server's host name, used when KRVMini.INI names none.
inline constexpr QStringView DefaultServerHost = u"ordre.krvmini.no";

struct AppState
{
    QString
        AppPath; // folder of the program file, ending in the separator; print files go there too
    bool DevMode = false;
    QString CompanyId;
    QString DepartmentNo;
    QString DepartmentPassword;
    QString ServerHost;
    QString UpdateHost;
    bool LogEnabled = true;
    bool PrintEnabled = true;
    bool SettingsMissing = false;
    bool LoggedIn = false;
    QString CompanyName;
    QString DepartmentName;
    double DepartmentKey = 0;
    bool UpdateNotice = false;
    // Where "LPT1" goes; empty for the system's first parallel port.
    QString PrinterPort;
};

AppState &Global();

// A file beside the program: AppPath + name.
QString LocalFile(QStringView name);

} // namespace app
