#pragma once

#include <QString>

// The administration's way in from the main menu.
namespace admin {

// The fixed system password that opens the settings dialog.
inline constexpr char16_t SystemPassword[] = u"TOVRIK";

// True when the entry, upper-cased and without blanks at both ends, is the
// system password.
bool SystemPasswordAccepted(const QString &entry);

// The main menu's "Innstillinger (F4)": the system password window and, when
// the password was accepted, the settings dialog.
void OpenSettings();

} // namespace admin
