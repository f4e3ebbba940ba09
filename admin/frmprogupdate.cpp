/*
 * Builds the dialog that starts a program update, with its field prefilled with the global update
 * host. OK sets the notice flag and passes the trimmed field text to RunUpdate; Cancel only closes
 * the dialog.
 */
#include "admin/frmprogupdate.h"

#include "admin/progup.h"
#include "app/global.h"
#include "shared/text.h"
#include "ui/formparts.h"
#include "ui/window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace admin {

frmProgUpdate::frmProgUpdate(QWidget *parent) : FunctionKeyDialog(parent)
{
    using ui::Button;
    using ui::Field;
    using ui::Label;
    setObjectName(u"frmProgUpdate"_s);
    setWindowTitle(u"Programoppdatering"_s);
    setFixedSize(ui::Twips(7410), ui::Twips(2820));
    setFont(ui::DefaultFont());
    Label1 = Label(this, "Label1", u"Oppdater fra "_s, 240, 360, 1335, 375);
    txtUpdateIP = Field(this, "txtUpdateIP", 1680, 240, 5415, 375);
    cmdOK = Button(this, "cmdOK", u"OK"_s, 1800, 1560, 1215, 495);
    cmdOK->setDefault(true);
    cmdCancel = Button(this, "cmdCancel", u"Avbryt"_s, 3840, 1560, 1215, 495);
    SetCancelButton(cmdCancel);

    connect(cmdOK, &QPushButton::clicked, this, &frmProgUpdate::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmProgUpdate::cmdCancel_Click);
    Form_Load();
}

void frmProgUpdate::Form_Load()
{
    ui::CenterForm(this);
    txtUpdateIP->setText(app::Global().UpdateHost);
    txtUpdateIP->setFocus();
}

void frmProgUpdate::cmdOK_Click()
{
    // RunUpdate shows its notice text only when this flag is set, and StartUpIn clears it at
    // start. So it has to be set before the call, and once set here it stays set for later
    // updates.
    app::Global().UpdateNotice = true;
    // If the host is refused or the files cannot be written, RunUpdate reports the error and
    // returns with this dialog still open. On success it ends the program, so nothing after this
    // call runs.
    RunUpdate(shared::Trim(txtUpdateIP->text()));
}

void frmProgUpdate::cmdCancel_Click()
{
    reject();
}

} // namespace admin
