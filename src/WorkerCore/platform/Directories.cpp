/*
 * Creates folder chains one level at a time with mode 0700, and tests whether a folder can be
 * created by making and removing a probe folder.
 */
#include "platform/Directories.h"

#include "async/FileSystemError.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Directories {

void makePath(const QString& path) {
    // The path is made absolute and cleaned first, so the scan starts at the root and no "." or
    // ".." level reaches mkdir.
    const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    qsizetype end = 0;
    while (end < absolute.size()) {
        // end + 1 steps past the slash just found. For "/a/b" the levels are "/a" and then "/a/b".
        end = absolute.indexOf(QLatin1Char('/'), end + 1);
        if (end < 0) {
            end = absolute.size();
        }
        const QByteArray level = QFile::encodeName(absolute.left(end));
        if (::mkdir(level.constData(), 0700) == 0) {
            continue;
        }
        const int error = errno;
        // An existing folder (or a link to one) is used as it is; mkdir may
        // report it as EEXIST but also as EACCES or EROFS.
        struct stat info {};
        const bool exists = ::stat(level.constData(), &info) == 0;
        if (exists && S_ISDIR(info.st_mode)) {
            continue;
        }
        // A level that exists but is not a folder reports ENOTDIR, not mkdir's own error. The
        // error carries the requested path, not the failing level.
        throw FileSystemError(QStringLiteral("Cannot create folder"), path,
                              QString::fromLocal8Bit(std::strerror(exists ? ENOTDIR : error)));
    }
}

std::optional<QString> creationProblem(const QString& path) {
    // The process id in the name keeps concurrent processes from colliding on the same probe.
    const QByteArray probe =
        QFile::encodeName(path) + "/.kestrel-write-probe-" + QByteArray::number(::getpid());
    // A probe of that name that already exists is accepted and is removed next.
    if (::mkdir(probe.constData(), 0700) != 0 && errno != EEXIST) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    if (::rmdir(probe.constData()) != 0) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    return std::nullopt;
}

} // namespace Directories
