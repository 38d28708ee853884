#pragma once

#include "async/WorkerError.h"

// A source that is not a media file the tools may read: its own content is
// at fault, not this machine.
class SourceRefusedError : public WorkerError {
public:
    explicit SourceRefusedError(QString kind)
        : m_kind(std::move(kind)) {}

    const QString& kind() const { return m_kind; }

    // "Source is a playlist (hls), not a media file".
    QString description() const override {
        return QStringLiteral("Source is a %1, not a media file").arg(m_kind);
    }

private:
    QString m_kind;
};
