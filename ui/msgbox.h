#pragma once

#include <QString>

// The three message boxes every window uses: title "KRVMini", no icon.
namespace ui {

void ShowInfo(const QString &text);
void ShowError(const QString &text);
// Yes/No; Yes is the default button unless defaultButton is 2.
bool AskYesNo(const QString &text, int defaultButton = 0);

} // namespace ui
