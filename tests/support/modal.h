#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace testsupport {

// Modal windows with this property set to true (the server exchange window
// and the login wait window) are passed over: they close by themselves.
inline constexpr char PassiveModal[] = "krvPassiveModal";

// Answers the next modal window that appears and that the pick accepts
// (by default any that is not passive): polls for it, waits until it is
// active, then runs the action on it. Check Answered() afterwards; a window
// that never came is a failure of the test.
class ModalAnswer : public QObject
{
public:
    using Pick = std::function<bool(QWidget *)>;
    using Action = std::function<void(QWidget *)>;
    explicit ModalAnswer(Action action, int timeoutMs = 5000);
    // With a pick the wait for activation is short: behind the exchange
    // window a platform without a window manager may never activate the
    // window, and the keys reach it anyway.
    ModalAnswer(Pick pick, Action action, int timeoutMs = 5000, int activeWaitMs = 300);
    bool Answered() const { return m_answered; }
    QString WindowText() const { return m_text; } // text of a message box, if it was one

private:
    void Poll();
    Pick m_pick;
    Action m_action;
    QTimer m_timer;
    int m_remainingMs;
    int m_activeWaitMs;
    bool m_answered = false;
    QString m_text;
};

// Schedules an answer; keep the result alive until the modal window is done.
std::unique_ptr<ModalAnswer> AnswerModal(ModalAnswer::Action action, int timeoutMs = 5000);
// Presses one key on the next modal window.
std::unique_ptr<ModalAnswer> PressOnModal(int key, int timeoutMs = 5000);

// The next modal window with that object name.
std::unique_ptr<ModalAnswer> WhenWindow(const QString &objectName, ModalAnswer::Action action,
                                        int timeoutMs = 5000);
// The window with that name once ready() holds. The action runs from the
// window's own event loop, never from inside a wait or an exchange of the
// code under test, so it may block without holding that code up.
std::unique_ptr<ModalAnswer> WhenWindowReady(const QString &objectName, std::function<bool()> ready,
                                             ModalAnswer::Action action, int timeoutMs = 20000);
// The next message box, passing over every other modal window.
std::unique_ptr<ModalAnswer> WhenMessageBox(ModalAnswer::Action action, int timeoutMs = 5000);

// Answers each message box as it comes with Enter, for up to a minute, and
// keeps its text. For a child scenario it also prints "box:TEXT" (line
// breaks as "|"), as the parent reads them.
class BoxReporter
{
public:
    explicit BoxReporter(bool print = true) : m_print(print) {}
    void Arm();
    const QStringList &Texts() const { return m_texts; }
    // The key that answers a box, by its text; Enter when unset.
    std::function<int(const QString &text)> KeyFor;

private:
    std::unique_ptr<ModalAnswer> m_next;
    // Ends a re-arm still queued when the reporter goes.
    QObject m_alive;
    QStringList m_texts;
    bool m_print = true;
};

// Clicks the message box's Yes or No button.
void AnswerYes(QWidget *box);
void AnswerNo(QWidget *box);

} // namespace testsupport
