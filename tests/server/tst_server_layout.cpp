// Row texts stand under the desk's column titles, whatever the data holds;
// printouts fit a receipt printer.
#include "server/protocol/layout.h"
#include "shared/text.h"
#include "tests/server/reportcolumns.h"
#include "tests/server/titlestarts.h"

#include <QTest>

#include <cstdlib>
#include <ctime>
#include <limits>

using namespace Qt::StringLiterals;

namespace {

// Builds a fixed order used across the layout tests. The amount is 456,50 kroner, with a 20-kroner
// extra discount, a driver and a drive-out time, so every column has something to show.
server::Order Sample(const QString &address)
{
    server::Order o;
    o.Key = 1234;
    o.Address = address;
    o.MapRef = u"B4"_s;
    o.Payment = u"Kontant"_s;
    o.Customer = u"Åse Ødegård"_s;
    o.Created = QDateTime(QDate(2026, 12, 7), QTime(18, 5, 9));
    o.AmountOre = 45650;
    o.ExtraDiscount = 20;
    o.Printed = true;
    o.DriverKey = 3;
    o.DriverNumber = 3;
    o.DriverName = u"Kari"_s;
    o.DrivenOut = QDateTime(QDate(2026, 12, 7), QTime(18, 30));
    o.Items = {{2, u"Pizza Kjøttdeig med ekstra ost og jalapeños"_s, 18900}, {1, u"Cola"_s, 3900}};
    o.DeliveryOre = 4900;
    return o;
}

// An undelivered row as the desk reads it: the element's text after the key
// and its separator.
QString UndeliveredRow(const server::Order &o)
{
    // ListedOrder takes the address and map reference as UTF-8 bytes, as read from the database.
    const QByteArray address = o.Address.toUtf8();
    const QByteArray mapRef = o.MapRef.toUtf8();
    server::ListedOrder listed;
    listed.Key = o.Key;
    listed.CreatedSecs = o.Created.toSecsSinceEpoch();
    listed.Address = address;
    listed.MapRef = mapRef;
    listed.AmountOre = o.AmountOre;
    listed.ExtraDiscount = o.ExtraDiscount;
    server::UndeliveredRows rows;
    rows.Add(listed);
    const QString element = shared::FromWin1252(rows.Take());
    const QString head = u"<2>"_s + QString::number(o.Key) + shared::FieldSeparator;
    // A wrong envelope is returned with a "malformed" prefix. Later column checks then fail and
    // show the whole element.
    if (!element.startsWith(head) || !element.endsWith(u"</2>"_s))
        return u"malformed: "_s + element;
    // The slice drops the head and the four characters of "</2>".
    return element.sliced(head.size(), element.size() - head.size() - 4);
}

} // namespace

class LayoutTest : public QObject
{
    Q_OBJECT
private slots:
    void rows_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("address");
        // Each list kind is tried with a short address, one longer than its column, and an empty
        // one.
        for (const QString &kind : {u"undelivered"_s, u"driveback"_s, u"history"_s}) {
            QTest::addRow("%s short", qPrintable(kind)) << kind << u"Storgata 1"_s;
            QTest::addRow("%s long address", qPrintable(kind))
                << kind << u"Bjørnstjerne Bjørnsons gate 128 B, 3. etasje, ring på"_s;
            QTest::addRow("%s empty address", qPrintable(kind)) << kind << QString();
        }
    }
    void rows()
    {
        QFETCH(QString, kind);
        QFETCH(QString, address);
        const server::Order o = Sample(address);
        QString row;
        QStringView header;
        // An empty entry skips the check for that column, for example the address column when the
        // address is empty.
        QStringList expected; // text expected at each title's start
        if (kind == u"undelivered"_s) {
            row = UndeliveredRow(o);
            header = shared::UndeliveredHeader;
            // Only the first four letters of the address are checked, because a long address is
            // cut to its column's room.
            expected = {u"1234"_s, address.left(4), u"B4"_s,
                        QString(), u"07.12.2026"_s, u"18:05"_s};
        } else if (kind == u"driveback"_s) {
            row = server::DriveBackRow(o);
            header = shared::DriveBackHeader;
            expected = {u"1234"_s,    address.left(4), u"07.12"_s, u"18:05"_s,
                        u"Kontant"_s, QString(),       QString()};
        } else {
            row = server::HistoryRow(o);
            header = shared::HistoryHeader;
            expected = {u"1234"_s,  address.left(4), QString(), u"Kont."_s, u"07.12.2026"_s,
                        u"18:05"_s, u"Ute"_s,        u"3"_s,    u"18:30"_s};
        }
        // These are the character offsets where each title begins in the header line. There must
        // be one per expected column.
        const QList<qsizetype> starts = testsupport::TitleStarts(header);
        QCOMPARE(starts.size(), expected.size());
        for (qsizetype i = 0; i < starts.size(); ++i) {
            if (!expected[i].isEmpty())
                QVERIFY2(row.mid(starts[i]).startsWith(expected[i]),
                         qPrintable(u"column "_s + QString::number(i) + u": "_s + row));
            // The field before each title leaves one blank before it.
            if (i > 0)
                QCOMPARE(row.at(starts[i] - 1), u' ');
        }
        // A row may run at most eight characters past its header.
        QVERIFY(row.size() <= header.size() + 8);
    }

    // The undelivered list writes the database's UTF-8 straight into the
    // reply: each text must come out as the other lists give it (cleaned,
    // cut to its room, in Windows-1252), whatever bytes are stored.
    void undeliveredTexts_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("ascii") << QByteArray("Storgata 1");
        QTest::newRow("norwegian letters") << u"Bjørnstjerne Bjørnsons gate 7, Ålesund"_s.toUtf8();
        QTest::newRow("tag brackets") << QByteArray("<b>Storgata</b> 1");
        QTest::newRow("field separator") << u"Storgata\u00b91"_s.toUtf8();
        QTest::newRow("controls") << QByteArray("Storgata\t1\r\nBak\x7f");
        QTest::newRow("C1 control") << u"Storgata\u00851"_s.toUtf8();
        QTest::newRow("end marker") << QByteArray("!+!+!+ Storgata");
        QTest::newRow("end marker late") << QByteArray("Storgata 1 i bakgården !+!+!+!+!+!+");
        QTest::newRow("euro sign") << u"Kiosk \u20ac 5"_s.toUtf8();
        QTest::newRow("two-byte in the code page") << u"\u0152uvre \u0161"_s.toUtf8();
        QTest::newRow("two-byte outside it") << u"\u0100\u0394"_s.toUtf8();
        QTest::newRow("emoji cut in half")
            << (QByteArray(34, 'x') + u"\U0001F600"_s.toUtf8() + "yz");
        QTest::newRow("longer than the room") << QByteArray(60, 'a');
        QTest::newRow("invalid UTF-8") << QByteArray("Gate \xc3( \xe2\x82 \xff 1");
        QTest::newRow("overlong") << QByteArray("Gate \xc0\xaf 1");
        QTest::newRow("empty") << QByteArray();
    }
    void undeliveredTexts()
    {
        QFETCH(QByteArray, stored);
        const QList<qsizetype> starts = testsupport::TitleStarts(shared::UndeliveredHeader);
        // A column's room runs from its title start to one before the next title. That last
        // position is left for the blank separating the columns.
        const qsizetype addressRoom = starts[2] - starts[1] - 1;
        const qsizetype mapRefRoom = starts[3] - starts[2] - 1;
        // The expected text is the stored text cleaned, cut to the room, then sent through
        // Windows-1252 and back. Any character outside the code page comes back as the other lists
        // would give it.
        const auto expected = [&](qsizetype room) {
            const QString clean = server::CleanText(QString::fromUtf8(stored));
            return shared::FromWin1252(shared::ToWin1252(QStringView(clean).left(room)));
        };
        server::Order o = Sample(QString());
        server::ListedOrder listed;
        listed.Key = o.Key;
        listed.CreatedSecs = o.Created.toSecsSinceEpoch();
        // The address and the map reference get the same bytes, so each is checked against its own
        // room.
        listed.Address = stored;
        listed.MapRef = stored;
        server::UndeliveredRows rows;
        rows.Add(listed);
        const QString row = shared::FromWin1252(rows.Take());
        // Column offsets count from just after the key and its separator.
        const qsizetype at = row.indexOf(shared::FieldSeparator) + 1;
        QCOMPARE(row.mid(at + starts[1], addressRoom).trimmed(), expected(addressRoom).trimmed());
        QCOMPARE(row.mid(at + starts[2], mapRefRoom).trimmed(), expected(mapRefRoom).trimmed());
        // Stored tag brackets must never open a second row element.
        QCOMPARE(row.count(u"<2>"_s), 1);
    }

    // Amounts stand right-aligned, ending where their title ends.
    void amounts()
    {
        const server::Order o = Sample(u"Storgata 1"_s);
        const QString undelivered = UndeliveredRow(o);
        // 456,50 less 20 kroner.
        const qsizetype at = shared::UndeliveredHeader.indexOf(u"Dato") - 2;
        QCOMPARE(undelivered.mid(at - 5, 6), u"436,50"_s);
        const QString back = server::DriveBackRow(o);
        // The drive-back row ends with the extra discount, right-aligned in the header's full
        // width.
        QVERIFY(back.endsWith(u"   20"_s));
        QCOMPARE(back.size(), shared::DriveBackHeader.size());
    }

    void money_data()
    {
        QTest::addColumn<qint64>("ore");
        QTest::addColumn<QString>("kroner");
        QTest::addColumn<QString>("amount");
        // Kroner drops a zero øre part and uses no grouping. Amount always shows two decimals and
        // groups thousands with blanks.
        QTest::newRow("whole") << qint64(24500) << u"245"_s << u"245,00"_s;
        QTest::newRow("øre") << qint64(24550) << u"245,50"_s << u"245,50"_s;
        QTest::newRow("one øre") << qint64(1) << u"0,01"_s << u"0,01"_s;
        QTest::newRow("thousands") << qint64(123456789) << u"1234567,89"_s << u"1 234 567,89"_s;
        QTest::newRow("negative") << qint64(-2000) << u"-20"_s << u"-20,00"_s;
        QTest::newRow("zero") << qint64(0) << u"0"_s << u"0,00"_s;
        // Stored before the database refused such amounts: written, not
        // overflowed.
        QTest::newRow("smallest 64-bit")
            << std::numeric_limits<qint64>::min() << u"-92233720368547758,08"_s
            << u"-92 233 720 368 547 758,08"_s;
        QTest::newRow("largest 64-bit")
            << std::numeric_limits<qint64>::max() << u"92233720368547758,07"_s
            << u"92 233 720 368 547 758,07"_s;
    }
    void money()
    {
        QFETCH(qint64, ore);
        QFETCH(QString, kroner);
        QFETCH(QString, amount);
        QCOMPARE(server::Kroner(ore), kroner);
        QCOMPARE(server::Amount(ore), amount);
    }

    void printout_data()
    {
        QTest::addColumn<bool>("show");
        QTest::newRow("print") << false;
        QTest::newRow("show") << true;
    }
    void printout()
    {
        QFETCH(bool, show);
        server::Department d;
        d.CompanyName = u"Pizzabakeriet på hjørnet i Ålesund sentrum AS"_s;
        d.Name = u"Avd. Sentrum"_s;
        server::Order o = Sample(u"Bjørnstjerne Bjørnsons gate 128 B, 3. etasje, ring på"_s);
        o.Comment = u"Bakdøren, hunden biter ikke, ring to ganger og vent litt"_s;
        // The lines are built once to be printed and once to be shown; the flag only adds the
        // driver line.
        const QStringList lines = server::OrderPrintout(d, o, show);
        const QString all = lines.join(u'\n');
        for (const QString &line : lines)
            QVERIFY2(line.size() <= server::PrintWidth, qPrintable(line));
        QVERIFY(all.contains(u"Bestilling nr: 1234"_s));
        QVERIFY(all.contains(u"Åse Ødegård"_s));
        // The long address is wrapped, not cut.
        QVERIFY(all.contains(u"ring på"_s));
        QVERIFY(all.contains(u"hunden biter ikke"_s));
        // TOTALT is 456,50 less the 20-kroner discount, and the discount line shows it as a
        // negative amount.
        QVERIFY(lines.filter(u"TOTALT"_s).value(0).endsWith(u"436,50"_s));
        QVERIFY(lines.filter(u"X-rabatt"_s).value(0).endsWith(u"-20,00"_s));
        QCOMPARE(all.contains(u"Sjåfør: 3 Kari"_s), show);
        QVERIFY(!all.contains(u"ANNULLERT"_s));

        // A cancelled order's slip says so before anything else.
        o.Cancelled = QDateTime(QDate(2026, 12, 7), QTime(18, 40));
        const QStringList cancelled = server::OrderPrintout(d, o, show);
        QVERIFY(cancelled.value(0).contains(u"ANNULLERT - SKAL IKKE LEVERES"_s));
        QVERIFY(cancelled.value(0).size() <= server::PrintWidth);
    }

    // An undelivered row of an amount stored before amounts were checked
    // stays a row of the list's width.
    void undeliveredExtremeAmount()
    {
        server::Order o = Sample(u"Storgata 1"_s);
        // With no discount, the row's amount is the stored minimum itself.
        o.ExtraDiscount = 0;
        o.AmountOre = std::numeric_limits<qint64>::min();
        const QString row = UndeliveredRow(o);
        QVERIFY2(!row.startsWith(u"malformed"_s), qPrintable(row));
        // Cut to its room like any amount, the columns after it in place.
        QVERIFY2(row.contains(u" -92233 07.12.2026  18:05"_s), qPrintable(row));
        // However large the amount, the row stays within ten characters of its header's width.
        QVERIFY(row.size() <= shared::UndeliveredHeader.size() + 10);
    }

    // List rows take the local date and time from a cached offset: across
    // the change to and from summer time they must read as toLocalTime()
    // has it, in zones whose changes fall on a quarter hour and in one whose
    // changes fall between (a rule of the TZ variable's own).
    void localTimesFollowOffsetChanges_data()
    {
        QTest::addColumn<QByteArray>("zone");
        // The first day and the second day are the two days of the year when the offset changes.
        QTest::addColumn<QDate>("first");  // a day with a change of offset
        QTest::addColumn<QDate>("second"); // the other one
        QTest::newRow("UTC") << QByteArray("UTC") << QDate(2026, 3, 29) << QDate(2026, 10, 25);
        QTest::newRow("Oslo") << QByteArray("Europe/Oslo") << QDate(2026, 3, 29)
                              << QDate(2026, 10, 25);
        QTest::newRow("St. John's, half hours")
            << QByteArray("America/St_Johns") << QDate(2026, 3, 8) << QDate(2026, 11, 1);
        QTest::newRow("Lord Howe, half-hour change")
            << QByteArray("Australia/Lord_Howe") << QDate(2026, 4, 5) << QDate(2026, 10, 4);
        QTest::newRow("changes at 02:07 and 03:07")
            << QByteArray("KRV-1KRVS,M3.5.0/2:07,M10.5.0/3:07") << QDate(2026, 3, 29)
            << QDate(2026, 10, 25);
    }
    void localTimesFollowOffsetChanges()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDate, first);
        QFETCH(QDate, second);
        // TZ is changed for the whole process and is put back at the end of this slot. tzset()
        // makes the C library read it again.
        const QByteArray before = qgetenv("TZ");
        qputenv("TZ", zone);
        tzset();
        // One LocalTimes instance serves every sample across both changes, so a stale cached
        // offset would show up here.
        server::LocalTimes times;
        for (const QDate &day : {first, second}) {
            // The scan starts at noon UTC on the day before and covers two days, which spans the
            // change in every zone listed.
            const qint64 from =
                QDateTime(day.addDays(-1), QTime(12, 0), Qt::UTC).toSecsSinceEpoch();
            // Every minute is met in two days at a step prime to 60.
            for (qint64 t = from; t < from + 2 * 86400; t += 97) {
                const QDateTime at = QDateTime::fromSecsSinceEpoch(t, Qt::UTC);
                const QDateTime local = at.toLocalTime();
                const server::LocalTimes::Stamp s = times.Of(at);
                QVERIFY(s.Valid);
                const QString got = QDate(s.Year, s.Month, s.Day).toString(u"dd.MM.yyyy"_s) +
                                    QTime(s.Hour, s.Minute).toString(u" hh:mm"_s);
                const QString want = local.toString(u"dd.MM.yyyy hh:mm"_s);
                // TZ is restored before QCOMPARE, because a failed QCOMPARE returns from the slot
                // and would skip the restore at the end.
                if (got != want) {
                    qputenv("TZ", before);
                    tzset();
                    QCOMPARE(got, want);
                }
            }
        }
        // An invalid QDateTime gives an invalid stamp instead of a date.
        QVERIFY(!times.Of(QDateTime()).Valid);
        // qgetenv cannot tell an absent TZ from an empty one, so either case is left unset.
        if (before.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", before);
        tzset();
    }

    void settlementPrintout()
    {
        server::Department d;
        d.CompanyName = u"Testfirma"_s;
        d.Name = u"Avd. Øst"_s;
        server::Employee e{3, 1, 3, u"Kari Sjåfør"_s, u"91234501"_s};
        // The second order is paid by card and has no discount, so each sum and payment line has a
        // distinct value.
        std::vector<server::Order> orders = {Sample(u"A"_s), Sample(u"B"_s)};
        orders[1].Key = 1235;
        orders[1].Payment = u"Kort"_s;
        orders[1].ExtraDiscount = 0;
        const QStringList lines =
            server::SettlementPrintout(d, server::SettlementKind::Employee, 7, &e, orders,
                                       QDateTime(QDate(2026, 12, 7), QTime(23, 0)));
        for (const QString &line : lines)
            QVERIFY2(line.size() <= server::PrintWidth, qPrintable(line));
        QVERIFY(lines.filter(u"Antall bestillinger"_s).value(0).endsWith(u" 2"_s));
        // Brutto is 2 × 456,50 = 913,00. Netto takes off only the first order's 20 kroner, giving
        // 893,00.
        QVERIFY(lines.filter(u"Sum brutto"_s).value(0).endsWith(u"913,00"_s));
        QVERIFY(lines.filter(u"Sum netto"_s).value(0).endsWith(u"893,00"_s));
        const auto lineStarting = [&](const QString &start) {
            for (const QString &line : lines) {
                if (line.startsWith(start))
                    return line;
            }
            return QString();
        };
        // The cash line shows 456,50 − 20 = 436,50, and the card line shows the full 456,50.
        QVERIFY(lineStarting(u"  Kontant"_s).endsWith(u"436,50"_s));
        QVERIFY(lineStarting(u"  Kort"_s).endsWith(u"456,50"_s));
        QVERIFY(lines.join(u'\n').contains(u"ANSATTOPPGJØR nr 7"_s));
    }

    // Each order's amount and extra discount end where their titles end,
    // with øre, whatever the size of the figures and the payment's name.
    void settlementColumns_data()
    {
        // The kind is kept as an int, so this column needs no metatype for the enum, and it is
        // cast back when the printout is built.
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("amountOre");
        QTest::addColumn<int>("discount");
        QTest::addColumn<QString>("payment");
        const int emp = int(server::SettlementKind::Employee);
        const int dept = int(server::SettlementKind::Department);
        QTest::newRow("employee") << emp << qint64(45650) << 20 << u"Kontant"_s;
        QTest::newRow("department") << dept << qint64(45650) << 20 << u"Kontant"_s;
        QTest::newRow("no discount") << dept << qint64(9900) << 0 << u"Kort"_s;
        // Both amount and discount are wide here, to see that the columns still line up.
        QTest::newRow("thousands, four-digit discount")
            << dept << qint64(123456789) << 9999 << u"Faktura"_s;
        QTest::newRow("long payment") << emp << qint64(100) << 1 << u"Gavekort fra kjeden"_s;
        // An empty payment name must not shift the amount columns.
        QTest::newRow("no payment") << emp << qint64(5000) << 0 << QString();
    }
    void settlementColumns()
    {
        QFETCH(int, kind);
        QFETCH(qint64, amountOre);
        QFETCH(int, discount);
        QFETCH(QString, payment);
        server::Department d;
        d.CompanyName = u"Testfirma"_s;
        d.Name = u"Avd. Øst"_s;
        server::Employee e{3, 1, 3, u"Kari Sjåfør"_s, u"91234501"_s};
        server::Order o = Sample(u"A"_s);
        o.AmountOre = amountOre;
        o.ExtraDiscount = discount;
        o.Payment = payment;
        const QStringList lines =
            server::SettlementPrintout(d, server::SettlementKind(kind), 7, &e, {o},
                                       QDateTime(QDate(2026, 12, 7), QTime(23, 0)));
        for (const QString &line : lines)
            QVERIFY2(line.size() <= server::PrintWidth, qPrintable(line));
        // An empty list means every amount stands where its title ends.
        QCOMPARE(testsupport::MisplacedReportAmounts(lines), QStringList());
        QVERIFY(testsupport::HasLine(lines, u"Testfirma"_s));
        QVERIFY(testsupport::HasLine(lines, u"Avd. Øst"_s));
        // The row is found by the sample's key 1234 at the line start. It ends with the discount
        // in kroner, for example 20 written as "20,00".
        const QString row = lines.filter(QRegularExpression(u"^1234 "_s)).value(0);
        QVERIFY2(row.endsWith(server::Amount(qint64(discount) * 100)), qPrintable(row));
    }
};

QTEST_GUILESS_MAIN(LayoutTest)
#include "tst_server_layout.moc"
