/*
 * Drives desk::frmMainMenu against a DeskServer test double, with a fresh temporary working
 * directory for each test. The tests read the caption and names from a last-login file and check
 * the server line and how names are shown. They check that only F4 works when settings are
 * missing, that F2 or F3 logs in before opening a screen, and that a marker file opens the
 * new-orders screen. Exiting ends the process, so that path runs in a child process, registered
 * under a scenario name and started through RunChild, whose exit code and output are checked.
 */
#include "app/global.h"
#include "desk/frmmainmenu.h"
#include "desk/neworders.h"
#include "shared/text.h"
#include "tests/desk/deskserver.h"
#include "tests/support/child.h"
#include "tests/support/modal.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace Qt::StringLiterals;
using desktest::DeskServer;

namespace {

// On a failed open, QVERIFY returns from this helper only; QTest still records the failure for the
// running test.
void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Resets the program state onto dir and points it at the default server host. Logging and printing
// are off, so no test writes a log or prints.
void Fresh(const QString &dir)
{
    app::AppState &g = testsupport::ResetProgramState(dir);
    g.ServerHost = app::DefaultServerHost.toString();
    g.LogEnabled = false;
    g.PrintEnabled = false;
}

// Ends the menu the way the program's user does: Esc, then Yes.
int ExitScenario(const QString &dir, bool devMode)
{
    Fresh(dir);
    // In development mode no exit question is expected, as the exitDevMode row checks.
    app::Global().DevMode = devMode;
    desk::frmMainMenu menu;
    menu.show();
    // A question, if one comes, is reported and answered Yes.
    testsupport::ModalAnswer question(
        [](QWidget *w) { return qobject_cast<QMessageBox *>(w) != nullptr; },
        [](QWidget *w) {
            // The question text goes to stdout for the parent to compare. It is flushed before the
            // answer because a Yes ends the process inside AnswerYes.
            std::printf("asked: %s\n", qPrintable(static_cast<QMessageBox *>(w)->text()));
            std::fflush(stdout);
            testsupport::AnswerYes(w);
        },
        3000);
    // The Esc press is queued until exec has started the menu's event loop. Waiting for the window
    // to be active first makes sure the key reaches the menu.
    QTimer::singleShot(0, &menu, [&menu] {
        (void)QTest::qWaitForWindowActive(&menu);
        QTest::keyClick(&menu, Qt::Key_Escape);
    });
    // exec returns only if Esc did not end the process. The 7 then differs from the 0 of a clean
    // end.
    menu.exec();
    return 7; // the menu closed without ending the program
}

// Runs during static initialisation, so both scenarios are registered before main starts, whether
// this process runs the tests or a child scenario.
const bool registered = [] {
    testsupport::RegisterChild(
        u"exit"_s, [](const QStringList &args) { return ExitScenario(args.value(0), false); });
    testsupport::RegisterChild(u"exitDevMode"_s, [](const QStringList &args) {
        return ExitScenario(args.value(0), true);
    });
    return true;
}();

} // namespace

class TestMainMenu : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // init replaces both members, so each test gets a new directory and a new server.
    std::unique_ptr<DeskServer> m_server;

    // Path of a file inside this test's temporary directory.
    QString Local(const QString &name) const { return m_dir->path() + u'/' + name; }

private slots:
    void init()
    {
        // The directory is created first so that Fresh can point the program state at it before
        // the server exists.
        m_dir = std::make_unique<QTemporaryDir>();
        Fresh(m_dir->path());
        m_server = std::make_unique<DeskServer>();
    }

    void captionAndNamesOfTheLastLogin()
    {
        // KRVMini.001 holds the last login: company name, department name and a time stamp, in
        // Windows-1252 with CRLF line ends. The company name is expected with its surrounding
        // blanks trimmed.
        WriteFile(
            Local(u"KRVMini.001"_s),
            shared::ToWin1252(u"  Pizza Nord AS \r\nAvd. Tromsø\r\n07.12.2026  12:00:00\r\n"_s));
        desk::frmMainMenu menu;
        QCOMPARE(menu.windowTitle(), u"KRVMini  Version 233"_s);
        QCOMPARE(menu.lblCompName->text(), u"Pizza Nord AS"_s);
        QCOMPARE(menu.lblDepaName->text(), u"Avd. Tromsø"_s);
        QVERIFY(menu.cmdNewOrders->isEnabled());
        QVERIFY(menu.cmdHistory->isEnabled());
        // No button takes Tab focus, since the menu is driven by its function keys.
        for (QPushButton *b : {menu.cmdNewOrders, menu.cmdHistory, menu.cmdSetup, menu.cmdExit})
            QVERIFY2(!(b->focusPolicy() & Qt::TabFocus), qPrintable(b->objectName()));
        QCOMPARE(menu.cmdNewOrders->text(), u"Nye bestillinger (F2)"_s);
        QCOMPARE(menu.cmdHistory->text(), u"Historikk (F3)"_s);
        QCOMPARE(menu.cmdSetup->text(), u"Innstillinger (F4)"_s);
        QCOMPARE(menu.cmdExit->text(), u"Avslutt (Esc)"_s);
    }

    // Names from the server are shown as they stand, even when they look
    // like markup.
    void namesAreNotMarkup()
    {
        // The tags are written as plain bytes, and the labels must show them literally rather than
        // render them.
        WriteFile(Local(u"KRVMini.001"_s), "<b>Pizza</b> & Co\r\n<i>Sentrum</i>\r\n");
        desk::frmMainMenu menu;
        for (QLabel *label : {menu.lblCompName, menu.lblDepaName, menu.lblServerIP})
            QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(menu.lblCompName->text(), u"<b>Pizza</b> & Co"_s);
    }

    void serverLine_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("line");
        // With the default host the server line stays empty. Any other host, even one differing
        // only in case, is shown after Server:.
        QTest::newRow("default server") << app::DefaultServerHost.toString() << QString();
        QTest::newRow("another server") << u"127.0.0.1:8080"_s << u"Server: 127.0.0.1:8080"_s;
        QTest::newRow("same name in capitals")
            << app::DefaultServerHost.toString().toUpper()
            << u"Server: "_s + app::DefaultServerHost.toString().toUpper();
    }
    void serverLine()
    {
        QFETCH(QString, host);
        QFETCH(QString, line);
        app::Global().ServerHost = host;
        desk::frmMainMenu menu;
        QCOMPARE(menu.lblServerIP->text(), line);
        // The line is red and bold in every row, even when it is empty.
        QCOMPARE(menu.lblServerIP->palette().color(QPalette::WindowText), QColor(Qt::red));
        QVERIFY(menu.lblServerIP->font().bold());
    }

    // Without settings the menu says so once, and only F4 still works.
    void settingsMissing()
    {
        app::Global().SettingsMissing = true;
        m_server->Attach(false);
        // The NEWORD.1 marker would otherwise open the new-orders screen. With settings missing it
        // must be ignored and left in place.
        WriteFile(Local(u"NEWORD.1"_s), "");
        int settingsOpened = 0;
        desk::MainMenuWindows windows;
        // Settings and History come through MainMenuWindows, so the test counts openings instead
        // of showing real dialogs; reaching History fails the test.
        windows.Settings = [&] { ++settingsOpened; };
        windows.History = [] { QFAIL("history opened"); };
        // The notice appears while the menu is being constructed, so its answer is armed before
        // the constructor runs.
        auto notice =
            testsupport::WhenMessageBox([](QWidget *w) { QTest::keyClick(w, Qt::Key_Return); });
        desk::frmMainMenu menu(windows);
        QVERIFY(notice->Answered());
        QCOMPARE(notice->WindowText(), u"Innstillinger mangler !"_s);
        QVERIFY(!menu.cmdNewOrders->isEnabled());
        QVERIFY(!menu.cmdHistory->isEnabled());
        QVERIFY(menu.cmdSetup->isEnabled());

        menu.show();
        QVERIFY(QTest::qWaitForWindowActive(&menu));
        // F2 and F3 are blocked, and F4 opens settings once; no request reaches the server.
        QTest::keyClick(&menu, Qt::Key_F2);
        QTest::keyClick(&menu, Qt::Key_F3);
        QTest::keyClick(&menu, Qt::Key_F4);
        QCOMPARE(settingsOpened, 1);
        QCOMPARE(m_server->Requests.size(), 0);
        // The marker stays for a run with settings.
        QVERIFY(QFile::exists(Local(u"NEWORD.1"_s)));
    }

    // F2 logs in first, shows the names the login brought and opens the
    // new-orders screen, which polls at once; a second F2 needs no login.
    void loginFromTheMenu()
    {
        m_server->Attach(false);
        m_server->Undelivered = {u"5"_s + QString(shared::FieldSeparator) + u"5 Torget"_s};
        desk::frmMainMenu menu;
        menu.show();
        QVERIFY(QTest::qWaitForWindowActive(&menu));
        QVERIFY(menu.lblCompName->text().isEmpty());

        // Round 0 logs in. Round 1 reuses that login, so only DEPASTATUS and UNDELIV follow.
        for (int round = 0; round < 2; ++round) {
            QString company;
            auto screen = testsupport::WhenWindowReady(
                u"frmNewOrders"_s,
                [&] {
                    // The screen counts as ready only after this round's UNDELIV has been sent and
                    // the poll has ended, so its list is loaded before Esc is pressed.
                    return m_server->Count(u"UNDELIV"_s) == round + 1 && !desk::Desk().PollBusy;
                },
                [&](QWidget *w) {
                    // The company name is read while the screen is open, which shows that the
                    // login updated the menu before the screen opened.
                    company = menu.lblCompName->text();
                    QTest::keyClick(w, Qt::Key_Escape);
                });
            QTest::keyClick(&menu, Qt::Key_F2);
            QVERIFY(screen->Answered());
            QCOMPARE(company, u"Pizza Nord AS"_s);
        }
        // There is one LOGIN in total, and each opening checks the department status and then
        // loads the undelivered list.
        QCOMPARE(m_server->Texts(), (QStringList{u"LOGIN"_s, u"DEPASTATUS 17"_s, u"UNDELIV 17"_s,
                                                 u"DEPASTATUS 17"_s, u"UNDELIV 17"_s}));
        QVERIFY(app::Global().LoggedIn);
        QCOMPARE(app::Global().DepartmentKey, 17.0);
        QCOMPARE(menu.lblDepaName->text(), u"Avd. Sentrum"_s);
        // A successful login writes the last-login file that the next start reads.
        QVERIFY(QFile::exists(Local(u"KRVMini.001"_s)));
    }

    // A refused login opens nothing; the next F2 or F3 tries again.
    void refusedLogin()
    {
        m_server->Attach(false);
        // The server refuses every login until Accept is set back.
        m_server->Accept = false;
        int historyOpened = 0;
        desk::MainMenuWindows windows;
        windows.History = [&] { ++historyOpened; };
        desk::frmMainMenu menu(windows);
        menu.show();
        QVERIFY(QTest::qWaitForWindowActive(&menu));
        QTest::keyClick(&menu, Qt::Key_F2);
        QTest::keyClick(&menu, Qt::Key_F3);
        // Each key tries a login of its own and opens nothing.
        QCOMPARE(m_server->Texts(), (QStringList{u"LOGIN"_s, u"LOGIN"_s}));
        QCOMPARE(historyOpened, 0);
        QVERIFY(!app::Global().LoggedIn);

        m_server->Accept = true;
        QTest::keyClick(&menu, Qt::Key_F3);
        QCOMPARE(historyOpened, 1);
        // The third login succeeds, so History opens on that same key press.
        QCOMPARE(m_server->Count(u"LOGIN"_s), 3);
    }

    // Esc asks, with No as the default: Enter keeps the menu open.
    void exitQuestionDefaultsToNo()
    {
        desk::frmMainMenu menu;
        menu.show();
        QVERIFY(QTest::qWaitForWindowActive(&menu));
        bool noIsDefault = false;
        auto question = testsupport::WhenMessageBox([&](QWidget *w) {
            auto *box = static_cast<QMessageBox *>(w);
            // Enter picks the default button, so a default of No keeps the menu open.
            noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
            QTest::keyClick(box, Qt::Key_Return);
        });
        QTest::keyClick(&menu, Qt::Key_Escape);
        QVERIFY(question->Answered());
        QCOMPARE(question->WindowText(), u"Vil du avslutte programmet ?"_s);
        QVERIFY(noIsDefault);
        QVERIFY(menu.isVisible());
    }

    void exitEndsTheProgram_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QByteArray>("asked");
        QTest::newRow("Yes to the question")
            << u"exit"_s << QByteArray("asked: Vil du avslutte programmet ?\n");
        QTest::newRow("development mode, no question") << u"exitDevMode"_s << QByteArray();
    }
    void exitEndsTheProgram()
    {
        QFETCH(QString, scenario);
        QFETCH(QByteArray, asked);
        // Runs in a child process because a Yes ends the whole program; its exit code and the
        // printed question text are checked.
        const testsupport::ChildResult r = testsupport::RunChild(scenario, {m_dir->path()});
        QVERIFY(r.Finished);
        QCOMPARE(r.ExitCode, 0);
        QCOMPARE(QString::fromUtf8(r.Out), QString::fromUtf8(asked));
    }

    // NEWORD.1 opens the new-orders screen on activation, once, and is
    // deleted; written again while the screen is open, it opens it once more
    // when the menu is activated again.
    void newOrderMarker()
    {
        m_server->Attach();
        // The marker is present before the menu is shown, so the first activation opens the
        // screen.
        WriteFile(Local(u"NEWORD.1"_s), "1");
        int opened = 0;
        std::unique_ptr<testsupport::ModalAnswer> second;
        // Inside the first screen the marker must already be gone, and it is written again. The
        // second answer is armed before Esc so that the reopened screen is handled.
        auto first = testsupport::WhenWindow(u"frmNewOrders"_s, [&](QWidget *w) {
            ++opened;
            QVERIFY(!QFile::exists(Local(u"NEWORD.1"_s)));
            WriteFile(Local(u"NEWORD.1"_s), "1");
            // The answer for the reopened screen.
            second = testsupport::WhenWindow(u"frmNewOrders"_s, [&](QWidget *again) {
                ++opened;
                QTest::keyClick(again, Qt::Key_Escape);
            });
            QTest::keyClick(w, Qt::Key_Escape);
        });
        desk::frmMainMenu menu;
        menu.show();
        // A further 200 ms wait checks that nothing opens a third time once the marker has been
        // deleted again.
        QTRY_COMPARE(opened, 2);
        QTest::qWait(200);
        QCOMPARE(opened, 2);
        QVERIFY(!QFile::exists(Local(u"NEWORD.1"_s)));
        // Each opening polls once, so two DEPASTATUS requests match the two openings.
        QCOMPARE(m_server->Count(u"DEPASTATUS"_s), 2);
    }
};

KRV_TEST_MAIN(TestMainMenu)
#include "tst_mainmenu.moc"
