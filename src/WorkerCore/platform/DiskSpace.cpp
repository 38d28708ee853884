#include "platform/DiskSpace.h"

#include <QFile>
#include <QLocale>
#include <sys/statvfs.h>

namespace DiskSpace {

std::optional<qint64> availableBytes(const QString& path) {
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0) {
        return std::nullopt;
    }
    // f_bavail, not f_bfree: the blocks kept for root are no room for jobs.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

QString formatSize(qint64 bytes) {
    // The C locale: log lines read the same on every machine.
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

} // namespace DiskSpace
