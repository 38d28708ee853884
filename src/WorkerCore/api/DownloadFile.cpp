/*
 * Writes a download into its partial file with plain POSIX calls, turning each failure into a
 * FileSystemError that carries strerror's text. open creates or continues the file, write sends
 * every byte, and commit closes it and then renames it over the destination. The destructor
 * removes the partial file unless it was committed or kept.
 */
#include "api/DownloadFile.h"

#include "async/FileSystemError.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

DownloadFile::DownloadFile(QString destination)
    : m_destination(std::move(destination)) {}

DownloadFile::~DownloadFile() {
    // Only an opened, uncommitted file is handled here; a kept one is closed but stays on disk for
    // the next attempt.
    if (m_opened && !m_committed) {
        if (m_kept) {
            ::close(std::exchange(m_fd, -1));
            return;
        }
        discard();
    }
}

void DownloadFile::open(bool append) {
    const QByteArray path = QFile::encodeName(partialPath());
    m_fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                  0600);
    if (m_fd < 0) {
        throw FileSystemError(QStringLiteral("Cannot write"), partialPath(), systemText(errno));
    }
    m_opened = true;
    m_written = 0;
    struct stat info {};
    if (append && ::fstat(m_fd, &info) == 0) {
        // On append the existing size counts as written, so a resumed file reports its whole
        // length; if fstat fails the count stays 0.
        m_written = qint64(info.st_size);
    }
}

void DownloadFile::write(const char* data, qint64 size) {
    qint64 left = size;
    while (left > 0) {
        // A write may take fewer bytes than asked; the loop sends the rest, and retries when a
        // signal interrupts it.
        const ssize_t n = ::write(m_fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileSystemError(QStringLiteral("Cannot write"), partialPath(), systemText(errno));
        }
        data += n;
        left -= n;
        m_written += n;
    }
}

void DownloadFile::commit() {
    // Taking the descriptor first means the destructor never closes it a second time, even when
    // close or rename throws.
    const int fd = std::exchange(m_fd, -1);
    // close(2) is where some file systems report a deferred write error.
    if (fd >= 0 && ::close(fd) != 0) {
        throw FileSystemError(QStringLiteral("Cannot write"), partialPath(), systemText(errno));
    }
    const QByteArray from = QFile::encodeName(partialPath());
    const QByteArray to = QFile::encodeName(m_destination);
    if (::rename(from.constData(), to.constData()) != 0) {
        throw FileSystemError(QStringLiteral("Cannot move download to"), m_destination,
                              systemText(errno));
    }
    m_committed = true;
}

void DownloadFile::discard() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    ::unlink(QFile::encodeName(partialPath()).constData()); // none there is fine
}
