#include "ui/keydialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>

namespace ui {

int KeyCode(int qtKey)
{
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12)
        return vk::F1 + (qtKey - Qt::Key_F1);
    // Digits and letters carry their upper-case character code.
    if ((qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) || (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z))
        return qtKey;
    switch (qtKey) {
    case Qt::Key_Backspace:
        return 8;
    case Qt::Key_Tab:
        return 9;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return vk::Return;
    case Qt::Key_Escape:
        return vk::Escape;
    case Qt::Key_Space:
        return 32;
    case Qt::Key_PageUp:
        return 33;
    case Qt::Key_PageDown:
        return 34;
    case Qt::Key_End:
        return 35;
    case Qt::Key_Home:
        return 36;
    case Qt::Key_Left:
        return 37;
    case Qt::Key_Up:
        return 38;
    case Qt::Key_Right:
        return 39;
    case Qt::Key_Down:
        return 40;
    case Qt::Key_Insert:
        return 45;
    case Qt::Key_Delete:
        return 46;
    default:
        return 0;
    }
}

FunctionKeyDialog::FunctionKeyDialog(QWidget *parent) : QDialog(parent)
{
    // Seen by the application before any control of this window; the filter
    // picks out the presses that belong to this window.
    qApp->installEventFilter(this);
}

FunctionKeyDialog::~FunctionKeyDialog()
{
    qApp->removeEventFilter(this);
}

void FunctionKeyDialog::BindKey(int keyCode, std::function<void()> handler)
{
    m_keys.insert(keyCode, std::move(handler));
}

void FunctionKeyDialog::SetCancelButton(QAbstractButton *button)
{
    m_cancel = button;
}

bool FunctionKeyDialog::RunBoundKey(int keyCode)
{
    const auto it = m_keys.constFind(keyCode);
    if (it == m_keys.constEnd())
        return false;
    // A copy: the handler may rebind keys or close the window.
    const std::function<void()> handler = *it;
    handler();
    return true;
}

bool FunctionKeyDialog::Preview(QKeyEvent *event)
{
    const int code = KeyCode(event->key());
    if (code == vk::Escape) {
        if (m_cancel) {
            if (m_cancel->isEnabled() && m_cancel->isVisible())
                m_cancel->click();
            return true;
        }
        // QDialog would reject on Esc; here only a bound handler may act.
        RunBoundKey(code);
        return true;
    }
    if (code == 0)
        return false;
    return RunBoundKey(code);
}

bool FunctionKeyDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return QDialog::eventFilter(watched, event);
    auto *widget = static_cast<QWidget *>(watched);
    if (widget->window() != this || !isEnabled())
        return QDialog::eventFilter(watched, event);
    return Preview(static_cast<QKeyEvent *>(event));
}

void FunctionKeyDialog::keyPressEvent(QKeyEvent *event)
{
    // Presses that reach the dialog itself passed the filter unused; keep
    // QDialog's Esc from rejecting behind the cancel button's back.
    if (KeyCode(event->key()) == vk::Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool FunctionKeyDialog::event(QEvent *e)
{
    const bool handled = QDialog::event(e);
    if (e->type() == QEvent::WindowActivate)
        Form_Activate();
    return handled;
}

} // namespace ui
