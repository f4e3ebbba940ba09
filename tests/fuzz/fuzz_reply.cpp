// Feeds arbitrary bytes to the desk's reply decoder, once as received bytes
// and once as text. Both must agree with a plain, slow reading of the reply
// written the obvious way (cut the text down element by element), and what
// comes out must obey the format: no line breaks survive, nothing is found
// without "<1>".
#include "shared/text.h"
#include "shared/wire.h"

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

bool HasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

// A dropped <7> element leaves a mark no tag can contain, so tags never form
// across it; the mark is taken out of the lines afterwards.
constexpr QChar Dropped(0xFFFF);

bool First(const QString &text, const QString &open, const QString &close, QString *content)
{
    const qsizetype a = text.indexOf(open);
    const qsizetype b = text.indexOf(close);
    if (a < 0 || b < 0 || b < a + open.size())
        return false;
    *content = text.mid(a + open.size(), b - a - open.size());
    return true;
}

shared::DecodedReply Reference(QString text)
{
    shared::DecodedReply r;
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    const qsizetype start = text.indexOf(QLatin1String("<1>"));
    if (start < 0)
        return r;
    r.Started = true;
    text = text.mid(start + 3);
    First(text, QStringLiteral("<3>"), QStringLiteral("</3>"), &r.Result);
    First(text, QStringLiteral("<4>"), QStringLiteral("</4>"), &r.Message);
    QString order;
    if (First(text, QStringLiteral("<6>"), QStringLiteral("</6>"), &order)) {
        const double n = shared::LeadingNumber(order);
        r.Order = n == 1.0 ? 1 : n == 2.0 ? 2 : 0;
    }
    QString rest;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype a = text.indexOf(QLatin1String("<7>"), pos);
        const qsizetype b = a < 0 ? -1 : text.indexOf(QLatin1String("</7>"), a + 3);
        if (a < 0 || b < 0)
            break;
        rest += text.mid(pos, a - pos) + Dropped;
        pos = b + 4;
    }
    rest += text.mid(pos);
    for (;;) {
        const qsizetype a = rest.indexOf(QLatin1String("<2>"));
        const qsizetype b = rest.indexOf(QLatin1String("</2>"));
        if (a < 0 || b < 0)
            break;
        if (b >= a + 3)
            r.Lines.append(rest.mid(a + 3, b - a - 3).remove(Dropped));
        rest = rest.mid(b + 4);
    }
    return r;
}

bool Same(const shared::DecodedReply &x, const shared::DecodedReply &y)
{
    return x.Started == y.Started && x.Lines == y.Lines && x.Result == y.Result &&
           x.Message == y.Message && x.Order == y.Order;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const shared::DecodedReply fromBytes = shared::ParseReplyBytes(bytes);
    const shared::DecodedReply fromText = shared::ParseReply(shared::FromWin1252(bytes));

    if (!Same(fromBytes, fromText))
        __builtin_trap();
    // The plain reading copies the rest of the text per line; keep it to
    // inputs where that stays quick.
    if (size <= 64 * 1024 && !Same(fromBytes, Reference(shared::FromWin1252(bytes))))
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
