/*
 * Selects a list row by the key stored in its item data, and reads back the key of the selected
 * row.
 */
#include "ui/itemdata.h"

#include <QListWidget>

namespace ui {

void SelectByItemData(QListWidget *list, double key, bool selectFirst)
{
    list->clearSelection();
    // Clears the current row as well, so that when no key matches there is no current item and
    // SelectedItemData reports 0.
    list->setCurrentRow(-1, QItemSelectionModel::Clear);
    int found = -1;
    for (int row = 0; row < list->count(); ++row) {
        if (ItemData(list->item(row)) == key) {
            found = row;
            break;
        }
    }
    if (found < 0 && selectFirst && list->count() > 0)
        found = 0;
    if (found < 0)
        return;
    list->setCurrentRow(found, QItemSelectionModel::ClearAndSelect);
    list->scrollToItem(list->item(found));
}

double SelectedItemData(const QListWidget *list)
{
    const QListWidgetItem *item = list->currentItem();
    if (!item || !item->isSelected())
        return 0.0;
    return ItemData(item);
}

} // namespace ui
