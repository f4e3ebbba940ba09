// Writes one row of the undelivered list from arbitrary stored bytes (the
// address and map reference as the database hands them over) and arbitrary
// numbers. The row must be one element with no tag, line break or end
// marker inside, and each text must read as CleanText and ToWin1252 give
// it, cut to its column's room: the writer does that by hand for the common
// texts and must never differ from them, nor write past the room it took.
#include "server/protocol/layout.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "tests/server/titlestarts.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

QString Expected(QByteArrayView stored, qsizetype room)
{
    const QString clean = server::CleanText(QString::fromUtf8(stored));
    return shared::FromWin1252(shared::ToWin1252(QStringView(clean).left(room)));
}

qint64 Take(const uint8_t *&data, size_t &size)
{
    qint64 v = 0;
    const size_t n = size < sizeof v ? size : sizeof v;
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Amounts and times within what a database of orders can hold: øre
    // below 10^15, instants between the years 1 and 9999.
    server::ListedOrder o;
    o.Key = Take(data, size);
    o.AmountOre = Take(data, size) % 1000000000000000;
    o.ExtraDiscount = int(Take(data, size));
    o.CreatedSecs = Take(data, size) % 253402300799;
    const QByteArrayView rest(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype cut = rest.indexOf('\0');
    const QByteArrayView address = cut < 0 ? rest : rest.first(cut);
    const QByteArrayView mapRef = cut < 0 ? QByteArrayView() : rest.sliced(cut + 1);
    o.Address = address;
    o.MapRef = mapRef;

    server::UndeliveredRows rows;
    rows.Add(o);
    rows.Add(o); // the second into the room the first left
    const QByteArray bytes = rows.Take();
    const QString text = shared::FromWin1252(bytes);
    const qsizetype half = text.size() / 2;
    if (text.size() % 2 != 0 || text.left(half) != text.mid(half))
        __builtin_trap();
    const QString row = text.left(half);
    if (!row.startsWith(u"<2>") || !row.endsWith(u"</2>") || row.count(u'<') != 2 ||
        row.count(u'>') != 2 || row.contains(u'\r') || row.contains(u'\n') ||
        row.contains(shared::EndMarker))
        __builtin_trap();

    const QString head = QStringLiteral("<2>") + QString::number(o.Key) + shared::FieldSeparator;
    if (!row.startsWith(head))
        __builtin_trap();
    const QString fields = row.sliced(head.size(), row.size() - head.size() - 4);
    const QList<qsizetype> starts = testsupport::TitleStarts(shared::UndeliveredHeader);
    const qsizetype addressRoom = starts[2] - starts[1] - 1;
    const qsizetype mapRefRoom = starts[3] - starts[2] - 1;
    // Trailing blanks of a row are cut, so a field is compared as far as
    // the row reaches.
    const auto same = [&](qsizetype at, qsizetype room, QByteArrayView stored) {
        const QString expected = Expected(stored, room).leftJustified(room, u' ');
        const QString got = fields.mid(at, room).leftJustified(room, u' ');
        return expected == got;
    };
    if (!same(starts[1], addressRoom, address) || !same(starts[2], mapRefRoom, mapRef))
        __builtin_trap();
    return 0;
}
