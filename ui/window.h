#pragma once

#include <QFont>
#include <QRect>

class QLabel;
class QLineEdit;
class QWidget;

// Window conventions shared by every window of the desk.
namespace ui {

// Reference layouts are given in twips; 15 twips make one pixel at 96 dpi.
constexpr int Twips(int twips)
{
    // Rounded half away from zero, so that -7 and 7 twips both give 0 px.
    return twips >= 0 ? (twips + 7) / 15 : -((-twips + 7) / 15);
}
constexpr QRect TwipsRect(int left, int top, int width, int height)
{
    return QRect(Twips(left), Twips(top), Twips(width), Twips(height));
}

// Centres the window on its screen (frame included) unless it is minimised or
// maximised, then lets pending events run once so it shows at its new place.
// A window larger than the screen goes to a negative left or top.
void CenterForm(QWidget *window);

// Takes every button of the window out of the tab order and keeps clicks from
// moving the focus, so the keys keep acting on the list or field that has it.
void TakeButtonsOutOfTabOrder(QWidget *window);

// The field selects its whole content whenever it gets the focus, so typing
// replaces the old value (also when the focus comes by a mouse click).
void SelectAllOnFocus(QLineEdit *field);
// Gives the field the focus with its whole content selected again, as after a
// refused entry.
void SelectAllAgain(QLineEdit *field);

// Courier 9.75 pt (Liberation Mono, with Courier's widths), or the system's
// fixed-pitch font where it is missing or not fixed-pitch, so the columns of
// a list and its header line up.
QFont ListFont();
// The windows' font at the given size (9.75 pt by default): Liberation Sans,
// whose widths match the font the windows were laid out for; the system's
// sans serif face only where it is not installed.
QFont DefaultFont(qreal pointSize = 9.75, bool bold = false);
// The family DefaultFont asks for first.
inline constexpr char16_t DefaultFontFamily[] = u"Liberation Sans";

// Lets a label show its whole text at its place: on one line when it fits,
// else wrapped over the lines its height has room for, else in smaller sizes
// of its own font (7 pt at the least). For texts from the server or a file,
// whose length no layout can foresee; call it after each change of the text.
void ShowWholeText(QLabel *label);

} // namespace ui
