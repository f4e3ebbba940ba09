// Feeds arbitrary bytes to the desk's reply decoder, once as received bytes
// and once as text: both readings must agree, and what comes out must obey
// the format (no line breaks survive, nothing is found without "<1>").
#include "app/text.h"
#include "link/wire.h"

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

bool HasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const comm::DecodedReply fromBytes = comm::ParseReplyBytes(bytes);
    const comm::DecodedReply fromText = comm::ParseReply(app::FromWin1252(bytes));

    if (fromBytes.Started != fromText.Started || fromBytes.Lines != fromText.Lines ||
        fromBytes.Result != fromText.Result || fromBytes.Message != fromText.Message ||
        fromBytes.Order != fromText.Order)
        __builtin_trap();
    if (!fromBytes.Started && (!fromBytes.Lines.isEmpty() || !fromBytes.Result.isEmpty() ||
                               !fromBytes.Message.isEmpty() || fromBytes.Order != 0))
        __builtin_trap();
    if (fromBytes.Order != 0 && fromBytes.Order != 1 && fromBytes.Order != 2)
        __builtin_trap();
    for (const QString &line : fromBytes.Lines) {
        if (HasLineBreak(line))
            __builtin_trap();
    }
    if (HasLineBreak(fromBytes.Result) || HasLineBreak(fromBytes.Message))
        __builtin_trap();
    return 0;
}
