/*
 * Implements the gate to the settings: frmSysPass accepts only an entry that
 * SystemPasswordAccepted matches. Otherwise it reports the error, clears the field and keeps the
 * dialog open. The update button or F8 opens frmProgUpdate without any password. OpenSettings runs
 * this dialog first and opens frmSetup only when it was accepted.
 */
#include "admin/frmsyspass.h"

#include "admin/admin.h"
#include "admin/frmprogupdate.h"
#include "admin/frmsetup.h"
#include "app/global.h"
#include "shared/text.h"
#include "ui/formparts.h"
#include "ui/msgbox.h"
#include "ui/window.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace admin {

bool SystemPasswordAccepted(const QString &entry)
{
    // The entry is upper-cased before the comparison, so letter case never matters. Blanks at
    // either end are trimmed away, but a blank inside the entry still makes it fail.
    return shared::Trim(entry.toUpper()) == QStringView(SystemPassword);
}

frmSysPass::frmSysPass(QWidget *parent) : FunctionKeyDialog(parent)
{
    using ui::Button;
    using ui::Field;
    using ui::Label;
    setObjectName(u"frmSysPass"_s);
    setFixedSize(ui::Twips(5880), ui::Twips(2955));
    setFont(ui::DefaultFont());
    cmdFtp = Button(this, "cmdFtp", u"Hent ny versjon (F8)"_s, 3360, 120, 2295, 255);
    Label1 = Label(this, "Label1", u"Passord"_s, 240, 960, 975, 375);
    txtPass = Field(this, "txtPass", 1320, 840, 4335, 375);
    ui::MaskWithStars(txtPass);
    cmdOK = Button(this, "cmdOK", u"OK"_s, 1320, 1800, 1215, 495);
    cmdOK->setDefault(true);
    cmdCancel = Button(this, "cmdCancel", u"Avbryt"_s, 3240, 1800, 1215, 495);
    SetCancelButton(cmdCancel);
    setTabOrder(txtPass, cmdOK);
    setTabOrder(cmdOK, cmdCancel);

    connect(cmdOK, &QPushButton::clicked, this, &frmSysPass::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmSysPass::cmdCancel_Click);
    connect(cmdFtp, &QPushButton::clicked, this, &frmSysPass::cmdFtp_Click);
    BindKey(ui::vk::F8, [this] { cmdFtp_Click(); });
    Form_Load();
}

void frmSysPass::Form_Load()
{
    ui::CenterForm(this);
    setWindowTitle(ui::AppName.toString());
    // The update button can take no focus, so tabbing skips it and Enter stays with the default OK
    // button.
    cmdFtp->setFocusPolicy(Qt::NoFocus);
    // In DevMode (KRVMini.VBP found beside the program) the field is prefilled, so OK opens the
    // settings directly.
    if (app::Global().DevMode)
        txtPass->setText(QString::fromUtf16(SystemPassword));
    txtPass->setFocus();
}

void frmSysPass::cmdOK_Click()
{
    if (SystemPasswordAccepted(txtPass->text())) {
        accept();
        return;
    }
    ui::ShowError(u"Feil passord, prøv et med flere konsonanter"_s);
    txtPass->clear();
    txtPass->setFocus();
}

void frmSysPass::cmdCancel_Click()
{
    reject();
}

void frmSysPass::cmdFtp_Click()
{
    // The update dialog is modal over this one; control comes back here only when the update did
    // not end the program.
    frmProgUpdate update(this);
    update.exec();
}

void OpenSettings()
{
    bool accepted = false;
    {
        // The password dialog lives only in this inner scope, so it is destroyed before the
        // settings dialog is created.
        frmSysPass password;
        accepted = password.exec() == QDialog::Accepted;
    }
    // Pending events, such as those from closing the password dialog, are handled before the
    // settings dialog starts its own loop.
    QCoreApplication::processEvents();
    if (accepted) {
        frmSetup setup;
        setup.exec();
    }
}

} // namespace admin
