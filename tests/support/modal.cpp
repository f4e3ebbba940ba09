#include "tests/support/modal.h"

#include <QApplication>
#include <QMessageBox>
#include <QTest>

namespace testsupport {

ModalAnswer::ModalAnswer(Action action, int timeoutMs)
    : m_action(std::move(action)), m_remainingMs(timeoutMs)
{
    m_timer.setInterval(20);
    QObject::connect(&m_timer, &QTimer::timeout, this, &ModalAnswer::Poll);
    m_timer.start();
}

void ModalAnswer::Poll()
{
    m_remainingMs -= m_timer.interval();
    QWidget *w = QApplication::activeModalWidget();
    // Wait windows such as the server exchange's are modal but take no
    // answer; the box the test waits for comes on top of them.
    if (w && w->property(PassiveModal).toBool())
        w = nullptr;
    if (!w) {
        if (m_remainingMs <= 0)
            m_timer.stop();
        return;
    }
    m_timer.stop();
    // A modal window is not active yet when it first appears.
    if (!QTest::qWaitForWindowActive(w))
        qWarning("ModalAnswer: %s never became active", qPrintable(w->objectName()));
    if (auto *box = qobject_cast<QMessageBox *>(w))
        m_text = box->text();
    m_answered = true;
    QPointer<QWidget> guard(w);
    m_action(w);
    Q_UNUSED(guard);
}

std::unique_ptr<ModalAnswer> AnswerModal(ModalAnswer::Action action, int timeoutMs)
{
    return std::make_unique<ModalAnswer>(std::move(action), timeoutMs);
}

std::unique_ptr<ModalAnswer> PressOnModal(int key, int timeoutMs)
{
    return AnswerModal([key](QWidget *w) { QTest::keyClick(w, Qt::Key(key)); }, timeoutMs);
}

} // namespace testsupport
