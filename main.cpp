#include "admin/admin.h"
#include "admin/progup.h"
#include "app/startup.h"
#include "desk/frmmainmenu.h"
#include "link/comm.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    comm::InstallReplyActions(admin::ProgramReplyActions());
    return app::StartUp([] {
        // The history is not built yet; until it lands the menu gets no
        // window for F3, which then opens nothing.
        desk::MainMenuWindows windows;
        windows.Settings = &admin::OpenSettings;
        desk::frmMainMenu menu(windows);
        menu.exec();
    });
}
