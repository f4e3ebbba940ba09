/*
 * Tests how the program reads its settings. The first part covers the KRVMini.INI table filled by
 * IniLoadTable, looked up by IniGetValue and applied to app::Global by ApplyIniSwitches. The rest
 * covers the HVLK.000 file written by SaveSettingsFile and read by ReadSettings, the
 * shared::TextLineSplitter behind the reading, and small path helpers. init resets the global
 * state, points AppPath at a temporary folder, blanks the ini table and deletes every file left
 * there, so each test starts with no files. Files are written as raw bytes so that encodings and
 * line ends are exactly as given.
 */
#include "app/global.h"
#include "app/settings.h"
#include "app/startup.h"
#include "shared/clock.h"
#include "shared/textfile.h"
#include "tests/support/files.h"
#include "tests/support/modal.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

namespace {

// A byte literal with its NULs, without the terminating one.
template <size_t N> QByteArray Raw(const char (&bytes)[N])
{
    // N counts the terminating NUL, so Raw("\x00A") is two bytes. A plain const char* would stop
    // at the first NUL and give an empty array.
    return QByteArray(bytes, N - 1);
}

// Both ends are included: Lines(1, 3, "X=") gives "X=1\r\nX=2\r\nX=3\r\n".
QByteArray Lines(int from, int to, const char *prefix)
{
    QByteArray out;
    for (int i = from; i <= to; ++i)
        out += QByteArray(prefix) + QByteArray::number(i) + "\r\n";
    return out;
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString File(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void init()
    {
        // A fresh AppState keeps switches such as LogEnabled or ServerHost set by an earlier test
        // from deciding the next one.
        app::Global() = app::AppState();
        app::Global().AppPath = app::FolderWithSeparator(m_dir.path());
        // The ini table outlives IniLoadTable calls, and a failed load leaves it untouched, so it
        // is blanked here to stop lines of an earlier file from answering a lookup.
        app::IniLines().fill(QString());
        const auto names = QDir(m_dir.path()).entryList(QDir::Files);
        for (const QString &n : names)
            QFile::remove(File(n));
    }
    void cleanup() { shared::SetClock(nullptr); }

    void iniRules_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << QByteArray("LOG=1\r\n") << u"LOG"_s << u"1"_s;
        QTest::newRow("key in lower case") << QByteArray("log=1\r\n") << u"LOG"_s << u"1"_s;
        QTest::newRow("asked in lower case") << QByteArray("LOG=1\r\n") << u"log"_s << u"1"_s;
        // The key is matched against the whole text before the first "=", without case, so LOGFILE
        // and "LOG " are other keys.
        QTest::newRow("longer key is another key")
            << QByteArray("LOGFILE=1\r\n") << u"LOG"_s << QString();
        QTest::newRow("blank before = does not match")
            << QByteArray("LOG = 1\r\n") << u"LOG"_s << QString();
        QTest::newRow("blanks around the line and value")
            << QByteArray("   SERVER=  host.example  \r\n") << u"SERVER"_s << u"host.example"_s;
        QTest::newRow("value keeps later =")
            << QByteArray("SERVER=a=b\r\n") << u"SERVER"_s << u"a=b"_s;
        QTest::newRow("host with port kept whole")
            << QByteArray("SERVER=127.0.0.1:8080\r\n") << u"SERVER"_s << u"127.0.0.1:8080"_s;
        // The lookup stops at the first matching line, so later duplicates are never seen.
        QTest::newRow("first of two wins")
            << QByteArray("PRINT=0\r\nPRINT=1\r\n") << u"PRINT"_s << u"0"_s;
        QTest::newRow("empty value") << QByteArray("PRINT=\r\n") << u"PRINT"_s << QString();
        QTest::newRow("key alone") << QByteArray("PRINT\r\n") << u"PRINT"_s << QString();
        QTest::newRow("sections and comments are just lines")
            << QByteArray("[main]\r\n;LOG=0\r\nLOG=1\r\n") << u"LOG"_s << u"1"_s;
        QTest::newRow("line 101 is found") << Lines(1, 100, "X=") + "LOG=1\r\n"
                                           << u"LOG"_s << u"1"_s;
        QTest::newRow("line 102 is not") << Lines(1, 101, "X=") + "LOG=1\r\n"
                                         << u"LOG"_s << QString();
        // Bytes without a byte-order mark are read as Windows-1252, so F8 becomes ø. With a UTF-8
        // mark, the same word in UTF-8 bytes gives the same value.
        QTest::newRow("Windows-1252 value") << QByteArray("SERVER=br\xF8"
                                                          "d\r\n")
                                            << u"SERVER"_s << u"brød"_s;
        // Files edited elsewhere than on the counter PC.
        QTest::newRow("LF line ends")
            << QByteArray("X=1\nLOG=1\nPRINT=0\n") << u"PRINT"_s << u"0"_s;
        QTest::newRow("CR line ends") << QByteArray("X=1\rLOG=1\r") << u"LOG"_s << u"1"_s;
        QTest::newRow("mixed line ends, no final end")
            << QByteArray("A=1\r\n\nB=2\rLOG=7") << u"LOG"_s << u"7"_s;
        QTest::newRow("UTF-8 byte-order mark") << QByteArray("\xEF\xBB\xBFSERVER=br\xC3\xB8"
                                                             "d\r\n")
                                               << u"SERVER"_s << u"brød"_s;
        // Junk before the key on the same line keeps the key from matching. When the junk stands
        // on a line of its own, as in the next row, the following line is still read.
        QTest::newRow("binary junk")
            << Raw("\x00\xFF\x01LOG=1\x00\r\n\xFE") << u"LOG"_s << QString();
        QTest::newRow("binary before a good line")
            << Raw("\x00\x01\x02\r\nLOG=1\r\n") << u"LOG"_s << u"1"_s;
    }
    void iniRules()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, key);
        QFETCH(QString, value);
        const QString path = File(u"KRVMini.INI"_s);
        QVERIFY(WriteBytes(path, file));
        // IniLoadTable returns true once the file has been read into the table.
        QVERIFY(app::IniLoadTable(path));
        QCOMPARE(app::IniGetValue(key), value);
    }

    void iniTableEdges()
    {
        const QString path = File(u"KRVMini.INI"_s);
        // 600 lines: the table keeps 501, the rest is never read.
        QVERIFY(WriteBytes(path, Lines(0, 599, "  L")));
        QVERIFY(app::IniLoadTable(path));
        QCOMPARE(app::IniLines()[0], u"L0"_s);
        QCOMPARE(app::IniLines()[500], u"L500"_s);

        // A shorter file empties the entries past its end.
        QVERIFY(WriteBytes(path, "A=1\r\n"));
        QVERIFY(app::IniLoadTable(path));
        QCOMPARE(app::IniLines()[0], u"A=1"_s);
        QVERIFY(app::IniLines()[1].isEmpty());
        QVERIFY(app::IniLines()[500].isEmpty());

        // A missing file leaves the table as it was.
        QVERIFY(!app::IniLoadTable(File(u"gone.ini"_s)));
        QCOMPARE(app::IniGetValue(u"A"), u"1"_s);
    }

    void veryLongLines()
    {
        const QString path = File(u"KRVMini.INI"_s);
        const QByteArray huge(3 * 1024 * 1024, 'x');
        QVERIFY(WriteBytes(path, "SERVER=" + huge + "\r\nLOG=1\r\n"));
        QVERIFY(app::IniLoadTable(path));
        QCOMPARE(app::IniGetValue(u"LOG"), u"1"_s);
        const QString server = app::IniGetValue(u"SERVER");
        QVERIFY(server.startsWith(u"xxx"));
        // An overlong line is cut when stored, so the value is shorter than written. The remainder
        // is dropped, not carried into a new line, which is why LOG on the next line is still
        // found.
        QVERIFY(server.size() < huge.size());
    }

    // A CR LF or a byte-order mark cut between two reads is still one.
    void splitterIgnoresPieceBoundaries_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("CR LF") << QByteArray("A\r\nB\r\n") << QStringList{u"A"_s, u"B"_s};
        // Each of the three line ends, CR LF, LF and a lone CR, closes one empty line.
        QTest::newRow("empty lines") << QByteArray("\r\n\n\r") << QStringList{{}, {}, {}};
        QTest::newRow("byte-order mark")
            << QByteArray("\xEF\xBB\xBF\xC3\xB8\n") << QStringList{u"ø"_s};
        // A byte-order mark alone gives no lines at all.
        QTest::newRow("only a byte-order mark") << QByteArray("\xEF\xBB\xBF") << QStringList{};
        // Two bytes of a byte-order mark without the third are text, read as Windows-1252 "ï»".
        QTest::newRow("begins like a byte-order mark")
            << QByteArray("\xEF\xBB") << QStringList{u"ï»"_s};
        // With a line limit of 4, "abcdefghij" keeps "abcd", and the rest up to the line end is
        // dropped.
        QTest::newRow("long line cut")
            << QByteArray("abcdefghij\r\nk") << QStringList{u"abcd"_s, u"k"_s};
    }
    void splitterIgnoresPieceBoundaries()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, lines);
        // The bytes are fed in every piece size from 1 to the whole, so each CR LF pair and each
        // byte-order mark is cut at every possible point.
        for (qsizetype piece = 1; piece <= bytes.size(); ++piece) {
            shared::TextLineSplitter splitter(10, 4);
            for (qsizetype at = 0; at < bytes.size(); at += piece)
                splitter.Feed(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
            // Finish returns all lines, including a last one that has no line end.
            QCOMPARE(splitter.Finish(), lines);
        }
    }

    void iniLoadReportsAVanishedFile()
    {
        app::IniLines()[0] = u"LOG=0"_s;
        // IniLoad reports a missing file in a modal message box. The helper presses Return on it
        // so the test does not block.
        auto answer = testsupport::PressOnModal(Qt::Key_Return);
        const QString path = File(u"KRVMini.INI"_s);
        app::IniLoad(path);
        QVERIFY(answer->Answered());
        QCOMPARE(answer->WindowText(), u"SAL: File not found ("_s + path + u')');
        // After the failed load, the line set before the call still answers.
        QCOMPARE(app::IniGetValue(u"LOG"), u"0"_s);
    }

    void switches_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("log");
        QTest::addColumn<bool>("print");
        QTest::addColumn<QString>("server");
        // ServerHost falls back to DefaultServerHost when SERVER is missing or empty.
        const QString host = app::DefaultServerHost.toString();
        QTest::newRow("empty file") << QByteArray() << true << true << host;
        QTest::newRow("all set") << QByteArray("LOG=1\r\nPRINT=0\r\nSERVER=h:81\r\n") << true
                                 << false << u"h:81"_s;
        // Only "1" switches logging on and only "0" switches printing off. Any other value, such
        // as "yes" or "nei", leaves the default or turns logging off.
        QTest::newRow("log off by any other value")
            << QByteArray("LOG=yes\r\n") << false << true << host;
        QTest::newRow("log 0") << QByteArray("LOG=0\r\n") << false << true << host;
        QTest::newRow("empty values change nothing")
            << QByteArray("LOG=\r\nPRINT=\r\nSERVER=\r\n") << true << true << host;
        QTest::newRow("print off only by 0") << QByteArray("PRINT=nei\r\n") << true << true << host;
    }
    void switches()
    {
        QFETCH(QByteArray, ini);
        QFETCH(bool, log);
        QFETCH(bool, print);
        QFETCH(QString, server);
        const QString path = File(u"KRVMini.INI"_s);
        QVERIFY(WriteBytes(path, ini));
        // ReadSettings runs first, because it sets ServerHost to the default, as
        // readSettingsWithoutFile shows. ApplyIniSwitches then lays the ini values over it.
        app::ReadSettings();
        QVERIFY(app::IniLoadTable(path));
        app::ApplyIniSwitches();
        QCOMPARE(app::Global().LogEnabled, log);
        QCOMPARE(app::Global().PrintEnabled, print);
        QCOMPARE(app::Global().ServerHost, server);
    }

    // A plain name is a file beside the program; a path, a network printer
    // and a print queue are taken as written.
    void printerPort_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("port"); // "@" stands for the program's folder
        QTest::newRow("plain name") << QByteArray("printer.out") << u"@printer.out"_s;
        QTest::newRow("device") << QByteArray("/dev/usb/lp0") << u"/dev/usb/lp0"_s;
        QTest::newRow("network printer")
            << QByteArray("tcp://192.168.1.50:9100") << u"tcp://192.168.1.50:9100"_s;
        QTest::newRow("network printer, any case") << QByteArray("TCP://kasse") << u"TCP://kasse"_s;
        QTest::newRow("print queue") << QByteArray("cups:Kjokken") << u"cups:Kjokken"_s;
    }
    void printerPort()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, port);
        const QString path = File(u"KRVMini.INI"_s);
        QVERIFY(WriteBytes(path, "LPT1=" + value + "\r\n"));
        QVERIFY(app::IniLoadTable(path));
        app::ApplyIniSwitches();
        QCOMPARE(app::Global().PrinterPort, port.replace(u"@"_s, app::Global().AppPath));
    }

    void settingsMissing_data()
    {
        QTest::addColumn<QString>("company");
        QTest::addColumn<QString>("department");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("missing");
        QTest::newRow("complete") << u"K1"_s << u"12"_s << u"PW"_s << u"h"_s << false;
        QTest::newRow("company alone may be empty")
            << QString() << u"12"_s << u"PW"_s << u"h"_s << false;
        // A department of "0" counts as missing like an empty one, while an empty company does
        // not.
        QTest::newRow("department 0") << u"K1"_s << u"0"_s << u"PW"_s << u"h"_s << true;
        QTest::newRow("no department") << u"K1"_s << QString() << u"PW"_s << u"h"_s << true;
        QTest::newRow("no password") << u"K1"_s << u"12"_s << QString() << u"h"_s << true;
        QTest::newRow("no server") << u"K1"_s << u"12"_s << u"PW"_s << QString() << true;
    }
    void settingsMissing()
    {
        QFETCH(QString, company);
        QFETCH(QString, department);
        QFETCH(QString, password);
        QFETCH(QString, server);
        QFETCH(bool, missing);
        app::AppState &g = app::Global();
        g.CompanyId = company;
        g.DepartmentNo = department;
        g.DepartmentPassword = password;
        g.ServerHost = server;
        QCOMPARE(app::SettingsAreMissing(), missing);
    }

    void settingsFileLines_data()
    {
        QTest::addColumn<QString>("company");
        QTest::addColumn<QString>("department");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("lines");
        const QString when = u"07.12.2026  14:03:22"_s;
        // The five lines are: the trimmed company, the department's leading number without leading
        // zeros ("0" when there is none), the password trimmed and in upper case, an empty line,
        // and the time with two blanks between date and time.
        QTest::newRow("plain") << u"K1"_s << u"12"_s << u"pw"_s
                               << QStringList{u"K1"_s, u"12"_s, u"PW"_s, QString(), when};
        QTest::newRow("blanks and leading zeros")
            << u"  K1 "_s << u"007"_s << u"abc "_s
            << QStringList{u"K1"_s, u"7"_s, u"ABC"_s, QString(), when};
        QTest::newRow("blank then number") << u"K"_s << u" 12"_s << u"x"_s
                                           << QStringList{u"K"_s, u"12"_s, u"X"_s, QString(), when};
        QTest::newRow("number then letters")
            << u"K"_s << u"12a"_s << u"x"_s
            << QStringList{u"K"_s, u"12"_s, u"X"_s, QString(), when};
        QTest::newRow("no number") << u"K"_s << u"abc"_s << u"æøå"_s
                                   << QStringList{u"K"_s, u"0"_s, u"ÆØÅ"_s, QString(), when};
        QTest::newRow("all empty") << QString() << QString() << QString()
                                   << QStringList{QString(), u"0"_s, QString(), QString(), when};
    }
    void settingsFileLines()
    {
        QFETCH(QString, company);
        QFETCH(QString, department);
        QFETCH(QString, password);
        QFETCH(QStringList, lines);
        const QDateTime at(QDate(2026, 12, 7), QTime(14, 3, 22));
        QCOMPARE(app::SettingsFileLines(company, department, password, at), lines);
    }

    // What the settings dialog writes comes back as start-up reads it.
    void settingsRoundTrip()
    {
        shared::ManualClock clock(QDateTime(QDate(2026, 12, 7), QTime(9, 5, 1)));
        shared::SetClock(&clock);
        // The file is written in Windows-1252 with CR LF line ends: ø is F8, and department " 012"
        // is stored as 12.
        QVERIFY(app::SaveSettingsFile(u" Bjørn "_s, u" 012"_s, u"hemmelig "_s));
        QCOMPARE(ReadBytes(File(u"HVLK.000"_s)),
                 QByteArray("Bj\xF8rn\r\n12\r\nHEMMELIG\r\n\r\n07.12.2026  09:05:01\r\n"));
        app::Global().ServerHost = u"other"_s;
        app::ReadSettings();
        QCOMPARE(app::Global().CompanyId, u"Bjørn"_s);
        QCOMPARE(app::Global().DepartmentNo, u"12"_s);
        QCOMPARE(app::Global().DepartmentPassword, u"HEMMELIG"_s);
        // ReadSettings does not take the server from HVLK.000. It resets ServerHost to the
        // default, so "other" does not survive.
        QCOMPARE(app::Global().ServerHost, app::DefaultServerHost.toString());
    }

    void readSettings_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("values");
        QTest::newRow("first line empty")
            << QByteArray("\r\n12\r\nPW\r\n") << QStringList{QString(), u"12"_s, u"PW"_s};
        QTest::newRow("two lines")
            << QByteArray("K\r\n12\r\n") << QStringList{u"K"_s, u"12"_s, QString()};
        QTest::newRow("empty file") << QByteArray() << QStringList{QString(), QString(), QString()};
        QTest::newRow("blanks trimmed, no final line end")
            << QByteArray("  K  \r\n 12 \r\n PW") << QStringList{u"K"_s, u"12"_s, u"PW"_s};
        QTest::newRow("LF line ends") << QByteArray("K\n12\nPW\n\n07.12.2026  09:05:01\n")
                                      << QStringList{u"K"_s, u"12"_s, u"PW"_s};
        // Without any line end the whole file is one first line. FF FE is not taken as a UTF-16
        // mark: each byte becomes one character, NULs included.
        QTest::newRow("binary") << Raw("\xFF\xFE\x00K\x00")
                                << QStringList{QString::fromUtf16(u"ÿþ\0K\0", 5), QString(),
                                               QString()};
    }
    void readSettings()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, values);
        QVERIFY(WriteBytes(File(u"HVLK.000"_s), file));
        app::ReadSettings();
        QCOMPARE(app::Global().CompanyId, values.at(0));
        QCOMPARE(app::Global().DepartmentNo, values.at(1));
        QCOMPARE(app::Global().DepartmentPassword, values.at(2));
    }

    void readSettingsWithoutFile()
    {
        app::Global().CompanyId = u"old"_s;
        app::ReadSettings();
        // A missing HVLK.000 empties the company instead of keeping the old value.
        QVERIFY(app::Global().CompanyId.isEmpty());
        QCOMPARE(app::Global().ServerHost, app::DefaultServerHost.toString());
    }

    void fileExists()
    {
        QVERIFY(!app::FileExists(File(u"none"_s)));
        QVERIFY(!app::FileExists(QString()));
        // A folder does not count as a file, even though the path exists.
        QVERIFY(!app::FileExists(m_dir.path())); // a folder is not a file
        QVERIFY(WriteBytes(File(u"KRVMini.VBP"_s), ""));
        QVERIFY(app::FileExists(File(u"KRVMini.VBP"_s)));
    }

    void folderWithSeparator_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("path");
        QTest::newRow("plain") << u"/opt/krv"_s << u"/opt/krv/"_s;
        QTest::newRow("already ended") << u"/opt/krv/"_s << u"/opt/krv/"_s;
        // The root "/" already ends in a separator, so none is added.
        QTest::newRow("root keeps one separator") << u"/"_s << u"/"_s;
    }
    void folderWithSeparator()
    {
        QFETCH(QString, folder);
        QFETCH(QString, path);
        QCOMPARE(app::FolderWithSeparator(folder), path);
    }
};

KRV_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
