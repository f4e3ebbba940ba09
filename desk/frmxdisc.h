#pragma once

#include "ui/keydialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace desk {

// "X-Rabatt": the extra discount of the order CurOrderNum names when the
// window loads. Only F12 or a click stores; Enter does not.
class frmXDisc : public ui::FunctionKeyDialog
{
    Q_OBJECT
public:
    explicit frmXDisc(QWidget *parent = nullptr);

    QLabel *Label1;
    QLineEdit *txtXDisc;
    QPushButton *cmdOK;
    QPushButton *cmdCancel;

protected:
    bool Form_KeyDown(int keyCode, int shift) override;

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();
};

} // namespace desk
