// Feeds arbitrary bytes to the server's reading of a request: as a whole
// HTTP request, as the envelope it carries (Windows-1252, desk encoding)
// and, as the parameter text of an envelope built by the desk, to check
// that no parameter can change the identity the server reads.
#include "server/net/http.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace Qt::StringLiterals;

namespace {

void ParseAsHttp(QByteArrayView bytes)
{
    const server::HttpRequest r = server::ParseHttpRequest(bytes);
    if (r.Status != server::ParseStatus::Complete)
        return;
    // Only a whole GET of the order script within the size limit gets through.
    const qsizetype end = bytes.indexOf(QByteArrayView("\r\n\r\n"));
    if (end < 0 || end + 4 > server::MaxRequestBytes || r.Method != "GET" ||
        !r.Target.startsWith("/krv201.php?p="))
        __builtin_trap();
    shared::ParseEnvelope(r.Envelope);
}

void ParseAsEnvelope(const QString &text)
{
    const shared::ParsedEnvelope p = shared::ParseEnvelope(shared::UrlDecodeEnvelope(text));
    if (!p.Valid)
        return;
    // A valid envelope can only have come with its identity tail.
    if (!shared::UrlDecodeEnvelope(text).endsWith(u"</r></a>"))
        __builtin_trap();
}

void ParseAsParameters(const QString &text)
{
    shared::Identity who;
    who.CompanyId = u"1001"_s;
    who.DepartmentNo = u"1"_s;
    who.DepartmentPassword = u"DEMO"_s;
    who.LoginTag = u"tag42"_s;
    who.LoginKey = 7;
    constexpr shared::Command poll = shared::commands::DepaStatus;
    const shared::ParsedEnvelope p =
        shared::ParseEnvelope(shared::BuildEnvelope(poll.CallNo, poll.Name, text, who));
    const bool same =
        p.Valid && poll.Is(p.CallNo, p.Command) && p.CompanyId == who.CompanyId &&
        p.DepartmentNo == who.DepartmentNo && p.DepartmentPassword == who.DepartmentPassword &&
        p.LoginTag == who.LoginTag && p.LoginKey == u"7" && p.Params == shared::EscapeText(text);
    if (!same)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 70000)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    ParseAsHttp(bytes);
    const QString text = shared::FromWin1252(bytes);
    ParseAsEnvelope(text);
    ParseAsParameters(text);
    return 0;
}
