#include "app/startup.h"
#include "desk/frmmainmenu.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    return app::StartUp([] {
        // The history and the settings dialog are not built yet; until they
        // land the menu gets no window for F3 and F4, which then open nothing.
        desk::MainMenuWindows windows;
        desk::frmMainMenu menu(windows);
        menu.exec();
    });
}
