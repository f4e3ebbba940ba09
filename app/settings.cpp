/*
 * Reads and writes HVLK.000, whose first three lines are the department settings, and loads
 * KRVMini.INI into a fixed table of trimmed lines. ApplyIniSwitches turns KEY=value entries from
 * that table into AppState switches. IniLoadTable must have filled IniLines before the key-only
 * IniGetValue or ApplyIniSwitches can find anything.
 */
#include "app/settings.h"

#include "app/global.h"
#include "shared/clock.h"
#include "shared/text.h"
#include "shared/textfile.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace app {
namespace {

constexpr QStringView kSettingsFile = u"HVLK.000";
// Only the first 101 lines are ever searched.
constexpr int kIniSearchLines = 101;

} // namespace

bool FileExists(const QString &path)
{
    // An empty path is rejected before QFileInfo is asked.
    if (path.isEmpty())
        return false;
    return QFileInfo(path).isFile();
}

void ReadSettings()
{
    AppState &g = Global();
    g.CompanyId.clear();
    g.DepartmentNo.clear();
    g.DepartmentPassword.clear();
    // ServerHost is reset here; StartUpIn calls ApplyIniSwitches afterwards, so a SERVER entry in
    // the INI file still takes precedence.
    g.ServerHost = DefaultServerHost.toString();
    const QString path = LocalFile(kSettingsFile);
    if (!FileExists(path))
        return;
    // At most three lines are read; a shorter file leaves the later fields empty.
    const auto lines = shared::ReadTextLines(path, 3);
    if (!lines)
        return;
    if (lines->size() > 0)
        g.CompanyId = shared::Trim(lines->at(0));
    if (lines->size() > 1)
        g.DepartmentNo = shared::Trim(lines->at(1));
    if (lines->size() > 2)
        g.DepartmentPassword = shared::Trim(lines->at(2));
}

QStringList SettingsFileLines(const QString &companyId, const QString &departmentNo,
                              const QString &password, const QDateTime &savedAt)
{
    // Line four is always empty, and line five is the save date and time separated by two blanks.
    // Only the password is upper-cased.
    return {shared::Trim(companyId), shared::FormatNumber(shared::LeadingNumber(departmentNo)),
            shared::Trim(password).toUpper(), QString(),
            shared::DateText(savedAt.date()) + u"  " + shared::TimeText(savedAt.time())};
}

bool SaveSettingsFile(const QString &companyId, const QString &departmentNo,
                      const QString &password, QString *error)
{
    return shared::WriteTextLines(
        LocalFile(kSettingsFile),
        SettingsFileLines(companyId, departmentNo, password, shared::Now()), error);
}

IniTable &IniLines()
{
    static IniTable table;
    return table;
}

bool IniLoadTable(const QString &path)
{
    if (!FileExists(path))
        return false;
    IniTable &table = IniLines();
    // The table is cleared only after the existence check, so a missing file leaves the old
    // contents in place. A shorter file cannot keep lines from an earlier one.
    table.fill(QString());
    // Lines past the table's end can never be found, so they are not read.
    const auto lines = shared::ReadTextLines(path, IniTableSize);
    // An existing file that cannot be read leaves the table empty but still returns true.
    if (lines) {
        for (qsizetype i = 0; i < lines->size(); ++i)
            table[size_t(i)] = shared::Trim(lines->at(i));
    }
    return true;
}

QString IniGetValue(const IniTable &table, QStringView key)
{
    for (int i = 0; i < kIniSearchLines; ++i) {
        const QString &entry = table[size_t(i)];
        // The '=' must stand right after the key. With key LOG, "LOG=1" matches, while "LOGX=1"
        // and "LOG = 1" are skipped.
        if (entry.size() <= key.size() || entry.at(key.size()) != u'=')
            continue;
        if (QStringView(entry).left(key.size()).compare(key, Qt::CaseInsensitive) != 0)
            continue;
        // "LOG= 1 " gives "1", since the value is trimmed.
        return shared::Trim(QStringView(entry).mid(key.size() + 1));
    }
    return QString();
}

QString IniGetValue(QStringView key)
{
    return IniGetValue(IniLines(), key);
}

void ApplyIniSwitches()
{
    AppState &g = Global();
    // LOG turns logging on only for exactly "1", while PRINT turns printing off only for exactly
    // "0". So LOG=yes disables logging, and PRINT=yes leaves printing on.
    if (const QString log = IniGetValue(u"LOG"); !log.isEmpty())
        g.LogEnabled = log == u"1";
    if (const QString print = IniGetValue(u"PRINT"); !print.isEmpty())
        g.PrintEnabled = print != u"0";
    if (const QString server = IniGetValue(u"SERVER"); !server.isEmpty())
        g.ServerHost = server;
    // Another device or file for the parallel port, where the system has
    // none (a receipt printer on USB, the demo); a plain name is a file
    // beside the program.
    // A network printer (tcp://) or a print queue (cups:) is taken as written.
    if (const QString port = IniGetValue(u"LPT1"); !port.isEmpty()) {
        const bool direct = port.startsWith(u"tcp://", Qt::CaseInsensitive) ||
                            port.startsWith(u"cups:", Qt::CaseInsensitive);
        // A relative name such as "bon.prn" becomes AppPath + "bon.prn"; an absolute path is kept
        // as written.
        g.PrinterPort = direct || !QFileInfo(port).isRelative() ? port : LocalFile(port);
    }
}

bool SettingsAreMissing()
{
    const AppState &g = Global();
    // A department number of "0" counts as missing, and the company ID is not checked at all.
    return g.DepartmentNo.isEmpty() || g.DepartmentNo == u"0" || g.ServerHost.isEmpty() ||
           g.DepartmentPassword.isEmpty();
}

} // namespace app
