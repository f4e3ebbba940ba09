#include "desk/frmdrivnum.h"

#include "desk/drivers.h"
#include "desk/neworders.h"
#include "ui/msgbox.h"
#include "ui/window.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace desk {

frmDrivNum::frmDrivNum(QWidget *parent) : FunctionKeyDialog(parent)
{
    setObjectName(u"frmDrivNum"_s);
    setWindowTitle(u"Ansatt"_s);
    setFixedSize(ui::Twips(3510), ui::Twips(2490));

    Label1 = new QLabel(u"Ansattnr"_s, this);
    Label1->setObjectName(u"Label1"_s);
    Label1->setGeometry(ui::TwipsRect(480, 480, 975, 255));

    txtDrivNum = new QLineEdit(this);
    txtDrivNum->setObjectName(u"txtDrivNum"_s);
    txtDrivNum->setGeometry(ui::TwipsRect(1560, 360, 1215, 375));

    cmdOK = new QPushButton(u"OK"_s, this);
    cmdOK->setObjectName(u"cmdOK"_s);
    cmdOK->setDefault(true);
    cmdOK->setGeometry(ui::TwipsRect(360, 1560, 1215, 495));

    cmdCancel = new QPushButton(u"Avbryt"_s, this);
    cmdCancel->setObjectName(u"cmdCancel"_s);
    cmdCancel->setAutoDefault(false);
    cmdCancel->setGeometry(ui::TwipsRect(1920, 1560, 1215, 495));

    setTabOrder(txtDrivNum, cmdOK);
    setTabOrder(cmdOK, cmdCancel);
    connect(cmdOK, &QPushButton::clicked, this, &frmDrivNum::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmDrivNum::cmdCancel_Click);
    SetCancelButton(cmdCancel);
    Form_Load();
}

void frmDrivNum::Form_Load()
{
    ui::CenterForm(this);
    DeskState &d = Desk();
    d.DrivKey = 0;
    d.DrivNum = 0;
    d.DrivName.clear();
    txtDrivNum->setFocus(Qt::OtherFocusReason);
}

void frmDrivNum::cmdOK_Click()
{
    const double number = EmployeeNumber(txtDrivNum->text());
    if (number == 0) {
        ui::ShowError(u"Fyll ut ansattnr !"_s);
    } else {
        const EmployeeLookup employee = LookUpEmployee(number);
        if (employee.Found()) {
            if (ui::AskYesNo(employee.Name)) {
                DeskState &d = Desk();
                d.DrivKey = employee.Key;
                d.DrivNum = number;
                d.DrivName = employee.Name;
                accept();
                return;
            }
        } else {
            ui::ShowError(u"Ugyldig ansattnr !"_s);
        }
    }
    ui::SelectAllAgain(txtDrivNum);
}

void frmDrivNum::cmdCancel_Click()
{
    reject();
}

void ChooseEmployee(QWidget *parent)
{
    {
        frmDrivNum dialog(parent);
        dialog.exec();
    }
    QCoreApplication::processEvents();
}

} // namespace desk
