#include "shared/text.h"

#include <QTest>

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
        QTest::newRow("blanks between digits") << u"1 2 3"_qs << 123.0;
        QTest::newRow("decimal point") << u"12.5x"_qs << 12.5;
        QTest::newRow("comma is not a decimal sign") << u"12,5"_qs << 12.0;
        QTest::newRow("negative") << u" -4"_qs << -4.0;
        QTest::newRow("second point stops") << u"1.2.3"_qs << 1.2;
        QTest::newRow("exponent") << u"1e3"_qs << 1000.0;
        QTest::newRow("e without digits") << u"12e"_qs << 12.0;
        QTest::newRow("field separator stops") << u"42\u00B9name"_qs << 42.0;
    }
    void leadingNumber()
    {
        QFETCH(QString, text);
        QFETCH(double, value);
        QCOMPARE(shared::LeadingNumber(text), value);
    }

    void formatNumber_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << 7.0 << u"7"_qs;
        QTest::newRow("zero") << 0.0 << u"0"_qs;
        QTest::newRow("negative") << -3.0 << u"-3"_qs;
        QTest::newRow("fraction") << 12.5 << u"12.5"_qs;
        QTest::newRow("large key") << 4294967296.0 << u"4294967296"_qs;
    }
    void formatNumber()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(shared::FormatNumber(value), text);
        QCOMPARE(shared::LeadingNumber(shared::FormatNumber(value)), value);
    }

    void win1252RoundTripsEveryByte()
    {
        QByteArray all;
        for (int b = 0; b < 256; ++b)
            all += char(b);
        QCOMPARE(shared::ToWin1252(shared::FromWin1252(all)), all);
    }

    void win1252Letters()
    {
        QCOMPARE(shared::ToWin1252(u"æøåÆØÅ€¹"), QByteArray("\xE6\xF8\xE5\xC6\xD8\xC5\x80\xB9"));
        QCOMPARE(shared::ToWin1252(u"\u4E00"), QByteArray("?"));
    }
};

QTEST_APPLESS_MAIN(TestText)
#include "tst_text.moc"
