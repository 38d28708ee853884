/*
 * Chooses the lock file's path and takes a non-blocking exclusive flock on it, leaving the
 * descriptor open so the lock lasts as long as the process.
 */
#include "platform/SingleInstanceLock.h"

#include <QDir>
#include <QFile>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

QString SingleInstanceLock::lockPath(const QString& dataDirectory, const QString& instance) {
    // mkpath also succeeds when the folder already exists. Only an empty path or a failed create
    // leads to /tmp, with the instance name added so named instances lock different files.
    if (dataDirectory.isEmpty() || !QDir().mkpath(dataDirectory)) {
        const QString fallback = QStringLiteral("/tmp/.kwr-lock");
        return instance.isEmpty() ? fallback : fallback + QLatin1Char('-') + instance;
    }
    return dataDirectory + QStringLiteral("/.singleton-lock");
}

bool SingleInstanceLock::tryAcquire(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath()); // a failure shows in the open below
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true; // the descriptor stays open until the process ends
}
