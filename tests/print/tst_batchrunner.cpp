/*
 * Tests the platform batch runner. DevicePath maps a DOS device name to a path through an optional
 * device map. PlanBatchText turns batch text and its arguments into a plan of copies and error
 * texts without touching a device, and RunCopies carries the plan out, returning one text per
 * failed copy. RunDetached queues whole batch files without blocking the caller and hands failures
 * to the Report callback in the options, while BatchesIdle tells when the queue has drained.
 */
#include "platform/batchrunner.h"
#include "platform/rundetached.h"
#include "tests/support/files.h"
#include "tests/support/testmain.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <thread>

using namespace Qt::StringLiterals;
using testsupport::WriteBytes;

namespace {

// Returns the text "<missing>" when the file cannot be opened, so a failed comparison shows a
// missing file rather than an empty one.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every byte value, so that no conversion can hide.
QByteArray AllBytes()
{
    QByteArray b;
    // All 256 byte values come first, then CR LF, 0x1A and more text, so any copy that stops at
    // that byte or rewrites line ends loses or changes bytes.
    for (int i = 0; i < 256; ++i)
        b += char(i);
    return b + "\r\n\x1A\r\nafter end-of-file mark";
}

} // namespace

class TestBatchRunner : public QObject
{
    Q_OBJECT

private slots:
    void devicePath_data()
    {
        // A null "configured" means no LPT1 entry in the map, while an empty string is inserted as
        // an entry; a null "path" means the name is no device.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("path");
        QTest::newRow("LPT1 is the first parallel port") << u"LPT1"_s << QString() << u"/dev/lp0"_s;
        QTest::newRow("case and colon do not matter") << u"lpt2:"_s << QString() << u"/dev/lp1"_s;
        // PRN resolves through the LPT1 entry, so the configured path wins over the default port.
        QTest::newRow("PRN is LPT1") << u"PRN"_s << u"/tmp/usb"_s << u"/tmp/usb"_s;
        QTest::newRow("configured LPT1") << u"LPT1"_s << u"/dev/usb/lp0"_s << u"/dev/usb/lp0"_s;
        // The empty but non-null setting is put in the map, and DevicePath still falls back to the
        // default port.
        QTest::newRow("empty setting keeps the port") << u"LPT1"_s << u""_s << u"/dev/lp0"_s;
        QTest::newRow("NUL") << u"nul"_s << QString() << u"/dev/null"_s;
        QTest::newRow("a file is no device") << u"PRINT.TXT"_s << QString() << QString();
        QTest::newRow("LPT0 is no device") << u"LPT0"_s << QString() << QString();
    }
    void devicePath()
    {
        QFETCH(QString, name);
        QFETCH(QString, configured);
        QFETCH(QString, path);
        platform::DeviceMap devices;
        // isNull and not isEmpty is tested here, so the empty-setting row really inserts an empty
        // entry.
        if (!configured.isNull())
            devices.insert(u"LPT1"_s, configured);
        QCOMPARE(platform::DevicePath(name, devices), path);
    }

    // What the runner makes of batch lines, without touching a device.
    void plan_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("destinations");
        QTest::addColumn<int>("errors");
        // This placeholder is replaced in args with the real source path in plan().
        const QString src = u"SRC"_s; // replaced by the source file's path
        QTest::newRow("the desk's batch file")
            << u"copy %1 %2\r\n\r\n"_s << QStringList{src, u"LPT1"_s} << QStringList{u"/dev/lp0"_s}
            << 0;
        QTest::newRow("switches and quotes")
            << u"@COPY /b \"%1\" %2 /y\n"_s << QStringList{src, u"lpt1:"_s}
            << QStringList{u"/dev/lp0"_s} << 0;
        QTest::newRow("comments and echo")
            << u"@echo off\r\nrem print it\r\n:: again\r\ncopy %1 %2\r\n"_s
            << QStringList{src, u"LPT2"_s} << QStringList{u"/dev/lp1"_s} << 0;
        // With no second argument, %2 has no value: nothing is planned and one error is reported.
        QTest::newRow("missing argument")
            << u"copy %1 %2\r\n"_s << QStringList{src} << QStringList{} << 1;
        // The unknown command gives an error, yet the copy line after it is still planned.
        QTest::newRow("another command")
            << u"del %1\r\ncopy %1 %2\r\n"_s << QStringList{src, u"LPT1"_s}
            << QStringList{u"/dev/lp0"_s} << 1;
        QTest::newRow("missing source")
            << u"copy %1 %2\r\n"_s << QStringList{u"/no/such/file"_s, u"LPT1"_s} << QStringList{}
            << 1;
        // Reading from a device is refused, so the swapped arguments plan no copy.
        QTest::newRow("from a device")
            << u"copy %1 %2\r\n"_s << QStringList{u"LPT1"_s, src} << QStringList{} << 1;
        // A null text with no arguments plans nothing and reports nothing.
        QTest::newRow("empty file") << QString() << QStringList{} << QStringList{} << 0;
    }
    void plan()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, args);
        QFETCH(QStringList, destinations);
        QFETCH(int, errors);
        QTemporaryDir dir;
        // A blank in the path: the argument must stay one word.
        const QString source = dir.filePath(u"print file.txt"_s);
        QVERIFY(WriteBytes(source, "abc"));
        args.replaceInStrings(u"SRC"_s, source);
        // An empty device map, so destinations come from the default port names.
        const platform::BatchPlan plan = platform::PlanBatchText(text, args, {});
        QStringList got;
        // Every planned copy must hold the source's bytes, read at planning time, and be marked as
        // going to a device.
        for (const platform::BatchCopy &c : plan.Copies) {
            got << c.Destination;
            QCOMPARE(c.Data, QByteArray("abc"));
            QVERIFY(c.ToDevice);
        }
        QCOMPARE(got, destinations);
        // On a wrong count, the message lists the errors, one per line.
        QVERIFY2(plan.Errors.size() == errors, qPrintable(plan.Errors.join(u'\n')));
    }

    void copiesByteForByte()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath(u"PRINT.TXT"_s);
        const QString device = dir.filePath(u"device"_s);
        const QString plain = dir.filePath(u"copy.txt"_s);
        QVERIFY(WriteBytes(source, AllBytes()));
        // The device starts with content to show that copying to a device appends.
        QVERIFY(WriteBytes(device, "earlier job|"));
        // The old content is longer than nothing in particular but must vanish entirely, showing
        // the file is replaced, not overwritten in place.
        QVERIFY(WriteBytes(plain, "old content that is longer"));
        const platform::BatchPlan plan = platform::PlanBatchText(
            u"copy %1 %2\r\ncopy %1 %3\r\n"_s, {source, u"LPT1"_s, plain}, {{u"LPT1"_s, device}});
        QVERIFY(plan.Errors.isEmpty());
        // An empty list means every copy succeeded.
        QCOMPARE(platform::RunCopies(plan.Copies), QStringList());
        QCOMPARE(ReadAll(device), "earlier job|" + AllBytes()); // a device is added to
        QCOMPARE(ReadAll(plain), AllBytes());                   // a file is replaced
    }

    // A receipt printer on USB is a character device such as /dev/usb/lp0,
    // which only takes bytes while someone reads them; a FIFO stands in.
    void copiesToADeviceThatStreams()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath(u"PRINT.TXT"_s);
        const QString fifo = dir.filePath(u"lp0"_s);
        QVERIFY(WriteBytes(source, AllBytes()));
        // mkfifo returns 0 on success; mode 0600 lets only the owner use it.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QByteArray received;
        // Opening a FIFO for reading blocks until a writer opens it, and readAll returns once the
        // writer closes, so the reader runs on its own thread while RunCopies writes.
        std::thread printer([&] {
            QFile in(fifo);
            if (in.open(QIODevice::ReadOnly))
                received = in.readAll();
        });
        const platform::BatchPlan plan = platform::PlanBatchText(
            u"copy %1 %2\r\n\r\n"_s, {source, u"LPT1"_s}, {{u"LPT1"_s, fifo}});
        const QStringList errors = platform::RunCopies(plan.Copies);
        // If RunCopies failed before opening the FIFO, the reader would wait in open forever and
        // join would hang.
        if (!errors.isEmpty()) {
            // Lets the reader, still waiting for a writer, see the end.
            QFile release(fifo);
            release.open(QIODevice::WriteOnly);
        }
        // Joined before comparing, so received is complete and no longer written by the thread.
        printer.join();
        QCOMPARE(errors, QStringList());
        QCOMPARE(received, AllBytes());
    }

    void missingDevice()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath(u"PRINT.TXT"_s);
        QVERIFY(WriteBytes(source, "x"));
        // A configured device under /dev that is not there is not created.
        const QString devices[] = {dir.filePath(u"gone/lp0"_s), u"/dev/krv-no-such-lp"_s};
        for (const QString &device : devices) {
            const platform::BatchPlan plan = platform::PlanBatchText(
                u"copy %1 %2"_s, {source, u"LPT1"_s}, {{u"LPT1"_s, device}});
            const QStringList errors = platform::RunCopies(plan.Copies);
            QCOMPARE(errors.size(), 1);
            // The error names both the batch device and its path, as "LPT1 (path)".
            QVERIFY2(errors[0].contains(u"LPT1 ("_s + device + u")"), qPrintable(errors[0]));
            QVERIFY(!QFile::exists(device));
        }
    }

    // Started batches do not block the caller, keep their order, and take
    // their source as it was when started.
    void startedBatchesKeepOrder()
    {
        QTemporaryDir dir;
        const QString batch = dir.filePath(u"printfil.bat"_s);
        const QString source = dir.filePath(u"PRINT.TXT"_s);
        const QString device = dir.filePath(u"device"_s);
        QVERIFY(WriteBytes(batch, "copy %1 %2\r\n\r\n"));
        QStringList reports;
        platform::DetachedOptions options;
        options.Devices.insert(u"LPT1"_s, device);
        options.Report = [&reports](const QString &m) { reports << m; };
        QByteArray expected;
        // The same source file is rewritten before each of the 20 starts; if a batch read it
        // later, the device would get repeated later jobs instead of this exact sequence.
        for (int i = 0; i < 20; ++i) {
            const QByteArray job = "job " + QByteArray::number(i) + "\r\n";
            QVERIFY(WriteBytes(source, job));
            QVERIFY(platform::RunDetached(batch, {source, u"LPT1"_s}, options));
            expected += job;
        }
        // QTRY_VERIFY processes events and polls until the queue is idle or its timeout passes.
        QTRY_VERIFY(platform::BatchesIdle());
        QCOMPARE(ReadAll(device), expected);
        // Delivers any queued report before checking that none came.
        QCoreApplication::processEvents();
        QCOMPARE(reports, QStringList());

        // Batches started from here on use a device in a missing directory, so they fail.
        options.Devices[u"LPT1"_s] = dir.filePath(u"gone/lp0"_s);
        QVERIFY(platform::RunDetached(batch, {source, u"LPT1"_s}, options));
        // A missing batch file is still accepted at start; its failure arrives only as a report.
        QVERIFY(platform::RunDetached(dir.filePath(u"missing.bat"_s), {}, options));
        // Two reports, expected in the order the batches were started.
        QTRY_COMPARE(reports.size(), 2);
        QVERIFY2(reports[0].contains(u"gone/lp0"_s), qPrintable(reports[0]));
        QVERIFY2(reports[1].contains(u"missing.bat"_s), qPrintable(reports[1]));
    }
};

KRV_TEST_MAIN(TestBatchRunner)
#include "tst_batchrunner.moc"
