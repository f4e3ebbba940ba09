#include "platform/instancelock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {
namespace {

int OpenForReading(const QByteArray &path)
{
    int fd;
    do {
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Creates the file only if it is still missing: two copies starting at the
// same moment must end up locking the same file, never each their own.
void CreateIfMissing(const QByteArray &path, const QByteArray &content)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    qsizetype done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    ::close(fd);
}

} // namespace

LockResult LockForProcessLife(const QString &path, const QByteArray &initialContent)
{
    const QByteArray native = QFile::encodeName(path);
    int fd = OpenForReading(native);
    if (fd < 0 && errno == ENOENT) {
        CreateIfMissing(native, initialContent);
        fd = OpenForReading(native);
    }
    if (fd < 0)
        return LockResult::Unavailable;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return held ? LockResult::HeldElsewhere : LockResult::Unavailable;
    }
    // The descriptor stays open on purpose: closing it would drop the lock.
    return LockResult::Acquired;
}

} // namespace platform
