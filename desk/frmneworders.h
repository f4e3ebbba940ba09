#pragma once

#include "ui/keydialog.h"

#include <QAbstractButton>

class QLabel;
class QListWidget;
class QPushButton;
class QTimer;

namespace desk {

// "Nye bestillinger": the desk's working screen. Every event is handed to
// NewOrdersAction; the controller reaches the controls through the members.
class frmNewOrders : public ui::FunctionKeyDialog
{
    Q_OBJECT
public:
    explicit frmNewOrders(QWidget *parent = nullptr);

    QLabel *lblHead;
    QListWidget *lstList;
    QPushButton *cmdDriveout;
    QPushButton *cmdDriveBack;
    QPushButton *cmdEmpZ;
    QPushButton *cmdDepaZ;
    QPushButton *cmdPrint;
    QPushButton *cmdShow;
    QPushButton *cmdExit;
    QTimer *Timer1;
    // The printer alarm: a red line over the buttons and a bell that repeats
    // while it shows.
    QLabel *lblPrinterAlarm;
    QTimer *tmrAlarm;

    // The reference size, centred on the screen.
    void SizeAndCenter();

    void done(int result) override;

private:
    void Form_Load();
    void Form_Activate() override;
    void cmdDriveout_Click();
    void cmdDriveBack_Click();
    void cmdEmpZ_Click();
    void cmdDepaZ_Click();
    void cmdPrint_Click();
    void cmdShow_Click();
    void cmdExit_Click();
    void Timer1_Timer();
    void ShowPrinterAlarm(const QString &text);
};

} // namespace desk
