// Feeds arbitrary bytes, as the content of a settings or INI file, to the line
// reader in pieces of a size the input chooses. The lines must not depend on
// where the pieces were cut, must keep to the limits, and must carry no line
// break; the INI lookups and number readers run over them.
#include "app/settings.h"
#include "shared/text.h"
#include "shared/textfile.h"

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr qsizetype kMaxLines = 40;
constexpr qsizetype kMaxLineLength = 24;

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = 1 + data[0] % 17;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);

    shared::TextLineSplitter whole(kMaxLines, kMaxLineLength);
    whole.Feed(bytes);
    const QStringList lines = whole.Finish();

    shared::TextLineSplitter cut(kMaxLines, kMaxLineLength);
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        cut.Feed(bytes.sliced(at, std::min(piece, bytes.size() - at)));
    Check(cut.Finish() == lines);

    Check(lines.size() <= kMaxLines);
    app::IniTable table;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        Check(!line.contains(u'\r') && !line.contains(u'\n'));
        Check(line.size() <= kMaxLineLength);
        table[size_t(i)] = shared::Trim(line);
        const double n = shared::LeadingNumber(line);
        (void)shared::FormatNumber(n);
    }
    for (const QStringView key : {u"LOG", u"PRINT", u"SERVER", u""}) {
        const QString value = app::IniGetValue(table, key);
        Check(value == shared::Trim(value));
    }
    if (!lines.isEmpty()) {
        // A key taken from the input finds the first line that starts with it.
        const QString &first = table[0];
        const qsizetype eq = first.indexOf(u'=');
        if (eq > 0)
            Check(app::IniGetValue(table, QStringView(first).left(eq)) ==
                  shared::Trim(QStringView(first).mid(eq + 1)));
    }
    return 0;
}
