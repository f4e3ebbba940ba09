#include "platform/instancelock.h"
#include "tests/support/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>

using namespace Qt::StringLiterals;
using testsupport::ReadBytes;

namespace {

// The descriptor of this process that has the file open, or -1.
int OpenDescriptorOf(const QString &path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    const auto fds = QDir(u"/proc/self/fd"_s)
                         .entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files | QDir::Dirs);
    for (const QString &fd : fds) {
        if (QFileInfo(u"/proc/self/fd/"_s + fd).symLinkTarget() == target)
            return fd.toInt();
    }
    return -1;
}

} // namespace

class TestInstanceLock : public QObject
{
    Q_OBJECT
private slots:
    // Every open of the file competes for the lock, even within one process.
    void oneHolderAtATime()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"KRVMINI.LOC"_s);
        QCOMPARE(platform::LockForProcessLife(path, "MURVEL FILE !\r\n\r\n"),
                 platform::LockResult::Acquired);
        QCOMPARE(ReadBytes(path), QByteArray("MURVEL FILE !\r\n\r\n"));
        QCOMPARE(platform::LockForProcessLife(path, "other"), platform::LockResult::HeldElsewhere);
        QCOMPARE(ReadBytes(path), QByteArray("MURVEL FILE !\r\n\r\n"));

        QTemporaryDir other;
        QCOMPARE(platform::LockForProcessLife(other.filePath(u"KRVMINI.LOC"_s), ""),
                 platform::LockResult::Acquired);
    }

    void existingFileIsNotRewritten()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"KRVMINI.LOC"_s);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("kept\r\n");
        f.close();
        QCOMPARE(platform::LockForProcessLife(path, "MURVEL FILE !\r\n\r\n"),
                 platform::LockResult::Acquired);
        QCOMPARE(ReadBytes(path), QByteArray("kept\r\n"));
    }

    // A command started by the program (the print or update batch file) must
    // not inherit the lock and keep it after the program has ended.
    void notInheritedByChildren()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"KRVMINI.LOC"_s);
        QCOMPARE(platform::LockForProcessLife(path, "x"), platform::LockResult::Acquired);
        const int fd = OpenDescriptorOf(path);
        QVERIFY(fd >= 0);
        QVERIFY(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }

    void cannotCreate()
    {
        QCOMPARE(platform::LockForProcessLife(u"/nonexistent-krv/KRVMINI.LOC"_s, "x"),
                 platform::LockResult::Unavailable);
    }
};

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "tst_instancelock.moc"
