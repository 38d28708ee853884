#pragma once

#include <QString>
#include <optional>

namespace DiskSpace {

// Bytes an ordinary user may still write on the file system holding `path`,
// or none when the system cannot say (the path is gone, say).
std::optional<qint64> availableBytes(const QString& path);

// A size for the operator as QLocale prints it, binary units with one decimal:
// "1.2 GB", "512.0 kB", "0 bytes".
QString formatSize(qint64 bytes);

} // namespace DiskSpace
