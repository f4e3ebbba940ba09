/*
 * Table tests of the shared text helpers: how LeadingNumber reads the number at the start of a
 * text, how FormatNumber writes a double and when IsPlainDecimal allows it, and Windows-1252
 * conversion in both directions. formatNumber also checks that every formatted value parses back
 * to the same double.
 */
#include "shared/text.h"

#include <QTest>

#include <limits>

class TestText : public QObject
{
    Q_OBJECT
private slots:
    void leadingNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("value");
        QTest::newRow("plain") << u"007"_qs << 7.0;
        QTest::newRow("leading blank") << u" 12"_qs << 12.0;
        QTest::newRow("stops at letter") << u"12a"_qs << 12.0;
        QTest::newRow("no digits") << u"abc"_qs << 0.0;
        QTest::newRow("empty") << QString() << 0.0;
        // Blanks between digits are skipped, so "1 2 3" reads as 123; a comma ends the number
        // instead.
        QTest::newRow("blanks between digits") << u"1 2 3"_qs << 123.0;
        QTest::newRow("decimal point") << u"12.5x"_qs << 12.5;
        QTest::newRow("comma is not a decimal sign") << u"12,5"_qs << 12.0;
        QTest::newRow("negative") << u" -4"_qs << -4.0;
        // A second point ends the number, so "1.2.3" gives 1.2.
        QTest::newRow("second point stops") << u"1.2.3"_qs << 1.2;
        QTest::newRow("exponent") << u"1e3"_qs << 1000.0;
        // An 'e' without digits after it is not an exponent, so "12e" stays 12.
        QTest::newRow("e without digits") << u"12e"_qs << 12.0;
        // U+00B9 is the separator between the fields of a row, so it ends the number like any
        // other letter.
        QTest::newRow("field separator stops") << u"42\u00B9name"_qs << 42.0;
    }
    void leadingNumber()
    {
        QFETCH(QString, text);
        QFETCH(double, value);
        QCOMPARE(shared::LeadingNumber(text), value);
    }

    // The text a number goes out as, and whether the desk may send it: the
    // server reads no exponent form as the number it stands for.
    void formatNumber_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("plain");
        QTest::newRow("whole") << 7.0 << u"7"_qs << true;
        QTest::newRow("zero") << 0.0 << u"0"_qs << true;
        QTest::newRow("negative") << -3.0 << u"-3"_qs << true;
        QTest::newRow("fraction") << 12.5 << u"12.5"_qs << true;
        // 2^32 is still written in full and counts as plain.
        QTest::newRow("large key") << 4294967296.0 << u"4294967296"_qs << true;
        QTest::newRow("fifteen digits") << 999999999999999.0 << u"999999999999999"_qs << true;
        // The limit of plain form: fifteen nines are written in full, while 1e15 switches to
        // exponent form and is not plain.
        QTest::newRow("1e15") << 1e15 << u"1e+15"_qs << false;
        QTest::newRow("9e99") << 9e99 << u"9e+99"_qs << false;
        QTest::newRow("tiny fraction") << 1e-7 << u"1e-07"_qs << false;
    }
    void formatNumber()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QFETCH(bool, plain);
        QCOMPARE(shared::FormatNumber(value), text);
        // Every formatted text, exponent forms included, must parse back to exactly the value it
        // came from.
        QCOMPARE(shared::LeadingNumber(shared::FormatNumber(value)), value);
        QCOMPARE(shared::IsPlainDecimal(value), plain);
        // The sign does not change whether a value is plain.
        QCOMPARE(shared::IsPlainDecimal(-value), plain);
    }

    void nonFiniteNumbersAreNotPlain()
    {
        QVERIFY(!shared::IsPlainDecimal(std::numeric_limits<double>::infinity()));
        QVERIFY(!shared::IsPlainDecimal(std::numeric_limits<double>::quiet_NaN()));
    }

    void win1252RoundTripsEveryByte()
    {
        QByteArray all;
        // All 256 byte values, including those Windows-1252 leaves undefined, must survive
        // decoding and encoding unchanged.
        for (int b = 0; b < 256; ++b)
            all += char(b);
        QCOMPARE(shared::ToWin1252(shared::FromWin1252(all)), all);
    }

    void win1252Letters()
    {
        QCOMPARE(shared::ToWin1252(u"æøåÆØÅ€¹"), QByteArray("\xE6\xF8\xE5\xC6\xD8\xC5\x80\xB9"));
        // A character outside Windows-1252 is written as "?".
        QCOMPARE(shared::ToWin1252(u"\u4E00"), QByteArray("?"));
    }
};

QTEST_APPLESS_MAIN(TestText)
#include "tst_text.moc"
