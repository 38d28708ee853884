#pragma once

#include "async/WorkerError.h"

// A download that would not fit: refused before it fills the disk under the
// other jobs.
class DiskSpaceError : public WorkerError {
public:
    explicit DiskSpaceError(QString text)
        : m_text(std::move(text)) {}

    QString description() const override { return m_text; }

private:
    QString m_text;
};
