/*
 * Shows a two-line notice in 12-point type in a fixed-size dialog that is centred and titled with
 * the application name. OpenHistory runs it modally before opening the history and does not look
 * at its result.
 */
#include "history/frmhistwarn.h"

#include "ui/msgbox.h"
#include "ui/window.h"

#include <QLabel>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace history {

frmHistWarn::frmHistWarn(QWidget *parent) : QDialog(parent)
{
    setObjectName(u"frmHistWarn"_s);
    setFont(ui::DefaultFont(12));
    setFixedSize(ui::Twips(6735), ui::Twips(2940));

    Label1 = new QLabel(u"NB !   Nye bestillinger blir ikke mottatt i \"Historikk\"."_s, this);
    Label1->setObjectName(u"Label1"_s);
    Label1->setGeometry(ui::TwipsRect(360, 360, 5415, 375));

    Label2 = new QLabel(u"Gå derfor tilbake til \"Nye bestillinger\" så snart som mulig."_s, this);
    Label2->setObjectName(u"Label2"_s);
    Label2->setGeometry(ui::TwipsRect(360, 960, 6135, 375));

    // Default button for Enter; Esc closes the dialog the same way.
    cmdOK = new QPushButton(u"OK"_s, this);
    cmdOK->setObjectName(u"cmdOK"_s);
    cmdOK->setDefault(true);
    cmdOK->setGeometry(ui::TwipsRect(2640, 1920, 1215, 495));

    connect(cmdOK, &QPushButton::clicked, this, &frmHistWarn::cmdOK_Click);
    Form_Load();
}

void frmHistWarn::Form_Load()
{
    setWindowTitle(ui::AppName.toString());
    ui::CenterForm(this);
}

void frmHistWarn::cmdOK_Click()
{
    // Accept and Esc's reject both just close the dialog.
    accept();
}

} // namespace history
