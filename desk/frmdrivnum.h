#pragma once

#include "ui/keydialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace desk {

// "Ansatt": the employee for a drive-out, a delivery settlement or an
// employee settlement, chosen by number and confirmed by name. Leaves its
// choice in DeskState (DrivKey, DrivNum, DrivName), cleared at every load so
// a cancelled window leaves none.
class frmDrivNum : public ui::FunctionKeyDialog
{
    Q_OBJECT
public:
    explicit frmDrivNum(QWidget *parent = nullptr);

    QLabel *Label1;
    QLineEdit *txtDrivNum;
    QPushButton *cmdOK;
    QPushButton *cmdCancel;

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();
};

// Opens the employee window modally and lets pending events run; the choice
// is then in DeskState.
void ChooseEmployee(QWidget *parent);

} // namespace desk
