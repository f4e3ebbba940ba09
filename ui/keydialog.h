#pragma once

#include <QDialog>
#include <QHash>
#include <QPointer>

#include <functional>

class QAbstractButton;
class QKeyEvent;

namespace ui {

// Key codes as the windows' key handlers name them.
namespace vk {
inline constexpr int Return = 13;
inline constexpr int Escape = 27;
inline constexpr int F1 = 112;
inline constexpr int F2 = 113;
inline constexpr int F3 = 114;
inline constexpr int F4 = 115;
inline constexpr int F5 = 116;
inline constexpr int F6 = 117;
inline constexpr int F7 = 118;
inline constexpr int F8 = 119;
inline constexpr int F9 = 120;
inline constexpr int F10 = 121;
inline constexpr int F11 = 122;
inline constexpr int F12 = 123;
} // namespace vk

// The key code of a Qt key: F1..F12, Esc, Enter, digits and letters (their
// upper-case character), arrows, Home/End, PageUp/PageDown, Insert/Delete,
// Backspace, Tab and Space; 0 for any other key.
int KeyCode(int qtKey);

// A dialog that sees key presses before its controls do. A key bound with
// BindKey runs its handler; any other goes on to the control with the focus,
// and an unbound Enter still clicks the default button. Esc clicks the cancel button. Keys meant
// for other windows (a message box opened from here) are left alone.
class FunctionKeyDialog : public QDialog
{
public:
    explicit FunctionKeyDialog(QWidget *parent = nullptr);
    ~FunctionKeyDialog() override;

    // Runs handler when the key (a vk code) is pressed anywhere in the dialog.
    void BindKey(int keyCode, std::function<void()> handler);
    // Esc is the same as clicking this button; without one Esc does nothing.
    void SetCancelButton(QAbstractButton *button);
    QAbstractButton *CancelButton() const { return m_cancel; }

protected:
    // Runs each time the window becomes the active window, after the
    // toolkit has handled the activation.
    virtual void Form_Activate() {}

    bool event(QEvent *e) override;

    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool Preview(QKeyEvent *event);
    // Runs the handler bound to the key; true when there was one. A key not
    // bound may come by again as it travels from the control up to the
    // window, and is then passed over again.
    bool RunBoundKey(int keyCode);

    QHash<int, std::function<void()>> m_keys;
    QPointer<QAbstractButton> m_cancel;
};

} // namespace ui
