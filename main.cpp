#include "app/endprogram.h"
#include "app/startup.h"
#include "desk/frmmainmenu.h"
#include "history/frmhistory.h"
#include "link/comm.h"
#include "ui/msgbox.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // What a server reply may ask of the program. The update is not built
    // yet; until it lands the server's order to update does nothing.
    comm::InstallReplyActions({&ui::ShowInfo, &app::EndProgram, {}});
    return app::StartUp([] {
        // The settings dialog is not built yet; until it lands F4 opens
        // nothing.
        desk::MainMenuWindows windows;
        windows.History = [] { history::OpenHistory(); };
        desk::frmMainMenu menu(windows);
        menu.exec();
    });
}
