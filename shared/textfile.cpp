/*
 * Reads and writes the small line files. ReadTextLines pushes a file through TextLineSplitter in
 * 16 KiB pieces until it is full or maxTotalBytes is passed. Feed holds the first bytes until they
 * prove or rule out a UTF-8 byte-order mark, Take splits at CR, LF or CR LF, and Store decodes
 * each line. Finish must come last, flushing held bytes and an unterminated line. Writing joins
 * all lines into CR LF text before saving.
 */
#include "shared/textfile.h"

#include "shared/text.h"

#include <QFile>
#include <QSaveFile>

#include <utility>

namespace shared {

namespace {
constexpr QByteArrayView kUtf8Bom("\xEF\xBB\xBF");
}

TextLineSplitter::TextLineSplitter(qsizetype maxLines, qsizetype maxLineLength)
    : m_maxLines(maxLines), m_maxLineLength(maxLineLength)
{}

void TextLineSplitter::Feed(QByteArrayView bytes)
{
    qsizetype i = 0;
    // Example: a file starting EF BB 41 holds EF, then EF BB, then fails at 41 and replays all
    // three bytes as ordinary text.
    while (!m_headDone && i < bytes.size()) {
        m_head += bytes[i++];
        if (m_head == kUtf8Bom) {
            m_utf8 = true;
            m_head.clear();
            m_headDone = true;
        } else if (!kUtf8Bom.startsWith(m_head)) {
            m_headDone = true;
            const QByteArray head = std::exchange(m_head, QByteArray());
            for (const char c : head)
                Take(c);
        }
    }
    for (; i < bytes.size() && !Full(); ++i)
        Take(bytes[i]);
}

void TextLineSplitter::Take(char c)
{
    if (Full())
        return;
    // Works across Feed calls too, so a CR LF cut between pieces ends just one line.
    if (c == '\n' && m_afterCr) {
        m_afterCr = false;
        return;
    }
    m_afterCr = c == '\r';
    if (c == '\r' || c == '\n') {
        Store();
        return;
    }
    m_pending = true;
    // Bytes past the limit are dropped, yet the line still ends only at its break.
    if (m_line.size() < m_maxLineLength)
        m_line += c;
}

void TextLineSplitter::Store()
{
    m_lines << (m_utf8 ? QString::fromUtf8(m_line) : FromWin1252(m_line));
    m_line.clear();
    m_pending = false;
}

QStringList TextLineSplitter::Finish()
{
    // A file shorter than a byte-order mark that began like one.
    if (!m_headDone) {
        m_headDone = true;
        const QByteArray head = std::exchange(m_head, QByteArray());
        for (const char c : head)
            Take(c);
    }
    // A trailing line without a break counts too, unless maxLines is already reached.
    if (m_pending && !Full())
        Store();
    return std::exchange(m_lines, QStringList());
}

std::optional<QStringList> ReadTextLines(const QString &path, qsizetype maxLines,
                                         qsizetype maxLineLength, qsizetype maxTotalBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    TextLineSplitter splitter(maxLines, maxLineLength);
    char buffer[16 * 1024];
    qsizetype total = 0;
    while (!splitter.Full() && total < maxTotalBytes) {
        const qint64 n = file.read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        splitter.Feed(QByteArrayView(buffer, n));
        total += n;
    }
    return splitter.Finish();
}

QByteArray TextLinesBytes(const QStringList &lines)
{
    QByteArray bytes;
    for (const QString &line : lines) {
        bytes += ToWin1252(line);
        bytes += "\r\n";
    }
    return bytes;
}

bool WriteTextLines(const QString &path, const QStringList &lines, QString *error)
{
    const QByteArray bytes = TextLinesBytes(lines);
    QSaveFile file(path);
    // Without commit the temporary file is discarded, leaving the old file untouched.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

} // namespace shared
