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

// A new key pair through krvpack: the private key in keyFile, the public
// key's line returned.
QByteArray KeyGen(const QString &keyFile)
{
    QProcess p;
    p.start(Built(u"krvpack"_s), {u"keygen"_s, keyFile});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    return p.readAllStandardOutput();
}

// An unpacking program that replaces the program with half a file and fails,
// as a full disk would leave it.
const QByteArray kFailingStub = "#!/bin/sh\n[ \"$1\" = t ] && exit 0\n"
                                "printf half > KRVMini.EXE\nexit 3\n";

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
        QTest::addColumn<QString>("folder"); // the desk's folder's name
        QTest::addColumn<int>("rate");       // the server's bytes a second; 0 at full speed
        const QByteArray before = "backup before";
        QTest::newRow("new version") << u"signed"_s << kNewMark << kOldMark << u"desk"_s << 0;
        QTest::newRow("package missing") << u"none"_s << kOldMark << before << u"desk"_s << 0;
        QTest::newRow("package damaged") << u"damaged"_s << kOldMark << before << u"desk"_s << 0;
        QTest::newRow("hostile unsigned program")
            << u"hostile"_s << kOldMark << before << u"desk"_s << 0;
        QTest::newRow("signed with another key")
            << u"other key"_s << kOldMark << before << u"desk"_s << 0;
        QTest::newRow("folder with a blank")
            << u"signed"_s << kNewMark << kOldMark << u"desk B"_s << 0;
        QTest::newRow("unpacking fails after replacing the program")
            << u"failing unpack"_s << kOldMark << kOldMark << u"desk"_s << 0;
        QTest::newRow("second file cannot be unpacked")
            << u"blocked"_s << kOldMark << kOldMark << u"desk"_s << 0;
        QTest::newRow("server trickles") << u"signed"_s << kOldMark << before << u"desk"_s << 2;
    }
    void update()
    {
        QFETCH(QString, package);
        QFETCH(QByteArray, running);
        QFETCH(QByteArray, backup);
        QFETCH(QString, folder);
        QFETCH(int, rate);

        const QByteArray program = ReadBytes(Built(u"KRVMini.EXE"_s));
        QVERIFY(!program.isEmpty());
        QTemporaryDir root;
        QTemporaryDir staging;
        QTemporaryDir ftpRoot;
        QTemporaryDir keys;
        // Beside the desk's folder, a file whose name is the desk folder's up
        // to the blank: the update must leave it alone.
        const QString unrelated =
            folder.contains(u' ') ? folder.section(u' ', 0, 0) : u"unrelated"_s;
        QVERIFY(WriteBytes(root.filePath(unrelated), "unrelated"));
        QVERIFY(QDir(root.path()).mkdir(folder));
        const QString deskDir = root.filePath(folder);
        const QString d = deskDir + u'/';
        const QFileDevice::Permissions runnable =
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

        QVERIFY(WriteBytes(d + u"KRVMini.EXE"_s, program + kOldMark));
        QVERIFY(QFile::setPermissions(d + u"KRVMini.EXE"_s, runnable));
        QVERIFY(WriteBytes(d + u"KRVMini.000"_s, "backup before"));
        desktest::DeskServer server;
        QVERIFY(WriteBytes(d + u"HVLK.000"_s, "PN\r\n5\r\nPW\r\n\r\n01.01.2026  12:00:00\r\n"));
        QVERIFY(WriteBytes(d + u"KRVMini.INI"_s,
                           "SERVER=" + server.Server.HostPort().toUtf8() + "\r\nLOG=0\r\n"));
        const QString chainKey = keys.filePath(u"chain.key"_s);
        const QByteArray chainPublic = KeyGen(chainKey);
        QVERIFY(!chainPublic.isEmpty());
        QVERIFY(WriteBytes(d + u"KRVUPD.PUB"_s, chainPublic));

        const QString pkg = ftpRoot.filePath(u"krvmftp.exe"_s);
        QVERIFY(WriteBytes(staging.filePath(u"KRVMini.EXE"_s), program + kNewMark));
        QVERIFY(QFile::setPermissions(staging.filePath(u"KRVMini.EXE"_s), runnable));
        QStringList pack{u"-o"_s, pkg, staging.filePath(u"KRVMini.EXE"_s)};
        if (package == u"other key") {
            const QString otherKey = keys.filePath(u"other.key"_s);
            QVERIFY(!KeyGen(otherKey).isEmpty());
            pack << u"-k"_s << otherKey;
        } else if (package != u"hostile") {
            pack << u"-k"_s << chainKey;
        }
        if (package == u"failing unpack") {
            QVERIFY(WriteBytes(staging.filePath(u"stub"_s), kFailingStub));
            pack << u"--stub"_s << staging.filePath(u"stub"_s);
        }
        if (package == u"blocked") {
            QVERIFY(WriteBytes(staging.filePath(u"blocked"_s), "second file"));
            QVERIFY(QDir(deskDir).mkdir(u"blocked"_s));
            pack << staging.filePath(u"blocked"_s);
        }
        if (package == u"hostile") {
            // What an FTP server on the typed host could serve.
            QVERIFY(WriteBytes(pkg, "#!/bin/sh\nid > \"" + d.toUtf8() + "ran.txt\"\nexit 0\n"));
            QVERIFY(QFile::setPermissions(pkg, runnable));
        } else if (package != u"none") {
            QCOMPARE(QProcess::execute(Built(u"krvpack"_s), pack), 0);
        }
        if (package == u"damaged") {
            QByteArray bytes = ReadBytes(pkg);
            bytes[bytes.size() - 5000] = char(bytes[bytes.size() - 5000] ^ 0x55);
            QVERIFY(WriteBytes(pkg, bytes));
        }
        platformtest::FtpTestServer ftp(ftpRoot.path(), rate);
        QVERIFY(ftp.Port() > 0);

        QByteArray seenRunning;
        server.Override.insert(u"UNDELIV"_s, [&](const desktest::Seen &) {
            const QList<qint64> pids = ProgramsIn(deskDir);
            seenRunning = pids.size() == 1 ? RunningMark(pids.first()) : QByteArray("none");
            return QByteArray("<6>1</6>");
        });

        const auto r = testsupport::RunChild(u"update"_s, {deskDir, ftp.Host()});
        QVERIFY(r.Finished);
        QCOMPARE(r.ExitCode, 0);

        // Three minutes is what the notice promises; the trickle is given up
        // well before.
        QTRY_VERIFY_WITH_TIMEOUT(!seenRunning.isEmpty(), 180000);
        QTRY_VERIFY_WITH_TIMEOUT(ProgramsIn(deskDir).isEmpty(), 30000);
        const auto strays = ProgramsIn(deskDir);
        for (qint64 pid : strays)
            ::kill(pid_t(pid), SIGKILL);

        QCOMPARE(seenRunning, running);
        QCOMPARE(server.Texts().value(0), u"LOGIN"_s);
        QCOMPARE(server.Count(u"UNDELIV"_s), 1);
        QCOMPARE(ReadBytes(d + u"KRVMini.EXE"_s), program + running);
        QVERIFY(QFileInfo(d + u"KRVMini.EXE"_s).isExecutable());
        QCOMPARE(ReadBytes(d + u"KRVMini.000"_s), backup == kOldMark ? program + kOldMark : backup);
        // The marker was used; the script with the password and the package
        // are gone on every path, and nothing the package brought ran unless
        // it was signed. Lock and last login are the restarted desk's.
        QStringList left = QDir(deskDir).entryList(QDir::Files);
        left.sort();
        QCOMPARE(left, (QStringList{u"HVLK.000"_s, u"KRVMINI.LOC"_s, u"KRVMini.000"_s,
                                    u"KRVMini.001"_s, u"KRVMini.EXE"_s, u"KRVMini.INI"_s,
                                    u"KRVUPD.PUB"_s, u"krvm344.bat"_s}));
        // Nothing outside the desk's folder was touched.
        QStringList beside = QDir(root.path()).entryList(QDir::Files);
        QCOMPARE(beside.size(), 1);
        QCOMPARE(ReadBytes(root.filePath(beside.first())), QByteArray("unrelated"));
    }
};

KRV_TEST_MAIN(TestUpdateEndToEnd)
#include "tst_update_e2e.moc"
