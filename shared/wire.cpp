#include "shared/wire.h"

#include "shared/text.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace shared {

QString EscapeText(QStringView text)
{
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
    AddElement(out, u"r", shared::FormatNumber(who.LoginKey));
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
    // One pass: the server decodes every request it gets.
    QString out(encoded.size(), Qt::Uninitialized);
    QChar *to = out.data();
    for (const QChar c : encoded) {
        if (c == u'+')
            *to++ = u' ';
        else if (c == UrlAmpersand)
            *to++ = u'&';
        else if (c == UrlPercent)
            *to++ = u'%';
        else
            *to++ = c;
    }
    return out;
}

QByteArray HttpRequest(const QString &encodedEnvelope, const QString &host)
{
    const QString text = u"GET /" + ScriptName + u"?p=" + encodedEnvelope + u" HTTP/1.1\r\n" +
                         u"Host: " + host + u"\r\n" + u"Connection:   Keep -Alive\r\n" + u"\r\n";
    return shared::ToWin1252(text);
}

namespace {

// The reply decoder works on Windows-1252 bytes (as received) or on text
// alike. One forward pass finds every tag; the lines are then paired from
// the tag positions, so the time grows with the reply, never with the square
// of its line count.
template <typename Char> struct Scan
{
    const Char *p = nullptr;
    qsizetype n = 0;

    qsizetype FindChar(Char c, qsizetype from) const
    {
        if constexpr (sizeof(Char) == 1) {
            const void *hit = from < n ? std::memchr(p + from, c, size_t(n - from)) : nullptr;
            return hit ? static_cast<const Char *>(hit) - p : -1;
        } else {
            return QStringView(p, n).indexOf(QChar(c), from);
        }
    }
    // The first line break at or after from.
    qsizetype FindLineBreak(qsizetype from) const
    {
        const qsizetype cr = FindChar(Char('\r'), from);
        const qsizetype lf = FindChar(Char('\n'), from);
        return cr < 0 ? lf : lf < 0 ? cr : std::min(cr, lf);
    }
    qsizetype Find(const char *tag, qsizetype len, qsizetype from) const
    {
        for (qsizetype i = FindChar(Char(tag[0]), from); i >= 0;
             i = FindChar(Char(tag[0]), i + 1)) {
            if (At(i, tag, len))
                return i;
        }
        return -1;
    }
    bool At(qsizetype i, const char *tag, qsizetype len) const
    {
        if (i + len > n)
            return false;
        for (qsizetype k = 0; k < len; ++k) {
            if (p[i + k] != Char(tag[k]))
                return false;
        }
        return true;
    }
};

// Appends text [from, to) to out without its CR and LF characters. Each of
// the two is searched for only after the last one found was passed, so the
// copy stays one pass however the breaks are spread.
template <typename Char>
void Strip(const Scan<Char> &text, qsizetype from, qsizetype to, std::basic_string<Char> &out)
{
    out.reserve(out.size() + size_t(to - from));
    const Scan<Char> part{text.p, to};
    qsizetype cr = part.FindChar(Char('\r'), from);
    qsizetype lf = part.FindChar(Char('\n'), from);
    qsizetype pos = from;
    while (pos < to) {
        if (cr >= 0 && cr < pos)
            cr = part.FindChar(Char('\r'), pos);
        if (lf >= 0 && lf < pos)
            lf = part.FindChar(Char('\n'), pos);
        const qsizetype next = cr < 0 ? lf : lf < 0 ? cr : std::min(cr, lf);
        const qsizetype end = next < 0 ? to : next;
        out.append(text.p + pos, size_t(end - pos));
        pos = end + 1;
    }
}

// Positions of the opening and closing tags of one element, in order.
struct TagPositions
{
    std::vector<qsizetype> Open;
    std::vector<qsizetype> Close;
};

QString Text(const char *p, qsizetype n)
{
    return shared::FromWin1252(QByteArrayView(p, n));
}
QString Text(const char16_t *p, qsizetype n)
{
    return QString(reinterpret_cast<const QChar *>(p), n);
}

template <typename Char> DecodedReply ParseTagged(const Char *data, qsizetype size)
{
    DecodedReply reply;

    // Line breaks are insignificant and go before any tag is looked for, so
    // a tag broken by one still counts. Usually they stand only in the
    // headers; then the body is read where it lies, without a copy.
    const Scan<Char> raw{data, size};
    std::basic_string<Char> head;
    std::basic_string<Char> body;
    Scan<Char> s;
    qsizetype start = -1;
    const qsizetype rawStart = raw.Find("<1>", 3, 0);
    if (rawStart >= 0) {
        Strip(raw, 0, rawStart + 3, head);
        const Scan<Char> h{head.data(), qsizetype(head.size())};
        const qsizetype at = h.Find("<1>", 3, 0);
        if (at + 3 == h.n && raw.FindLineBreak(rawStart + 3) < 0) {
            s = raw;
            start = rawStart + 3;
        } else {
            body.assign(head, size_t(at + 3));
            Strip(raw, rawStart + 3, raw.n, body);
            s = {body.data(), qsizetype(body.size())};
            start = 0;
        }
    } else {
        Strip(raw, 0, raw.n, body);
        s = {body.data(), qsizetype(body.size())};
        const qsizetype at = s.Find("<1>", 3, 0);
        if (at >= 0)
            start = at + 3;
    }
    if (start < 0)
        return reply;
    reply.Started = true;

    // Tags <2> to <7> after the start, in order of position.
    TagPositions tags[8];
    for (qsizetype i = s.FindChar(Char('<'), start); i >= 0; i = s.FindChar(Char('<'), i + 1)) {
        const bool close = i + 1 < s.n && s.p[i + 1] == Char('/');
        const qsizetype d = i + (close ? 2 : 1);
        if (d + 1 >= s.n || s.p[d + 1] != Char('>'))
            continue;
        const Char digit = s.p[d];
        if (digit < Char('2') || digit > Char('7'))
            continue;
        auto &list = close ? tags[digit - Char('0')].Close : tags[digit - Char('0')].Open;
        list.push_back(i);
    }

    // The first element of a kind; a closing tag before the opening one
    // makes it absent.
    auto first = [&](int tag, QString *content) {
        const TagPositions &t = tags[tag];
        if (t.Open.empty() || t.Close.empty() || t.Close.front() < t.Open.front() + 3)
            return false;
        *content = Text(s.p + t.Open.front() + 3, t.Close.front() - t.Open.front() - 3);
        return true;
    };
    first(3, &reply.Result);
    first(4, &reply.Message);
    QString order;
    if (first(6, &order)) {
        const double n = shared::LeadingNumber(order);
        reply.Order = (n == 1.0) ? 1 : (n == 2.0) ? 2 : 0;
    }

    // <7> elements are dropped before the lines are read, so a line tag
    // inside one does not count.
    std::vector<std::pair<qsizetype, qsizetype>> dropped;
    {
        const TagPositions &t = tags[7];
        size_t o = 0, c = 0;
        qsizetype pos = 0;
        for (;;) {
            while (o < t.Open.size() && t.Open[o] < pos)
                ++o;
            if (o == t.Open.size())
                break;
            const qsizetype a = t.Open[o];
            while (c < t.Close.size() && t.Close[c] < a + 3)
                ++c;
            if (c == t.Close.size())
                break;
            pos = t.Close[c] + 4;
            dropped.emplace_back(a, pos);
        }
    }
    auto inDropped = [&dropped](qsizetype i, size_t &hint) {
        while (hint < dropped.size() && dropped[hint].second <= i)
            ++hint;
        return hint < dropped.size() && dropped[hint].first <= i;
    };

    // Lines: from the first <2> to the first </2> at or after the cursor,
    // then on after that </2>; a stray </2> before the next <2> is passed.
    const TagPositions &t = tags[2];
    reply.Lines.reserve(qsizetype(std::min(t.Open.size(), t.Close.size())));
    size_t o = 0, c = 0, hintO = 0, hintC = 0, hintLine = 0;
    qsizetype pos = 0;
    for (;;) {
        while (o < t.Open.size() && (t.Open[o] < pos || inDropped(t.Open[o], hintO)))
            ++o;
        while (c < t.Close.size() && (t.Close[c] < pos || inDropped(t.Close[c], hintC)))
            ++c;
        if (o == t.Open.size() || c == t.Close.size())
            break;
        const qsizetype a = t.Open[o];
        const qsizetype b = t.Close[c];
        pos = b + 4;
        if (b < a + 3)
            continue;
        // The content, less any <7> element inside it.
        qsizetype from = a + 3;
        while (hintLine < dropped.size() && dropped[hintLine].second <= from)
            ++hintLine;
        if (hintLine == dropped.size() || dropped[hintLine].first >= b) {
            reply.Lines.append(Text(s.p + from, b - from));
            continue;
        }
        QString line;
        for (size_t k = hintLine; k < dropped.size() && dropped[k].first < b; ++k) {
            line += Text(s.p + from, dropped[k].first - from);
            from = dropped[k].second;
        }
        line += Text(s.p + from, b - from);
        reply.Lines.append(line);
    }
    return reply;
}

} // namespace

DecodedReply ParseReply(QStringView replyText)
{
    return ParseTagged(reinterpret_cast<const char16_t *>(replyText.data()), replyText.size());
}

DecodedReply ParseReplyBytes(QByteArrayView replyBytes)
{
    return ParseTagged(replyBytes.data(), replyBytes.size());
}

namespace {

// Takes "<tag>content</tag>" off the end of text.
// The tags are single letters; the server takes seven of them from every
// request, so "</x>" and "<x>" are matched in place rather than built.
bool TakeTail(QStringView &text, QChar tag, QString *content)
{
    const char16_t close[] = {u'<', u'/', tag.unicode(), u'>'};
    const char16_t open[] = {u'<', tag.unicode(), u'>'};
    if (!text.endsWith(QStringView(close, 4)))
        return false;
    const QStringView inner = text.first(text.size() - 4);
    const qsizetype a = inner.lastIndexOf(QStringView(open, 3));
    if (a < 0)
        return false;
    *content = inner.mid(a + 3).toString();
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
    if (!TakeTail(tail, u'r', &p.LoginKey) || !TakeTail(tail, u'q', &p.LoginTag) ||
        !TakeTail(tail, u'p', &p.Version) || !TakeTail(tail, u'o', &p.ClientKind) ||
        !TakeTail(tail, u'm', &p.DepartmentPassword) || !TakeTail(tail, u'l', &p.DepartmentNo) ||
        !TakeTail(tail, u'k', &p.CompanyId))
        return p;

    QStringView head = tail.mid(6); // after "<a><c>"
    const qsizetype endCall = head.indexOf(u"</c>");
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
        if (!head.endsWith(u"</e>") || head.size() < 7)
            return p;
        p.Params = head.mid(3, head.size() - 7).toString();
        head = {};
    }
    p.Valid = head.isEmpty();
    return p;
}

} // namespace shared
