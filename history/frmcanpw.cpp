/*
 * Asks for a password in a modal dialog and keeps the typed text for the caller to read through
 * Password() after exec(). OK with an empty field shows a message and leaves the dialog open;
 * otherwise the text is stored and the dialog accepts. Cancel rejects and leaves the stored text
 * empty.
 */
#include "history/frmcanpw.h"

#include "history/history.h"
#include "ui/formparts.h"
#include "ui/msgbox.h"
#include "ui/window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace history {

frmCanPW::frmCanPW(QWidget *parent) : QDialog(parent)
{
    setObjectName(u"frmCanPW"_s);
    setFont(ui::DefaultFont());
    setFixedSize(ui::Twips(4380), ui::Twips(2610));

    Label1 = ui::Label(this, "Label1", u"Passord"_s, 360, 600, 975, 255);
    txtPW = ui::Field(this, "txtPW", 1680, 480, 2295, 375);
    ui::MaskWithStars(txtPW);
    cmdOK = ui::Button(this, "cmdOK", u"OK"_s, 720, 1560, 1215, 495);
    cmdOK->setDefault(true);
    cmdCancel = ui::Button(this, "cmdCancel", u"Avbryt"_s, 2520, 1560, 1215, 495);

    connect(cmdOK, &QPushButton::clicked, this, &frmCanPW::cmdOK_Click);
    // Esc reaches reject() directly, which closes the window the same way.
    connect(cmdCancel, &QPushButton::clicked, this, &frmCanPW::cmdCancel_Click);
    Form_Load();
}

void frmCanPW::Form_Load()
{
    ui::CenterForm(this);
    setWindowTitle(ui::AppName.toString());
    // Input is capped at 10 characters.
    txtPW->setMaxLength(10);
    ui::TakeButtonsOutOfTabOrder(this);
    txtPW->setFocus();
}

void frmCanPW::cmdOK_Click()
{
    // Keeps the dialog open so an empty password is never returned from an accepted dialog.
    if (txtPW->text().isEmpty()) {
        ui::ShowInfo(u"Passord må fylles ut !"_s);
        txtPW->setFocus();
        return;
    }
    m_password = txtPW->text();
    accept();
}

void frmCanPW::cmdCancel_Click()
{
    reject();
}

} // namespace history
