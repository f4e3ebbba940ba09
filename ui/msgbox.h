#pragma once

#include <QString>
#include <QStringView>

// The three message boxes every window uses: title "KRVMini", no icon.
namespace ui {

// The program's name: the title of every message box and of the main menu.
inline constexpr QStringView AppName = u"KRVMini";

void ShowInfo(const QString &text);
void ShowError(const QString &text);
// Yes/No; Yes is the default button unless defaultButton is 2.
bool AskYesNo(const QString &text, int defaultButton = 0);

// The toolkit's own texts (the "Ja" and "Nei" of the message boxes) in
// Norwegian, from the translation the system's Qt ships. False when none is
// installed; the boxes then keep the toolkit's English captions.
bool UseNorwegianToolkitTexts();

} // namespace ui
