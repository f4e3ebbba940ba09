#include "tests/support/files.h"
#include "tools/package.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

namespace {

QString Tool(const QString &name)
{
    return QCoreApplication::applicationDirPath() + u'/' + name;
}

struct Ran
{
    int Code = -1;
    QByteArray Out;
};

Ran Run(const QString &program, const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit)
        return {};
    return {p.exitCode(), p.readAll()};
}

const QByteArray kStub = "#stub#" + QByteArray(300, 's');

QList<package::Entry> SomeFiles()
{
    QByteArray program;
    for (int i = 0; i < 50000; ++i)
        program += char(i % 251);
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
        if (at > 0)
            bytes[at] = char(bytes[at] ^ 0x10);
        else if (at < 0)
            bytes[bytes.size() + at] = char(bytes[bytes.size() + at] ^ 0x10);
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
        const package::Contents c =
            package::Read(package::Build(kStub, {{name, 0644, QByteArray("x")}}));
        QVERIFY(!c.Ok);
        QTemporaryDir dir;
        QString error;
        QVERIFY(!package::Unpack({{name, 0644, QByteArray("x")}}, dir.path(), &error));
    }

    // The built package as the batch file runs it: "t" tests, "-y" unpacks
    // over what is there; a damaged one says so and touches nothing.
    void selfExtracting_data()
    {
        QTest::addColumn<int>("flip"); // byte from the end to damage; 0 none
        QTest::addColumn<int>("testCode");
        QTest::newRow("whole") << 0 << 0;
        QTest::newRow("damaged in the files") << 2000 << 2;
        QTest::newRow("damaged in the checksum") << 30 << 2;
    }
    void selfExtracting()
    {
        QFETCH(int, flip);
        QFETCH(int, testCode);
        QTemporaryDir source;
        QTemporaryDir target;
        const QString program = source.filePath(u"KRVMini.EXE"_s);
        const QByteArray newProgram = SomeFiles().first().Data;
        QVERIFY(WriteBytes(program, newProgram));
        QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);
        const QString pkg = source.filePath(u"krvmftp.exe"_s);
        QCOMPARE(Run(Tool(u"krvpack"_s), {u"-o"_s, pkg, program}, source.path()).Code, 0);
        if (flip) {
            QByteArray bytes = ReadBytes(pkg);
            bytes[bytes.size() - flip] = char(bytes[bytes.size() - flip] ^ 1);
            QVERIFY(WriteBytes(pkg, bytes));
        }
        QVERIFY(WriteBytes(target.filePath(u"KRVMini.EXE"_s), "old program"));

        const Ran test = Run(pkg, {u"t"_s}, target.path());
        QVERIFY2(test.Code == testCode, test.Out.constData());
        const Ran unpack = Run(pkg, {u"-y"_s}, target.path());
        QCOMPARE(unpack.Code, testCode);
        const QString unpacked = target.filePath(u"KRVMini.EXE"_s);
        if (testCode == 0) {
            QCOMPARE(ReadBytes(unpacked), newProgram);
            QVERIFY(QFileInfo(unpacked).isExecutable());
        } else {
            QCOMPARE(ReadBytes(unpacked), QByteArray("old program"));
        }
        QCOMPARE(QDir(target.path()).entryList(QDir::Files), QStringList{u"KRVMini.EXE"_s});
    }
};

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
