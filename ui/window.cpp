#include "ui/window.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include <cmath>

using namespace Qt::StringLiterals;

namespace ui {
namespace {

// Floor division: the left edge of a window wider than the screen rounds away
// from the screen, as floor((screen - window) / 2) does.
int HalfFloor(int value)
{
    return int(std::floor(value / 2.0));
}

class SelectAllFilter : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::FocusIn) {
            // A mouse click that brought the focus would clear a selection
            // made now; select once the click has been handled.
            QPointer<QLineEdit> field = static_cast<QLineEdit *>(watched);
            QTimer::singleShot(0, field, [field] {
                if (field && field->hasFocus())
                    field->selectAll();
            });
        }
        return false;
    }
};

bool IsFixedPitch(const QFont &font)
{
    const QFontInfo info(font);
    return info.fixedPitch();
}

} // namespace

void CenterForm(QWidget *window)
{
    if (!window)
        return;
    if (!(window->windowState() &
          (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))) {
        const QScreen *screen = window->screen();
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen) {
            const QRect area = screen->geometry();
            const QRect frame = window->frameGeometry();
            window->move(area.left() + HalfFloor(area.width() - frame.width()),
                         area.top() + HalfFloor(area.height() - frame.height()));
        }
    }
    QCoreApplication::processEvents();
}

void TakeButtonsOutOfTabOrder(QWidget *window)
{
    if (!window)
        return;
    const auto buttons = window->findChildren<QAbstractButton *>();
    for (QAbstractButton *button : buttons)
        button->setFocusPolicy(Qt::NoFocus);
}

void SelectAllOnFocus(QLineEdit *field)
{
    if (!field)
        return;
    field->installEventFilter(new SelectAllFilter(field));
    if (field->hasFocus())
        field->selectAll();
}

void SelectAllAgain(QLineEdit *field)
{
    if (!field)
        return;
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
}

QFont ListFont()
{
    // Courier by its metric twin from the same package as the windows' font
    // first: "Courier" alone is whatever face the font system maps it to on
    // this machine, another on the next, and the headers are sized for it.
    QFont font(u"Liberation Mono"_s);
    font.setFamilies({u"Liberation Mono"_s, u"Courier New"_s, u"Courier"_s});
    font.setPointSizeF(9.75);
    font.setStyleHint(QFont::TypeWriter, QFont::PreferMatch);
    font.setFixedPitch(true);
    if (IsFixedPitch(font))
        return font;
    // Where no Courier is installed the font system may substitute a
    // proportional face; the system's fixed font keeps the columns straight.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(9.75);
    if (IsFixedPitch(fixed))
        return fixed;
    fixed.setFamily(u"DejaVu Sans Mono"_s);
    return fixed;
}

QFont DefaultFont(qreal pointSize, bool bold)
{
    // The reference layouts were sized for MS Sans Serif, found on no Linux
    // desk. The usual stand-in (DejaVu Sans) is a tenth wider and cuts the
    // texts; Liberation Sans keeps Arial's widths, close enough to fit.
    QFont font(QString::fromUtf16(DefaultFontFamily));
    font.setFamilies({QString::fromUtf16(DefaultFontFamily), u"Arial"_s});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    return font;
}

namespace {

const char *const kOwnFont = "krvOwnFont";

bool ShowsWhole(const QLabel *label)
{
    const QRect room = label->contentsRect();
    const QFontMetrics metrics(label->font());
    const int flags = int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
    const QRect needed =
        metrics.boundingRect(QRect(0, 0, room.width(), 100000), flags, label->text());
    return needed.width() <= room.width() && needed.height() <= room.height();
}

} // namespace

void ShowWholeText(QLabel *label)
{
    if (!label)
        return;
    // Each text starts again from the label's own size, so a short name
    // after a long one is not left small.
    if (!label->property(kOwnFont).isValid())
        label->setProperty(kOwnFont, label->font());
    QFont font = label->property(kOwnFont).value<QFont>();
    for (;;) {
        label->setFont(font);
        label->setWordWrap(false);
        if (ShowsWhole(label))
            return;
        label->setWordWrap(true);
        if (ShowsWhole(label) || font.pointSizeF() <= 7)
            return;
        font.setPointSizeF(qMax(7.0, font.pointSizeF() - 0.5));
    }
}

} // namespace ui
