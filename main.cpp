/*
 * Starts the application. It installs the reply actions and exchange windows so they are in place
 * before StartUp runs. It then hands StartUp a function that opens the main menu with the history
 * and settings windows.
 */
#include "admin/admin.h"
#include "admin/progup.h"
#include "app/startup.h"
#include "desk/frmmainmenu.h"
#include "history/frmhistory.h"
#include "link/comm.h"
#include "link/frmsock.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    comm::InstallReplyActions(admin::ProgramReplyActions());
    comm::InstallExchangeWindows();
    return app::StartUp([] {
        desk::MainMenuWindows windows;
        windows.History = [] { history::OpenHistory(); };
        windows.Settings = &admin::OpenSettings;
        desk::frmMainMenu menu(windows);
        menu.exec();
    });
}
