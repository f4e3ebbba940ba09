#pragma once

#include <QDialog>

class QLabel;

namespace comm {

// The small wait window the main menu opens for the login; it logs in on its
// first activation and closes itself when the login has ended.
class frmLogin : public QDialog
{
    Q_OBJECT
public:
    explicit frmLogin(QWidget *parent = nullptr);

public slots:
    void reject() override {}

protected:
    void showEvent(QShowEvent *event) override;

private:
    void Form_Load();
    void Form_Activate();

    QLabel *Label1 = nullptr;
    bool m_activated = false;
};

// Opens frmLogin modally; afterwards app::Global().LoggedIn tells the outcome.
void ShowLogin();

} // namespace comm
