/*
 * Tests the update routine. WriteUpdateFiles writes a batch file and a transfer script. RunUpdate
 * checks the program file and the host, writes those files, may show a notice, and ends the
 * program so the batch file carries on. BatchBytes rebuilds the expected batch text byte for byte.
 * Runs that end the program happen in a child "update" scenario. The scenario either calls
 * RunUpdate directly or feeds a server reply through comm's decoder with the admin reply actions
 * installed. The parent then waits for the batch file to restart the program file, a shell script
 * that leaves a marker.
 */
#include "admin/progup.h"
#include "app/global.h"
#include "link/comm.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/modal.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace Qt::StringLiterals;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

namespace {

// The batch file as the update writes it for folder D and host H; a folder
// with a blank is quoted wherever a line names it.
QByteArray BatchBytes(const QString &d, const QString &h)
{
    if (d.contains(u' ')) {
        return BatchBytes(u"@Q@"_s, h)
            .replace("-s:@Q@krvm344.tmp", "-s:\"@Q@krvm344.tmp\"")
            .replace("del @Q@KRVMini.000", "del \"@Q@KRVMini.000\"")
            .replace("copy @Q@KRVMini.EXE @Q@KRVMini.000",
                     "copy \"@Q@KRVMini.EXE\" \"@Q@KRVMini.000\"")
            .replace("del @Q@krvm344.tmp", "del \"@Q@krvm344.tmp\"")
            .replace("@Q@", d.toUtf8());
    }
    // Lines end in CR LF. @D@ is the folder, joined directly to file names, and @H@ is the host;
    // an empty host leaves the transfer line ending in a blank.
    return QByteArray("if exist KRVMFTP.EXE del KRVMFTP.EXE\r\n"
                      "cls\r\n"
                      "ftp -s:@D@krvm344.tmp @H@\r\n"
                      "if not exist KRVMFTP.EXE goto err_comm\r\n"
                      "KRVMFTP.EXE t\r\n"
                      "if errorlevel 1 goto err_zip\r\n"
                      "del @D@KRVMini.000\r\n"
                      "copy @D@KRVMini.EXE @D@KRVMini.000\r\n"
                      "KRVMFTP.EXE -y\r\n"
                      "goto end\r\n"
                      "\r\n"
                      ":err_comm\r\n"
                      "echo off\r\n"
                      "cls\r\n"
                      "echo :\r\n"
                      "echo :  Feil under overf\xF8ring !    Oppdatering avbrutt.\r\n"
                      "echo :\r\n"
                      "echo :  Trykk ENTER\r\n"
                      "pause >nul\r\n"
                      "goto end\r\n"
                      "\r\n"
                      ":err_zip\r\n"
                      "echo off\r\n"
                      "cls\r\n"
                      "echo :\r\n"
                      "echo :  Feil i filen KRVMFTP.EXE !    Oppdatering avbrutt.\r\n"
                      "echo :\r\n"
                      "echo :  Trykk ENTER\r\n"
                      "pause >nul\r\n"
                      "goto end\r\n"
                      "\r\n"
                      ":end\r\n"
                      "del @D@krvm344.tmp\r\n"
                      "del KRVMFTP.EXE\r\n"
                      "start KRVMini.EXE\r\n")
        .replace("@D@", d.toUtf8())
        .replace("@H@", h.toUtf8());
}

// The transfer script, expected byte for byte.
const QByteArray kScript = "krv\r\nbrunostpai\r\nbin\r\nget krvmftp.exe\r\nbye\r\n";

// The notice text; in the child's report its CR LF breaks become "|".
const QString kNotice = u"Programmoppdatering\r\n\r\nDette kan ta litt tid (inntill 3 "
                        u"minutter)\r\nProgrammet blir automatisk startet på nytt etter "
                        u"oppdatering"_s;

using testsupport::BoxReporter;

// args: folder, host, notice ("1"), way ("order" for the server's order 2).
int UpdateScenario(const QStringList &args)
{
    // The reset returns the shared state, which then gets the host and the notice flag from the
    // arguments.
    app::AppState &g = testsupport::ResetProgramState(args[0]);
    g.UpdateHost = args[1];
    g.UpdateNotice = args[2] == u"1";
    QDir::setCurrent(args[0]);
    // The batch file runs without a terminal window that nobody would close.
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    BoxReporter boxes;
    boxes.Arm();
    if (args[3] == u"order") {
        // Installs the admin reply actions, then decodes a reply carrying the server's order 2,
        // which starts the update the same way the dialog does.
        comm::InstallReplyActions(admin::ProgramReplyActions());
        comm::DecodeReply(u"HTTP/1.1 200 OK<1><6>2</6>!+!+!+"_s);
    } else {
        admin::RunUpdate(args[1]);
    }
    return 7; // came back: the program did not end
}

const bool registered = [] {
    testsupport::RegisterChild(u"update"_s, &UpdateScenario);
    return true;
}();

} // namespace

class TestProgUpdate : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        // Taken per test, before any test changes the working folder.
        m_cwd = QDir::currentPath();
        testsupport::ResetProgramState(m_dir->path());
    }
    void cleanup() { QDir::setCurrent(m_cwd); }

    void files_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("folder"); // below the program state's, when not empty
        QTest::newRow("host name") << u"ftp.example.no"_s << QString();
        QTest::newRow("address with port") << u"127.0.0.1:2121"_s << QString();
        QTest::newRow("empty: line 3 ends in the blank") << QString() << QString();
        QTest::newRow("folder with a blank") << u"127.0.0.1:2121"_s << u"desk B"_s;
    }
    void files()
    {
        QFETCH(QString, host);
        QFETCH(QString, folder);
        // The folder keeps its trailing slash, since the batch lines join it directly to file
        // names.
        QString d = app::Global().AppPath;
        if (!folder.isEmpty()) {
            QVERIFY(QDir(d).mkdir(folder));
            d += folder + u'/';
        }
        // An old world-readable script must not keep its permissions.
        QVERIFY(WriteBytes(d + u"krvm344.tmp"_s, QByteArray(500, 'x')));
        QFile::setPermissions(d + u"krvm344.tmp"_s,
                              QFile::permissions(d + u"krvm344.tmp"_s) | QFileDevice::ReadOther);
        QString error;
        // On failure the error text is shown in the test output.
        QVERIFY2(admin::WriteUpdateFiles(d, host, &error), qPrintable(error));
        QCOMPARE(ReadBytes(d + u"krvm344.bat"_s), BatchBytes(d, host));
        QCOMPARE(ReadBytes(d + u"krvm344.tmp"_s), kScript);
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
        // The script ends with no group or other permission at all, even though the old file had
        // read for others.
        QCOMPARE(QFile::permissions(d + u"krvm344.tmp"_s) & others, QFileDevice::Permissions());
        QVERIFY(QFile::permissions(d + u"krvm344.tmp"_s) & QFileDevice::ReadOwner);
    }

    void missingProgram()
    {
        // The empty folder has no program file, so RunUpdate stops before writing anything.
        QDir::setCurrent(m_dir->path());
        auto box = testsupport::PressOnModal(Qt::Key_Return);
        admin::RunUpdate(u"ftp.example.no"_s);
        QVERIFY(box->Answered());
        QCOMPARE(box->WindowText(), u"Finner ikke filen: "_s + m_dir->path() + u"/KRVMini.EXE"_s);
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList());
    }

    // The host goes into a line of the batch file: anything but a host name
    // or address could run a command of its own there.
    void hostNotPlain_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("command after &") << u"ftp.example.no & del /q *.*"_s;
        QTest::newRow("pipe") << u"a|b"_s;
        QTest::newRow("redirection") << u"a>KRVMini.EXE"_s;
        QTest::newRow("blank") << u"ftp example.no"_s;
        QTest::newRow("variable") << u"%COMSPEC%"_s;
    }
    void hostNotPlain()
    {
        QFETCH(QString, host);
        QDir::setCurrent(m_dir->path());
        // The program file exists, so only the host check can stop the update.
        QVERIFY(WriteBytes(m_dir->filePath(u"KRVMini.EXE"_s), "program"));
        auto box = testsupport::PressOnModal(Qt::Key_Return);
        admin::RunUpdate(host);
        QVERIFY(box->Answered());
        QCOMPARE(box->WindowText(), u"Ugyldig adresse for oppdatering: "_s + host);
        // The program file is the only file left: nothing was written.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList{u"KRVMini.EXE"_s});
    }

    // Ending the program with no batch file to bring it back would leave the
    // counter without its desk.
    void filesCannotBeWritten()
    {
        QDir::setCurrent(m_dir->path());
        QVERIFY(WriteBytes(m_dir->filePath(u"KRVMini.EXE"_s), "program"));
        // A folder named like the batch file, so writing it fails.
        QVERIFY(QDir(m_dir->path()).mkdir(u"krvm344.bat"_s));
        auto box = testsupport::PressOnModal(Qt::Key_Return);
        admin::RunUpdate(u"ftp.example.no"_s);
        QVERIFY(box->Answered());
        QVERIFY2(box->WindowText().startsWith(u"Oppdateringen kan ikke startes: "_s),
                 qPrintable(box->WindowText()));
        // The program must keep running, and only the program file remains.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList{u"KRVMini.EXE"_s});
    }

    // The update ends the program and the batch file runs on: here the
    // transfer fails (nobody listens), the script is deleted and the program
    // started again. The notice comes only when UpdateNotice is set.
    void runs_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("notice");
        QTest::newRow("by hand") << u"hand"_s << true;
        QTest::newRow("by hand without the notice flag") << u"hand"_s << false;
        QTest::newRow("server's order") << u"order"_s << false;
        QTest::newRow("server's order after the dialog's OK") << u"order"_s << true;
    }
    void runs()
    {
        QFETCH(QString, way);
        QFETCH(bool, notice);
        const QString d = m_dir->path();
        const QString program = m_dir->filePath(u"KRVMini.EXE"_s);
        // A shell script that leaves a marker, so its restart by the batch file can be seen.
        QVERIFY(WriteBytes(program, "#!/bin/sh\necho restarted > restarted.txt\n"));
        const QString host = u"127.0.0.1:1"_s;
        const auto r = testsupport::RunChild(u"update"_s, {d, host, notice ? u"1"_s : u"0"_s, way});
        QVERIFY(r.Finished);
        QCOMPARE(r.ExitCode, 0);
        // The box reporter prints each box as "box:" plus its text with line breaks as "|", one
        // per line.
        const QByteArray noticeLine = "box:" + kNotice.toUtf8().replace("\r\n", "|") + '\n';
        QCOMPARE(r.Out, notice ? noticeLine : QByteArray());
        // Every way of updating leaves this marker file with nine z's.
        QCOMPARE(ReadBytes(m_dir->filePath(u"NEWORD.1"_s)), QByteArray("zzzzzzzzz\r\n"));
        // path() has no trailing slash, so one is added to match the batch text.
        QCOMPARE(ReadBytes(m_dir->filePath(u"krvm344.bat"_s)), BatchBytes(d + u'/', host));
        // The restart comes from the batch file after the child has ended, so this waits for it.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_dir->filePath(u"restarted.txt"_s)), 30000);
        // The transfer fails, so the batch file jumps to its end, deletes the script and skips the
        // copy to the backup name.
        QVERIFY(!QFileInfo::exists(m_dir->filePath(u"krvm344.tmp"_s)));
        QVERIFY(!QFileInfo::exists(m_dir->filePath(u"KRVMini.000"_s)));
    }

    // Without its batch runner the update cannot go on: the user is told,
    // the script with the password and the marker are removed, and the
    // program keeps running. The test program runs from a copy in a folder
    // without the runner.
    void batchCannotStart()
    {
        QTemporaryDir bin;
        const QString copy = bin.filePath(u"tst_progup"_s);
        // The error below names krvbat in the folder of the running program, so a copy in an empty
        // folder cannot find it.
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        QVERIFY(WriteBytes(m_dir->filePath(u"KRVMini.EXE"_s), "program"));
        QProcess child;
        child.start(
            copy, {u"--child"_s, u"update"_s, m_dir->path(), u"127.0.0.1:1"_s, u"0"_s, u"hand"_s});
        QVERIFY(child.waitForFinished(30000));
        // 7 means RunUpdate returned and the program did not end.
        QCOMPARE(child.exitCode(), 7);
        const QByteArray out = child.readAllStandardOutput();
        const QByteArray expected =
            QByteArray("box:Oppdateringen kan ikke startes: ") + bin.path().toUtf8() + "/krvbat";
        QVERIFY2(out.startsWith(expected), out.constData());
        QStringList left = QDir(m_dir->path()).entryList(QDir::Files);
        left.sort();
        // The script is removed and the batch file stays.
        QCOMPARE(left, (QStringList{u"KRVMini.EXE"_s, u"krvm344.bat"_s}));
    }

private:
    // Recreated by init for each test.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The working folder to return to in cleanup.
    QString m_cwd;
};

KRV_TEST_MAIN(TestProgUpdate)
#include "tst_progup.moc"
