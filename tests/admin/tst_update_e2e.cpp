#include "admin/progup.h"
#include "app/global.h"
#include "tests/desk/deskserver.h"
#include "tests/platform/ftptestserver.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

namespace {

const QByteArray kOldMark = "\nOLD-PROGRAM-MARK";
const QByteArray kNewMark = "\nNEW-PROGRAM-MARK";

QString Built(const QString &name)
{
    return QCoreApplication::applicationDirPath() + u'/' + name;
}

// Processes of this machine whose program file lies in dir.
QList<qint64> ProgramsIn(const QString &dir)
{
    QList<qint64> pids;
    const QString prefix = QFileInfo(dir).canonicalFilePath() + u'/';
    const auto entries = QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &e : entries) {
        bool isPid = false;
        const qint64 pid = e.toLongLong(&isPid);
        if (isPid && QFileInfo(u"/proc/"_s + e + u"/exe"_s).symLinkTarget().startsWith(prefix))
            pids << pid;
    }
    return pids;
}

// The mark at the end of the program file a process runs, read through the
// process itself, so a file replaced meanwhile does not count.
QByteArray RunningMark(qint64 pid)
{
    return ReadBytes(u"/proc/"_s + QString::number(pid) + u"/exe"_s).right(kNewMark.size());
}

// The desk that asks for the update: ends the program through RunUpdate.
int UpdateScenario(const QStringList &args)
{
    // The batch file then runs without a terminal window, as on a machine
    // without a display; nobody would be there to close one.
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    testsupport::ResetProgramState(args[0]);
    QDir::setCurrent(args[0]);
    admin::RunUpdate(args[1]);
    return 7;
}

const bool registered = [] {
    testsupport::RegisterChild(u"update"_s, &UpdateScenario);
    return true;
}();

} // namespace

// The whole update on loopback: the desk writes its files and ends, the batch
// file fetches the package from an FTP server, tests it, keeps a backup,
// unpacks it and starts the program, which opens the new-orders screen
// through the marker. The new-orders screen's first list request is answered
// with the server's order to end the program, so no desk outlives the test.
class TestUpdateEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void update_data()
    {
        QTest::addColumn<QString>("package");
        QTest::addColumn<QByteArray>("running");
        QTest::addColumn<QByteArray>("backup");
        QTest::newRow("new version") << u"whole"_s << kNewMark << kOldMark;
        QTest::newRow("package missing") << u"none"_s << kOldMark << QByteArray("backup before");
        QTest::newRow("package damaged") << u"damaged"_s << kOldMark << QByteArray("backup before");
    }
    void update()
    {
        QFETCH(QString, package);
        QFETCH(QByteArray, running);
        QFETCH(QByteArray, backup);

        const QByteArray program = ReadBytes(Built(u"KRVMini.EXE"_s));
        QVERIFY(!program.isEmpty());
        QTemporaryDir desk;
        QTemporaryDir staging;
        QTemporaryDir ftpRoot;
        const QString d = desk.path() + u'/';
        const QFileDevice::Permissions runnable =
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

        QVERIFY(WriteBytes(d + u"KRVMini.EXE"_s, program + kOldMark));
        QVERIFY(QFile::setPermissions(d + u"KRVMini.EXE"_s, runnable));
        QVERIFY(WriteBytes(d + u"KRVMini.000"_s, "backup before"));
        desktest::DeskServer server;
        QVERIFY(WriteBytes(d + u"HVLK.000"_s, "PN\r\n5\r\nPW\r\n\r\n01.01.2026  12:00:00\r\n"));
        QVERIFY(WriteBytes(d + u"KRVMini.INI"_s,
                           "SERVER=" + server.Server.HostPort().toUtf8() + "\r\nLOG=0\r\n"));

        if (package != u"none") {
            QVERIFY(WriteBytes(staging.filePath(u"KRVMini.EXE"_s), program + kNewMark));
            QVERIFY(QFile::setPermissions(staging.filePath(u"KRVMini.EXE"_s), runnable));
            const QString pkg = ftpRoot.filePath(u"krvmftp.exe"_s);
            QCOMPARE(QProcess::execute(Built(u"krvpack"_s),
                                       {u"-o"_s, pkg, staging.filePath(u"KRVMini.EXE"_s)}),
                     0);
            if (package == u"damaged") {
                QByteArray bytes = ReadBytes(pkg);
                bytes[bytes.size() - 5000] = char(bytes[bytes.size() - 5000] ^ 0x55);
                QVERIFY(WriteBytes(pkg, bytes));
            }
        }
        platformtest::FtpTestServer ftp(ftpRoot.path());
        QVERIFY(ftp.Port() > 0);

        QByteArray seenRunning;
        server.Override.insert(u"UNDELIV"_s, [&](const desktest::Seen &) {
            const QList<qint64> pids = ProgramsIn(desk.path());
            seenRunning = pids.size() == 1 ? RunningMark(pids.first()) : QByteArray("none");
            return QByteArray("<6>1</6>");
        });

        const auto r = testsupport::RunChild(u"update"_s, {desk.path(), ftp.Host()});
        QVERIFY(r.Finished);
        QCOMPARE(r.ExitCode, 0);

        QTRY_VERIFY_WITH_TIMEOUT(!seenRunning.isEmpty(), 90000);
        QTRY_VERIFY_WITH_TIMEOUT(ProgramsIn(desk.path()).isEmpty(), 30000);
        const auto strays = ProgramsIn(desk.path());
        for (qint64 pid : strays)
            ::kill(pid_t(pid), SIGKILL);

        QCOMPARE(seenRunning, running);
        QCOMPARE(server.Texts().value(0), u"LOGIN"_s);
        QCOMPARE(server.Count(u"UNDELIV"_s), 1);
        QCOMPARE(ReadBytes(d + u"KRVMini.EXE"_s), program + running);
        QCOMPARE(ReadBytes(d + u"KRVMini.000"_s), backup == kOldMark ? program + kOldMark : backup);
        // The marker was used; the script with the password and the package
        // are gone on every path. Lock and last login are the restarted desk's.
        QStringList left = QDir(desk.path()).entryList(QDir::Files);
        left.sort();
        QCOMPARE(left,
                 (QStringList{u"HVLK.000"_s, u"KRVMINI.LOC"_s, u"KRVMini.000"_s, u"KRVMini.001"_s,
                              u"KRVMini.EXE"_s, u"KRVMini.INI"_s, u"krvm344.bat"_s}));
    }
};

KRV_TEST_MAIN(TestUpdateEndToEnd)
#include "tst_update_e2e.moc"
