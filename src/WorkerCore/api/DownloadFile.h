#pragma once

#include <QByteArray>
#include <QString>

// The file a download is written to as it arrives: "<destination>.part",
// renamed over the destination only once the body is known to be whole.
// Plain system calls so a failure keeps the system's reason ("No space left on
// device"), and no sync on commit: a scratch input needs no durability and a
// multi-GB flush would stall the event loop.
class DownloadFile {
public:
    explicit DownloadFile(QString destination);
    ~DownloadFile(); // removes the partial file unless committed
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // Throw FileSystemError with the system's text. `append` continues a
    // partial file left by an earlier attempt; `written()` then counts it.
    void open(bool append = false);
    void write(const char* data, qint64 size);
    void write(const QByteArray& bytes) { write(bytes.constData(), bytes.size()); }
    void commit();
    // Leaves the partial file on disk for a resumed attempt.
    void keep() { m_kept = true; }

    qint64 written() const { return m_written; }
    QString partialPath() const { return m_destination + QStringLiteral(".part"); }

private:
    void discard();

    QString m_destination;
    int m_fd = -1;
    qint64 m_written = 0;
    bool m_opened = false;
    bool m_committed = false;
    bool m_kept = false;
};
