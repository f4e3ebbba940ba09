#pragma once

#include <QListWidgetItem>

class QListWidget;

// Every list row carries the server key it stands for. The key is kept as a
// double so that a key outside the signed 32-bit range is neither lost nor
// corrupted.
namespace ui {

inline constexpr int ItemDataRole = Qt::UserRole;

inline double ItemData(const QListWidgetItem *item)
{
    return item ? item->data(ItemDataRole).toDouble() : 0.0;
}

inline void SetItemData(QListWidgetItem *item, double key)
{
    item->setData(ItemDataRole, key);
}

// Selects the first row whose key equals key (numeric comparison); when none
// does, the list is left without selection, or with its first row selected if
// selectFirst is true and the list has rows.
void SelectByItemData(QListWidget *list, double key, bool selectFirst = false);

// The key of the selected row; 0 (none) when no row is selected.
double SelectedItemData(const QListWidget *list);

} // namespace ui
