/*
 * Tests the package format and the krvpack tool built beside the test program. The tests check
 * that package::Build puts the entries after a leading block of bytes and that package::Read
 * returns them unchanged. Read must refuse a package with a byte flipped or cut off anywhere.
 * Unpack must refuse names outside the folder, drop set-id and group or other write bits, and
 * replace nothing when any file fails. The command tests run krvpack, then run the self-extracting
 * package it makes with "t" to test and "-y" to unpack.
 */
#include "tests/support/files.h"
#include "tools/package.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

namespace {

// krvpack is looked for in the same folder as the running test program.
QString Tool(const QString &name)
{
    return QCoreApplication::applicationDirPath() + u'/' + name;
}

struct Ran
{
    // Stays -1 when the process times out or does not end normally, because Run then returns a
    // default Ran.
    int Code = -1;
    QByteArray Out;
};

Ran Run(const QString &program, const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    // Out holds standard output and standard error together.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit)
        return {};
    return {p.exitCode(), p.readAll()};
}

// The leading block where the unpacking program goes: 6 + 300 = 306 bytes, so offset 3 falls
// inside it.
const QByteArray kStub = "#stub#" + QByteArray(300, 's');

QList<package::Entry> SomeFiles()
{
    QByteArray program;
    // 50000 bytes whose values run 0 to 250 and repeat, so the contents are not uniform.
    for (int i = 0; i < 50000; ++i)
        program += char(i % 251);
    // An executable entry and an empty one, so zero-length data is covered.
    return {{u"KRVMini.EXE"_s, 0755, program}, {u"empty.txt"_s, 0644, QByteArray()}};
}

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip()
    {
        const QList<package::Entry> files = SomeFiles();
        const QByteArray bytes = package::Build(kStub, files);
        // The leading block is kept byte for byte at the start of the package.
        QVERIFY(bytes.startsWith(kStub));
        const package::Contents c = package::Read(bytes);
        QVERIFY2(c.Ok, qPrintable(c.Error));
        QCOMPARE(c.Entries.size(), files.size());
        for (qsizetype i = 0; i < files.size(); ++i) {
            QCOMPARE(c.Entries[i].Name, files[i].Name);
            QCOMPARE(c.Entries[i].Mode, files[i].Mode);
            QCOMPARE(c.Entries[i].Data, files[i].Data);
        }
    }

    // Damage anywhere in the file, the unpacking program included, is found.
    void damaged_data()
    {
        QTest::addColumn<int>("at"); // byte to flip; from the end when negative
        QTest::addColumn<int>("cut");
        QTest::newRow("in the unpacking program") << 3 << 0;
        // 306 + 200 = 506 bytes in, which lies inside the first entry's data.
        QTest::newRow("in the files") << int(kStub.size()) + 200 << 0;
        QTest::newRow("in the trailer's sizes") << -45 << 0;
        QTest::newRow("in the checksum") << -20 << 0;
        QTest::newRow("in the magic") << -1 << 0;
        QTest::newRow("last byte missing") << 0 << 1;
        QTest::newRow("cut in half") << 0 << -2;
    }
    void damaged()
    {
        QFETCH(int, at);
        QFETCH(int, cut);
        QByteArray bytes = package::Build(kStub, SomeFiles());
        // 0 means no flip; a negative value counts from the end, so -1 is the last byte.
        if (at > 0)
            bytes[at] = char(bytes[at] ^ 0x10);
        else if (at < 0)
            bytes[bytes.size() + at] = char(bytes[bytes.size() + at] ^ 0x10);
        // A positive cut chops that many bytes; a negative one keeps only the first half.
        if (cut > 0)
            bytes.chop(cut);
        else if (cut < 0)
            bytes.truncate(bytes.size() / 2);
        QVERIFY(!package::Read(bytes).Ok);
    }

    // A package must not write outside the folder it is unpacked in.
    void unsafeNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent") << u"../KRVMini.EXE"_s;
        QTest::newRow("absolute") << u"/tmp/KRVMini.EXE"_s;
        QTest::newRow("sub folder") << u"a/KRVMini.EXE"_s;
        QTest::newRow("DOS folder") << u"a\\KRVMini.EXE"_s;
        QTest::newRow("dot dot") << u".."_s;
        QTest::newRow("empty") << QString();
    }
    void unsafeNames()
    {
        QFETCH(QString, name);
        // Read must refuse the name inside a built package, and Unpack must refuse it when given
        // directly, so both paths are covered.
        const package::Contents c =
            package::Read(package::Build(kStub, {{name, 0644, QByteArray("x")}}));
        QVERIFY(!c.Ok);
        QTemporaryDir dir;
        QString error;
        QVERIFY(!package::Unpack({{name, 0644, QByteArray("x")}}, dir.path(), &error));
    }

    // A package says which files run, not who may change them: no set-id
    // bits, nothing writable by group or others.
    void unpackedModes_data()
    {
        QTest::addColumn<uint>("mode");
        QTest::addColumn<uint>("unpacked");
        QTest::newRow("program") << 0755u << 0755u;
        QTest::newRow("owner only") << 0600u << 0600u;
        // The set-id bit is dropped and write for group and others removed: 04777 becomes 0755.
        QTest::newRow("set-user-id, world-writable") << 04777u << 0755u;
        QTest::newRow("set-group-id, sticky") << 03775u << 0755u;
        QTest::newRow("data writable by all") << 0666u << 0644u;
    }
    void unpackedModes()
    {
        QFETCH(uint, mode);
        QFETCH(uint, unpacked);
        QTemporaryDir dir;
        QString error;
        QVERIFY2(package::Unpack({{u"KRVMini.EXE"_s, mode, QByteArray("x")}}, dir.path(), &error),
                 qPrintable(error));
        struct stat st = {};
        QCOMPARE(::stat(QFile::encodeName(dir.filePath(u"KRVMini.EXE"_s)).constData(), &st), 0);
        // The mask keeps the permission bits and the set-id and sticky bits, so any that survive
        // would show.
        QCOMPARE(uint(st.st_mode & 07777), unpacked);
    }

    // A file that cannot be written stops the unpacking before any file
    // has been replaced.
    void unpackAllOrNothing()
    {
        QTemporaryDir dir;
        QVERIFY(WriteBytes(dir.filePath(u"KRVMini.EXE"_s), "old program"));
        // A folder named like the second entry, so writing that entry fails after the first has
        // been prepared.
        QVERIFY(QDir(dir.path()).mkdir(u"blocked"_s));
        QString error;
        QVERIFY(!package::Unpack({{u"KRVMini.EXE"_s, 0755, QByteArray("new program")},
                                  {u"blocked"_s, 0644, QByteArray("second")}},
                                 dir.path(), &error));
        // The error starts with the name of the entry that failed.
        QVERIFY(error.startsWith(u"blocked: "_s));
        QCOMPARE(ReadBytes(dir.filePath(u"KRVMini.EXE"_s)), QByteArray("old program"));
        QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        left.sort();
        // Nothing extra is left in the folder after the failure.
        QCOMPARE(left, (QStringList{u"KRVMini.EXE"_s, u"blocked"_s}));
    }

    // krvpack's own commands: help, a new key pair, and what it refuses.
    void packCommands_data()
    {
        QTest::addColumn<QStringList>("args"); // @K@ is a key file, @D@ the folder
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("stdoutStart");
        QTest::newRow("--help prints the usage")
            << QStringList{u"--help"_s} << 0 << QByteArray("usage: krvpack keygen KEYFILE");
        QTest::newRow("no arguments") << QStringList() << 2 << QByteArray();
        QTest::newRow("keygen") << QStringList{u"keygen"_s, u"@D@/new.key"_s} << 0 << QByteArray();
        QTest::newRow("keygen never overwrites")
            << QStringList{u"keygen"_s, u"@K@"_s} << 2 << QByteArray();
        QTest::newRow("a public key is no private key")
            << QStringList{u"-k"_s, u"@D@/public"_s, u"-o"_s, u"@D@/p.exe"_s, u"@K@"_s} << 2
            << QByteArray();
        QTest::newRow("unknown option")
            << QStringList{u"--sign"_s, u"-o"_s, u"@D@/p.exe"_s, u"@K@"_s} << 2 << QByteArray();
        QTest::newRow("-k without its file")
            << QStringList{u"-o"_s, u"@D@/p.exe"_s, u"-k"_s} << 2 << QByteArray();
    }
    void packCommands()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QByteArray, stdoutStart);
        QTemporaryDir dir;
        const QString key = dir.filePath(u"chain.key"_s);
        // A key pair is made first; keygen prints the public key, which is saved so one case can
        // pass it where a private key is expected.
        const Ran made = Run(Tool(u"krvpack"_s), {u"keygen"_s, key}, dir.path());
        QCOMPARE(made.Code, 0);
        QVERIFY(WriteBytes(dir.filePath(u"public"_s), made.Out));
        const QByteArray secret = ReadBytes(key);
        for (QString &a : args)
            a.replace(u"@K@"_s, key).replace(u"@D@"_s, dir.path());

        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(Tool(u"krvpack"_s), args);
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), code);
        const QByteArray out = p.readAllStandardOutput();
        QVERIFY2(out.startsWith(stdoutStart), out.constData());
        // No command may change an existing key file, including keygen aimed at it.
        QCOMPARE(ReadBytes(key), secret);
        // Neither "--help" nor the output name may be left behind as a file.
        QVERIFY(!QFileInfo::exists(dir.filePath(u"--help"_s)));
        QVERIFY(!QFileInfo::exists(dir.filePath(u"p.exe"_s)));
        if (args.value(0) == u"keygen" && code == 0) {
            QCOMPARE(out.size(), 65); // 32 bytes in hex, a line end
            // Leaving out the current user's bits, only owner read and write remain, so the key
            // file is private to its owner.
            QCOMPARE(QFile::permissions(args[1]) &
                         ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            // The key file holds 129 bytes.
            QCOMPARE(ReadBytes(args[1]).size(), 129);
        }
    }

    // The built package as the batch file runs it: "t" tests, "-y" unpacks
    // over what is there; a damaged one says so and touches nothing. A
    // signed one unpacks the same.
    void selfExtracting_data()
    {
        QTest::addColumn<int>("flip"); // byte from the end to damage; 0 none
        QTest::addColumn<bool>("sign");
        QTest::addColumn<int>("testCode");
        QTest::newRow("whole") << 0 << false << 0;
        QTest::newRow("signed") << 0 << true << 0;
        // 2000 bytes from the end falls inside the 50000-byte program data.
        QTest::newRow("damaged in the files") << 2000 << false << 2;
        QTest::newRow("damaged in the checksum") << 30 << false << 2;
    }
    void selfExtracting()
    {
        QFETCH(int, flip);
        QFETCH(bool, sign);
        QFETCH(int, testCode);
        QTemporaryDir source;
        QTemporaryDir target;
        const QString program = source.filePath(u"KRVMini.EXE"_s);
        const QByteArray newProgram = SomeFiles().first().Data;
        QVERIFY(WriteBytes(program, newProgram));
        // The execute bit is set so the packed entry is recorded as a program.
        QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);
        const QString pkg = source.filePath(u"krvmftp.exe"_s);
        QStringList pack{u"-o"_s, pkg, program};
        if (sign) {
            const QString key = source.filePath(u"chain.key"_s);
            QCOMPARE(Run(Tool(u"krvpack"_s), {u"keygen"_s, key}, source.path()).Code, 0);
            pack << u"-k"_s << key;
        }
        QCOMPARE(Run(Tool(u"krvpack"_s), pack, source.path()).Code, 0);
        if (flip) {
            QByteArray bytes = ReadBytes(pkg);
            bytes[bytes.size() - flip] = char(bytes[bytes.size() - flip] ^ 1);
            QVERIFY(WriteBytes(pkg, bytes));
        }
        // An older program in the target folder, to show whether unpacking replaced it.
        QVERIFY(WriteBytes(target.filePath(u"KRVMini.EXE"_s), "old program"));

        const Ran test = Run(pkg, {u"t"_s}, target.path());
        QVERIFY2(test.Code == testCode, test.Out.constData());
        const Ran unpack = Run(pkg, {u"-y"_s}, target.path());
        // "-y" ends with the same code as "t": a damaged package refuses to unpack.
        QCOMPARE(unpack.Code, testCode);
        const QString unpacked = target.filePath(u"KRVMini.EXE"_s);
        if (testCode == 0) {
            QCOMPARE(ReadBytes(unpacked), newProgram);
            QVERIFY(QFileInfo(unpacked).isExecutable());
        } else {
            // A damaged package leaves the old program untouched.
            QCOMPARE(ReadBytes(unpacked), QByteArray("old program"));
        }
        // Unpacking leaves nothing but the program file in the target folder.
        QCOMPARE(QDir(target.path()).entryList(QDir::Files), QStringList{u"KRVMini.EXE"_s});
    }
};

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
