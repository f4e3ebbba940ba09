#pragma once

#include "ui/keydialog.h"

#include <QAbstractButton>

class QLabel;
class QLineEdit;
class QPushButton;

namespace admin {

// Asks for the system password before the settings; also the way into the
// program update, which needs no password.
class frmSysPass : public ui::FunctionKeyDialog
{
    Q_OBJECT
public:
    explicit frmSysPass(QWidget *parent = nullptr);

    QLabel *Label1;
    QLineEdit *txtPass;
    QPushButton *cmdOK;
    QPushButton *cmdCancel;
    QPushButton *cmdFtp;

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();
    void cmdFtp_Click();
};

} // namespace admin
