/*
 * Asks for an employee number, looks it up and asks the user to confirm the name found. A
 * confirmed choice is kept in the dialog and read back by ChooseEmployee after the modal run. Any
 * step that fails or gets No leaves the dialog open with the entry selected for a new try.
 */
#include "desk/frmdrivnum.h"

#include "desk/drivers.h"
#include "ui/formparts.h"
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

    Label1 = ui::Label(this, "Label1", u"Ansattnr"_s, 480, 480, 975, 255);
    txtDrivNum = ui::Field(this, "txtDrivNum", 1560, 360, 1215, 375);
    cmdOK = ui::Button(this, "cmdOK", u"OK"_s, 360, 1560, 1215, 495);
    cmdOK->setDefault(true);
    cmdCancel = ui::Button(this, "cmdCancel", u"Avbryt"_s, 1920, 1560, 1215, 495);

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
    txtDrivNum->setFocus(Qt::OtherFocusReason);
}

void frmDrivNum::cmdOK_Click()
{
    // An EmployeeNumber result of 0 counts as nothing entered and gets the fill-in message instead
    // of a lookup.
    const double number = EmployeeNumber(txtDrivNum->text());
    if (number == 0) {
        ui::ShowError(u"Fyll ut ansattnr !"_s);
    } else {
        const EmployeeLookup employee = LookUpEmployee(number);
        if (employee.Found()) {
            // Answering No to the shown name falls through to reselecting the entry, so another
            // number can be typed without closing.
            if (ui::AskYesNo(employee.Name)) {
                // m_chosen is set only here, right before accept, so Chosen() stays empty after a
                // cancel or a No.
                m_chosen = Employee{employee.Key, number, employee.Name};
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

std::optional<Employee> ChooseEmployee(QWidget *parent)
{
    std::optional<Employee> chosen;
    {
        // The dialog lives in its own block, so it is destroyed before pending events run; the
        // optional is assigned out of it first.
        frmDrivNum dialog(parent);
        dialog.exec();
        chosen = dialog.Chosen();
    }
    // Events queued while the dialog was open are handled before the caller goes on with the
    // choice.
    QCoreApplication::processEvents();
    return chosen;
}

} // namespace desk
