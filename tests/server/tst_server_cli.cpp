// The krvserver command line: sub-commands, their refusals and exit codes,
// and serve with demo orders coming in.
#include "server/cli.h"
#include "shared/text.h"
#include "tests/server/serverprocess.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// The slots below run in declaration order and share one database, so later tests lean on earlier
// ones. initTestCase seeds it. The "add employee" row in commands adds employee number 6, and
// serveWithDemoOrders later looks that employee up by number.
class CliTest : public QObject
{
    Q_OBJECT
    QTemporaryDir dir_;
    // Path of the shared database, set once in initTestCase. Rows name it with the "{db}"
    // placeholder, which the test functions replace with this path.
    QString db_;

private slots:
    void initTestCase()
    {
        // If the temporary directory could not be made, every path taken from it would be
        // unusable, so the whole case stops here.
        QVERIFY(dir_.isValid());
        db_ = dir_.filePath(u"cli.db"_s);
        QString out;
        // The first seeding must report "created". The second, on the same file, must exit 0 and
        // report "already". Later rows that expect "already" rely on this database having been
        // seeded here.
        QCOMPARE(testsupport::RunServerTool({u"seed-demo"_s, u"--db"_s, db_}, &out), 0);
        QVERIFY(out.contains(u"created"_s));
        // A second seeding leaves the data alone and is no failure.
        QCOMPARE(testsupport::RunServerTool({u"seed-demo"_s, u"--db"_s, db_}, &out), 0);
        QVERIFY(out.contains(u"already"_s));
    }

    // Each row gives the arguments, the exit code expected and a piece of text that must appear in
    // the tool's output. Some rows change the shared database: they add employee 6 and company
    // 2002.
    void commands_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        // The placeholder for the database path, replaced in commands() by db_.
        const QString db = u"{db}"_s;
        // Arguments that pick department 1 of company 1001. The rows treat this as the seeded
        // department: employee number 1 already exists there, and department 9 does not.
        const QStringList dept = {u"--db"_s,         db,    u"--company"_s, u"1001"_s,
                                  u"--department"_s, u"1"_s};
        // With no arguments at all, the tool gives a usage error and prints the usage text.
        QTest::newRow("no command") << QStringList() << server::ExitUsage << u"usage:"_s;
        QTest::newRow("help") << QStringList{u"--help"_s} << server::ExitOk << u"seed-demo"_s;
        // An unknown sub-command is refused, and the refusal names the word given.
        QTest::newRow("unknown command")
            << QStringList{u"launch"_s, u"--db"_s, db} << server::ExitUsage << u"launch"_s;
        QTest::newRow("no db") << QStringList{u"seed-demo"_s} << server::ExitUsage << u"--db"_s;
        QTest::newRow("unknown option")
            << QStringList{u"seed-demo"_s, u"--db"_s, db, u"--x"_s, u"1"_s} << server::ExitUsage
            << u"--x"_s;
        // --listen is the last argument, so it has no value to take.
        QTest::newRow("option without value")
            << QStringList{u"serve"_s, u"--db"_s, db, u"--listen"_s} << server::ExitUsage
            << u"missing value"_s;
        // A listen address without ":PORT" is refused, and the message names the option.
        QTest::newRow("listen not HOST:PORT")
            << QStringList{u"serve"_s, u"--db"_s, db, u"--listen"_s, u"localhost"_s}
            << server::ExitUsage << u"--listen"_s;
        // Caps must be numbers; a word is refused and the option is named.
        QTest::newRow("connection cap not a number")
            << QStringList{u"serve"_s, u"--db"_s, db, u"--max-per-address"_s, u"many"_s}
            << server::ExitUsage << u"--max-per-address"_s;
        // A cap of zero is refused, although it is a number.
        QTest::newRow("network cap zero")
            << QStringList{u"serve"_s, u"--db"_s, db, u"--max-per-network"_s, u"0"_s}
            << server::ExitUsage << u"--max-per-network"_s;
        // 70000 is above 65535, the largest TCP port, so the address is refused even though it has
        // the HOST:PORT form.
        QTest::newRow("listen port out of range")
            << QStringList{u"serve"_s, u"--db"_s, db, u"--listen"_s, u"127.0.0.1:70000"_s}
            << server::ExitUsage << u"--listen"_s;
        // The arguments are valid here, but the database cannot be opened. That is ExitFailure
        // rather than ExitUsage.
        QTest::newRow("database cannot be opened")
            << QStringList{u"seed-demo"_s, u"--db"_s, u"/nonexistent/dir/x.db"_s}
            << server::ExitFailure << u"cannot open"_s;
        // Adds employee 6 with a non-ASCII name. serveWithDemoOrders later expects GETDRIVKEYNAME
        // 6 to return exactly this name.
        QTest::newRow("add employee") << (QStringList{u"add-employee"_s} + dept +
                                          QStringList{u"--number"_s, u"6"_s, u"--name"_s,
                                                      u"Siv Ås"_s, u"--mobile"_s, u"98765432"_s})
                                      << server::ExitOk << u"employee key"_s;
        // The seeded department already has employee number 1. The refusal is ExitFailure, since
        // the arguments themselves are well formed.
        QTest::newRow("employee number taken")
            << (QStringList{u"add-employee"_s} + dept +
                QStringList{u"--number"_s, u"1"_s, u"--name"_s, u"Ny"_s})
            << server::ExitFailure << u"exists"_s;
        // Department 9 does not exist in company 1001, so no employee can be added to it.
        QTest::newRow("employee of unknown department")
            << QStringList{u"add-employee"_s,
                           u"--db"_s,
                           db,
                           u"--company"_s,
                           u"1001"_s,
                           u"--department"_s,
                           u"9"_s,
                           u"--number"_s,
                           u"1"_s,
                           u"--name"_s,
                           u"X"_s}
            << server::ExitFailure << u"no department"_s;
        // Each --item is "quantity;name;price". The second price uses a decimal comma, "39,50".
        QTest::newRow("add order")
            << (QStringList{u"add-order"_s} + dept +
                QStringList{u"--address"_s, u"Storgata 1"_s, u"--item"_s, u"2;Pizza;159"_s,
                            u"--item"_s, u"1;Cola;39,50"_s})
            << server::ExitOk << u"order "_s;
        // An item with no ';' fields is a usage error that names --item.
        QTest::newRow("order item malformed")
            << (QStringList{u"add-order"_s} + dept +
                QStringList{u"--address"_s, u"X"_s, u"--item"_s, u"Pizza"_s})
            << server::ExitUsage << u"--item"_s;
        // Read as numbers by the parser, and once stored as the smallest
        // 64-bit amount.
        for (const char *price : {"nan", "inf", "-inf", "1e300", "10000001", "-1"}) {
            // Each row is named after its price, e.g. "order price nan". Every one must be refused
            // with a message that names the 10000000 limit.
            QTest::addRow("order price %s", price)
                << (QStringList{u"add-order"_s} + dept +
                    QStringList{u"--address"_s, u"X"_s, u"--item"_s,
                                u"1;X;"_s + QString::fromLatin1(price)})
                << server::ExitUsage << u"10000000"_s;
        }
        // Each price stays under the cap, but 999 × 9999999 = 9989999001 kr is over the 10000000
        // kr limit for an order's total.
        QTest::newRow("order total too large")
            << (QStringList{u"add-order"_s} + dept +
                QStringList{u"--address"_s, u"X"_s, u"--item"_s, u"999;X;9999999"_s})
            << server::ExitUsage << u"10000000 kr"_s;
        // The delivery value is checked like a price: "nan" is refused and --delivery is named.
        QTest::newRow("order delivery nan")
            << (QStringList{u"add-order"_s} + dept +
                QStringList{u"--address"_s, u"X"_s, u"--delivery"_s, u"nan"_s})
            << server::ExitUsage << u"--delivery"_s;
        // An order without --address is a usage error.
        QTest::newRow("order without address")
            << (QStringList{u"add-order"_s} + dept) << server::ExitUsage << u"--address"_s;
        // Creates a department under company 2002, which the seed does not have, with its company
        // name given. The output must report the new department key.
        QTest::newRow("add department") << QStringList{u"add-department"_s,
                                                       u"--db"_s,
                                                       db,
                                                       u"--company"_s,
                                                       u"2002"_s,
                                                       u"--company-name"_s,
                                                       u"Nytt firma"_s,
                                                       u"--number"_s,
                                                       u"4"_s,
                                                       u"--name"_s,
                                                       u"Avd. Vest"_s,
                                                       u"--password"_s,
                                                       u"PW"_s}
                                        << server::ExitOk << u"department key"_s;
        // Department 1 of company 1001 already exists, so the tool refuses with ExitFailure and
        // "exists".
        QTest::newRow("department exists") << QStringList{u"add-department"_s,
                                                          u"--db"_s,
                                                          db,
                                                          u"--company"_s,
                                                          u"1001"_s,
                                                          u"--number"_s,
                                                          u"1"_s,
                                                          u"--name"_s,
                                                          u"X"_s,
                                                          u"--password"_s,
                                                          u"Y"_s}
                                           << server::ExitFailure << u"exists"_s;
        QTest::newRow("message") << (QStringList{u"message"_s} + dept +
                                     QStringList{u"--text"_s, u"Hei"_s})
                                 << server::ExitOk << u"queued"_s;
        // Per the row name, order 3 is unknown for this department. The refusal is a usage error
        // naming --order.
        QTest::newRow("message with unknown order")
            << (QStringList{u"message"_s} + dept + QStringList{u"--order"_s, u"3"_s})
            << server::ExitUsage << u"--order"_s;
        // A message with no --text is refused.
        QTest::newRow("empty message")
            << (QStringList{u"message"_s} + dept) << server::ExitUsage << u"--text"_s;
    }
    void commands()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        // replaceInStrings replaces the placeholder inside every argument, so rows cannot know the
        // path in advance.
        args.replaceInStrings(u"{db}"_s, db_);
        QString out;
        QCOMPARE(testsupport::RunServerTool(args, &out), exitCode);
        // On failure the tool's whole output is printed, so the refusal text can be seen.
        QVERIFY2(out.contains(output), qPrintable(out));
    }

    // The settings file: its values taken, options over them, and its
    // faults named with file and line.
    void configFile_data()
    {
        // An empty QString (as in the "file missing" row) still writes an empty file; that row
        // points --config elsewhere.
        QTest::addColumn<QString>("file"); // written to {conf}
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        // seed-demo with only a settings file. Rows expecting "already" show the database named in
        // the file was the one seeded in initTestCase.
        const QStringList seed{u"seed-demo"_s, u"--config"_s, u"{conf}"_s};
        // Comment lines, blank lines and leading spaces are skipped. listen and quiet are accepted
        // even by seed-demo, which does not serve.
        QTest::newRow("database from the file")
            << u"# the branch's server\n\n  db = {db}\nlisten = 0.0.0.0:80\nquiet = yes\n"_s << seed
            << server::ExitOk << u"already"_s;
        // Quotes around a value are removed before it is used as a path.
        QTest::newRow("quoted value")
            << u"db = \"{db}\"\n"_s << seed << server::ExitOk << u"already"_s;
        // The file names a database that cannot be opened, but --db wins, so the seeding reports
        // "already" instead of "cannot open".
        QTest::newRow("option over the file")
            << u"db = /nonexistent/dir/x.db\n"_s << (seed + QStringList{u"--db"_s, u"{db}"_s})
            << server::ExitOk << u"already"_s;
        // A bad listen in the file is refused with the option's own name, --listen.
        QTest::newRow("file's value checked as the option's")
            << u"listen = localhost\n"_s
            << QStringList{u"serve"_s, u"--config"_s, u"{conf}"_s, u"--db"_s, u"{db}"_s}
            << server::ExitUsage << u"--listen"_s;
        // Faults carry "file:line". The file is krvserver.conf, so "conf:2:" matches the end of
        // its path followed by the line number.
        QTest::newRow("unknown setting")
            << u"db = {db}\ncolour = blå\n"_s << seed << server::ExitUsage
            << u"conf:2: unknown setting colour"_s;
        // Names in the file are written without dashes; "--db" is an unknown setting.
        QTest::newRow("option's dashes")
            << u"--db = {db}\n"_s << seed << server::ExitUsage << u"unknown setting --db"_s;
        QTest::newRow("line without =")
            << u"db {db}\n"_s << seed << server::ExitUsage << u"conf:1: \"name = value\""_s;
        QTest::newRow("given twice") << u"db = {db}\ndb = other.db\n"_s << seed << server::ExitUsage
                                     << u"conf:2: db given twice"_s;
        QTest::newRow("switch neither yes nor no")
            << u"quiet = maybe\n"_s << seed << server::ExitUsage << u"quiet wants yes or no"_s;
        QTest::newRow("empty value")
            << u"db =\n"_s << seed << server::ExitUsage << u"no value for db"_s;
        // 300000 lines of "# x\n" make 1200000 bytes before the only real setting. The file is
        // refused by size, not read line by line.
        QTest::newRow("far too large") << u"# x\n"_s.repeated(300000) + u"db = {db}\n"_s << seed
                                       << server::ExitUsage << u"larger than"_s;
        // The missing path itself must appear in the message.
        QTest::newRow("file missing")
            << QString() << QStringList{u"seed-demo"_s, u"--config"_s, u"/nonexistent/k.conf"_s}
            << server::ExitUsage << u"/nonexistent/k.conf"_s;
    }
    void configFile()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        // Every row writes the same file with Truncate, so no row's content leaks into the next.
        const QString conf = dir_.filePath(u"krvserver.conf"_s);
        QFile f(conf);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The database placeholder is replaced in the fetched copy before writing. The text is
        // stored as UTF-8, as the "colour = blå" row needs.
        f.write(file.replace(u"{db}"_s, db_).toUtf8());
        f.close();
        args.replaceInStrings(u"{db}"_s, db_);
        args.replaceInStrings(u"{conf}"_s, conf);
        QString out;
        QCOMPARE(testsupport::RunServerTool(args, &out), exitCode);
        QVERIFY2(out.contains(output), qPrintable(out));
    }

    // serve takes the file's settings, and the command line's over them.
    void serveWithConfigFile()
    {
        const QString conf = dir_.filePath(u"serve.conf"_s);
        QFile f(conf);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("listen = 0.0.0.0:0\nrequest-timeout = 5\n");
        f.close();
        testsupport::ServerProcess server;
        QVERIFY2(server.Start(db_, {u"--config"_s, conf}), qPrintable(server.Error()));
        QVERIFY2(server.Output().contains(u"listening on 127.0.0.1:"_s),
                 qPrintable(server.Output()));
        shared::Identity who = testsupport::DemoIdentity();
        // A login on the reported port shows the server accepts clients with these settings.
        QVERIFY(testsupport::Login(server.Port(), who));
        QVERIFY(server.Stop());
    }

    // What the command line added is what the desk is served.
    void serveWithDemoOrders()
    {
        testsupport::ServerProcess server;
        // Demo orders are added every 1, so a new one should arrive within the few seconds polled
        // below.
        QVERIFY2(server.Start(db_, {u"--demo-every"_s, u"1"_s}), qPrintable(server.Error()));
        shared::Identity who = testsupport::DemoIdentity();
        QVERIFY(testsupport::Login(server.Port(), who));
        // DEPASTATUS takes the login key as a decimal number.
        const QString key = shared::FormatNumber(who.LoginKey);
        testsupport::Exchange ex =
            testsupport::Send(server.Port(), 5, u"GETDRIVKEYNAME"_s, u"6"_s, who);
        QCOMPARE(ex.Reply.Result.split(shared::FieldSeparator).value(1), u"Siv Ås"_s);
        // Confirm everything waiting, then a demo order must come within seconds.
        QString last;
        // Field 0 of DEPASTATUS is the next waiting order, or "0" when none is left. Each order
        // found is confirmed with PDPRINTED. At most 40 rounds keep the loop bounded if confirming
        // fails.
        for (int i = 0; i < 40; ++i) {
            ex = testsupport::Send(server.Port(), 5, u"DEPASTATUS"_s, key, who);
            const QString next = ex.Reply.Result.split(shared::FieldSeparator).value(0);
            if (next == u"0"_s)
                break;
            testsupport::Send(server.Port(), 5, u"PDPRINTED"_s, next, who);
            last = next;
        }
        QVERIFY(!last.isEmpty()); // the added order and the seeded new ones
        QString fresh;
        // Polls every 100 ms, at most 50 times (about 5 s), until a non-zero order number appears.
        for (int i = 0; i < 50 && (fresh.isEmpty() || fresh == u"0"_s); ++i) {
            QTest::qWait(100);
            ex = testsupport::Send(server.Port(), 5, u"DEPASTATUS"_s, key, who);
            fresh = ex.Reply.Result.split(shared::FieldSeparator).value(0);
        }
        // The new order must come after the last one confirmed, compared by the leading number of
        // each reply field.
        QVERIFY(shared::LeadingNumber(fresh) > shared::LeadingNumber(last));
        QVERIFY(server.Stop());
    }
};

// A QCoreApplication is enough here; no GUI is made.
QTEST_GUILESS_MAIN(CliTest)
#include "tst_server_cli.moc"
