#pragma once

#include <QList>
#include <QStringView>

namespace testsupport {

// Where each title of a list header begins: the columns a row's fields must
// start at, found the plain way, apart from the server's own column plan.
inline QList<qsizetype> TitleStarts(QStringView header)
{
    QList<qsizetype> starts;
    for (qsizetype i = 0; i < header.size(); ++i) {
        if (header[i] != u' ' && (i == 0 || header[i - 1] == u' '))
            starts << i;
    }
    return starts;
}

} // namespace testsupport
