#pragma once

#include <QByteArray>

#include <mutex>
#include <optional>
#include <unordered_map>

// The undelivered lists last sent, laid out, per department and list
// version, shared by the workers of one server. Every change to what the
// list shows changes the department's version in the same transaction, so
// a list kept for the version a request finds is the list it would read: a
// second desk of the department, or a reload by hand, costs no reading and
// no layout. The rows are read after the version, so a list kept may hold a
// change newer than its version; the desk then sees it early, and the
// version that follows is never found in here before it is read.
namespace server {

class ListCache
{
public:
    // At most this many bytes of lists are kept; the oldest go first.
    explicit ListCache(qsizetype capacityBytes = 32 * 1024 * 1024) : capacity_(capacityBytes) {}

    std::optional<QByteArray> Find(qint64 departmentKey, qint64 version) const;
    void Keep(qint64 departmentKey, qint64 version, const QByteArray &rows);

private:
    struct Entry
    {
        qint64 Version = 0;
        QByteArray Rows;
        quint64 Stored = 0; // order of storing, for the oldest first
    };

    mutable std::mutex mutex_;
    std::unordered_map<qint64, Entry> lists_;
    qsizetype capacity_;
    qsizetype bytes_ = 0;
    quint64 stored_ = 0;
};

} // namespace server
