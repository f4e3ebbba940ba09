#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace history {

// Asks for the cancellation password, which only the server checks. Leaves
// the typed text in History().CancelPassword on OK, and it empty otherwise.
class frmCanPW : public QDialog
{
    Q_OBJECT
public:
    explicit frmCanPW(QWidget *parent = nullptr);

    QLabel *Label1;
    QLineEdit *txtPW;
    QPushButton *cmdOK;
    QPushButton *cmdCancel;

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();
};

} // namespace history
