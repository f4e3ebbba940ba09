/*
 * Reads the desk's raw request bytes into an HttpRequest and writes the response bytes. The parser
 * checks the request line, then each header, then the method, then the script path and its p
 * parameter; it stops at the first failure with a status and a reason. Incomplete means the caller
 * should wait for more bytes, and any other status except Complete maps to a page through
 * ErrorPageFor. Replies are Windows-1252 text around the already encoded lines, and every response
 * closes the connection.
 */
#include "server/net/http.h"

#include "shared/text.h"
#include "shared/wire.h"

#include <cstring>

using namespace Qt::StringLiterals;

namespace server {

namespace {

bool IsToken(QByteArrayView s)
{
    // A header name or method must be non-empty and hold no blank, control, non-ASCII byte or
    // colon.
    if (s.isEmpty())
        return false;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == ':')
            return false;
    }
    return true;
}

// The separators start with CR, which comes only at the line ends, so
// memchr finds each candidate at once; several times quicker than
// QByteArrayView::indexOf or memmem for the few cuts every request needs.
qsizetype Find(QByteArrayView haystack, QByteArrayView needle)
{
    // A needle longer than the haystack can never match.
    if (haystack.size() < needle.size())
        return -1;
    const char *const begin = haystack.data();
    // last is the final position where the whole needle still fits, so memcmp never reads past the
    // end.
    const char *const last = begin + haystack.size() - needle.size();
    for (const char *p = begin; p <= last; ++p) {
        // memchr jumps to the next byte equal to the needle's first byte; after a failed compare,
        // the loop's ++p resumes just past that candidate.
        p = static_cast<const char *>(std::memchr(p, needle.front(), size_t(last - p + 1)));
        if (!p)
            return -1;
        if (std::memcmp(p, needle.data(), size_t(needle.size())) == 0)
            return p - begin;
    }
    return -1;
}

HttpRequest Refuse(HttpRequest r, ParseStatus status, const QString &why)
{
    // The fields parsed so far stay set, so the log can show them.
    r.Status = status;
    r.Error = why;
    return r;
}

} // namespace

HttpRequest ParseHttpRequest(QByteArrayView bytes)
{
    HttpRequest r;
    const qsizetype end = Find(bytes, "\r\n\r\n");
    if (end < 0) {
        // A bare LF or NUL early on cannot become a valid request.
        if (bytes.size() > MaxRequestBytes)
            return Refuse(r, ParseStatus::TooLarge, u"request over 64 KiB"_s);
        // With no blank line yet and the size within the limit, the status stays Incomplete.
        return r;
    }
    // end + 4 counts the head and its blank line. Example: end 65533 gives 65537, which is over
    // 65536 and refused. Bytes after the blank line are never looked at.
    if (end + 4 > MaxRequestBytes)
        return Refuse(r, ParseStatus::TooLarge, u"request over 64 KiB"_s);

    const QByteArrayView head = bytes.first(end);
    const qsizetype lineEnd = Find(head, "\r\n");
    // A head with no CRLF is the request line alone, with no headers.
    const QByteArrayView line = lineEnd < 0 ? head : head.first(lineEnd);
    for (const char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return Refuse(r, ParseStatus::Malformed, u"control character in request line"_s);
    }
    const qsizetype sp1 = line.indexOf(' ');
    const qsizetype sp2 = line.lastIndexOf(' ');
    // Both blanks must exist and all three parts must be non-empty. Example: "GET /a b HTTP/1.1"
    // passes here but fails the next check because the target holds a blank.
    if (sp1 <= 0 || sp2 <= sp1 + 1 || sp2 == line.size() - 1)
        return Refuse(r, ParseStatus::Malformed, u"request line not METHOD TARGET VERSION"_s);
    r.Method = line.first(sp1).toByteArray();
    r.Target = line.sliced(sp1 + 1, sp2 - sp1 - 1).toByteArray();
    r.Version = line.sliced(sp2 + 1).toByteArray();
    if (!IsToken(r.Method) || r.Target.contains(' '))
        return Refuse(r, ParseStatus::Malformed, u"bad method or target"_s);
    if (r.Version != "HTTP/1.1" && r.Version != "HTTP/1.0")
        return Refuse(r, ParseStatus::Malformed, u"not HTTP/1.x"_s);

    // Headers: "Name: value", obs-fold and bare names refused.
    QByteArrayView rest = lineEnd < 0 ? QByteArrayView() : head.sliced(lineEnd + 2);
    while (!rest.isEmpty()) {
        qsizetype e = Find(rest, "\r\n");
        const QByteArrayView h = e < 0 ? rest : rest.first(e);
        rest = e < 0 ? QByteArrayView() : rest.sliced(e + 2);
        const qsizetype colon = h.indexOf(':');
        // A line without a colon, or with a blank before it (as in folded lines), fails here.
        if (colon <= 0 || !IsToken(h.first(colon)))
            return Refuse(r, ParseStatus::Malformed, u"bad header line"_s);
        // Tab is the one control character allowed, since values may hold it.
        for (const char c : h) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7F)
                return Refuse(r, ParseStatus::Malformed, u"control character in header"_s);
        }
        const QByteArrayView name = h.first(colon);
        const QByteArrayView value = h.sliced(colon + 1).trimmed();
        // A GET of the desk carries no body; one announced is refused
        // rather than left in the stream.
        if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0 ||
            (name.compare("content-length", Qt::CaseInsensitive) == 0 && value != "0"))
            return Refuse(r, ParseStatus::Malformed, u"request with a body"_s);
    }

    // The method is checked only after the syntax, so a malformed request is answered 400 rather
    // than 405.
    if (r.Method != "GET")
        return Refuse(r, ParseStatus::BadMethod, u"method not GET"_s);

    static const QByteArray script = "/" + shared::ScriptName.toLatin1();
    const QByteArrayView target(r.Target);
    if (!target.startsWith(script))
        return Refuse(r, ParseStatus::NotFound, u"not the order script"_s);
    const QByteArrayView query = target.sliced(script.size());
    // A path that matches but has no query is Malformed, not NotFound.
    if (query.isEmpty() || query.front() != '?')
        return Refuse(r, ParseStatus::Malformed, u"no p parameter"_s);
    // p must be the first parameter and must not be empty.
    if (!query.startsWith(QByteArrayView("?p=")) || query.size() == 3)
        return Refuse(r, ParseStatus::Malformed, u"no p parameter"_s);
    r.Envelope = shared::UrlDecodeEnvelope(shared::FromWin1252(query.sliced(3)));
    r.Status = ParseStatus::Complete;
    return r;
}

namespace {

// The reply before and after its encoded lines, as text.
QString ReplyHead(const Reply &reply)
{
    QString head = u"<1>"_s;
    for (const QString &line : reply.Lines)
        head += u"<2>"_s + line + u"</2>"_s;
    return head;
}

QString ReplyTail(const Reply &reply)
{
    QString tail;
    if (!reply.Result.isEmpty())
        tail += u"<3>"_s + reply.Result + u"</3>"_s;
    if (!reply.Message.isEmpty())
        tail += u"<4>"_s + reply.Message + u"</4>"_s;
    // An Order of 0 writes no <6> element.
    if (reply.Order != 0)
        tail += u"<6>"_s + QString::number(reply.Order) + u"</6>"_s;
    // The end marker always comes last, even in an otherwise empty reply.
    tail += shared::EndMarker;
    return tail;
}

QByteArray Response(QByteArrayView status, QByteArrayView contentType, const QByteArray &body)
{
    QByteArray out;
    // The 160 extra bytes are room for the status line and headers.
    out.reserve(body.size() + 160);
    out += "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += contentType;
    out += "\r\nContent-Length: ";
    out += QByteArray::number(body.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}
} // namespace

QByteArray HttpReply(const Reply &reply)
{
    // EncodedLines are already Windows-1252 and go between the converted head and tail
    // unconverted, so they follow the Lines elements as further <2> elements.
    QByteArray body = shared::ToWin1252(ReplyHead(reply));
    body += reply.EncodedLines;
    body += shared::ToWin1252(ReplyTail(reply));
    return Response("200 OK", "text/html; charset=windows-1252", body);
}

QByteArray ErrorPage(int status)
{
    QByteArrayView reason = "Bad Request";
    switch (status) {
    case 404:
        reason = "Not Found";
        break;
    case 405:
        reason = "Method Not Allowed";
        break;
    case 413:
        reason = "Content Too Large";
        break;
    case 500:
        reason = "Internal Server Error";
        break;
    case 503:
        reason = "Service Unavailable";
        break;
    default:
        // Any other status becomes 400. Example: ErrorPage(418) answers "400 Bad Request".
        status = 400;
        break;
    }
    const QByteArray code = QByteArray::number(status);
    const QByteArray body = "<HTML><HEAD><TITLE>" + code + " ERROR</TITLE></HEAD><BODY><H1>" +
                            code + ' ' + reason.toByteArray() + "</H1></BODY></HTML>\r\n";
    const QByteArray statusLine = code + ' ' + reason.toByteArray();
    return Response(statusLine, "text/html", body);
}

QByteArray ErrorPageFor(ParseStatus status)
{
    switch (status) {
    case ParseStatus::TooLarge:
        return ErrorPage(413);
    case ParseStatus::NotFound:
        return ErrorPage(404);
    case ParseStatus::BadMethod:
        return ErrorPage(405);
    // Malformed, and also Incomplete or Complete if passed, get 400.
    default:
        return ErrorPage(400);
    }
}

} // namespace server
