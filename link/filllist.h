#pragma once

#include "link/comm.h"

class QListWidget;

namespace comm {

// GetRows appended to a list box, each key as its row's item data. The list
// is not cleared here.
void FillList(const QString &command, QListWidget *list, const QString &params);
// Appends the rows to the list box in one insertion.
void AppendRows(QListWidget *list, const QList<ListRow> &rows);

} // namespace comm
