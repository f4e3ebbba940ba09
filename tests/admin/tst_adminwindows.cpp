/*
 * Tests the admin dialogs: the system password window, the update dialog it opens, the settings
 * dialog, and reaching them from the main menu by F4. Before each test, init gives it a fresh
 * temporary folder and resets the shared program state with a fixed update host. Some tests change
 * the working folder, so cleanup restores it. Saving settings and starting the update both end the
 * program, so those steps run in a child process registered under a name. The parent then checks
 * the child's exit code, the message boxes it printed on standard output and the files it left
 * behind. Modal boxes are answered by helpers that must be armed before the key that opens them.
 */
#include "admin/admin.h"
#include "admin/frmprogupdate.h"
#include "admin/frmsetup.h"
#include "admin/frmsyspass.h"
#include "app/global.h"
#include "desk/frmmainmenu.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/modal.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace Qt::StringLiterals;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

namespace {

// Resets the program state for the folder and sets a known update host, so the update dialog's
// host field can be compared in updateDialogWithoutPassword.
void Fresh(const QString &dir)
{
    // The reset returns the state itself, so the host is set on the same object every window reads
    // afterwards.
    testsupport::ResetProgramState(dir).UpdateHost = u"oppdatering.example.no"_s;
}

// Reports each message box on the standard output and answers it with OK.
using testsupport::BoxReporter;

// args: folder, company, department, password, "F12" or "click".
int SaveSettingsScenario(const QStringList &args)
{
    Fresh(args[0]);
    BoxReporter boxes;
    // Armed before exec, so the "restart" box shown while saving is printed and answered instead
    // of blocking the child.
    boxes.Arm();
    admin::frmSetup setup;
    setup.txtCompID->setText(args[1]);
    setup.txtDepaNum->setText(args[2]);
    setup.txtPW->setText(args[3]);
    // The timer fires only once exec has started the dialog's event loop; waiting for the window
    // to be active makes sure the key or click reaches a shown dialog.
    QTimer::singleShot(0, &setup, [&setup, how = args[4]] {
        (void)QTest::qWaitForWindowActive(&setup);
        if (how == u"F12")
            QTest::keyClick(setup.txtPW, Qt::Key_F12);
        else
            setup.cmdOK->click();
    });
    // The parent expects exit code 0, so a successful save ends the process inside exec and the
    // return below is never reached.
    setup.exec();
    return 7; // the dialog closed without ending the program
}

// args: folder, the host as typed. The update dialog's OK with a program
// file in place: the notice, then the end.
int UpdateDialogScenario(const QStringList &args)
{
    Fresh(args[0]);
    // The update looks for the program file and writes its files in the current folder, which is
    // the folder the parent prepared.
    QDir::setCurrent(args[0]);
    // The batch file runs without a terminal window that nobody would close.
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    BoxReporter boxes;
    boxes.Arm();
    admin::frmProgUpdate update;
    // The host is typed with surrounding blanks; the parent checks that the batch line carries it
    // trimmed.
    update.txtUpdateIP->setText(args[1]);
    QTimer::singleShot(0, &update, [&update] {
        (void)QTest::qWaitForWindowActive(&update);
        // Return on the field acts as OK.
        QTest::keyClick(update.txtUpdateIP, Qt::Key_Return);
    });
    update.exec();
    return 7;
}

// Runs at static initialisation, so the scenarios are registered before the child is asked to run
// one by name.
const bool registered = [] {
    testsupport::RegisterChild(u"saveSettings"_s, &SaveSettingsScenario);
    testsupport::RegisterChild(u"updateDialog"_s, &UpdateDialogScenario);
    return true;
}();

} // namespace

class TestAdminWindows : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Captured when the test object is built, before any test changes folder, so cleanup can
    // always return to it.
    QString m_cwd = QDir::currentPath();

private slots:
    void init()
    {
        // Replacing the pointer deletes the previous test's folder, so each test starts in an
        // empty one.
        m_dir = std::make_unique<QTemporaryDir>();
        Fresh(m_dir->path());
    }
    void cleanup() { QDir::setCurrent(m_cwd); }

    void passwordWindow_data()
    {
        QTest::addColumn<bool>("devMode");
        QTest::addColumn<QString>("prefilled");
        QTest::newRow("normal") << false << QString();
        // In development mode the password field comes already filled.
        QTest::newRow("development mode") << true << u"TOVRIK"_s;
    }
    void passwordWindow()
    {
        QFETCH(bool, devMode);
        QFETCH(QString, prefilled);
        app::Global().DevMode = devMode;
        admin::frmSysPass w;
        QCOMPARE(w.windowTitle(), u"KRVMini"_s);
        QCOMPARE(w.result(), int(QDialog::Rejected));
        QCOMPARE(w.txtPass->text(), prefilled);
        QCOMPARE(w.txtPass->echoMode(), QLineEdit::Password);
        QCOMPARE(w.Label1->text(), u"Passord"_s);
        QCOMPARE(w.cmdOK->text(), u"OK"_s);
        QVERIFY(w.cmdOK->isDefault());
        QCOMPARE(w.cmdCancel->text(), u"Avbryt"_s);
        QCOMPARE(w.cmdFtp->text(), u"Hent ny versjon (F8)"_s);
        // The update button can be reached by F8 or a click, but not by Tab.
        QVERIFY(!(w.cmdFtp->focusPolicy() & Qt::TabFocus));
    }

    void password_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("as written") << u"TOVRIK"_s << true;
        // The check ignores case and surrounding blanks, but not blanks inside or extra letters.
        QTest::newRow("lower case") << u"tovrik"_s << true;
        QTest::newRow("blanks around") << u"  Tovrik  "_s << true;
        QTest::newRow("blank inside") << u"TOV RIK"_s << false;
        QTest::newRow("longer") << u"TOVRIKK"_s << false;
        QTest::newRow("empty") << QString() << false;
    }
    void password()
    {
        QFETCH(QString, entry);
        QFETCH(bool, accepted);
        admin::frmSysPass w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QTest::keyClicks(w.txtPass, entry);
        // Armed before Return so the error box for a refused entry is answered; when the entry is
        // accepted no box appears and Answered stays false.
        auto box = testsupport::PressOnModal(Qt::Key_Return);
        QTest::keyClick(w.txtPass, Qt::Key_Return);
        QCOMPARE(w.result() == QDialog::Accepted, accepted);
        QCOMPARE(w.isVisible(), !accepted);
        QCOMPARE(box->Answered(), !accepted);
        // After a refusal the field is cleared and focused, ready for another try.
        if (!accepted) {
            QCOMPARE(box->WindowText(), u"Feil passord, prøv et med flere konsonanter"_s);
            QCOMPARE(w.txtPass->text(), QString());
            QCOMPARE(w.focusWidget(), w.txtPass);
            // No limit on the tries.
            QTest::keyClicks(w.txtPass, u"tovrik"_s);
            QTest::keyClick(w.txtPass, Qt::Key_Return);
            QCOMPARE(w.result(), int(QDialog::Accepted));
        }
    }

    void passwordCancelled()
    {
        admin::frmSysPass w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QTest::keyClicks(w.txtPass, u"TOVRIK"_s);
        // Escape rejects even when the right password has been typed.
        QTest::keyClick(w.txtPass, Qt::Key_Escape);
        QVERIFY(!w.isVisible());
        QCOMPARE(w.result(), int(QDialog::Rejected));
    }

    // F8 or the button opens the update dialog without any password; its
    // Esc leads back to the password window.
    void updateDialogWithoutPassword_data()
    {
        QTest::addColumn<bool>("byKey");
        QTest::newRow("F8") << true;
        QTest::newRow("button") << false;
    }
    void updateDialogWithoutPassword()
    {
        QFETCH(bool, byKey);
        admin::frmSysPass w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QStringList seen;
        // Other modal windows are ignored; the update dialog's texts are recorded and Escape
        // closes it.
        auto dialog = testsupport::AnswerModal([&seen](QWidget *d) {
            auto *u = qobject_cast<admin::frmProgUpdate *>(d);
            if (!u)
                return;
            seen << u->windowTitle() << u->Label1->text() << u->txtUpdateIP->text()
                 << u->cmdOK->text() << u->cmdCancel->text();
            QTest::keyClick(u->txtUpdateIP, Qt::Key_Escape);
        });
        if (byKey)
            QTest::keyClick(w.txtPass, Qt::Key_F8);
        else
            w.cmdFtp->click();
        QVERIFY(dialog->Answered());
        QCOMPARE(seen, (QStringList{u"Programoppdatering"_s, u"Oppdater fra "_s,
                                    u"oppdatering.example.no"_s, u"OK"_s, u"Avbryt"_s}));
        // Closing the update dialog leaves the password window open and not accepted.
        QVERIFY(w.isVisible());
        QCOMPARE(w.result(), int(QDialog::Rejected));
    }

    // Without the program file the update says so and the dialog stays.
    void updateDialogMissingProgram()
    {
        // The fresh folder has no program file, so the update must stop at the first check.
        QDir::setCurrent(m_dir->path());
        admin::frmProgUpdate u;
        u.show();
        QVERIFY(QTest::qWaitForWindowActive(&u));
        auto box = testsupport::PressOnModal(Qt::Key_Return);
        QTest::keyClick(u.txtUpdateIP, Qt::Key_Return);
        QVERIFY(box->Answered());
        QCOMPARE(box->WindowText(), u"Finner ikke filen: "_s + m_dir->path() + u"/KRVMini.EXE"_s);
        QVERIFY(u.isVisible());
        // The notice flag is set even though the update never started.
        QVERIFY(app::Global().UpdateNotice);
        // Neither the batch file nor the transfer script was written.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList());
    }

    // The host as typed, without its blanks; the notice; the program ends.
    void updateDialogStartsTheUpdate()
    {
        // The program file is a shell script that leaves a marker, so the batch file's restart of
        // the program can be seen.
        QVERIFY(WriteBytes(m_dir->filePath(u"KRVMini.EXE"_s),
                           "#!/bin/sh\necho restarted > restarted.txt\n"));
        const auto r =
            testsupport::RunChild(u"updateDialog"_s, {m_dir->path(), u"  127.0.0.1:1 "_s});
        QVERIFY2(r.Finished, QByteArray(r.Out + r.Err).constData());
        QCOMPARE(r.ExitCode, 0);
        QVERIFY2(r.Out.startsWith("box:Programmoppdatering||Dette kan ta litt tid"),
                 r.Out.constData());
        // The restart comes from the batch file after the child has ended, hence the long wait.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_dir->filePath(u"restarted.txt"_s)), 30000);
        const QList<QByteArray> lines = ReadBytes(m_dir->filePath(u"krvm344.bat"_s)).split('\n');
        // Splitting on LF leaves the CR on each line; the third line is the transfer line with the
        // host trimmed.
        QCOMPARE(lines.value(2), "ftp -s:" + m_dir->path().toUtf8() + "/krvm344.tmp 127.0.0.1:1\r");
    }

    void setupDialog()
    {
        // The form reads these values from the shared state when it is built.
        app::Global().CompanyId = u"PN"_s;
        app::Global().DepartmentNo = u"12"_s;
        app::Global().DepartmentPassword = u"HEMMELIG"_s;
        admin::frmSetup w;
        QCOMPARE(w.windowTitle(), u"Innstillinger"_s);
        QCOMPARE(w.txtCompID->text(), u"PN"_s);
        QCOMPARE(w.txtDepaNum->text(), u"12"_s);
        QCOMPARE(w.txtPW->text(), u"HEMMELIG"_s);
        QCOMPARE(w.txtCompID->maxLength(), 10);
        QCOMPARE(w.txtDepaNum->maxLength(), 3);
        QCOMPARE(w.txtPW->maxLength(), 10);
        QCOMPARE(w.txtPW->echoMode(), QLineEdit::Password);
        QCOMPARE((QStringList{w.Label5->text(), w.Label1->text(), w.Label2->text(), w.cmdOK->text(),
                              w.cmdCancel->text()}),
                 (QStringList{u"Firma ID"_s, u"Avdelingsnr"_s, u"Passord"_s, u"OK (F 12)"_s,
                              u"Avbryt (Esc)"_s}));
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // The tab order runs down the form.
        QTRY_VERIFY(w.txtCompID->hasFocus());
        const QList<QWidget *> order{w.txtDepaNum, w.txtPW, w.cmdOK, w.cmdCancel};
        for (QWidget *next : order) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
        // Enter saves nothing, on a field or on the OK button.
        QTest::keyClick(w.txtPW, Qt::Key_Return);
        QTest::keyClick(w.cmdOK, Qt::Key_Return);
        QVERIFY(w.isVisible());
        QTest::keyClick(w.txtPW, Qt::Key_Escape);
        QVERIFY(!w.isVisible());
        // The folder stays empty, so nothing was saved.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList());
    }

    void saveSettings_data()
    {
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("lines");
        // Company and password are trimmed, the department number loses its leading zeros, and the
        // password is upper-cased.
        QTest::newRow("F12, blanks and leading zeros")
            << QStringList{u" Pizza "_s, u"007"_s, u" abc "_s} << u"F12"_s
            << QStringList{u"Pizza"_s, u"7"_s, u"ABC"_s};
        // An empty department number is saved as 0.
        QTest::newRow("button, nothing typed")
            << QStringList{QString(), QString(), QString()} << u"click"_s
            << QStringList{QString(), u"0"_s, QString()};
        // Letters after the digits are dropped, and non-ASCII letters are upper-cased too.
        QTest::newRow("number with letters, Norwegian password")
            << QStringList{u"AB"_s, u"12a"_s, u"blåbær"_s} << u"F12"_s
            << QStringList{u"AB"_s, u"12"_s, u"BLÅBÆR"_s};
    }
    void saveSettings()
    {
        QFETCH(QStringList, typed);
        QFETCH(QString, how);
        QFETCH(QStringList, lines);
        // An older settings file that saving must remove.
        QVERIFY(WriteBytes(m_dir->filePath(u"KRVMini.001"_s), "Old company\r\nOld dept\r\n"));
        const auto r = testsupport::RunChild(u"saveSettings"_s,
                                             QStringList{m_dir->path()} + typed + QStringList{how});
        QVERIFY(r.Finished);
        QCOMPARE(r.ExitCode, 0);
        QCOMPARE(r.Out, QByteArray("box:Programmet må startes på nytt !\n"));
        // Decoded as Latin-1, so the expected Å and Æ match only if the file stores them as single
        // bytes.
        const QString file = QString::fromLatin1(ReadBytes(m_dir->filePath(u"HVLK.000"_s)));
        const QStringList written = file.split(u"\r\n"_s);
        QCOMPARE(written.mid(0, 3), lines);
        // The fourth line is empty and the fifth is the save time as day.month.year, two blanks,
        // then hours:minutes:seconds.
        QCOMPARE(written.value(3), QString());
        QVERIFY2(QRegularExpression(u"^\\d\\d\\.\\d\\d\\.\\d{4}  \\d\\d:\\d\\d:\\d\\d$"_s)
                     .match(written.value(4))
                     .hasMatch(),
                 qPrintable(written.value(4)));
        QCOMPARE(written.size(), 6); // the last line ends in CR LF too
        QVERIFY(!QFileInfo::exists(m_dir->filePath(u"KRVMini.001"_s)));
    }

    // F4 in the main menu: the password, then the settings; a refused or
    // cancelled password opens no settings.
    void fromTheMainMenu_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("settings");
        QTest::newRow("accepted") << u"tovrik"_s << true;
        QTest::newRow("cancelled") << QString() << false;
    }
    void fromTheMainMenu()
    {
        QFETCH(QString, entry);
        QFETCH(bool, settings);
        app::Global().ServerHost = app::DefaultServerHost.toString();
        desk::MainMenuWindows windows;
        // The menu's F4 calls this hook to open the password window and then the settings.
        windows.Settings = &admin::OpenSettings;
        desk::frmMainMenu menu(windows);
        menu.show();
        QVERIFY(QTest::qWaitForWindowActive(&menu));
        QStringList opened;
        std::unique_ptr<testsupport::ModalAnswer> second;
        // The first answer handles the password window. It arms the second answer before sending
        // the key, so a settings dialog opened by acceptance is recorded and closed with Escape.
        auto first = testsupport::AnswerModal([&](QWidget *w) {
            opened << w->objectName();
            auto *pass = qobject_cast<admin::frmSysPass *>(w);
            if (!pass)
                return;
            second = testsupport::AnswerModal(
                [&opened](QWidget *s) {
                    opened << s->objectName();
                    QTest::keyClick(s, Qt::Key_Escape);
                },
                1500);
            if (entry.isEmpty()) {
                QTest::keyClick(pass->txtPass, Qt::Key_Escape);
                return;
            }
            QTest::keyClicks(pass->txtPass, entry);
            QTest::keyClick(pass->txtPass, Qt::Key_Return);
        });
        QTest::keyClick(&menu, Qt::Key_F4);
        const QStringList expected =
            settings ? QStringList{u"frmSysPass"_s, u"frmSetup"_s} : QStringList{u"frmSysPass"_s};
        // Windows are named by their object names, in the order they opened.
        QCOMPARE(opened, expected);
    }
};

KRV_TEST_MAIN(TestAdminWindows)
#include "tst_adminwindows.moc"
