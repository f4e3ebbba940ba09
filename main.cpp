#include "app/endprogram.h"
#include "app/startup.h"
#include "desk/frmmainmenu.h"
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
        // The history and the settings dialog are not built yet; until they
        // land the menu gets no window for F3 and F4, which then open nothing.
        desk::MainMenuWindows windows;
        desk::frmMainMenu menu(windows);
        menu.exec();
    });
}
