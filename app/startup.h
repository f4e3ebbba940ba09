#pragma once

#include <QString>

#include <functional>

namespace app {

// Shows the main menu modally and returns when it has closed.
using MainMenuRunner = std::function<void()>;

// The program's entry: program folder, instance lock, settings and INI
// switches, then the main menu. Returns the process exit status.
int StartUp(const MainMenuRunner &runMainMenu);
// The same with the program folder given (StartUp passes the folder of the
// program file); tests start the desk in a folder of their own with it.
int StartUpIn(const QString &programFolder, const MainMenuRunner &runMainMenu);

// The folder with the platform's separator at its end, as AppPath keeps it.
QString FolderWithSeparator(const QString &folder);

// Takes the single-instance lock on KRVMINI.LOC in AppPath for the life of
// the process. When another copy holds it: "KRVMini er allerede startet",
// then the program ends. When no lock can be had at all (a read-only folder
// without the file), the program goes on unguarded rather than refuse to run.
void AcquireInstanceLock();

// Writes HVLK.000 from the settings dialog's raw field texts, tells the user
// to start the program again, forgets the last login and ends the program.
[[noreturn]] void WriteSettings(const QString &companyId, const QString &departmentNo,
                                const QString &password);

// Loads an INI file into the table; a missing file is reported in a message
// box ("SAL: File not found (" path ")") and leaves the table as it was.
void IniLoad(const QString &path);

} // namespace app
