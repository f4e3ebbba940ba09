#include "server/protocol/listcache.h"

#include <algorithm>

namespace server {

std::optional<QByteArray> ListCache::Find(qint64 departmentKey, qint64 version) const
{
    const std::lock_guard lock(mutex_);
    const auto it = lists_.find(departmentKey);
    if (it == lists_.end() || it->second.Version != version)
        return std::nullopt;
    return it->second.Rows;
}

void ListCache::Keep(qint64 departmentKey, qint64 version, const QByteArray &rows)
{
    const std::lock_guard lock(mutex_);
    auto it = lists_.find(departmentKey);
    if (it != lists_.end()) {
        // A slower request may bring an older version than the one kept.
        if (it->second.Version > version)
            return;
        bytes_ -= it->second.Rows.size();
        lists_.erase(it);
    }
    if (rows.size() > capacity_ / 4)
        return;
    // Evictions are rare (a chain's lists are small), so the oldest is
    // looked for when needed rather than kept in order.
    while (bytes_ + rows.size() > capacity_ && !lists_.empty()) {
        const auto oldest =
            std::min_element(lists_.begin(), lists_.end(), [](const auto &a, const auto &b) {
                return a.second.Stored < b.second.Stored;
            });
        bytes_ -= oldest->second.Rows.size();
        lists_.erase(oldest);
    }
    lists_[departmentKey] = Entry{version, rows, ++stored_};
    bytes_ += rows.size();
}

} // namespace server
