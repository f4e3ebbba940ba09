#pragma once

#include <QString>

namespace app {

// Appends one entry to HVLK.LOG beside the program when logging is on.
// Never fails towards the caller: a file error loses the entry only.
void WriteLog(const QString &message);

// A log that has reached this size is renamed to HVLK.OLD (replacing the one
// before) and a new one begun, so that logging can never fill the disk.
inline constexpr qint64 LogRollOverBytes = 10 * 1024 * 1024;

} // namespace app
