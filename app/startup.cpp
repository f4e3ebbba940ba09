#include "app/startup.h"

#include "app/endprogram.h"
#include "app/global.h"
#include "app/settings.h"
#include "platform/instancelock.h"
#include "ui/msgbox.h"
#include "ui/window.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace app {

QString FolderWithSeparator(const QString &folder)
{
    QString path = QDir::toNativeSeparators(folder);
    if (!path.endsWith(QDir::separator()))
        path += QDir::separator();
    return path;
}

void AcquireInstanceLock()
{
    const QString path = LocalFile(u"KRVMINI.LOC");
    switch (platform::LockForProcessLife(path, QByteArrayLiteral("MURVEL FILE !\r\n\r\n"))) {
    case platform::LockResult::Acquired:
        return;
    case platform::LockResult::HeldElsewhere:
        ui::ShowError(u"KRVMini er allerede startet"_s);
        EndProgram();
    case platform::LockResult::Unavailable:
        // Refusing to start would report a second copy that is not there.
        std::fprintf(stderr, "KRVMini: no instance lock on %s\n", qPrintable(path));
        return;
    }
}

void WriteSettings(const QString &companyId, const QString &departmentNo, const QString &password)
{
    QString error;
    if (!SaveSettingsFile(companyId, departmentNo, password, &error)) {
        // The old file, and the last login that belongs to it, stay as they were.
        ui::ShowError(u"Innstillingene ble ikke lagret: "_s + LocalFile(u"HVLK.000") + u" ("_s +
                      error + u')');
        EndProgram();
    }
    ui::ShowInfo(u"Programmet må startes på nytt !"_s);
    const QString lastLogin = LocalFile(u"KRVMini.001");
    if (FileExists(lastLogin))
        QFile::remove(lastLogin);
    EndProgram();
}

void IniLoad(const QString &path)
{
    if (!IniLoadTable(path))
        ui::ShowError(u"SAL: File not found ("_s + path + u')');
}

int StartUpIn(const QString &programFolder, const MainMenuRunner &runMainMenu)
{
    AppState &g = Global();
    g.AppPath = FolderWithSeparator(programFolder);
    g.DevMode = FileExists(LocalFile(u"KRVMini.VBP"));
    g.UpdateNotice = false;
    AcquireInstanceLock();
    ReadSettings();
    g.LoggedIn = false;
    g.UpdateHost = DefaultServerHost.toString();
    g.LogEnabled = true;
    g.PrintEnabled = true;
    const QString ini = LocalFile(u"KRVMini.INI");
    if (FileExists(ini)) {
        IniLoad(ini);
        ApplyIniSwitches();
    }
    g.SettingsMissing = SettingsAreMissing();

    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        QApplication::setFont(ui::DefaultFont());
        ui::UseNorwegianToolkitTexts();
        // The program lives as long as the main menu, not as long as some
        // window is visible: a notice closed before the menu opens must not
        // end the nested event loops.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    if (!g.PrintEnabled)
        ui::ShowInfo(u"Print er av !"_s);
    if (runMainMenu)
        runMainMenu();
    return 0;
}

int StartUp(const MainMenuRunner &runMainMenu)
{
    return StartUpIn(QCoreApplication::applicationDirPath(), runMainMenu);
}

} // namespace app
