/*
 * Implements the reveal as an asynchronous ShowItems call to the session bus file manager. It
 * falls back to opening the containing folder when the bus is not connected or the call returns an
 * error. Every path ends in one revealFinished or revealFailed signal.
 */
#include "views/log/FileManagerReveal.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>

const QString FileManagerReveal::service = QStringLiteral("org.freedesktop.FileManager1");
const QString FileManagerReveal::objectPath = QStringLiteral("/org/freedesktop/FileManager1");
const QString FileManagerReveal::interface = QStringLiteral("org.freedesktop.FileManager1");

FileManagerReveal::FileManagerReveal(QDBusConnection bus, FolderOpener openFolder, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_openFolder(openFolder ? std::move(openFolder) : FolderOpener([](const QUrl& folder) {
        return QDesktopServices::openUrl(folder);
    })) {}

void FileManagerReveal::reveal(const QString& path) {
    // The path is made absolute first, because both the file URI and the fallback folder need a
    // full path.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (!m_bus.isConnected()) {
        openFolderOf(absolute);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, objectPath, interface, QStringLiteral("ShowItems"));
    // No startup id: this is not a launch the desktop can track for us.
    call << QStringList{QUrl::fromLocalFile(absolute).toString()} << QString();
    // The watcher is parented to this object so it goes away with it if no reply arrives;
    // otherwise it deletes itself in the handler.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, absolute](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                if (finished->isError()) {
                    openFolderOf(absolute);
                    return;
                }
                emit revealFinished(true);
            });
}

void FileManagerReveal::openFolderOf(const QString& path) {
    const QFileInfo info(path);
    // A folder opens itself, while a file opens the folder holding it.
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    if (!m_openFolder(QUrl::fromLocalFile(folder))) {
        emit revealFailed(folder);
        return;
    }
    emit revealFinished(false);
}
