#pragma once

#include "desk/drivers.h"
#include "ui/keydialog.h"

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace desk {

// "Ansatt": the employee for a drive-out, a delivery settlement or an
// employee settlement, chosen by number and confirmed by name.
class frmDrivNum : public ui::FunctionKeyDialog
{
    Q_OBJECT
public:
    explicit frmDrivNum(QWidget *parent = nullptr);

    QLabel *Label1;
    QLineEdit *txtDrivNum;
    QPushButton *cmdOK;
    QPushButton *cmdCancel;

    // Set only when a name was confirmed with Yes.
    const std::optional<Employee> &Chosen() const { return m_chosen; }

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();

    std::optional<Employee> m_chosen;
};

// Opens the employee window modally and lets pending events run; nothing when
// the window was cancelled.
std::optional<Employee> ChooseEmployee(QWidget *parent);

} // namespace desk
