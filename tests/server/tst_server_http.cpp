// The request parser and the answer bytes, against the desk's own request
// text and reply decoder from the link.
#include "server/net/http.h"
#include "server/protocol/layout.h"
#include "shared/text.h"
#include "shared/wire.h"

#include <QTest>

using namespace Qt::StringLiterals;
using server::ParseStatus;

// This registers ParseStatus with the meta-type system, so it can be a QTest data column and be
// read back with QFETCH.
Q_DECLARE_METATYPE(server::ParseStatus)

namespace {
// Builds a GET request with a Host header and the blank line that ends the headers. The extra text
// is inserted before that blank line, so it must bring its own CRLF.
QByteArray Get(QByteArrayView target, QByteArrayView extra = {})
{
    return QByteArray("GET " + target.toByteArray() + " HTTP/1.1\r\nHost: x\r\n" +
                      extra.toByteArray() + "\r\n");
}
} // namespace

class HttpTest : public QObject
{
    Q_OBJECT
private slots:
    void deskRequest()
    {
        shared::Identity who;
        who.CompanyId = u"1001"_s;
        who.DepartmentNo = u"1"_s;
        who.DepartmentPassword = u"A&B 50%"_s;
        who.LoginTag = u"abc"_s;
        who.LoginKey = 17;
        // The parameters carry the field separator, Norwegian letters, an apostrophe and a
        // backslash. The password carries & and %, which would be special in a query string.
        const QString envelope = shared::BuildEnvelope(5, u"DEPACAN"_s, u"12¹Æøå pass's\\"_s, who);
        const QByteArray bytes =
            shared::HttpRequest(shared::UrlEncodeEnvelope(envelope), u"server.example"_s);
        const server::HttpRequest r = server::ParseHttpRequest(bytes);
        QCOMPARE(r.Status, ParseStatus::Complete);
        // The envelope survives URL-encoding and parsing unchanged.
        QCOMPARE(r.Envelope, envelope);
        const shared::ParsedEnvelope p = shared::ParseEnvelope(r.Envelope);
        QVERIFY(p.Valid);
        // Between building and parsing, the apostrophe comes back as an acute accent and the
        // backslash as a slash. The rest of the text is unchanged.
        QCOMPARE(p.Params, u"12¹Æøå pass´s/"_s);
        QCOMPARE(p.DepartmentPassword, u"A&B 50%"_s);
        // Every prefix is incomplete, never an error: the request may come
        // in pieces.
        for (qsizetype n = 0; n < bytes.size(); ++n)
            QCOMPARE(server::ParseHttpRequest(bytes.first(n)).Status, ParseStatus::Incomplete);
    }

    void parse_data()
    {
        // Each row gives raw request bytes, the status expected, and the envelope expected when
        // that status is Complete.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<ParseStatus>("status");
        QTest::addColumn<QString>("envelope");
        QTest::newRow("plain") << Get("/krv201.php?p=<a>x</a>") << ParseStatus::Complete
                               << u"<a>x</a>"_s;
        // Each byte becomes one character and '+' becomes a blank, with no UTF-8 decoding.
        QTest::newRow("Windows-1252 bytes")
            << Get("/krv201.php?p=\xf8\xb9\xb8\xb6+") << ParseStatus::Complete << u"ø¹&% "_s;
        // Percent sequences, even a broken one, pass through literally.
        QTest::newRow("no percent decoding")
            << Get("/krv201.php?p=%41%2") << ParseStatus::Complete << u"%41%2"_s;
        QTest::newRow("HTTP/1.0") << QByteArray("GET /krv201.php?p=1 HTTP/1.0\r\n\r\n")
                                  << ParseStatus::Complete << u"1"_s;
        // Without the empty line that ends the headers, more bytes may still come.
        QTest::newRow("no headers end") << QByteArray("GET /krv201.php?p=1 HTTP/1.1\r\nHost: x\r\n")
                                        << ParseStatus::Incomplete << QString();
        QTest::newRow("garbage") << QByteArray("HELLO\r\n\r\n") << ParseStatus::Malformed
                                 << QString();
        QTest::newRow("empty line only")
            << QByteArray("\r\n\r\n") << ParseStatus::Malformed << QString();
        QTest::newRow("no p") << Get("/krv201.php") << ParseStatus::Malformed << QString();
        QTest::newRow("empty p") << Get("/krv201.php?p=") << ParseStatus::Malformed << QString();
        QTest::newRow("other parameter")
            << Get("/krv201.php?q=1") << ParseStatus::Malformed << QString();
        QTest::newRow("other path") << Get("/index.html") << ParseStatus::NotFound << QString();
        QTest::newRow("POST") << QByteArray("POST /krv201.php?p=1 HTTP/1.1\r\n\r\n")
                              << ParseStatus::BadMethod << QString();
        // Only HTTP/1.0 and HTTP/1.1 are accepted. Any other version is malformed rather than
        // incomplete.
        QTest::newRow("HTTP/2") << QByteArray("GET /krv201.php?p=1 HTTP/2\r\n\r\n")
                                << ParseStatus::Malformed << QString();
        QTest::newRow("two blanks in target")
            << QByteArray("GET /krv201.php?p=a b HTTP/1.1\r\n\r\n") << ParseStatus::Malformed
            << QString();
        QTest::newRow("header without colon")
            << Get("/krv201.php?p=1", "Broken\r\n") << ParseStatus::Malformed << QString();
        QTest::newRow("folded header")
            << Get("/krv201.php?p=1", " folded: x\r\n") << ParseStatus::Malformed << QString();
        // A request body is not accepted in any form. This row and the three after it check both
        // body headers, with header names matched in any letter case.
        QTest::newRow("body announced") << Get("/krv201.php?p=1", "Content-Length: 5\r\n")
                                        << ParseStatus::Malformed << QString();
        QTest::newRow("chunked") << Get("/krv201.php?p=1", "Transfer-Encoding: chunked\r\n")
                                 << ParseStatus::Malformed << QString();
        QTest::newRow("body announced, any case") << Get("/krv201.php?p=1", "content-LENGTH: 5\r\n")
                                                  << ParseStatus::Malformed << QString();
        QTest::newRow("chunked, any case")
            << Get("/krv201.php?p=1", "TRANSFER-encoding: chunked\r\n") << ParseStatus::Malformed
            << QString();
        // A zero Content-Length, with blanks around the value, announces no body and is accepted.
        QTest::newRow("empty body announced")
            << Get("/krv201.php?p=1", "Content-Length:  0 \r\n") << ParseStatus::Complete << u"1"_s;
        // The length is given explicitly so that the NUL is kept. A plain C string would end at
        // it.
        QTest::newRow("NUL in line") << QByteArray("GET /krv201.php?p=a\0b HTTP/1.1\r\n\r\n", 35)
                                     << ParseStatus::Malformed << QString();
        // Only CRLF line ends count. With bare LF the end of the headers is never seen, so the
        // status stays Incomplete.
        QTest::newRow("bare LF line ends")
            << QByteArray("GET /krv201.php?p=1 HTTP/1.1\nHost: x\n\n") << ParseStatus::Incomplete
            << QString();
    }
    void parse()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(ParseStatus, status);
        QFETCH(QString, envelope);
        const server::HttpRequest r = server::ParseHttpRequest(bytes);
        QCOMPARE(r.Status, status);
        // Every status other than Complete must leave the envelope empty.
        if (status == ParseStatus::Complete)
            QCOMPARE(r.Envelope, envelope);
        else
            QVERIFY(r.Envelope.isEmpty());
    }

    void size_data()
    {
        QTest::addColumn<qsizetype>("total");
        QTest::addColumn<bool>("headersEnd");
        QTest::addColumn<ParseStatus>("status");
        // MaxRequestBytes is inclusive: a request of exactly that size passes.
        QTest::newRow("at the limit") << server::MaxRequestBytes << true << ParseStatus::Complete;
        QTest::newRow("one over") << server::MaxRequestBytes + 1 << true << ParseStatus::TooLarge;
        // One byte over the limit is TooLarge at once, even before the headers end. The parser
        // need not wait for the rest.
        QTest::newRow("over, still coming")
            << server::MaxRequestBytes + 1 << false << ParseStatus::TooLarge;
        QTest::newRow("at the limit, still coming")
            << server::MaxRequestBytes << false << ParseStatus::Incomplete;
    }
    void size()
    {
        QFETCH(qsizetype, total);
        QFETCH(bool, headersEnd);
        QFETCH(ParseStatus, status);
        const QByteArray head = "GET /krv201.php?p=";
        const QByteArray tail = headersEnd ? " HTTP/1.1\r\n\r\n" : " HTTP/1.1\r\n";
        // The target is padded with 'x' so that the whole request is exactly `total` bytes. For
        // example, a 100-byte total with a 13-byte tail and the 18-byte head gets 69 'x's.
        const QByteArray bytes = head + QByteArray(total - head.size() - tail.size(), 'x') + tail;
        QCOMPARE(bytes.size(), total);
        QCOMPARE(server::ParseHttpRequest(bytes).Status, status);
    }

    void errorPages_data()
    {
        QTest::addColumn<ParseStatus>("status");
        QTest::addColumn<QByteArray>("code");
        QTest::newRow("malformed") << ParseStatus::Malformed << QByteArray("400");
        QTest::newRow("too large") << ParseStatus::TooLarge << QByteArray("413");
        QTest::newRow("not found") << ParseStatus::NotFound << QByteArray("404");
        QTest::newRow("method") << ParseStatus::BadMethod << QByteArray("405");
    }
    void errorPages()
    {
        QFETCH(ParseStatus, status);
        QFETCH(QByteArray, code);
        // Each parse failure maps to its own status code, carried in the status line of the page.
        const QByteArray page = server::ErrorPageFor(status);
        QVERIFY(page.startsWith(QByteArray("HTTP/1.1 " + code + ' ')));
        // The desk looks for this, in any letter case, to show its message.
        QVERIFY(page.toUpper().contains("ERROR</TITLE>"));
        // The body starts after the first blank line. Content-Length must equal the bytes that
        // follow it.
        const qsizetype bodyAt = page.indexOf("\r\n\r\n") + 4;
        QVERIFY(page.contains(
            QByteArray("Content-Length: " + QByteArray::number(page.size() - bodyAt))));
        QVERIFY(page.contains("Connection: close"));
        // Never mistaken for a reply.
        QVERIFY(!page.contains("<1>"));
    }

    void replyRoundTrip()
    {
        server::Reply reply;
        // The lines and the result carry the field separator and non-ASCII letters, to check both
        // the encoding and the field split.
        reply.Lines = {u"12¹Storgata 1 Ålesund"_s, u"13¹Øvre gate"_s};
        reply.Result = u"17¹Kari Sjåfør"_s;
        reply.Message = u"Hei på deg"_s;
        reply.Order = 2;
        const QByteArray bytes = server::HttpReply(reply);
        // The reply ends with the end marker, which the desk reads up to.
        QVERIFY(bytes.endsWith("!+!+!+"));
        QVERIFY(bytes.contains("\xc5lesund")); // one byte per Norwegian letter
        QVERIFY(bytes.contains("\xb9"));
        // The bytes are decoded as the desk does it: from Windows-1252, then its own reply parser.
        const shared::DecodedReply d = shared::ParseReply(shared::FromWin1252(bytes));
        QVERIFY(d.Started);
        QCOMPARE(d.Lines, reply.Lines);
        QCOMPARE(d.Result, reply.Result);
        QCOMPARE(d.Message, reply.Message);
        QCOMPARE(d.Order, 2);
        const qsizetype bodyAt = bytes.indexOf("\r\n\r\n") + 4;
        // Content-Length counts the encoded bytes of the body, not characters.
        QVERIFY(bytes.contains(
            QByteArray("Content-Length: " + QByteArray::number(bytes.size() - bodyAt))));

        // Even an empty reply carries "<1>" right after the headers, then the end marker.
        const QByteArray empty = server::HttpReply({});
        QVERIFY(empty.endsWith("\r\n\r\n<1>!+!+!+"));
    }

    void cleanText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("clean");
        QTest::newRow("plain") << u"Storgata 1, Ålesund"_s << u"Storgata 1, Ålesund"_s;
        QTest::newRow("tags") << u"<k>1001</k>"_s << u"(k)1001(/k)"_s;
        // The field separator becomes a blank, so data cannot split a field.
        QTest::newRow("separator") << u"a¹b"_s << u"a b"_s;
        // CR, LF and tab each become one blank, which is why CRLF gives two blanks.
        QTest::newRow("line breaks") << u"a\r\nb\tc"_s << u"a  b c"_s;
        // A blank is inserted after the fifth character of the marker. The run is broken, and no
        // character of the text is lost.
        QTest::newRow("end marker") << u"x!+!+!+y"_s << u"x!+!+! +y"_s;
        // Back-to-back markers are each broken, with no marker formed across their join.
        QTest::newRow("end marker twice over") << u"!+!+!+!+!+!+"_s << u"!+!+! +!+!+! +"_s;
    }
    void cleanText()
    {
        QFETCH(QString, text);
        QFETCH(QString, clean);
        const QString out = server::CleanText(text);
        QCOMPARE(out, clean);
        QVERIFY(!out.contains(shared::EndMarker));
    }
};

QTEST_GUILESS_MAIN(HttpTest)
#include "tst_server_http.moc"
