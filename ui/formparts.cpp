/*
 * Creates a label, line edit or push button as a child of parent, gives it an object name taken
 * from a Latin-1 name, and places it by converting twips coordinates with TwipsRect. A further
 * helper masks a line edit's entry.
 */
#include "ui/formparts.h"

#include "ui/window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace ui {

QLabel *Label(QWidget *parent, const char *name, const QString &text, int left, int top, int width,
              int height)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(TwipsRect(left, top, width, height));
    return l;
}

QLineEdit *Field(QWidget *parent, const char *name, int left, int top, int width, int height)
{
    auto *f = new QLineEdit(parent);
    f->setObjectName(QString::fromLatin1(name));
    f->setGeometry(TwipsRect(left, top, width, height));
    return f;
}

QPushButton *Button(QWidget *parent, const char *name, const QString &caption, int left, int top,
                    int width, int height)
{
    auto *b = new QPushButton(caption, parent);
    b->setObjectName(QString::fromLatin1(name));
    // Keeps the button from becoming the dialog's default when it has the focus.
    b->setAutoDefault(false);
    b->setGeometry(TwipsRect(left, top, width, height));
    return b;
}

void MaskWithStars(QLineEdit *field)
{
    field->setEchoMode(QLineEdit::Password);
    field->setStyleSheet(u"lineedit-password-character: 42"_s);
}

} // namespace ui
