/*
 * Fetches rows through GetRows and appends them to a list box, each row's key stored as its item's
 * data.
 */
#include "link/filllist.h"

#include "ui/itemdata.h"

#include <QListWidget>

namespace comm {

void FillList(const QString &command, QListWidget *list, const QString &params)
{
    if (list)
        AppendRows(list, GetRows(command, params));
}

void AppendRows(QListWidget *list, const QList<ListRow> &rows)
{
    QStringList texts;
    texts.reserve(rows.size());
    for (const ListRow &row : rows)
        texts.append(row.Text);
    // New rows go after any already there, so row i is item first + i: with 3 items present and 2
    // rows, the keys go to items 3 and 4.
    const int first = list->count();
    list->addItems(texts);
    for (int i = 0; i < rows.size(); ++i)
        ui::SetItemData(list->item(first + i), rows.at(i).Key);
}

} // namespace comm
