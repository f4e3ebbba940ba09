#pragma once

#include <QString>

namespace app {

// Appends one entry to HVLK.LOG beside the program when logging is on.
// Never fails towards the caller: a file error loses the entry only.
void WriteLog(const QString &message);

} // namespace app
