/*
 * A modal notice shown between failed connection attempts that closes itself on a single-shot
 * timer. Form_Load builds the labels and the Avbryt button and picks the pause from the failure
 * count. The timer accepts the dialog, while the button ends the program. ShowConnectFailure runs
 * the dialog on the stack, so its caller sits through the whole pause.
 */
#include "link/frmnoconnect.h"

#include "app/endprogram.h"
#include "ui/window.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace comm {

frmNoConnect::frmNoConnect(int failures, QWidget *parent) : QDialog(parent)
{
    Form_Load(failures);
}

void frmNoConnect::Form_Load(int failures)
{
    setObjectName(u"frmNoConnect"_s);
    setWindowTitle(u"FEIL"_s);

    Label1 = new QLabel(u"Problem med tilkobling"_s, this);
    Label1->setObjectName(u"Label1"_s);
    Label1->setFont(ui::DefaultFont(24, true));
    Label2 = new QLabel(u"Programmet vil automatisk forsøke på nytt"_s, this);
    Label2->setObjectName(u"Label2"_s);
    Label2->setFont(ui::DefaultFont(13.5, true));
    Label3 = new QLabel(
        u"Dersom denne meldingen kommer flere ganger må du kontrollere din internet forbindelse"_s,
        this);
    Label3->setObjectName(u"Label3"_s);
    Label3->setFont(ui::DefaultFont(9.75, true));
    Label3->setWordWrap(true);
    cmdEnd = new QPushButton(u"Avbryt"_s, this);
    cmdEnd->setObjectName(u"cmdEnd"_s);
    cmdEnd->setFont(ui::DefaultFont(13.5, true));
    cmdEnd->setAutoDefault(false);
    QObject::connect(cmdEnd, &QPushButton::clicked, this, &frmNoConnect::cmdEnd_Click);

    auto *layout = new QVBoxLayout(this);
    for (QLabel *label : {Label1, Label2, Label3}) {
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
    }
    layout->addWidget(cmdEnd, 0, Qt::AlignHCenter);
    setFixedWidth(520);

    Timer1.setParent(this);
    Timer1.setObjectName(u"Timer1"_s);
    Timer1.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the pause is a promise.
    Timer1.setTimerType(Qt::PreciseTimer);
    QObject::connect(&Timer1, &QTimer::timeout, this, &frmNoConnect::Timer1_Timer);
    // With 1 or 2 failures the pause is 2 seconds and the button is hidden. From the third failure
    // on, the pause is 4 seconds and Avbryt is offered.
    if (failures < 3) {
        Timer1.setInterval(2000);
        cmdEnd->hide();
    } else {
        Timer1.setInterval(4000);
    }
    // The final size is known before centring, so the window is centred by its real frame.
    adjustSize();
    ui::CenterForm(this);
    // The timer starts here in the constructor, so the pause counts from construction, not from
    // when exec shows the window.
    Timer1.start();
}

void frmNoConnect::Timer1_Timer()
{
    done(QDialog::Accepted);
}

void frmNoConnect::cmdEnd_Click()
{
    app::EndProgram();
}

void ShowConnectFailure(int failures)
{
    frmNoConnect window(failures);
    window.exec();
}

} // namespace comm
