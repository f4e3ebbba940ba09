/*
 * Builds the settings dialog for the company ID, department number and department password, filled
 * from the global state in Form_Load. OK, by button or F12, hands the raw field texts to
 * app::WriteSettings, which ends the program whether or not the save succeeds. Cancel only closes
 * the dialog.
 */
#include "admin/frmsetup.h"

#include "app/global.h"
#include "app/startup.h"
#include "ui/formparts.h"
#include "ui/window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace admin {

frmSetup::frmSetup(QWidget *parent) : FunctionKeyDialog(parent)
{
    using ui::Button;
    using ui::Field;
    using ui::Label;
    setObjectName(u"frmSetup"_s);
    setWindowTitle(u"Innstillinger"_s);
    setFixedSize(ui::Twips(5850), ui::Twips(4005));
    setFont(ui::DefaultFont());
    Label5 = Label(this, "Label5", u"Firma ID"_s, 120, 960, 1215, 255);
    txtCompID = Field(this, "txtCompID", 1440, 840, 1095, 375);
    Label1 = Label(this, "Label1", u"Avdelingsnr"_s, 120, 1560, 1215, 375);
    txtDepaNum = Field(this, "txtDepaNum", 1440, 1440, 1095, 375);
    Label2 = Label(this, "Label2", u"Passord"_s, 120, 2160, 1215, 375);
    txtPW = Field(this, "txtPW", 1440, 2040, 4095, 375);
    // No default button: Enter must not save, as saving ends the program.
    cmdOK = Button(this, "cmdOK", u"OK (F 12)"_s, 1200, 3120, 1455, 495);
    cmdCancel = Button(this, "cmdCancel", u"Avbryt (Esc)"_s, 3120, 3120, 1455, 495);
    SetCancelButton(cmdCancel);
    setTabOrder(txtCompID, txtDepaNum);
    setTabOrder(txtDepaNum, txtPW);
    setTabOrder(txtPW, cmdOK);
    setTabOrder(cmdOK, cmdCancel);

    connect(cmdOK, &QPushButton::clicked, this, &frmSetup::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmSetup::cmdCancel_Click);
    // F12 is bound because there is no default button, so Enter cannot save.
    BindKey(ui::vk::F12, [this] { cmdOK_Click(); });
    Form_Load();
}

void frmSetup::Form_Load()
{
    const app::AppState &g = app::Global();
    ui::CenterForm(this);
    // The limits are set before setText below, so QLineEdit cuts a longer stored value down to the
    // limit when it is shown.
    txtCompID->setMaxLength(10);
    txtDepaNum->setMaxLength(3);
    txtPW->setMaxLength(10);
    // The stored password is put into a masked field, so it is shown only as stars.
    ui::MaskWithStars(txtPW);
    txtCompID->setText(g.CompanyId);
    txtDepaNum->setText(g.DepartmentNo);
    txtPW->setText(g.DepartmentPassword);
    txtCompID->setFocus();
}

void frmSetup::cmdOK_Click()
{
    // The texts are passed as typed; trimming, reducing the department number and upper-casing the
    // password happen in SettingsFileLines. WriteSettings never returns, so the dialog is never
    // closed through accept.
    app::WriteSettings(txtCompID->text(), txtDepaNum->text(), txtPW->text());
}

void frmSetup::cmdCancel_Click()
{
    reject();
}

} // namespace admin
