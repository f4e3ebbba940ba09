#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace testsupport {

// Modal windows with this property set to true (the server exchange window
// and the login wait window) are passed over: they close by themselves.
inline constexpr char PassiveModal[] = "krvPassiveModal";

// Answers the next modal window that appears: polls for it, waits until it is
// active, then runs the action on it. Check Answered() afterwards; a window
// that never came is a failure of the test.
class ModalAnswer : public QObject
{
public:
    using Action = std::function<void(QWidget *)>;
    explicit ModalAnswer(Action action, int timeoutMs = 5000);
    bool Answered() const { return m_answered; }
    QString WindowText() const { return m_text; } // text of a message box, if it was one

private:
    void Poll();
    Action m_action;
    QTimer m_timer;
    int m_remainingMs;
    bool m_answered = false;
    QString m_text;
};

// Schedules an answer; keep the result alive until the modal window is done.
std::unique_ptr<ModalAnswer> AnswerModal(ModalAnswer::Action action, int timeoutMs = 5000);
// Presses one key on the next modal window.
std::unique_ptr<ModalAnswer> PressOnModal(int key, int timeoutMs = 5000);

} // namespace testsupport
