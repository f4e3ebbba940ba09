#pragma once

#include "ui/keydialog.h"

#include <QAbstractButton>

class QLabel;
class QLineEdit;
class QPushButton;

namespace admin {

// Starts the program update from a host the user may change.
class frmProgUpdate : public ui::FunctionKeyDialog
{
    Q_OBJECT
public:
    explicit frmProgUpdate(QWidget *parent = nullptr);

    QLabel *Label1;
    QLineEdit *txtUpdateIP;
    QPushButton *cmdOK;
    QPushButton *cmdCancel;

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();
};

} // namespace admin
