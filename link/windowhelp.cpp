/*
 * Window helpers: centring a window on its own screen, or on the primary screen if it has none,
 * and building the dialog font at a given size and weight.
 */
#include "link/windowhelp.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cmath>

namespace comm::win {

void CenterForm(QWidget *window)
{
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    // Minimized and maximized windows stay where they are. Offsets round down: a 1920-wide screen
    // and a 601-wide frame give left 659.
    if (screen && !(window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized))) {
        const QRect area = screen->geometry();
        const QSize size = window->frameGeometry().size();
        const int left = area.left() + int(std::floor((area.width() - size.width()) / 2.0));
        const int top = area.top() + int(std::floor((area.height() - size.height()) / 2.0));
        window->move(left, top);
    }
    // Pending events are processed even when nothing moved.
    QCoreApplication::processEvents();
}

QFont DefaultFont(qreal pointSize, bool bold)
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    return font;
}

} // namespace comm::win
