#include "app/startup.h"
#include "desk/frmmainmenu.h"
#include "history/frmhistory.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    return app::StartUp([] {
        // The settings dialog is not built yet; until it lands F4 opens
        // nothing.
        desk::MainMenuWindows windows;
        windows.History = [] { history::OpenHistory(); };
        desk::frmMainMenu menu(windows);
        menu.exec();
    });
}
