/*
 * Data-driven checks of the history module's pure helpers, run without an application object. The
 * filter entries are checked at fixed positions for several given days around a year end and leap
 * days. The company rules map a company id and a password to the latest-only flag and to the
 * cancel caption and question. The row kept after a removal and the parameter texts of history and
 * cancel requests are compared with fixed values.
 */
#include "history/history.h"
#include "shared/text.h"

#include <QTest>

using namespace Qt::StringLiterals;

class TestHistoryModel : public QObject
{
    Q_OBJECT

private slots:
    // Each entry around the calendar's turns: position, text, key.
    void filterEntries_data()
    {
        QTest::addColumn<QDate>("today");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("key");
        // Position 0 is the latest-orders entry; positions 1 to 90 count back one day each from
        // today, so position 1 is today, position 90 is 89 days ago, and there are 91 entries in
        // all.
        const QDate monday(2026, 12, 7);
        // The first entry has its own text and its own key rather than a weekday and a date.
        QTest::newRow("latest") << monday << 0 << u"100 Siste"_s << 12345678;
        // A six-letter weekday is padded with two blanks and a seven-letter one with one, so the
        // date always starts at the ninth character. The key is the date's year, month and day
        // digits read as one integer.
        QTest::newRow("today, short name padded")
            << monday << 1 << u"Mandag  07.12.2026"_s << 20261207;
        // ø counts as one character, so names holding it keep the same width.
        QTest::newRow("yesterday, Norwegian letter")
            << monday << 2 << u"Søndag  06.12.2026"_s << 20261206;
        QTest::newRow("89 days ago") << monday << 90 << u"Onsdag  09.09.2026"_s << 20260909;

        // Across the year end, position 2 already falls in the previous year, and its key drops
        // back accordingly.
        const QDate newYear(2027, 1, 1);
        QTest::newRow("new year's day") << newYear << 1 << u"Fredag  01.01.2027"_s << 20270101;
        QTest::newRow("new year's eve") << newYear << 2 << u"Torsdag 31.12.2026"_s << 20261231;
        QTest::newRow("89 days before new year")
            << newYear << 90 << u"Søndag  04.10.2026"_s << 20261004;

        // Positions 2 and 3 must step through the leap day and the day before it.
        const QDate afterLeapDay(2028, 3, 1);
        QTest::newRow("after leap day") << afterLeapDay << 1 << u"Onsdag  01.03.2028"_s << 20280301;
        QTest::newRow("leap day") << afterLeapDay << 2 << u"Tirsdag 29.02.2028"_s << 20280229;
        QTest::newRow("day before leap day")
            << afterLeapDay << 3 << u"Mandag  28.02.2028"_s << 20280228;
        // Without a leap day, the day before the first of March is the 28th.
        QTest::newRow("no leap day in 2027")
            << QDate(2027, 3, 1) << 2 << u"Søndag  28.02.2027"_s << 20270228;
        QTest::newRow("leap day 89 days back")
            << QDate(2028, 5, 28) << 90 << u"Tirsdag 29.02.2028"_s << 20280229;
        // Lørdag is met only in this row; the next row reaches Onsdag one day back instead of 89.
        QTest::newRow("Lørdag") << QDate(2026, 12, 12) << 1 << u"Lørdag  12.12.2026"_s << 20261212;
        QTest::newRow("Onsdag") << QDate(2026, 12, 10) << 2 << u"Onsdag  09.12.2026"_s << 20261209;
    }
    void filterEntries()
    {
        QFETCH(QDate, today);
        QFETCH(int, position);
        QFETCH(QString, text);
        QFETCH(int, key);
        const QList<history::FilterEntry> entries = history::FilterEntries(today);
        // 91 holds for every given day: the latest entry plus 90 dated ones.
        QCOMPARE(entries.size(), 91);
        QCOMPARE(entries[position].Text, text);
        QCOMPARE(entries[position].Key, key);
        // Fixed width keeps the dates of the drop-down in one column.
        for (qsizetype i = 1; i < entries.size(); ++i)
            QCOMPARE(entries[i].Text.size(), 18);
    }

    void companyRules_data()
    {
        QTest::addColumn<QString>("company");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("latestOnly");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("question");
        const QString cancel = u"Annuler (F9)"_s;
        const QString discount = u"Rabatt (F9)"_s;
        const QString cancelQ = u"Skal denne annuleres ?"_s;
        const QString discountQ = u"Vil du gi rabatt på denne bestillingen ?"_s;
        // Only the company id exactly "3014" gets the discount caption and question. Latest-only
        // also needs a password whose last character is x in either case: "PASSX" qualifies, while
        // "PXASS", "PASS", an empty password and a padded or longer id do not.
        QTest::newRow("other company") << u"1001"_s << u"PASSX"_s << false << cancel << cancelQ;
        QTest::newRow("discount company")
            << u"3014"_s << u"PASS"_s << false << discount << discountQ;
        QTest::newRow("discount company, x")
            << u"3014"_s << u"passx"_s << true << discount << discountQ;
        QTest::newRow("discount company, X")
            << u"3014"_s << u"PASSX"_s << true << discount << discountQ;
        QTest::newRow("x not last") << u"3014"_s << u"PXASS"_s << false << discount << discountQ;
        QTest::newRow("empty password") << u"3014"_s << QString() << false << discount << discountQ;
        QTest::newRow("contains 3014") << u"30140"_s << u"PASSX"_s << false << cancel << cancelQ;
        QTest::newRow("3014 with a blank")
            << u"3014 "_s << u"PASSX"_s << false << cancel << cancelQ;
    }
    void companyRules()
    {
        QFETCH(QString, company);
        QFETCH(QString, password);
        QFETCH(bool, latestOnly);
        QFETCH(QString, caption);
        QFETCH(QString, question);
        QCOMPARE(history::LatestOnly(company, password), latestOnly);
        QCOMPARE(history::CancelCaption(company), caption);
        QCOMPARE(history::CancelQuestion(company), question);
    }

    void rowAfterRemoval_data()
    {
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("newCount");
        QTest::addColumn<int>("row");
        // With no lines left the row is -1. Otherwise the removed row stays current unless it was
        // the last, and then the new last row is taken: removing row 2 of 3 leaves 2 lines and row
        // 1.
        QTest::newRow("the only line") << 0 << 0 << -1;
        QTest::newRow("the first of several") << 0 << 2 << 0;
        QTest::newRow("a middle line") << 1 << 2 << 1;
        QTest::newRow("the last line") << 2 << 2 << 1;
    }
    void rowAfterRemoval()
    {
        QFETCH(int, removed);
        QFETCH(int, newCount);
        QFETCH(int, row);
        QCOMPARE(history::RowAfterRemoval(removed, newCount), row);
    }

    void requestTexts()
    {
        const QChar sep = shared::FieldSeparator;
        // The two values are joined by the shared field separator with nothing added.
        QCOMPARE(history::HistoryParams(17, 12345678), u"17"_s + sep + u"12345678"_s);
        // A key just above the 32-bit range is written in full, with no exponent or decimals.
        QCOMPARE(history::HistoryParams(4294967296.0, 20270101),
                 u"4294967296"_s + sep + u"20270101"_s);
        // Neither trimmed nor case-folded.
        QCOMPARE(history::CancelParams(9001, u"  Ab c "_s), u"9001"_s + sep + u"  Ab c "_s);
    }
};

// No application object is created, since none of these helpers needs widgets.
QTEST_APPLESS_MAIN(TestHistoryModel)
#include "tst_historymodel.moc"
