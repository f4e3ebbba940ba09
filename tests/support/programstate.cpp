/*
 * Returns the global application state and the link, desk and printer state to a fresh start
 * between tests. ApplyIniFile loads an INI file as the start-up does.
 */
#include "tests/support/programstate.h"

#include "app/endprogram.h"
#include "app/settings.h"
#include "app/startup.h"
#include "desk/neworders.h"
#include "link/comm.h"
#include "link/exchange.h"
#include "link/frmsock.h"
#include "print/printerport.h"
#include "ui/msgbox.h"

namespace testsupport {

app::AppState &ResetProgramState(const QString &folder)
{
    app::AppState &g = app::Global();
    g = app::AppState();
    if (!folder.isEmpty())
        g.AppPath = app::FolderWithSeparator(folder);
    app::IniLines().fill(QString());
    comm::State() = comm::CommState();
    // Default reply actions: an information box and the program's end, with the third left empty.
    comm::InstallReplyActions({&ui::ShowInfo, &app::EndProgram, {}});
    comm::InstallExchangeWindows();
    comm::SetTimerFactory({});
    desk::Desk() = desk::DeskState();
    print::PrinterAlarm::Instance().Clear();
    print::SetPrinterDeadlines({});
    return g;
}

bool ApplyIniFile(const QString &path)
{
    // When the table fails to load, the switches are not applied.
    if (!app::IniLoadTable(path))
        return false;
    app::ApplyIniSwitches();
    return true;
}

} // namespace testsupport
