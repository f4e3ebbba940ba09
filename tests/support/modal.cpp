/*
 * Answers modal windows for tests without blocking them. Each ModalAnswer polls every 20 ms for
 * the active modal widget. When its pick accepts one, it waits for the widget to become active,
 * keeps a message box's text and runs the action once. The factory functions differ only in the
 * pick they pass. BoxReporter arms a new answer after each box, so a series of boxes is answered
 * in turn.
 */
#include "tests/support/modal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include <cstdio>

namespace testsupport {

ModalAnswer::ModalAnswer(Action action, int timeoutMs)
    : ModalAnswer([](QWidget *w) { return !w->property(PassiveModal).toBool(); }, std::move(action),
                  timeoutMs, 5000)
{}

ModalAnswer::ModalAnswer(Pick pick, Action action, int timeoutMs, int activeWaitMs)
    : m_pick(std::move(pick)), m_action(std::move(action)), m_remainingMs(timeoutMs),
      m_activeWaitMs(activeWaitMs)
{
    m_timer.setInterval(20);
    QObject::connect(&m_timer, &QTimer::timeout, this, &ModalAnswer::Poll);
    m_timer.start();
}

void ModalAnswer::Poll()
{
    // One interval is spent per tick, so a 5000 ms time-out gives 250 polls; after that polling
    // stops and Answered stays false.
    m_remainingMs -= m_timer.interval();
    // Wait windows such as the server exchange's are modal but take no
    // answer; the window the test waits for comes on top of them.
    QWidget *w = QApplication::activeModalWidget();
    if (!w || !m_pick(w)) {
        if (m_remainingMs <= 0)
            m_timer.stop();
        return;
    }
    // Stopped before the wait and the action, because both run event loops in which another tick
    // could otherwise pick and answer a second window.
    m_timer.stop();
    // A modal window is not active yet when it first appears.
    if (!QTest::qWaitForWindowActive(w, m_activeWaitMs) && m_activeWaitMs >= 5000)
        qWarning("ModalAnswer: %s never became active", qPrintable(w->objectName()));
    if (auto *box = qobject_cast<QMessageBox *>(w))
        m_text = box->text();
    m_answered = true;
    m_action(w);
}

std::unique_ptr<ModalAnswer> AnswerModal(ModalAnswer::Action action, int timeoutMs)
{
    return std::make_unique<ModalAnswer>(std::move(action), timeoutMs);
}

std::unique_ptr<ModalAnswer> PressOnModal(int key, int timeoutMs)
{
    return AnswerModal([key](QWidget *w) { QTest::keyClick(w, Qt::Key(key)); }, timeoutMs);
}

std::unique_ptr<ModalAnswer> WhenWindow(const QString &objectName, ModalAnswer::Action action,
                                        int timeoutMs)
{
    return std::make_unique<ModalAnswer>(
        [objectName](QWidget *w) { return w->objectName() == objectName; }, std::move(action),
        timeoutMs);
}

std::unique_ptr<ModalAnswer> WhenWindowReady(const QString &objectName, std::function<bool()> ready,
                                             ModalAnswer::Action action, int timeoutMs)
{
    // Only the window on top is ever picked, so an exchange (whose window
    // would be on top) is never running when the action starts.
    return std::make_unique<ModalAnswer>(
        [objectName, ready](QWidget *w) { return w->objectName() == objectName && ready(); },
        std::move(action), timeoutMs);
}

std::unique_ptr<ModalAnswer> WhenMessageBox(ModalAnswer::Action action, int timeoutMs)
{
    return std::make_unique<ModalAnswer>(
        [](QWidget *w) { return qobject_cast<QMessageBox *>(w) != nullptr; }, std::move(action),
        timeoutMs);
}

void BoxReporter::Arm()
{
    m_next = WhenMessageBox(
        [this](QWidget *w) {
            const QString text = static_cast<QMessageBox *>(w)->text();
            m_texts.append(text);
            if (m_print) {
                std::printf("box:%s\n", text.toUtf8().replace("\r\n", "|").constData());
                std::fflush(stdout);
            }
            // KeyFor chooses the key from the box text; when it is unset, Return is pressed.
            QTest::keyClick(w, Qt::Key(KeyFor ? KeyFor(text) : int(Qt::Key_Return)));
            // Re-arming is deferred because this runs inside the current answer's Poll, and
            // replacing m_next here would destroy that answer mid-call. With m_alive as context,
            // the queued call is dropped if the reporter is gone.
            QTimer::singleShot(0, &m_alive, [this] { Arm(); });
        },
        60000);
}

void AnswerYes(QWidget *box)
{
    // Widgets that are not message boxes are left alone.
    if (auto *b = qobject_cast<QMessageBox *>(box))
        b->button(QMessageBox::Yes)->click();
}

void AnswerNo(QWidget *box)
{
    if (auto *b = qobject_cast<QMessageBox *>(box))
        b->button(QMessageBox::No)->click();
}

} // namespace testsupport
