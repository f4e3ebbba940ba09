/*
 * Builds the start menu, with labels for the company, the department and a non-default server, and
 * buttons (also F2 to F4 and Esc) that open new orders, history or settings, or end the program.
 * New orders and history first require a login. History and settings are callbacks handed in
 * through MainMenuWindows. After an opened window closes, Reactivated reruns the activation check,
 * which opens new orders by itself when an update marker file exists and can be removed. Missing
 * settings disable the two order buttons at load.
 */
#include "desk/frmmainmenu.h"

#include "app/endprogram.h"
#include "app/global.h"
#include "desk/frmneworders.h"
#include "link/comm.h"
#include "link/frmlogin.h"
#include "shared/protocol.h"
#include "shared/wire.h"
#include "ui/formparts.h"
#include "ui/msgbox.h"

#include "ui/listbox.h"
#include "ui/window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace desk {
namespace {

QLabel *NameLabel(QWidget *parent, const char *name, int top)
{
    QLabel *l = ui::PlainLabel(parent, QString::fromLatin1(name));
    l->setAlignment(Qt::AlignCenter);
    l->setGeometry(ui::TwipsRect(120, top, 4935, 375));
    return l;
}

QPushButton *MenuButton(QWidget *parent, const char *name, const QString &caption, int top)
{
    return ui::Button(parent, name, caption, 840, top, 3495, 495);
}

} // namespace

frmMainMenu::frmMainMenu(MainMenuWindows windows, QWidget *parent)
    : FunctionKeyDialog(parent), m_windows(std::move(windows))
{
    setObjectName(u"frmMainMenu"_s);
    setFixedSize(ui::Twips(5175), ui::Twips(4740));
    setFont(ui::DefaultFont(12));

    lblCompName = NameLabel(this, "lblCompName", 120);
    lblDepaName = NameLabel(this, "lblDepaName", 600);
    lblServerIP = NameLabel(this, "lblServerIP", 1080);
    lblServerIP->setFont(ui::DefaultFont(12, true));
    QPalette red = lblServerIP->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    lblServerIP->setPalette(red);

    cmdNewOrders = MenuButton(this, "cmdNewOrders", u"Nye bestillinger (F2)"_s, 1440);
    cmdHistory = MenuButton(this, "cmdHistory", u"Historikk (F3)"_s, 2160);
    cmdSetup = MenuButton(this, "cmdSetup", u"Innstillinger (F4)"_s, 2880);
    cmdExit = MenuButton(this, "cmdExit", u"Avslutt (Esc)"_s, 3600);

    connect(cmdNewOrders, &QPushButton::clicked, this, &frmMainMenu::cmdNewOrders_Click);
    connect(cmdHistory, &QPushButton::clicked, this, &frmMainMenu::cmdHistory_Click);
    connect(cmdSetup, &QPushButton::clicked, this, &frmMainMenu::cmdSetup_Click);
    connect(cmdExit, &QPushButton::clicked, this, &frmMainMenu::cmdExit_Click);
    SetCancelButton(cmdExit);
    // F2 and F3 check the button's enabled state, so disabled buttons also block the keys; F4 has
    // no such check and opens settings even when the order buttons are off.
    BindKey(ui::vk::F2, [this] {
        if (cmdNewOrders->isEnabled())
            cmdNewOrders_Click();
    });
    BindKey(ui::vk::F3, [this] {
        if (cmdHistory->isEnabled())
            cmdHistory_Click();
    });
    BindKey(ui::vk::F4, [this] { cmdSetup_Click(); });

    Form_Load();
}

void frmMainMenu::Form_Load()
{
    const app::AppState &g = app::Global();
    ui::CenterForm(this);
    ui::TakeButtonsOutOfTabOrder(this);
    setWindowTitle(ui::AppName + u"  Version "_s + shared::ClientVersion);

    lblCompName->clear();
    lblDepaName->clear();
    // ShowCompDepa reads app::Global only after comm::LoadSession has run.
    comm::LoadSession();
    ShowCompDepa();

    lblServerIP->clear();
    // Only a host that differs from app::DefaultServerHost is shown, so the red line stays empty
    // on the usual server.
    if (g.ServerHost != app::DefaultServerHost)
        lblServerIP->setText(u"Server: "_s + g.ServerHost);
    ui::ShowWholeText(lblServerIP);

    if (g.SettingsMissing) {
        cmdNewOrders->setEnabled(false);
        cmdHistory->setEnabled(false);
        ui::ShowInfo(u"Innstillinger mangler !"_s);
    }
}

void frmMainMenu::ShowCompDepa()
{
    lblCompName->setText(app::Global().CompanyName);
    lblDepaName->setText(app::Global().DepartmentName);
    ui::ShowWholeText(lblCompName);
    ui::ShowWholeText(lblDepaName);
}

void frmMainMenu::Form_Activate()
{
    // The events let through below may activate the menu again.
    if (m_inActivate)
        return;
    m_inActivate = true;
    // Pending events run first, and m_inActivate stays true through them.
    QCoreApplication::processEvents();
    const QString marker = app::LocalFile(shared::UpdateMarkerFile);
    bool open = false;
    // The marker counts only while new orders is enabled. The screen opens only if removing the
    // file worked, so a marker that cannot be deleted does not reopen the screen on every
    // activation.
    if (cmdNewOrders->isEnabled() && QFile::exists(marker)) {
        QFile::remove(marker);
        open = !QFile::exists(marker);
    }
    // The flag is cleared before cmdNewOrders_Click, because that call ends in Reactivated and
    // Form_Activate, which must then be able to run again.
    m_inActivate = false;
    if (open)
        cmdNewOrders_Click();
}

void frmMainMenu::Reactivated()
{
    // Not every platform hands the activation back to the menu when a modal
    // window closes (no window manager, offscreen), so the menu does it here;
    // a second activation from the platform finds no marker and does nothing.
    if (isVisible())
        Form_Activate();
}

bool frmMainMenu::EnsureLogin()
{
    if (!app::Global().LoggedIn)
        comm::ShowLogin();
    return app::Global().LoggedIn;
}

void frmMainMenu::cmdNewOrders_Click()
{
    if (!EnsureLogin())
        return;
    // The labels are refreshed after the login check, and events are let through before the modal
    // screen opens.
    ShowCompDepa();
    QCoreApplication::processEvents();
    {
        // The screen is a stack object in its own block, so it is destroyed before Reactivated
        // runs the marker check.
        frmNewOrders screen(this);
        screen.exec();
    }
    Reactivated();
}

void frmMainMenu::cmdHistory_Click()
{
    if (!EnsureLogin())
        return;
    ShowCompDepa();
    QCoreApplication::processEvents();
    // A menu given no history window (one tested on its own) stops after the
    // login.
    if (m_windows.History) {
        m_windows.History();
        Reactivated();
    }
}

void frmMainMenu::cmdSetup_Click()
{
    // A menu given no settings dialog does nothing on F4.
    if (m_windows.Settings) {
        m_windows.Settings();
        Reactivated();
    }
}

void frmMainMenu::cmdExit_Click()
{
    // In DevMode EndProgram is called without the question. Otherwise only a Yes calls it.
    if (app::Global().DevMode)
        app::EndProgram();
    if (ui::AskYesNo(u"Vil du avslutte programmet ?"_s, 2))
        app::EndProgram();
}

void frmMainMenu::reject()
{
    // reject does not call the base class, so the menu never closes as a plain dialog. A No to the
    // question leaves it open.
    cmdExit_Click();
}

} // namespace desk
