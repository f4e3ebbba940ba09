#pragma once

#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// Building blocks of the small windows: a control with its object name at
// its place in the reference layout (twips).
namespace ui {

QLabel *Label(QWidget *parent, const char *name, const QString &text, int left, int top, int width,
              int height);
QLineEdit *Field(QWidget *parent, const char *name, int left, int top, int width, int height);
QPushButton *Button(QWidget *parent, const char *name, const QString &caption, int left, int top,
                    int width, int height);
// Masks the entry with "*" whatever the style would draw.
void MaskWithStars(QLineEdit *field);

} // namespace ui
