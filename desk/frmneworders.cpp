/*
 * Lays out the new-orders screen and turns each of its events into a NewOrdersAction call with an
 * action code: load, activation, the buttons, F3 to F8 and the poll timer. The behaviour itself
 * lives in that controller. Alongside it runs a printer alarm: PrinterAlarm's Changed signal shows
 * or hides a red label, and while the label shows, tmrAlarm beeps every AlarmRepeatMs. Both timers
 * are stopped in done, so no tick or beep reaches a closed screen.
 */
#include "desk/frmneworders.h"

#include "desk/neworders.h"

#include "print/printerport.h"
#include "ui/formparts.h"
#include "ui/listbox.h"
#include "ui/window.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace desk {
namespace {

QPushButton *Button(QWidget *parent, const char *name, const QString &caption, int left)
{
    // Every button sits on the same row at top 7200 and has the same size. Only the left edge
    // differs, in steps of 1560 (120, 1680, 3240 and so on).
    return ui::Button(parent, name, caption, left, 7200, 1455, 495);
}

} // namespace

frmNewOrders::frmNewOrders(QWidget *parent) : FunctionKeyDialog(parent)
{
    setObjectName(u"frmNewOrders"_s);
    setWindowTitle(u"Nye bestillinger"_s);

    lblHead = ui::Label(this, "lblHead", QString(), 120, 120, 10815, 255);
    lblHead->setFont(ui::ListFont());

    lstList = new ui::ListBox(this);
    lstList->setObjectName(u"lstList"_s);
    lstList->setGeometry(ui::TwipsRect(120, 360, 10815, 6690));

    cmdDriveout = Button(this, "cmdDriveout", u"Kjørt (F3)"_s, 120);
    cmdDriveBack = Button(this, "cmdDriveBack", u"Levert (F4)"_s, 1680);
    cmdEmpZ = Button(this, "cmdEmpZ", u"Ans. opp (F5)"_s, 3240);
    cmdDepaZ = Button(this, "cmdDepaZ", u"Avd. opp (F6)"_s, 4800);
    cmdPrint = Button(this, "cmdPrint", u"Utskrift (F7)"_s, 6360);
    cmdShow = Button(this, "cmdShow", u"Vis (F8)"_s, 7920);
    cmdExit = Button(this, "cmdExit", u"Avslutt (Esc)"_s, 9480);

    // Timer1 gets its interval from the Load action, not here.
    Timer1 = new QTimer(this);
    Timer1->setObjectName(u"Timer1"_s);

    lblPrinterAlarm = ui::Label(this, "lblPrinterAlarm", QString(), 120, 7770, 10815, 330);
    lblPrinterAlarm->setAutoFillBackground(true);
    lblPrinterAlarm->setStyleSheet(
        u"QLabel { background: #c00000; color: white; font-weight: bold; padding-left: 4px; }"_s);
    lblPrinterAlarm->hide();
    tmrAlarm = new QTimer(this);
    tmrAlarm->setObjectName(u"tmrAlarm"_s);
    tmrAlarm->setInterval(AlarmRepeatMs);

    connect(cmdDriveout, &QPushButton::clicked, this, &frmNewOrders::cmdDriveout_Click);
    connect(cmdDriveBack, &QPushButton::clicked, this, &frmNewOrders::cmdDriveBack_Click);
    connect(cmdEmpZ, &QPushButton::clicked, this, &frmNewOrders::cmdEmpZ_Click);
    connect(cmdDepaZ, &QPushButton::clicked, this, &frmNewOrders::cmdDepaZ_Click);
    connect(cmdPrint, &QPushButton::clicked, this, &frmNewOrders::cmdPrint_Click);
    connect(cmdShow, &QPushButton::clicked, this, &frmNewOrders::cmdShow_Click);
    connect(cmdExit, &QPushButton::clicked, this, &frmNewOrders::cmdExit_Click);
    connect(Timer1, &QTimer::timeout, this, &frmNewOrders::Timer1_Timer);
    // Each timeout of tmrAlarm gives one beep, so the bell repeats for as long as the timer runs.
    connect(tmrAlarm, &QTimer::timeout, this, [] { QApplication::beep(); });
    connect(&print::PrinterAlarm::Instance(), &print::PrinterAlarm::Changed, this,
            &frmNewOrders::ShowPrinterAlarm);
    SetCancelButton(cmdExit);
    BindKey(ui::vk::F3, [this] { cmdDriveout_Click(); });
    BindKey(ui::vk::F4, [this] { cmdDriveBack_Click(); });
    BindKey(ui::vk::F5, [this] { cmdEmpZ_Click(); });
    BindKey(ui::vk::F6, [this] { cmdDepaZ_Click(); });
    BindKey(ui::vk::F7, [this] { cmdPrint_Click(); });
    BindKey(ui::vk::F8, [this] { cmdShow_Click(); });

    // Form_Load runs before Timer1->start, so the first tick finds the interval and the poll
    // counters already set by Load.
    Form_Load();
    Timer1->start();
    // A connection only receives emissions made after it, so the current alarm text is applied
    // once by hand. A printer that has already stopped shows at once.
    ShowPrinterAlarm(print::PrinterAlarm::Instance().Text());
}

void frmNewOrders::ShowPrinterAlarm(const QString &text)
{
    // Empty text ends the alarm: the bell stops and the line is hidden and cleared.
    if (text.isEmpty()) {
        tmrAlarm->stop();
        lblPrinterAlarm->hide();
        lblPrinterAlarm->clear();
        return;
    }
    lblPrinterAlarm->setText(u"UTSKRIFT STANSET: "_s + text +
                             u" Bestillingene skrives ut når skriveren virker igjen."_s);
    ui::ShowWholeText(lblPrinterAlarm);
    lblPrinterAlarm->show();
    // The immediate beep and the timer start happen only when the bell is not yet running. A new
    // Changed text updates the line without restarting the bell.
    if (!tmrAlarm->isActive()) {
        QApplication::beep();
        tmrAlarm->start();
    }
}

void frmNewOrders::SizeAndCenter()
{
    resize(ui::Twips(11200), ui::Twips(8200));
    ui::CenterForm(this);
}

void frmNewOrders::done(int result)
{
    // Both timers stop before the base done, so no poll or beep fires while the screen closes or
    // after it.
    Timer1->stop();
    tmrAlarm->stop();
    FunctionKeyDialog::done(result);
}

void frmNewOrders::Form_Load()
{
    NewOrdersAction(*this, ActLoad);
}
void frmNewOrders::Form_Activate()
{
    NewOrdersAction(*this, ActActivate);
}
void frmNewOrders::cmdDriveout_Click()
{
    NewOrdersAction(*this, ActDriveout);
}
void frmNewOrders::cmdDriveBack_Click()
{
    NewOrdersAction(*this, ActDriveBack);
}
void frmNewOrders::cmdEmpZ_Click()
{
    NewOrdersAction(*this, ActEmpZ);
}
void frmNewOrders::cmdDepaZ_Click()
{
    NewOrdersAction(*this, ActDepaZ);
}
void frmNewOrders::cmdPrint_Click()
{
    NewOrdersAction(*this, ActPrint);
}
void frmNewOrders::cmdShow_Click()
{
    NewOrdersAction(*this, ActShow);
}
void frmNewOrders::cmdExit_Click()
{
    // QDialog::reject ends in done(Rejected), so leaving through Esc or this button also stops the
    // timers.
    reject();
}
void frmNewOrders::Timer1_Timer()
{
    NewOrdersAction(*this, ActTimer);
}

} // namespace desk
