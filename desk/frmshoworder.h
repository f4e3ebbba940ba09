#pragma once

#include <QDialog>

class QLabel;
class QListWidget;
class QPushButton;

namespace desk {

// "Bestilling": one order as the server lays it out for the screen, and the
// driver who has it. Shows CurOrderNum as it was at the first activation.
class frmShowOrder : public QDialog
{
    Q_OBJECT
public:
    explicit frmShowOrder(QWidget *parent = nullptr);

    QListWidget *lstList;
    QPushButton *cmdOK;
    QLabel *lblDrivInfo;

protected:
    bool event(QEvent *e) override;

private:
    void Form_Load();
    void Form_Activate();
    void cmdOK_Click();

    bool m_activated = false;
};

// "Sjåfør:   " + name + three blanks + mobile; empty without a driver.
QString DriverLine(double orderNo);

} // namespace desk
