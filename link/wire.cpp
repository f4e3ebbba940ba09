/*
 * Builds the request envelope and reads both envelopes and replies back. BuildEnvelope writes
 * tagged fields in a fixed order. UrlEncodeEnvelope and HttpRequest turn the envelope into a GET
 * request converted through app::ToWin1252. ParseEnvelope reads an envelope back, taking the
 * identity fields off its end. ParseReply pulls the result, message, order code and line elements
 * out of a reply.
 */
#include "link/wire.h"

#include "app/text.h"

namespace comm {

QString EscapeText(QStringView text)
{
    // Apostrophes become Apostrophe and backslashes become forward slashes. Only params pass
    // through this; the command and identity fields are written as given.
    QString out = text.toString();
    out.replace(u'\'', Apostrophe);
    out.replace(u'\\', u'/');
    return out;
}

namespace {
void AddElement(QString &out, QStringView tag, QStringView content)
{
    out += u'<';
    out += tag;
    out += u'>';
    out += content;
    out += u"</";
    out += tag;
    out += u'>';
}
} // namespace

QString BuildEnvelope(int callNo, const QString &command, const QString &params,
                      const Identity &who)
{
    QString out = QStringLiteral("<a>");
    AddElement(out, u"c", QString::number(callNo));
    // An empty command or empty params leave out <d> or <e>, which ParseEnvelope accepts as
    // absent. The identity fields are always written, even when empty.
    if (!command.isEmpty())
        AddElement(out, u"d", command);
    if (!params.isEmpty())
        AddElement(out, u"e", EscapeText(params));
    AddElement(out, u"k", who.CompanyId);
    AddElement(out, u"l", who.DepartmentNo);
    AddElement(out, u"m", who.DepartmentPassword);
    AddElement(out, u"o", ClientKind);
    AddElement(out, u"p", who.Version);
    AddElement(out, u"q", who.LoginTag);
    AddElement(out, u"r", app::FormatNumber(who.LoginKey));
    out += u"</a>";
    return out;
}

QString UrlEncodeEnvelope(QStringView envelope)
{
    QString out = envelope.toString();
    out.replace(u' ', u'+');
    out.replace(u'&', UrlAmpersand);
    out.replace(u'%', UrlPercent);
    return out;
}

QString UrlDecodeEnvelope(QStringView encoded)
{
    QString out = encoded.toString();
    out.replace(u'+', u' ');
    out.replace(UrlAmpersand, u'&');
    out.replace(UrlPercent, u'%');
    return out;
}

QByteArray HttpRequest(const QString &encodedEnvelope, const QString &host)
{
    // The encoded envelope is the p query value of a GET for ScriptName, with the given host in
    // the Host header.
    const QString text = u"GET /" + ScriptName + u"?p=" + encodedEnvelope + u" HTTP/1.1\r\n" +
                         u"Host: " + host + u"\r\n" + u"Connection:   Keep -Alive\r\n" + u"\r\n";
    return app::ToWin1252(text);
}

namespace {

// Content of the first open tag up to the first close tag, when both are
// there in that order; a close tag before its open tag counts as absent.
bool FirstElement(QStringView text, QStringView open, QStringView close, QString *content)
{
    const qsizetype a = text.indexOf(open);
    const qsizetype b = text.indexOf(close);
    // This also rejects a close tag found before the open tag ends. In "</3>x<3>", b is 0 and a is
    // 5, so nothing is taken. A later matching pair is not searched for.
    if (a < 0 || b < 0 || b < a + open.size())
        return false;
    *content = text.mid(a + open.size(), b - a - open.size()).toString();
    return true;
}

} // namespace

DecodedReply ParseReply(QStringView replyText)
{
    DecodedReply reply;

    QString text;
    text.reserve(replyText.size());
    for (const QChar c : replyText) {
        if (c != u'\r' && c != u'\n')
            text += c;
    }

    const qsizetype start = text.indexOf(u"<1>");
    // Without <1>, the reply stays unstarted with every field empty. Only text after <1> is
    // searched.
    if (start < 0)
        return reply;
    reply.Started = true;
    QStringView body = QStringView(text).mid(start + 3);

    FirstElement(body, u"<3>", u"</3>", &reply.Result);
    FirstElement(body, u"<4>", u"</4>", &reply.Message);
    QString order;
    if (FirstElement(body, u"<6>", u"</6>", &order)) {
        const double n = app::LeadingNumber(order);
        // Any leading number other than exactly 1 or 2, such as 3 or 1.5, gives order 0.
        reply.Order = (n == 1.0) ? 1 : (n == 2.0) ? 2 : 0;
    }

    // <7> elements are dropped before the lines are read, so a line tag
    // inside one does not count.
    QString rest;
    rest.reserve(body.size());
    qsizetype pos = 0;
    for (;;) {
        const qsizetype a = body.indexOf(u"<7>", pos);
        const qsizetype b = a < 0 ? -1 : body.indexOf(u"</7>", a + 3);
        // An unclosed <7> stops the stripping, so it and everything after it stay in the text.
        if (a < 0 || b < 0)
            break;
        rest += body.mid(pos, a - pos);
        pos = b + 4;
    }
    rest += body.mid(pos);

    // One pass over the text: the cursor only moves forward.
    QStringView lines(rest);
    pos = 0;
    for (;;) {
        const qsizetype a = lines.indexOf(u"<2>", pos);
        if (a < 0)
            break;
        // The close tag is searched from pos, not from a, so a </2> lying before the next <2> is
        // found first and skipped as stray.
        const qsizetype b = lines.indexOf(u"</2>", pos);
        if (b < 0)
            break;
        if (b < a + 3) {
            // A stray close tag: skip past it.
            pos = b + 4;
            continue;
        }
        reply.Lines.append(lines.mid(a + 3, b - a - 3).toString());
        pos = b + 4;
    }
    return reply;
}

namespace {

// Takes "<tag>content</tag>" off the end of text.
bool TakeTail(QStringView &text, QStringView tag, QString *content)
{
    // The open tag used is the last one before the close tag. The text keeps everything before
    // that open tag for the next call.
    const QString close = u"</" + tag + u'>';
    const QString open = u'<' + tag + u'>';
    if (!text.endsWith(close))
        return false;
    const QStringView inner = text.first(text.size() - close.size());
    const qsizetype a = inner.lastIndexOf(open);
    if (a < 0)
        return false;
    *content = inner.mid(a + open.size()).toString();
    text = inner.first(a);
    return true;
}

} // namespace

ParsedEnvelope ParseEnvelope(QStringView envelope)
{
    ParsedEnvelope p;
    if (!envelope.startsWith(u"<a><c>") || !envelope.endsWith(u"</a>"))
        return p;
    QStringView tail = envelope.first(envelope.size() - 4);
    // The seven identity fields come off the end in the reverse of BuildEnvelope's order, r first
    // and k last. Any missing field leaves Valid false.
    if (!TakeTail(tail, u"r", &p.LoginKey) || !TakeTail(tail, u"q", &p.LoginTag) ||
        !TakeTail(tail, u"p", &p.Version) || !TakeTail(tail, u"o", &p.ClientKind) ||
        !TakeTail(tail, u"m", &p.DepartmentPassword) || !TakeTail(tail, u"l", &p.DepartmentNo) ||
        !TakeTail(tail, u"k", &p.CompanyId))
        return p;

    QStringView head = tail.mid(6); // after "<a><c>"
    const qsizetype endCall = head.indexOf(u"</c>");
    // A result of 0 or below also rejects an empty call number, as in <c></c>.
    if (endCall <= 0)
        return p;
    bool ok = false;
    p.CallNo = head.first(endCall).toInt(&ok);
    if (!ok)
        return p;
    head = head.mid(endCall + 4);
    if (head.startsWith(u"<d>")) {
        const qsizetype e = head.indexOf(u"</d>");
        if (e < 0)
            return p;
        p.Command = head.mid(3, e - 3).toString();
        head = head.mid(e + 4);
    }
    if (head.startsWith(u"<e>")) {
        // <e> must run to the end of the envelope; "<e></e>" gives empty params.
        if (!head.endsWith(u"</e>") || head.size() < 7)
            return p;
        p.Params = head.mid(3, head.size() - 7).toString();
        head = {};
    }
    // Valid only when nothing is left after the call number, command and params, so stray text
    // between fields fails.
    p.Valid = head.isEmpty();
    return p;
}

} // namespace comm
