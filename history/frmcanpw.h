#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace history {

// Asks for the cancellation password, which only the server checks.
class frmCanPW : public QDialog
{
    Q_OBJECT
public:
    explicit frmCanPW(QWidget *parent = nullptr);

    QLabel *Label1;
    QLineEdit *txtPW;
    QPushButton *cmdOK;
    QPushButton *cmdCancel;

    // The typed text after OK; empty otherwise.
    const QString &Password() const { return m_password; }

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();

    QString m_password;
};

} // namespace history
