#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

enum class LockResult
{
    Acquired,      // this process holds the lock until it ends
    HeldElsewhere, // another open of the file holds it: a copy already runs
    Unavailable,   // the file could neither be found nor created, or not opened
};

// Opens the file for reading and takes an exclusive lock on the open file,
// kept for the rest of the life of the process and released by the system
// when it ends. A missing file is first created with initialContent; an
// existing one is used as it is. The descriptor is not inherited by child
// processes, so a command started from the program cannot keep the lock alive.
LockResult LockForProcessLife(const QString &path, const QByteArray &initialContent);

} // namespace platform
