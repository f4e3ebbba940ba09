#include "app/startup.h"

#include "app/global.h"

#include <QCoreApplication>
#include <QDir>

namespace app {

int StartUp(const MainMenuRunner &runMainMenu)
{
    AppState &g = Global();
    g.AppPath = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    if (!g.AppPath.endsWith(QDir::separator()))
        g.AppPath += QDir::separator();
    g.OutputPath = g.AppPath;
    runMainMenu();
    return 0;
}

} // namespace app
