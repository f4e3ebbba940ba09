// Feeds arbitrary bytes to the server's reading of a request: the envelope
// as it arrives in the query (Windows-1252, desk encoding) and, as the
// parameter text of an envelope built by the desk, to check that no
// parameter can change the identity the server reads.
#include "app/text.h"
#include "link/wire.h"

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace Qt::StringLiterals;

namespace {

void ParseAsEnvelope(const QString &text)
{
    const comm::ParsedEnvelope p = comm::ParseEnvelope(comm::UrlDecodeEnvelope(text));
    if (!p.Valid)
        return;
    // A valid envelope can only have come with its identity tail.
    if (!comm::UrlDecodeEnvelope(text).endsWith(u"</r></a>"))
        __builtin_trap();
}

void ParseAsParameters(const QString &text)
{
    comm::Identity who;
    who.CompanyId = u"1001"_s;
    who.DepartmentNo = u"1"_s;
    who.DepartmentPassword = u"DEMO"_s;
    who.LoginTag = u"tag42"_s;
    who.LoginKey = 7;
    const comm::ParsedEnvelope p =
        comm::ParseEnvelope(comm::BuildEnvelope(5, u"DEPASTATUS"_s, text, who));
    const bool same =
        p.Valid && p.CallNo == 5 && p.Command == u"DEPASTATUS" && p.CompanyId == who.CompanyId &&
        p.DepartmentNo == who.DepartmentNo && p.DepartmentPassword == who.DepartmentPassword &&
        p.LoginTag == who.LoginTag && p.LoginKey == u"7" && p.Params == comm::EscapeText(text);
    if (!same)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 70000)
        return 0;
    const QString text =
        app::FromWin1252(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    ParseAsEnvelope(text);
    ParseAsParameters(text);
    return 0;
}
