/*
 * Tests app::WriteLog against HVLK.LOG in a temporary folder that init makes the program's folder,
 * with logging switched on and any earlier log removed. The entry tests fix the time with a
 * shared::ManualClock passed to shared::SetClock, and cleanup puts the default clock back. The
 * expected bytes show the entry layout: a line of 50 dashes and CR LF, then the stamp
 * "dd.MM.yyyy-hh:mm:ss", a colon, the message and CR LF. Characters such as ø come out as single
 * Windows-1252 bytes.
 */
#include "app/global.h"
#include "app/log.h"
#include "app/startup.h"
#include "shared/clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class TestLog : public QObject
{
    Q_OBJECT
private:
    // One folder serves every test of the object, and init removes only HVLK.LOG, so rollsOver
    // deletes its own HVLK.OLD at the end.
    QTemporaryDir m_dir;
    QString LogPath() const { return m_dir.filePath(u"HVLK.LOG"_s); }
    QByteArray LogBytes() const
    {
        QFile f(LogPath());
        // A log that is missing or cannot be opened reads as empty, so a comparison fails on
        // content instead of stopping the test.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private slots:
    void init()
    {
        QFile::remove(LogPath());
        // FolderWithSeparator gives a path that ends in a separator, which the log's file name is
        // appended to.
        app::Global().AppPath = app::FolderWithSeparator(m_dir.path());
        app::Global().LogEnabled = true;
    }
    // entries hands SetClock the address of a clock on its own stack, so the default clock must be
    // back before that clock is gone.
    void cleanup() { shared::SetClock(nullptr); }

    void entries_data()
    {
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray sep = QByteArray(50, '-') + "\r\n";
        QTest::newRow("one entry") << QStringList{u"IntCom start ordre.example"_s}
                                   << sep + "07.12.2026-14:03:22:IntCom start ordre.example\r\n";
        QTest::newRow("empty message ends in a colon")
            << QStringList{QString()} << sep + "07.12.2026-14:03:22:\r\n";
        QTest::newRow("same second keeps the order")
            << QStringList{u"After connect "_s, u"IN: a"_s}
            << sep + "07.12.2026-14:03:22:After connect \r\n" + sep +
                   "07.12.2026-14:03:22:IN: a\r\n";
        QTest::newRow("line breaks and code page as received")
            << QStringList{u"IN: <1>\r\nbrød¹2\n!+!+!+"_s}
            << sep + "07.12.2026-14:03:22:IN: <1>\r\nbr\xF8"
                     "d\xB9"
                     "2\n!+!+!+\r\n";
    }
    void entries()
    {
        QFETCH(QStringList, messages);
        QFETCH(QByteArray, expected);
        // The 900 ms never show, because the stamp has whole seconds: 14:03:22.
        shared::ManualClock clock(QDateTime(QDate(2026, 12, 7), QTime(14, 3, 22, 900)));
        shared::SetClock(&clock);
        for (const QString &m : messages)
            app::WriteLog(m);
        QCOMPARE(LogBytes(), expected);
    }

    void appendsToAnOldLog()
    {
        QFile f(LogPath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("old\r\n");
        f.close();
        app::WriteLog(u"x"_s);
        // The new entry follows the old text, starting with its separator line, so the old content
        // is neither replaced nor moved.
        QVERIFY(LogBytes().startsWith("old\r\n--"));
    }

    // A log at the size limit moves to HVLK.OLD, replacing an older one, and
    // the entry begins a new log; just below the limit it is appended to.
    void rollsOver_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rolled");
        QTest::newRow("below the limit") << app::LogRollOverBytes - 1 << false;
        // The log rolls over once its size reaches the limit, not only once it passes it.
        QTest::newRow("at the limit") << app::LogRollOverBytes << true;
    }
    void rollsOver()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rolled);
        const QString oldPath = m_dir.filePath(u"HVLK.OLD"_s);
        QFile older(oldPath);
        QVERIFY(older.open(QIODevice::WriteOnly));
        older.write("older");
        older.close();
        QFile f(LogPath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(size));
        f.close();
        app::WriteLog(u"new"_s);
        const QByteArray log = LogBytes();
        QVERIFY(log.endsWith(":new\r\n"));
        // A rolled log holds only the new entry: 52 bytes of separator, 20 of stamp and colon, and
        // 5 for "new\r\n", 77 bytes in all.
        QCOMPARE(log.size() < 100, rolled);
        // After a roll-over, HVLK.OLD is the whole former log, the zeros from resize included.
        // Otherwise it keeps the five bytes of "older".
        QCOMPARE(QFileInfo(oldPath).size(), rolled ? size : qint64(5));
        QFile::remove(oldPath);
    }

    void offLeavesTheFileAlone()
    {
        app::Global().LogEnabled = false;
        app::WriteLog(u"x"_s);
        QVERIFY(!QFile::exists(LogPath()));
    }

    // A log that cannot be opened loses the entry and nothing else.
    void unwritableIsSilent()
    {
        QVERIFY(QDir(m_dir.path()).mkdir(u"HVLK.LOG"_s)); // a folder where the file should be
        // The entry is dropped without a message box or crash. rmdir succeeding shows that nothing
        // was written into the folder either.
        app::WriteLog(u"x"_s);
        QVERIFY(QDir(m_dir.path()).rmdir(u"HVLK.LOG"_s));
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
