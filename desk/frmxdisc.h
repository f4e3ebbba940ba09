#pragma once

#include "ui/keydialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace desk {

// "X-Rabatt": the extra discount of one order. Only F12 or a click stores;
// Enter does not.
class frmXDisc : public ui::FunctionKeyDialog
{
    Q_OBJECT
public:
    explicit frmXDisc(double order, QWidget *parent = nullptr);

    QLabel *Label1;
    QLineEdit *txtXDisc;
    QPushButton *cmdOK;
    QPushButton *cmdCancel;

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();

    const double m_order;
};

} // namespace desk
