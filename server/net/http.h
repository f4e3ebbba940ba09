#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

// The server's side of the transport: a pure parser for the desk's GET
// request and the bytes of the answers. No sockets here.
namespace server {

// A request (line and headers) larger than this is refused unread.
inline constexpr qsizetype MaxRequestBytes = 64 * 1024;

enum class ParseStatus
{
    Incomplete, // the blank line after the headers has not come yet
    Complete,
    Malformed,
    TooLarge,
    NotFound,  // well-formed, but not the order script
    BadMethod, // well-formed, but not GET
};

struct HttpRequest
{
    ParseStatus Status = ParseStatus::Incomplete;
    QByteArray Method;
    QByteArray Target;
    QByteArray Version;
    // The envelope of "/krv201.php?p=...": the raw Windows-1252 bytes after
    // "p=" with the desk's stand-ins undone ("+" blank, "¸" "&", "¶" "%").
    // There is no %-decoding: the desk sends every other byte as it is.
    QString Envelope;
    QString Error; // why the request was refused, for the log
};

HttpRequest ParseHttpRequest(QByteArrayView bytes);

// One reply of the order protocol: "<1>" and the elements, then the end
// marker. Texts must already be clean (see CleanText).
struct Reply
{
    QStringList Lines; // <2>
    // More <2> elements after Lines, tags included, already in
    // Windows-1252: a list of thousands of rows is written as bytes at once.
    QByteArray EncodedLines;
    QString Result;  // <3>
    QString Message; // <4>
    int Order = 0;   // <6>, 0 for none
};

// The whole HTTP response in Windows-1252, for a connection closed after it:
// "<1><2>..</2>...<3>..</3><4>..</4><6>..</6>!+!+!+".
QByteArray HttpReply(const Reply &reply);
// An HTML error page whose title ends in "ERROR", which the desk recognises.
QByteArray ErrorPage(int status);
// The page for a request that failed to parse.
QByteArray ErrorPageFor(ParseStatus status);

} // namespace server
