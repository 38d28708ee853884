/*
 * Mounts a size-limited tmpfs when constructed, can remount it read-only or read-write, and
 * detaches it on destruction only if the mount worked. Failed mounts keep the system's message in
 * m_error.
 */
#include "TmpfsMount.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace kwtest {

TmpfsMount::TmpfsMount(QString path, qint64 bytes)
    : m_path(std::move(path)) {
    QDir().mkpath(m_path);
    // 1048576 bytes give the option string "size=1048576".
    const QByteArray options = "size=" + QByteArray::number(bytes);
    if (::mount("tmpfs", QFile::encodeName(m_path).constData(), "tmpfs", 0, options.constData()) !=
        0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    m_mounted = true;
}

bool TmpfsMount::setReadOnly(bool readOnly) {
    // Leaving out MS_RDONLY on the remount switches back to read-write.
    const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    if (::mount("tmpfs", QFile::encodeName(m_path).constData(), "tmpfs", flags, nullptr) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

TmpfsMount::~TmpfsMount() {
    if (m_mounted) {
        // Detached: a file still open in a test must not leave the mount behind.
        ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
}

} // namespace kwtest
