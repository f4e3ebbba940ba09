#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>

// The desk's wire format: request envelope, its encoding, the HTTP request
// text and the tagged reply. Free of sockets and windows; the reference
// server uses the same definitions from the other side.
namespace shared {

// The client version sent in every request and shown in the main menu.
inline constexpr QStringView ClientVersion = u"233";
// Ends every reply; the desk reads until it has seen it.
inline constexpr QStringView EndMarker = u"!+!+!+";
inline constexpr QStringView ScriptName = u"krv201.php";
inline constexpr QStringView ClientKind = u"D";

// Column headers of the desk's lists; the server puts each field of a row
// at the position where its title begins.
inline constexpr QStringView UndeliveredHeader =
    u"Best.nr  Adresse                             Kartref    Beløp  Dato        Tid";
inline constexpr QStringView DriveBackHeader =
    u"Best.nr  Adresse                             Dato   Tid    Betaling  Beløp   X-Rab";
inline constexpr QStringView HistoryHeader =
    u"Best.nr  Adresse                        Beløp Bet    Dato        Tid   Status  Sjåf  Kjørt";

// Stand-ins in the URL-encoded envelope and inside the parameter text.
inline constexpr QChar UrlAmpersand = QChar(0x00B8); // for "&"
inline constexpr QChar UrlPercent = QChar(0x00B6);   // for "%"
inline constexpr QChar Apostrophe = QChar(0x00B4);   // for "'" inside <e>

// Who is asking: sent with every request.
struct Identity
{
    QString CompanyId;
    QString DepartmentNo;
    QString DepartmentPassword;
    QString LoginTag;    // <q>: from the last login reply
    double LoginKey = 0; // <r>: the department key of the last login reply
    QString Version = ClientVersion.toString();
};

// Apostrophe to "´", then backslash to "/"; only for the parameter text.
QString EscapeText(QStringView text);

// "<a><c>..</c>[<d>..</d>][<e>..</e>]<k>..</k>...<r>..</r></a>"
QString BuildEnvelope(int callNo, const QString &command, const QString &params,
                      const Identity &who);

// Blank to "+", "&" to "¸", "%" to "¶"; nothing else changes.
QString UrlEncodeEnvelope(QStringView envelope);
// The server's inverse of UrlEncodeEnvelope.
QString UrlDecodeEnvelope(QStringView encoded);

// The whole GET request as Windows-1252 bytes.
QByteArray HttpRequest(const QString &encodedEnvelope, const QString &host);

// A reply decoded without side effects; the link shows the message and
// obeys the order.
struct DecodedReply
{
    bool Started = false; // a "<1>" was found
    QStringList Lines;    // <2> lines in order
    QString Result;       // first <3>
    QString Message;      // first <4>
    int Order = 0;        // leading number of the first <6>
};
DecodedReply ParseReply(QStringView replyText);
// The same from the Windows-1252 bytes as received.
DecodedReply ParseReplyBytes(QByteArrayView replyBytes);

// What the server reads out of a request envelope. The identity is taken
// from the fixed tail, so a parameter text cannot forge it.
struct ParsedEnvelope
{
    bool Valid = false;
    int CallNo = 0;
    QString Command;
    QString Params;
    QString CompanyId;
    QString DepartmentNo;
    QString DepartmentPassword;
    QString ClientKind;
    QString Version;
    QString LoginTag;
    QString LoginKey;
};
ParsedEnvelope ParseEnvelope(QStringView envelope);

} // namespace shared
