#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

// The small text files beside the program: Windows-1252, CR LF.
namespace shared {

// Splits bytes fed in pieces of any size into lines, as ReadTextLines reads
// a file: the result does not depend on where the pieces were cut.
class TextLineSplitter
{
public:
    TextLineSplitter(qsizetype maxLines, qsizetype maxLineLength);
    void Feed(QByteArrayView bytes);
    // True when maxLines lines are complete and further bytes are ignored.
    bool Full() const { return m_lines.size() >= m_maxLines; }
    // The lines, a last one without its end of line included.
    QStringList Finish();

private:
    void Take(char c);
    void Store();

    qsizetype m_maxLines;
    qsizetype m_maxLineLength;
    QStringList m_lines;
    QByteArray m_line;
    QByteArray m_head; // the first bytes, until it is clear whether they are a byte-order mark
    bool m_headDone = false;
    bool m_utf8 = false;
    bool m_afterCr = false; // a CR ended the last line; a LF right after it belongs to it
    bool m_pending = false; // a line has begun that is not stored yet
};

// Reads up to maxLines lines. Ends of line may be CR LF, LF alone or CR alone;
// a UTF-8 byte-order mark is skipped and the file then read as UTF-8. A line
// longer than maxLineLength bytes keeps its first maxLineLength bytes; reading
// stops after maxTotalBytes. Nothing when the file cannot be opened.
std::optional<QStringList> ReadTextLines(const QString &path, qsizetype maxLines,
                                         qsizetype maxLineLength = 64 * 1024,
                                         qsizetype maxTotalBytes = 16 * 1024 * 1024);

// The lines as such a file holds them: each ended by CR LF, in Windows-1252.
QByteArray TextLinesBytes(const QStringList &lines);

// Replaces the file as a whole (never half-written) with the lines, each
// ended by CR LF, in Windows-1252. False, with the reason in *error, when the
// file could not be written; the old file then stays as it was.
bool WriteTextLines(const QString &path, const QStringList &lines, QString *error = nullptr);

} // namespace shared
