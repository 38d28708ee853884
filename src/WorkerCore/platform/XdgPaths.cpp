/*
 * Builds the agent's per-instance file locations from the XDG base-directory variables, falling
 * back to the usual folders under the home directory. It also finds helper tools, first beside the
 * installed executable, then on PATH. Each path function joins a base directory, the instance
 * folder name and a fixed tail; none of them creates anything on disk.
 */
#include "platform/XdgPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

QString baseDirectory(const char* variable, const QString& fallbackUnderHome) {
    const QString value = qEnvironmentVariable(variable);
    // Relative values are invalid by the XDG rules and must be ignored.
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
        return value;
    }
    // Example: XDG_DATA_HOME unset (or set to "data") with home /home/u gives
    // /home/u/.local/share.
    return QDir::homePath() + QLatin1Char('/') + fallbackUnderHome;
}

} // namespace

QString XdgPaths::folderName(const QString& instance) {
    return instance.isEmpty() ? QStringLiteral("KestrelWorker")
                              : QStringLiteral("KestrelWorker-") + instance;
}

bool XdgPaths::isValidInstanceName(const QString& instance) {
    // Anchored at both ends, so the whole name must match; an empty name fails the {1,32} count.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,32}$"));
    return pattern.match(instance).hasMatch();
}

QString XdgPaths::settingsFile(const QString& instance) {
    return baseDirectory("XDG_CONFIG_HOME", QStringLiteral(".config")) + QLatin1Char('/') +
           folderName(instance) + QStringLiteral("/KestrelWorker.conf");
}

QString XdgPaths::dataDirectory(const QString& instance) {
    return baseDirectory("XDG_DATA_HOME", QStringLiteral(".local/share")) + QLatin1Char('/') +
           folderName(instance);
}

QString XdgPaths::logDirectory(const QString& instance) {
    return baseDirectory("XDG_STATE_HOME", QStringLiteral(".local/state")) + QLatin1Char('/') +
           folderName(instance) + QStringLiteral("/logs");
}

QString XdgPaths::autostartDirectory() {
    return baseDirectory("XDG_CONFIG_HOME", QStringLiteral(".config")) +
           QStringLiteral("/autostart");
}

QString XdgPaths::bundledOrSystemTool(const QString& tool) {
    const QString bundled = QCoreApplication::applicationDirPath() +
                            QStringLiteral("/../libexec/kestrel-worker/") + tool;
    const QFileInfo info(bundled);
    if (info.isFile() && info.isExecutable()) {
        // canonicalFilePath resolves the ".." and any symlinks, so the returned path is absolute
        // with no ".." left in it.
        return info.canonicalFilePath();
    }
    // findExecutable returns an empty string when the tool is not on PATH.
    return QStandardPaths::findExecutable(tool);
}
