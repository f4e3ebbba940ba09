#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <array>

// The department settings in HVLK.000 and the switches in KRVMini.INI.
namespace app {

// True when a file (not a folder) of that name exists; any error gives false.
bool FileExists(const QString &path);

// CompanyId, DepartmentNo and DepartmentPassword from lines 1 to 3 of
// HVLK.000 (empty when missing), and ServerHost back to the default.
void ReadSettings();

// The five lines HVLK.000 is written with, from the raw texts of the
// settings dialog's fields.
QStringList SettingsFileLines(const QString &companyId, const QString &departmentNo,
                              const QString &password, const QDateTime &savedAt);
// Writes HVLK.000 beside the program; false, with the reason, when it could
// not be written. The interactive WriteSettings (app/startup.h) builds on it.
bool SaveSettingsFile(const QString &companyId, const QString &departmentNo,
                      const QString &password, QString *error = nullptr);

// The lines of the last loaded INI file, blanks at both ends removed; lines
// past the end of the file (and past the 501st) are empty.
inline constexpr int IniTableSize = 501;
using IniTable = std::array<QString, IniTableSize>;
IniTable &IniLines();

// Loads the file into the table; false, leaving the table as it was, when
// the file does not exist. IniLoad (app/startup.h) also tells the user.
bool IniLoadTable(const QString &path);
// The value of KEY=value among the first 101 lines: the key at the very start
// of the line, case-insensitive, "=" right after it, the first match winning;
// the rest of the line with blanks at both ends removed. Empty when absent.
QString IniGetValue(QStringView key);
QString IniGetValue(const IniTable &table, QStringView key);

// Applies LOG, PRINT, SERVER and LPT1 from the loaded table; a key that is absent
// or has an empty value leaves its setting alone.
void ApplyIniSwitches();
// True when the department cannot identify itself to the server.
bool SettingsAreMissing();

} // namespace app
