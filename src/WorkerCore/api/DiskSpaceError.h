#pragma once

#include "async/WorkerError.h"

// A download that does not fit: refused before it fills the disk under the
// other jobs.
class DiskSpaceError : public WorkerError {
public:
    enum class Kind {
        notEnough,     // would not fit even with no other job: the job fails
        waitForOthers, // fits once other jobs' downloads and files are gone
    };

    DiskSpaceError(Kind kind, QString text)
        : m_kind(kind)
        , m_text(std::move(text)) {}
    explicit DiskSpaceError(QString text)
        : DiskSpaceError(Kind::notEnough, std::move(text)) {}

    Kind kind() const { return m_kind; }
    QString description() const override { return m_text; }

private:
    Kind m_kind;
    QString m_text;
};
