#pragma once

#include "app/global.h"

#include <QString>

namespace testsupport {

// Puts the whole program state back to a fresh start: the application state,
// the loaded INI table, the link (login tag and key, the
// exchange guard), the desk, the history, the accepted system password, and
// the program's reply actions (message box, end of the program, no update).
// The seams a test installs on purpose (the clock, the system printer, the
// print retry wait) are left alone. With a folder, AppPath names it, ending
// in the separator.
app::AppState &ResetProgramState(const QString &folder = {});

// Reads the INI file and applies its switches, as the start-up does.
bool ApplyIniFile(const QString &path);

} // namespace testsupport
