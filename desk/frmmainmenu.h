#pragma once

#include "ui/keydialog.h"

#include <QAbstractButton>

#include <functional>

class QLabel;
class QPushButton;

namespace desk {

// The windows the menu opens beyond the desk. They live in folders that
// build on the desk, so the program hands them in; an empty entry opens
// nothing.
struct MainMenuWindows
{
    // After the login: the history notice, then the history.
    std::function<void()> History;
    // The system password and, when it was accepted, the settings dialog.
    std::function<void()> Settings;
};

// The first and last window of the program.
class frmMainMenu : public ui::FunctionKeyDialog
{
    Q_OBJECT
public:
    explicit frmMainMenu(MainMenuWindows windows = {}, QWidget *parent = nullptr);

    QLabel *lblCompName;
    QLabel *lblDepaName;
    QLabel *lblServerIP;
    QPushButton *cmdNewOrders;
    QPushButton *cmdHistory;
    QPushButton *cmdSetup;
    QPushButton *cmdExit;

    // Shows the names of the last login.
    void ShowCompDepa();

    // The window's close button leaves through cmdExit_Click as Esc does.
    void reject() override;

private:
    void Form_Load();
    void Form_Activate() override;
    void cmdNewOrders_Click();
    void cmdHistory_Click();
    void cmdSetup_Click();
    void cmdExit_Click();
    // The menu is active again after a window it opened has closed.
    void Reactivated();
    // Logs in when not yet logged in; true when logged in afterwards.
    bool EnsureLogin();

    MainMenuWindows m_windows;
    bool m_inActivate = false;
};

} // namespace desk
