#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The small text files beside the program: Windows-1252, CR LF.
namespace app {

// Reads up to maxLines lines. Ends of line may be CR LF, LF alone or CR alone;
// a UTF-8 byte-order mark is skipped and the file then read as UTF-8. A line
// longer than maxLineLength bytes keeps its first maxLineLength bytes; reading
// stops after maxTotalBytes. Nothing when the file cannot be opened.
std::optional<QStringList> ReadTextLines(const QString &path, qsizetype maxLines,
                                         qsizetype maxLineLength = 64 * 1024,
                                         qsizetype maxTotalBytes = 16 * 1024 * 1024);

// Replaces the file as a whole (never half-written) with the lines, each
// ended by CR LF, in Windows-1252. False, with the reason in *error, when the
// file could not be written; the old file then stays as it was.
bool WriteTextLines(const QString &path, const QStringList &lines, QString *error = nullptr);

} // namespace app
