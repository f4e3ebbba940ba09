#pragma once

#include "ui/keydialog.h"

#include <QAbstractButton>

class QLabel;
class QLineEdit;
class QPushButton;

namespace admin {

// The department's settings; OK writes them and ends the program.
class frmSetup : public ui::FunctionKeyDialog
{
    Q_OBJECT
public:
    explicit frmSetup(QWidget *parent = nullptr);

    QLabel *Label5;
    QLineEdit *txtCompID;
    QLabel *Label1;
    QLineEdit *txtDepaNum;
    QLabel *Label2;
    QLineEdit *txtPW;
    QPushButton *cmdOK;
    QPushButton *cmdCancel;

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();
};

} // namespace admin
