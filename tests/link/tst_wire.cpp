// The wire format without a socket: envelope, encodings, the request text and
// the reply decoder, including the malformed replies a server may send.
#include "link/comm.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Every envelope row starts from this identity. The password holds an apostrophe and a backslash,
// so the rows can show that the password is written as given while the parameters are escaped.
shared::Identity Department()
{
    shared::Identity who;
    who.CompanyId = u"KRV1"_s;
    who.DepartmentNo = u"7"_s;
    who.DepartmentPassword = u"pa'ss\\w"_s;
    return who;
}

} // namespace

class TestWire : public QObject
{
    Q_OBJECT
private slots:
    // Each row pairs an input with what EscapeText must return. An apostrophe becomes ´ and a
    // backslash becomes /, while &, %, +, blanks and the letters shown pass through unchanged.
    void escapeText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("plain") << u"Storgata 1"_s << u"Storgata 1"_s;
        QTest::newRow("apostrophe") << u"O'Hara's"_s << u"O´Hara´s"_s;
        QTest::newRow("backslash") << u"a\\b\\"_s << u"a/b/"_s;
        QTest::newRow("others untouched") << u"&%+ ¹æøå"_s << u"&%+ ¹æøå"_s;
    }
    void escapeText()
    {
        QFETCH(QString, text);
        QFETCH(QString, escaped);
        QCOMPARE(shared::EscapeText(text), escaped);
    }

    // Every row is checked both ways: encoding the first column must give the second, and decoding
    // that must give the first back. A blank becomes +, the characters in the "left alone" row
    // stay as they are, and & and % map to the characters shown.
    void urlEncoding_data()
    {
        QTest::addColumn<QString>("envelope");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("blank") << u"<e>a b</e>"_s << u"<e>a+b</e>"_s;
        QTest::newRow("ampersand and percent") << u"5&6%"_s << u"5¸6¶"_s;
        QTest::newRow("left alone") << u"<>/?=æøÅ¹´"_s << u"<>/?=æøÅ¹´"_s;
    }
    void urlEncoding()
    {
        QFETCH(QString, envelope);
        QFETCH(QString, encoded);
        QCOMPARE(shared::UrlEncodeEnvelope(envelope), encoded);
        QCOMPARE(shared::UrlDecodeEnvelope(encoded), envelope);
    }

    void envelope_data()
    {
        QTest::addColumn<int>("callNo");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<double>("key");
        QTest::addColumn<QString>("envelope");
        // This part is the same for every row, since each one builds on Department() and changes
        // only the tag and the key.
        const QString tail = u"<k>KRV1</k><l>7</l><m>pa'ss\\w</m><o>D</o><p>233</p>"_s;
        // With an empty command and empty parameters, the <d> and <e> elements are left out
        // entirely. The empty <q> is still written, and a key of 0 prints as 0.
        QTest::newRow("login: no command, no parameters")
            << 1 << QString() << QString() << QString() << 0.0
            << u"<a><c>1</c>"_s + tail + u"<q></q><r>0</r></a>"_s;
        // A whole-number key prints without a decimal part, so 4711.0 becomes <r>4711</r>. The
        // 12.5 in the next row keeps its fraction.
        QTest::newRow("call 5") << 5 << u"DEPAZ"_s << u"17"_s << u"tg"_s << 4711.0
                                << u"<a><c>5</c><d>DEPAZ</d><e>17</e>"_s + tail +
                                       u"<q>tg</q><r>4711</r></a>"_s;
        // Only the parameters go through EscapeText: x'y\z becomes x´y/z. The command A'B and the
        // password in the tail keep their apostrophe and backslash.
        QTest::newRow("parameters escaped, command not")
            << 4 << u"A'B"_s << u"x'y\\z"_s << QString() << 12.5
            << u"<a><c>4</c><d>A'B</d><e>x´y/z</e>"_s + tail + u"<q></q><r>12.5</r></a>"_s;
    }
    void envelope()
    {
        QFETCH(int, callNo);
        QFETCH(QString, command);
        QFETCH(QString, params);
        QFETCH(QString, tag);
        QFETCH(double, key);
        QFETCH(QString, envelope);
        shared::Identity who = Department();
        who.LoginTag = tag;
        who.LoginKey = key;
        const QString built = shared::BuildEnvelope(callNo, command, params, who);
        QCOMPARE(built, envelope);

        // The server reads back what was sent.
        const shared::ParsedEnvelope p =
            shared::ParseEnvelope(shared::UrlDecodeEnvelope(shared::UrlEncodeEnvelope(built)));
        QVERIFY(p.Valid);
        QCOMPARE(p.CallNo, callNo);
        QCOMPARE(p.Command, command);
        // Parsing does not undo the escaping, so Params comes back in its escaped form. The
        // password, which was never escaped, matches the raw value.
        QCOMPARE(p.Params, shared::EscapeText(params));
        QCOMPARE(p.DepartmentPassword, who.DepartmentPassword);
        QCOMPARE(p.LoginTag, tag);
    }

    // The envelope goes into the query as it is, one byte per character: æ becomes \xE6 and ¸
    // becomes \xB8. The header block ends with an empty CRLF line.
    void httpRequest()
    {
        QCOMPARE(shared::HttpRequest(u"<a>æ+¸</a>"_s, u"ordre.example:8080"_s),
                 QByteArray("GET /krv201.php?p=<a>\xE6+\xB8</a> HTTP/1.1\r\n"
                            "Host: ordre.example:8080\r\n"
                            "Connection:   Keep -Alive\r\n"
                            "\r\n"));
    }

    // A port is split off only when what follows the colon is a number these rows accept; 1 and
    // 8080 are split, while 70000, a name or nothing is not. Otherwise the whole value stays the
    // host and the port is 80, and ::1 stays whole even though it ends in :1.
    void serverHost_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("name") << u"ordre.example"_s << u"ordre.example"_s << 80;
        QTest::newRow("name and port") << u"ordre.example:8080"_s << u"ordre.example"_s << 8080;
        QTest::newRow("address and port") << u"127.0.0.1:1"_s << u"127.0.0.1"_s << 1;
        QTest::newRow("port out of range") << u"h:70000"_s << u"h:70000"_s << 80;
        QTest::newRow("not a number") << u"h:http"_s << u"h:http"_s << 80;
        QTest::newRow("empty port") << u"h:"_s << u"h:"_s << 80;
        QTest::newRow("IPv6 literal") << u"::1"_s << u"::1"_s << 80;
    }
    void serverHost()
    {
        QFETCH(QString, value);
        QFETCH(QString, host);
        QFETCH(int, port);
        const comm::HostPort hp = comm::SplitServerHost(value);
        QCOMPARE(hp.Host, host);
        QCOMPARE(int(hp.Port), port);
    }

    // Started tells whether a <1> was found, and everything before it is skipped, including HTTP
    // headers that contain reply tags. Lines gathers every <2> element in order. Result, Message
    // and Order come from the first <3>, <4> and <6>; an absent element gives a null string or
    // order 0.
    void parseReply_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("started");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("order");
        const QString none;
        QTest::newRow("headers before <1> ignored")
            << QByteArray("HTTP/1.1 200 OK\r\nX: <2>h</2><3>h</3>\r\n\r\n<1><2>a</2><3>r</3>!+!+!+")
            << true << QStringList{u"a"_s} << u"r"_s << none << 0;
        QTest::newRow("no <1>") << QByteArray("<2>a</2><3>r</3><4>m</4><6>1</6>") << false
                                << QStringList{} << none << none << 0;
        QTest::newRow("empty") << QByteArray() << false << QStringList{} << none << none << 0;
        QTest::newRow("three lines in order")
            << QByteArray("<1><2>a\xB9x</2><2>b</2><2></2>") << true
            << QStringList{u"a¹x"_s, u"b"_s, QString()} << none << none << 0;
        // CR and LF are removed before tags are looked for, even inside tag names. That is why
        // <\r\n1> still starts the reply and a\r\nb becomes ab.
        QTest::newRow("line breaks removed everywhere")
            << QByteArray("<\r\n1><2>a\r\nb</2><\n3>r\r</3>") << true << QStringList{u"ab"_s}
            << u"r"_s << none << 0;
        QTest::newRow("first of repeated elements counts")
            << QByteArray("<1><3>r1</3><3>r2</3><4>m1</4><4>m2</4><6>2</6><6>1</6>") << true
            << QStringList{} << u"r1"_s << u"m1"_s << 2;
        // A closing tag ahead of its opening tag is not paired with it. With no closing tag after
        // the opening one, <3> and <4> count as absent.
        QTest::newRow("closing before opening tag: absent")
            << QByteArray("<1></3>x<3>y</4>m<4><2>ok</2>") << true << QStringList{u"ok"_s} << none
            << none << 0;
        QTest::newRow("missing closing tag: absent")
            << QByteArray("<1><3>r<4>m<2>a") << true << QStringList{} << none << none << 0;
        // Stray </2> tags are skipped, and extra closing tags after a line add no empty lines.
        QTest::newRow("stray </2> before a line")
            << QByteArray("<1></2><2>a</2></2></2><2>b</2>") << true << QStringList{u"a"_s, u"b"_s}
            << none << none << 0;
        // A line runs to the first </2>, so an inner <2> stays in the text.
        QTest::newRow("nested <2>: up to the first </2>")
            << QByteArray("<1><2>a<2>b</2>c</2>") << true << QStringList{u"a<2>b"_s} << none << none
            << 0;
        // Order takes the leading number after leading blanks, so " 1x" gives 1. Both 3 and abc
        // give 0.
        QTest::newRow("order: leading number")
            << QByteArray("<1><6> 1x</6>") << true << QStringList{} << none << none << 1;
        QTest::newRow("order: other values do nothing")
            << QByteArray("<1><6>3</6>") << true << QStringList{} << none << none << 0;
        QTest::newRow("order: not a number")
            << QByteArray("<1><6>abc</6>") << true << QStringList{} << none << none << 0;
        // <5> is ignored, and each <7>…</7> span is cut out, even from inside a line. So
        // a<7>x</7>b becomes ab, and the <2> inside the first <7> is lost.
        QTest::newRow("<5> and <7> ignored, lines inside <7> too")
            << QByteArray("<1><5>x</5><7><2>no</2></7><2>a<7>x</7>b</2><7>y</7><2>c</2>") << true
            << QStringList{u"ab"_s, u"c"_s} << none << none << 0;
        // An unclosed <7> removes nothing, so the line after it still counts.
        QTest::newRow("unclosed <7> leaves the rest")
            << QByteArray("<1><7><2>a</2>") << true << QStringList{u"a"_s} << none << none << 0;
        // The !+!+!+ marker before <1> does not stop the parse.
        QTest::newRow("end marker first")
            << QByteArray("!+!+!+<1><2>a</2>") << true << QStringList{u"a"_s} << none << none << 0;
        // The explicit length 21 keeps the NUL bytes in the array. They must then survive in both
        // the line and the result.
        QTest::newRow("NUL bytes kept")
            << QByteArray("<1><2>a\0b</2><3>\0</3>", 21) << true << QStringList{QString(u"a\0b"_s)}
            << QString(QChar(0)) << none << 0;
        // Bytes with no letter assigned come through as the control characters of the same value,
        // next to the € for \x80.
        QTest::newRow("Norwegian letters and undefined bytes")
            << QByteArray("<1><2>\xE6\xF8\xE5\xC6\xD8\xC5</2><4>\x81\x8D\x80</4>") << true
            << QStringList{u"æøåÆØÅ"_s} << none << u"\u0081\u008D€"_s << 0;
    }
    void parseReply()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, started);
        QFETCH(QStringList, lines);
        QFETCH(QString, result);
        QFETCH(QString, message);
        QFETCH(int, order);
        // From the bytes as received and from the text: the same answer.
        const shared::DecodedReply fromBytes = shared::ParseReplyBytes(reply);
        // Each row is checked twice, once from the raw bytes and once from the decoded text, and
        // both must give the same result.
        const shared::DecodedReply fromText = shared::ParseReply(shared::FromWin1252(reply));
        for (const shared::DecodedReply &r : {fromBytes, fromText}) {
            QCOMPARE(r.Started, started);
            QCOMPARE(r.Lines, lines);
            QCOMPARE(r.Result, result);
            QCOMPARE(r.Message, message);
            QCOMPARE(r.Order, order);
        }
    }

    void decodeManyLines()
    {
        QByteArray reply = "<1>";
        // More lines than a 16-bit count could hold.
        for (int i = 1; i <= 40000; ++i)
            reply += "<2>" + QByteArray::number(i) + "</2>\r\n";
        // The CRLF after each element is removed, so nothing between the elements joins a line.
        // With no <3> in the reply, Result stays a null string.
        const shared::DecodedReply s = comm::DecodeReply(shared::FromWin1252(reply));
        QCOMPARE(s.Lines.size(), 40000);
        QCOMPARE(s.Lines.first(), u"1"_s);
        QCOMPARE(s.Lines.last(), u"40000"_s);
        QCOMPARE(s.Result, QString());
    }

    // After the 25 MiB line, 96-byte lines are added until the buffer reaches 50 MiB. That is
    // about 25 × 1048576 / 96 ≈ 273,000 lines, which is above the 200,000 checked.
    void hugeReply()
    {
        // 50 MB: one long line and many short ones.
        QByteArray reply = "HTTP/1.1 200 OK\r\n\r\n<1><2>";
        reply += QByteArray(25 * 1024 * 1024, 'x');
        reply += "</2>";
        const QByteArray line = "<2>" + QByteArray(90, 'y') + "</2>";
        while (reply.size() < 50 * 1024 * 1024)
            reply += line;
        reply += "!+!+!+";
        const shared::DecodedReply r = shared::ParseReplyBytes(reply);
        QVERIFY(r.Lines.size() > 200000);
        // The long line must come through whole, without being cut.
        QCOMPARE(r.Lines.first().size(), 25 * 1024 * 1024);
        QCOMPARE(r.Lines.last(), QString(90, u'y'));
    }

    void adversarialTagsStayLinear()
    {
        // Many stray closing tags ahead of one line used to rescan the rest
        // of the text for each of them.
        QByteArray reply = "<1>";
        // In each round, the <7> is closed by the </7> of the next round, so only the <7> from the
        // last round stays open.
        for (int i = 0; i < 200000; ++i)
            reply += "</2></7><7>";
        reply += "<2>end</2>";
        const shared::DecodedReply r = shared::ParseReplyBytes(reply);
        // The last <7> is never closed, so the line after it counts.
        QCOMPARE(r.Lines, QStringList{u"end"_s});
        // 300,000 '<' characters, none of which starts a known tag, must not hide the line after
        // them.
        const shared::DecodedReply r2 =
            shared::ParseReplyBytes(QByteArray("<1>" + QByteArray(300000, '<') + "<2>a</2>"));
        QCOMPARE(r2.Lines, QStringList{u"a"_s});
    }

    // Both sides read and write the login line through one type: a line as
    // the server sends it formats back to the very same text.
    void loginReply_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<double>("key");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<bool>("sameBack");
        // Joining with FieldSeparator keeps the rows independent of what the separator is.
        const auto join = [](const QStringList &f) { return f.join(shared::FieldSeparator); };
        QTest::newRow("accepted") << join({u"T"_s, u"Pizza Nord AS"_s, u"4711"_s, u"Avd. Sentrum"_s,
                                           u"abc123"_s})
                                  << true << true << 4711.0 << u"abc123"_s << true;
        // As the server refuses: no names, key 0, no tag.
        QTest::newRow("refused") << join({u"F"_s, QString(), u"0"_s, QString(), QString()}) << true
                                 << false << 0.0 << QString() << true;
        // Only an upper-case T counts as accepted. The line still parses, but Format would not
        // give back the lower-case t, so sameBack is false.
        QTest::newRow("lower-case t is no yes") << join({u"t"_s, u"A"_s, u"1"_s, u"B"_s, u"x"_s})
                                                << true << false << 1.0 << u"x"_s << false;
        // The key takes the leading digits, so 12abc gives 12. The sixth field is dropped, so
        // Format gives a shorter line than the input.
        QTest::newRow("a sixth field passed over")
            << join({u"T"_s, u"A"_s, u"12abc"_s, u"B"_s, u"tag"_s, u"more"_s}) << true << true
            << 12.0 << u"tag"_s << false;
        // A line with fewer than five fields does not parse at all, and neither does an empty
        // line.
        QTest::newRow("four fields") << join({u"T"_s, u"A"_s, u"1"_s, u"B"_s}) << false << false
                                     << 0.0 << QString() << false;
        QTest::newRow("empty line") << QString() << false << false << 0.0 << QString() << false;
    }
    void loginReply()
    {
        QFETCH(QString, line);
        QFETCH(bool, parses);
        QFETCH(bool, accepted);
        QFETCH(double, key);
        QFETCH(QString, tag);
        QFETCH(bool, sameBack);
        const std::optional<shared::LoginReply> r = shared::LoginReply::Parse(line);
        QCOMPARE(r.has_value(), parses);
        if (!r)
            return;
        QCOMPARE(r->Accepted, accepted);
        QCOMPARE(r->Key(), key);
        QCOMPARE(r->Tag, tag);
        // Format is compared only for rows that expect the exact text back.
        if (sameBack)
            QCOMPARE(r->Format(), line);
    }
};

// Because this class is declared in the .cpp with Q_OBJECT, the moc file must be included here.
QTEST_GUILESS_MAIN(TestWire)
#include "tst_wire.moc"
