#include "engine/ScratchLeftovers.h"

#include "logging/LogStore.h"
#include "platform/DiskSpace.h"

#include <QFile>
#include <QList>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kCategory = QStringLiteral("recovery");

struct Removal {
    qint64 bytes = 0;
    int error = 0; // the first failure's errno
};

void fail(Removal& removal, int error) {
    if (removal.error == 0) {
        removal.error = error;
    }
}

// The entry names of the open folder `fd`, read in full before anything is
// removed (removing while reading leaves the listing undefined). `fd` stays open.
std::optional<QList<QByteArray>> entryNames(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return std::nullopt;
    }
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return std::nullopt;
    }
    QList<QByteArray> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.append(QByteArray(entry->d_name));
        }
    }
    ::closedir(dir);
    return names;
}

// Removes `name` in the folder `parentFd`; a folder is emptied first, through
// descriptors opened with O_NOFOLLOW, so a link swapped in is never entered.
// Nothing on another file system than `device` is touched: a mount inside the
// scratch root (a bind mount, NFS) belongs to someone else.
void removeEntry(int parentFd, const char* name, dev_t device, Removal& removal) {
    struct stat info {};
    if (::fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(removal, errno);
        return;
    }
    if (info.st_dev != device) {
        fail(removal, EXDEV);
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parentFd, name, 0) != 0) {
            fail(removal, errno);
            return;
        }
        if (S_ISREG(info.st_mode)) {
            removal.bytes += info.st_size;
        }
        return;
    }
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail(removal, errno);
        return;
    }
    // Checked again on the open folder: a mount made since the first look.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != device) {
        fail(removal, EXDEV);
        ::close(fd);
        return;
    }
    const std::optional<QList<QByteArray>> names = entryNames(fd);
    if (!names) {
        fail(removal, errno);
    } else {
        for (const QByteArray& child : *names) {
            removeEntry(fd, child.constData(), device, removal);
        }
    }
    ::close(fd);
    if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
        fail(removal, errno);
    }
}

} // namespace

int ScratchLeftovers::removeAll(const QString& scratchRoot, LogStore& log,
                                const std::function<bool(const QString&)>& isJobFolder) {
    const int rootFd =
        ::open(QFile::encodeName(scratchRoot).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        log.log(LogEvent::Level::warn, kCategory,
                QStringLiteral("Could not look for leftovers in %1: %2")
                    .arg(scratchRoot, QString::fromLocal8Bit(std::strerror(errno))));
        return 0;
    }
    const std::optional<QList<QByteArray>> names = entryNames(rootFd);
    if (!names) {
        log.log(LogEvent::Level::warn, kCategory,
                QStringLiteral("Could not look for leftovers in %1: %2")
                    .arg(scratchRoot, QString::fromLocal8Bit(std::strerror(errno))));
        ::close(rootFd);
        return 0;
    }
    struct stat rootInfo {};
    if (::fstat(rootFd, &rootInfo) != 0) {
        ::close(rootFd);
        return 0;
    }
    int removed = 0;
    for (const QByteArray& name : *names) {
        struct stat info {};
        if (::fstatat(rootFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(info.st_mode)) {
            continue; // gone meanwhile, a link or a file: not a job's folder
        }
        const QString kind = QStringLiteral("folder");
        const QString shownName = QFile::decodeName(name);
        if (!isJobFolder(shownName)) {
            continue; // the operator's, not a job's
        }
        Removal removal;
        removeEntry(rootFd, name.constData(), rootInfo.st_dev, removal);
        if (removal.error != 0) {
            log.log(
                LogEvent::Level::warn, kCategory,
                QStringLiteral("Could not remove leftover scratch %1 %2: %3")
                    .arg(kind, shownName, QString::fromLocal8Bit(std::strerror(removal.error))));
            continue;
        }
        ++removed;
        log.log(LogEvent::Level::info, kCategory,
                QStringLiteral("Removed leftover scratch %1 %2 (%3)")
                    .arg(kind, shownName, DiskSpace::formatSize(removal.bytes)));
    }
    ::close(rootFd);
    return removed;
}
