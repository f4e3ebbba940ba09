/*
 * Reads and writes the program's small text files. Reading splits raw bytes into lines by hand,
 * decoding each line as UTF-8 when the file starts with a byte-order mark and as Windows-1252
 * otherwise. Writing encodes every line to Windows-1252 and replaces the file through QSaveFile.
 */
#include "app/textfile.h"

#include "app/text.h"

#include <QFile>
#include <QSaveFile>

namespace app {

std::optional<QStringList> ReadTextLines(const QString &path, qsizetype maxLines,
                                         qsizetype maxLineLength, qsizetype maxTotalBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;

    QStringList lines;
    QByteArray line;
    bool utf8 = false;
    bool first = true;
    bool afterCr = false; // a CR ended the last line; a LF right after it belongs to it
    bool pending = false; // bytes (or an empty line start) not yet stored
    qsizetype total = 0;
    auto store = [&] {
        lines << (utf8 ? QString::fromUtf8(line) : FromWin1252(line));
        line.clear();
        pending = false;
    };

    char buffer[16 * 1024];
    // The limit is checked per 16 KiB chunk, so up to one chunk past maxTotalBytes can still be
    // read.
    while (lines.size() < maxLines && total < maxTotalBytes) {
        const qint64 n = file.read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        qsizetype i = 0;
        if (first) {
            first = false;
            if (n >= 3 && QByteArrayView(buffer, 3) == QByteArrayView("\xEF\xBB\xBF")) {
                utf8 = true;
                i = 3;
            }
        }
        for (; i < n && lines.size() < maxLines; ++i) {
            const char c = buffer[i];
            // CR LF counts as one end: "a\r\nb" gives "a","b", while "a\n\nb" keeps an empty line
            // between.
            if (c == '\n' && afterCr) {
                afterCr = false;
                continue;
            }
            afterCr = false;
            if (c == '\r' || c == '\n') {
                afterCr = c == '\r';
                store();
                continue;
            }
            pending = true;
            // Bytes past the limit are dropped, but the line is still marked pending, so an
            // over-long line is cut rather than split.
            if (line.size() < maxLineLength)
                line += c;
        }
        total += n;
    }
    // A last line without an end of line is kept; a file ending in CR LF adds no empty line.
    if (pending && lines.size() < maxLines)
        store();
    return lines;
}

bool WriteTextLines(const QString &path, const QStringList &lines, QString *error)
{
    QByteArray bytes;
    for (const QString &line : lines) {
        bytes += ToWin1252(line);
        bytes += "\r\n";
    }
    QSaveFile file(path);
    // Only commit replaces the target, so a short write or failed open leaves the old file
    // untouched.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

} // namespace app
