#pragma once

#include <QRegularExpression>
#include <QStringList>

namespace testsupport {

// A printout line that holds text alone, centred or not: a heading.
inline bool HasLine(const QStringList &lines, const QString &text)
{
    for (const QString &line : lines) {
        if (line.trimmed() == text)
            return true;
    }
    return false;
}

// The rows of a settlement report whose amounts ("Beløp" and "X-rab", the
// last two titles) do not end exactly where their titles end, or are not
// written with øre like the sums below them. The rows are the lines between
// the rule under the title line and the next rule. A report without a title line gives
// itself back, so a missing table fails too.
inline QStringList MisplacedReportAmounts(const QStringList &lines)
{
    qsizetype header = -1;
    for (qsizetype i = 0; i < lines.size() && header < 0; ++i) {
        if (lines[i].startsWith(QLatin1StringView("Best.nr")))
            header = i;
    }
    if (header < 0)
        return lines;
    const QString &titles = lines[header];
    QList<qsizetype> ends;
    for (qsizetype i = 0; i < titles.size(); ++i) {
        if (titles[i] != u' ' && (i + 1 == titles.size() || titles[i + 1] == u' '))
            ends << i + 1;
    }
    if (ends.size() < 2)
        return {titles};
    static const QRegularExpression amountAtEnd(
        QStringLiteral("(^|\\s)-?\\d{1,3}( \\d{3})*,\\d\\d$"));
    QStringList bad;
    qsizetype first = header + 1;
    if (first < lines.size() && lines[first].startsWith(u'-'))
        ++first;
    for (qsizetype i = first; i < lines.size() && !lines[i].startsWith(u'-'); ++i) {
        const QString &row = lines[i];
        for (const qsizetype end : {ends[ends.size() - 2], ends.last()}) {
            const bool endsThere = row.size() == end || (row.size() > end && row[end] == u' ');
            if (!endsThere || !amountAtEnd.match(row.left(end)).hasMatch()) {
                bad << row;
                break;
            }
        }
    }
    return bad;
}

} // namespace testsupport
