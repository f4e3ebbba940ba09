// krvserver backup and check: a copy taken while desks write holds every
// change they were answered for before it began, and check tells a sound
// database from a damaged, foreign or newer one.
#include "server/store/demo.h"
#include "server/store/storage.h"
#include "shared/text.h"
#include "tests/server/serverprocess.h"
#include "tests/server/testdb.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// Orders printed by the desks' polls while the backup runs.
constexpr int kOrders = 600;

// Opens the file ReadWrite, not WriteOnly, so the bytes are overwritten in place and the rest of
// the file keeps its length and content. A failed QVERIFY here returns only from this helper; the
// failure is still recorded for the calling slot.
void WriteAt(const QString &path, qint64 offset, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.seek(offset));
    QCOMPARE(f.write(bytes), bytes.size());
}

} // namespace

class BackupTest : public QObject
{
    Q_OBJECT
    QTemporaryDir dir_;
    // Seeded database with kOrders extra orders, shared by every slot; the damaged, newer and
    // foreign fixtures are all copies of it or sit beside it.
    QString live_;

    QString Path(const QString &name) const { return dir_.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        live_ = Path(u"live.db"_s);
        QCOMPARE(testsupport::RunServerTool({u"seed-demo"_s, u"--db"_s, live_}), 0);
        {
            // Each DemoOrder(i) gives the desks one more order to poll and confirm, so they keep
            // writing for the whole backup.
            const std::unique_ptr<server::Storage> db = server::OpenStorage(live_);
            const std::optional<server::Department> d =
                db->FindDepartment(server::DemoCompanyId, server::DemoDepartmentNo);
            QVERIFY(d);
            for (int i = 0; i < kOrders; ++i)
                db->AddOrder(d->Key, server::DemoOrder(quint32(i)), QDateTime::currentDateTime());
        }
        // The fixtures check looks at, made from the closed live database.
        QVERIFY(QFile::copy(live_, Path(u"damaged.db"_s)));
        // The damage lands inside the file only if it has more than 8 pages: 3 pages of 0x5A
        // written at 4 * 4096 cover bytes 16384 to 28671, below 32768.
        QVERIFY(QFile(live_).size() > 8 * 4096);
        WriteAt(Path(u"damaged.db"_s), 4 * 4096, QByteArray(3 * 4096, '\x5A'));
        QVERIFY(QFile::copy(live_, Path(u"newer.db"_s)));
        // A schema version far above the current one is what check must report as written by a
        // newer krvserver.
        servertest::OnOwnConnection(Path(u"newer.db"_s),
                                    u"UPDATE schema_version SET version = 999"_s);
        // Not seeded, so this file holds only the notes table; check must call it not a krvserver
        // database.
        servertest::OnOwnConnection(Path(u"foreign.db"_s), u"CREATE TABLE notes (text TEXT)"_s);
    }

    // Two desk threads keep claiming orders and confirming them printed while the backup tool
    // copies the live database. Every order confirmed before the copy began must come back printed
    // in the restored copy.
    void backupWhileDesksWrite()
    {
        testsupport::ServerProcess server;
        QVERIFY2(server.Start(live_), qPrintable(server.Error()));
        const quint16 port = server.Port();

        QMutex lock;
        QList<qint64> confirmed; // in the order the answers came
        std::atomic<bool> stop{false};
        std::atomic<int> desksDone{0};
        auto desk = [&] {
            shared::Identity who = testsupport::DemoIdentity();
            if (testsupport::Login(port, who)) {
                const QString key = shared::FormatNumber(who.LoginKey);
                // The loop ends when stop is set, when a poll goes unanswered, or when no order is
                // left (empty or "0").
                while (!stop) {
                    const testsupport::Exchange poll =
                        testsupport::Send(port, 5, u"DEPASTATUS"_s, key, who);
                    const QString next = poll.Reply.Result.split(shared::FieldSeparator).value(0);
                    if (!poll.Answered || next.isEmpty() || next == u"0"_s)
                        break;
                    const testsupport::Exchange printed =
                        testsupport::Send(port, 5, u"PDPRINTED"_s, next, who);
                    // Only an answered "T" counts, since only then was the desk told its order is
                    // stored as printed.
                    if (printed.Answered && printed.Reply.Result == u"T"_s) {
                        const QMutexLocker locker(&lock);
                        confirmed << next.toLongLong();
                    }
                }
            }
            ++desksDone;
        };
        std::thread first(desk), second(desk);
        auto count = [&] {
            const QMutexLocker locker(&lock);
            return confirmed.size();
        };
        // Waits up to 30 s for 50 confirmations, or for both desks to have stopped, so the backup
        // starts while writes are still under way.
        QTRY_VERIFY_WITH_TIMEOUT(count() >= 50 || desksDone == 2, 30000);
        QList<qint64> before;
        {
            const QMutexLocker locker(&lock);
            // Copied under the lock, so before holds exactly the confirmations answered before the
            // backup tool was started.
            before = confirmed;
        }
        const QString copy = Path(u"backup.db"_s);
        QString out;
        const int status =
            testsupport::RunServerTool({u"backup"_s, u"--db"_s, live_, u"--to"_s, copy}, &out);
        // Set only after the tool returns, so the desks write throughout the copy.
        stop = true;
        first.join();
        second.join();
        QVERIFY(server.Stop());
        // Checked only after both threads are joined: an early return with a joinable std::thread
        // would call std::terminate.
        QVERIFY2(status == 0, qPrintable(out));
        // An empty list would let the loop below pass without testing anything.
        QVERIFY(!before.isEmpty());

        // Restored: the copy put where a server opens it.
        const QString restored = Path(u"restored.db"_s);
        QVERIFY(QFile::copy(copy, restored));
        QCOMPARE(testsupport::RunServerTool({u"check"_s, u"--db"_s, restored}, &out), 0);
        QVERIFY2(out.contains(u"integrity: ok"_s), qPrintable(out));
        for (const qint64 order : before) {
            const QVariant printed = servertest::OnOwnConnection(
                restored, u"SELECT printed FROM orders WHERE id = "_s + QString::number(order));
            QVERIFY2(printed.toInt() == 1, qPrintable(u"order %1 lost"_s.arg(order)));
        }
        // The desks only mark orders printed and add none, so the copy must have as many rows as
        // the live database.
        QCOMPARE(servertest::OnOwnConnection(restored, u"SELECT COUNT(*) FROM orders"_s),
                 servertest::OnOwnConnection(live_, u"SELECT COUNT(*) FROM orders"_s));
        // The restored database serves the desk again.
        QVERIFY2(server.Start(restored), qPrintable(server.Error()));
        shared::Identity who = testsupport::DemoIdentity();
        QVERIFY(testsupport::Login(server.Port(), who));
        QVERIFY(server.Stop());
    }

    // What backup and check refuse or find, by exit status and words.
    void commands_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("leftAlone"); // a path that must not come to exist
        // Rows that use this path also name it in leftAlone: neither backup nor check may create a
        // database where none existed.
        const QString none = u"{dir}/none.db"_s;
        // Exit code 2 is a usage error; its text must name the missing --to.
        QTest::newRow("backup without --to")
            << QStringList{u"backup"_s, u"--db"_s, u"{live}"_s} << 2 << u"--to"_s << QString();
        QTest::newRow("backup of a missing database")
            << QStringList{u"backup"_s, u"--db"_s, none, u"--to"_s, u"{dir}/copy.db"_s} << 1
            << u"no database file"_s << none;
        QTest::newRow("backup onto the database")
            << QStringList{u"backup"_s, u"--db"_s, u"{live}"_s, u"--to"_s, u"{live}"_s} << 1
            << u"replace the database itself"_s << QString();
        // PostgreSQL is not copied: the tool exits 2 and prints the pg_dump command, shell-quoted.
        // For example, /srv/it's.dump becomes '/srv/it'\''s.dump'.
        QTest::newRow("backup of PostgreSQL is pg_dump's")
            << QStringList{u"backup"_s, u"--db"_s, u"postgresql://krv:pw@db.example/orders"_s,
                           u"--to"_s, u"/srv/it's.dump"_s}
            << 2
            << u"pg_dump --format=custom --file='/srv/it'\\''s.dump'"
               " --dbname='postgresql://krv:pw@db.example/orders'"_s
            << QString();
        QTest::newRow("check sound")
            << QStringList{u"check"_s, u"--db"_s, u"{live}"_s} << 0 << u": current"_s << QString();
        QTest::newRow("check missing")
            << QStringList{u"check"_s, u"--db"_s, none} << 1 << u"no database file"_s << none;
        QTest::newRow("check damaged") << QStringList{u"check"_s, u"--db"_s, u"{dir}/damaged.db"_s}
                                       << 1 << u"damaged or not usable"_s << QString();
        QTest::newRow("check newer schema")
            << QStringList{u"check"_s, u"--db"_s, u"{dir}/newer.db"_s} << 1
            << u"written by a newer krvserver"_s << QString();
        QTest::newRow("check foreign database")
            << QStringList{u"check"_s, u"--db"_s, u"{dir}/foreign.db"_s} << 1
            << u"not a krvserver database"_s << QString();
    }
    void commands()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QFETCH(QString, leftAlone);
        // The placeholders are replaced only here, at run time, with the live database and the
        // temporary directory.
        args.replaceInStrings(u"{live}"_s, live_);
        args.replaceInStrings(u"{dir}"_s, dir_.path());
        leftAlone.replace(u"{dir}"_s, dir_.path());
        QString out;
        QCOMPARE(testsupport::RunServerTool(args, &out), exitCode);
        QVERIFY2(out.contains(output), qPrintable(out));
        // An empty leftAlone means the row has no path to check.
        if (!leftAlone.isEmpty())
            QVERIFY(!QFile::exists(leftAlone));
    }
};

QTEST_GUILESS_MAIN(BackupTest)
#include "tst_server_backup.moc"
