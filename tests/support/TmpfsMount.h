#pragma once

#include <QString>

namespace kwtest {

// A tmpfs of `bytes` mounted on the folder `path` (created if missing) for the
// life of this object, for disk-space cases that need a file system of a
// known size. Mounting needs root: check mounted() and skip with error().
class TmpfsMount {
public:
    TmpfsMount(QString path, qint64 bytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return m_mounted; }
    // Remounts read-only or read-write: a folder even root cannot write to.
    // False with the reason in error().
    bool setReadOnly(bool readOnly);
    // The system's reason when mounting failed.
    const QString& error() const { return m_error; }
    const QString& path() const { return m_path; }

private:
    QString m_path;
    QString m_error;
    bool m_mounted = false;
};

} // namespace kwtest
