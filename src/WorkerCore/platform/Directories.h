#pragma once

#include "async/FileSystemError.h"

#include <QString>
#include <optional>

namespace Directories {

// Creates `path` and any missing parents one level at a time, new levels with
// mode 0700; folders that exist are left as they are. Throws FileSystemError
// carrying the system's text (strerror) for the level that failed, e.g.
// "Not a directory" when a parent is a file.
void makePath(const QString& path);

// Why no folder can be made in `path` now, in the system's words ("Permission
// denied", "Read-only file system"), found by making and removing one; none
// when it can.
std::optional<QString> creationProblem(const QString& path);

} // namespace Directories
