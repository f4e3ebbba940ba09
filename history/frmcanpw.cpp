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

    Label1 = new QLabel(u"Passord"_s, this);
    Label1->setObjectName(u"Label1"_s);
    Label1->setGeometry(ui::TwipsRect(360, 600, 975, 255));

    txtPW = new QLineEdit(this);
    txtPW->setObjectName(u"txtPW"_s);
    ui::MaskWithStars(txtPW);
    txtPW->setGeometry(ui::TwipsRect(1680, 480, 2295, 375));

    cmdOK = new QPushButton(u"OK"_s, this);
    cmdOK->setObjectName(u"cmdOK"_s);
    cmdOK->setDefault(true);
    cmdOK->setGeometry(ui::TwipsRect(720, 1560, 1215, 495));

    cmdCancel = new QPushButton(u"Avbryt"_s, this);
    cmdCancel->setObjectName(u"cmdCancel"_s);
    cmdCancel->setAutoDefault(false);
    cmdCancel->setGeometry(ui::TwipsRect(2520, 1560, 1215, 495));

    connect(cmdOK, &QPushButton::clicked, this, &frmCanPW::cmdOK_Click);
    // Esc reaches reject() directly, which closes the window the same way.
    connect(cmdCancel, &QPushButton::clicked, this, &frmCanPW::cmdCancel_Click);
    Form_Load();
}

void frmCanPW::Form_Load()
{
    ui::CenterForm(this);
    setWindowTitle(ui::AppName.toString());
    txtPW->setMaxLength(10);
    ui::TakeButtonsOutOfTabOrder(this);
    History().CancelPassword.clear();
    txtPW->setFocus();
}

void frmCanPW::cmdOK_Click()
{
    if (txtPW->text().isEmpty()) {
        ui::ShowInfo(u"Passord må fylles ut !"_s);
        txtPW->setFocus();
        return;
    }
    History().CancelPassword = txtPW->text();
    accept();
}

void frmCanPW::cmdCancel_Click()
{
    reject();
}

} // namespace history
