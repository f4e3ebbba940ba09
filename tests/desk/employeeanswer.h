#pragma once

#include "tests/support/modal.h"

#include <QLineEdit>
#include <QTest>

#include <memory>

namespace desktest {

// Answers the next employee window: types the number, presses Enter and
// says Yes to the name; an empty number presses Esc instead.
class EmployeeAnswer
{
public:
    explicit EmployeeAnswer(const QString &number)
    {
        m_window =
            testsupport::WhenWindow(QStringLiteral("frmDrivNum"), [this, number](QWidget *w) {
                if (number.isEmpty()) {
                    QTest::keyClick(w, Qt::Key_Escape);
                    return;
                }
                m_name = testsupport::WhenMessageBox(&testsupport::AnswerYes);
                QTest::keyClicks(w->findChild<QLineEdit *>(QStringLiteral("txtDrivNum")), number);
                QTest::keyClick(w, Qt::Key_Return);
            });
    }
    EmployeeAnswer(const EmployeeAnswer &) = delete;
    EmployeeAnswer &operator=(const EmployeeAnswer &) = delete;

    bool Answered() const { return m_window->Answered(); }

private:
    std::unique_ptr<testsupport::ModalAnswer> m_window;
    std::unique_ptr<testsupport::ModalAnswer> m_name;
};

} // namespace desktest
