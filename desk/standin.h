/*
 * Inline helpers for dialogs: converting twips to pixels, centring a window, waiting while events
 * run, selecting a list row by its item data, taking widgets out of keyboard focus, a fixed-pitch
 * list font, and a dialog base that routes function keys to one handler. The helpers share no
 * state; each one acts only on the widgets passed to it.
 */
#pragma once

// Temporary stand-ins for the window toolbox that is about to land in ui/;
// removed as soon as it does.

#include "platform/clock.h"
#include "ui/itemdata.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QKeyEvent>
#include <QListWidget>
#include <QScreen>
#include <QTimer>

#include <initializer_list>

namespace desk::standin {

// Divides by 15 and rounds to the nearest pixel, so Twips(4380) is 292 and Twips(2610) is 174.
inline int Twips(int twips) { return qRound(twips / 15.0); }

inline void CenterForm(QWidget *w)
{
    // A widget with no screen is centred on a 1024 by 768 area.
    const QRect screen = w->screen() ? w->screen()->geometry() : QRect(0, 0, 1024, 768);
    const QSize size = w->frameGeometry().size();
    // Minimised and maximised windows keep their place.
    if (!(w->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized)))
        w->move((screen.width() - size.width()) / 2, (screen.height() - size.height()) / 2);
    QCoreApplication::processEvents();
}

inline void WaitSeconds(float seconds)
{
    if (seconds <= 0)
        return;
    const double start = platform::SecondsSinceMidnight();
    // Checks every 50 ms through a nested event loop, so timers and input keep being handled
    // during the wait.
    while (start + seconds > platform::SecondsSinceMidnight()) {
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
        // When the clock passes midnight, the time since midnight drops below start and the wait
        // ends early.
        if (platform::SecondsSinceMidnight() < start)
            return;
    }
}

inline void SelectByItemData(QListWidget *list, double key, bool selectFirst = false)
{
    list->clearSelection();
    list->setCurrentRow(-1);
    for (int i = 0; i < list->count(); ++i) {
        // Selects the first row whose item data equals the key; when none matches, nothing is
        // selected unless selectFirst asks for row 0.
        if (ui::ItemData(list->item(i)) == key) {
            list->setCurrentRow(i);
            return;
        }
    }
    if (selectFirst && list->count() > 0)
        list->setCurrentRow(0);
}

inline void NoTabStops(std::initializer_list<QWidget *> widgets)
{
    for (QWidget *w : widgets)
        w->setFocusPolicy(Qt::ClickFocus);
}

inline QFont ListFont()
{
    QFont f(QStringLiteral("Courier"));
    f.setStyleHint(QFont::TypeWriter);
    f.setFixedPitch(true);
    f.setPointSizeF(9.75);
    return f;
}

// Sees every key press meant for one of its widgets before the widget does.
class KeyPreviewDialog : public QDialog
{
public:
    explicit KeyPreviewDialog(QWidget *parent = nullptr) : QDialog(parent)
    {
        // The filter is installed on the whole application, so key presses reach it before the
        // focused child widget sees them.
        qApp->installEventFilter(this);
    }

protected:
    // Key codes as the handlers know them: F2 = 113 ... F12 = 123, Esc = 27.
    virtual void Form_KeyDown(int keyCode) = 0;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            auto *w = qobject_cast<QWidget *>(watched);
            // Only presses inside this dialog's own window count, and only F1 to F12 are handled:
            // F1 becomes 112, F5 becomes 116, and the press is consumed; every other key goes on
            // as usual.
            if (w && w->window() == this) {
                const int key = static_cast<QKeyEvent *>(event)->key();
                if (key >= Qt::Key_F1 && key <= Qt::Key_F12) {
                    Form_KeyDown(112 + (key - Qt::Key_F1));
                    return true;
                }
            }
        }
        return QDialog::eventFilter(watched, event);
    }
};

} // namespace desk::standin
