#pragma once

#include <QListWidgetItem>

// Every list row carries the server key it stands for. The key is kept as a
// double so that a key outside the signed 32-bit range is neither lost nor
// corrupted.
namespace ui {

inline constexpr int ItemDataRole = Qt::UserRole;

inline double ItemData(const QListWidgetItem *item)
{
    return item ? item->data(ItemDataRole).toDouble() : 0.0;
}

inline void SetItemData(QListWidgetItem *item, double key) { item->setData(ItemDataRole, key); }

} // namespace ui
