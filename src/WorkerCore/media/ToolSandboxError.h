#pragma once

#include "async/WorkerError.h"

// A tool run that had to be confined and could not be.
class ToolSandboxError : public WorkerError {
public:
    explicit ToolSandboxError(QString reason)
        : m_reason(std::move(reason)) {}

    const QString& reason() const { return m_reason; }

    // "cannot confine ffmpeg: Landlock is not available (…)".
    QString description() const override {
        return QStringLiteral("cannot confine ffmpeg: ") + m_reason;
    }

private:
    QString m_reason;
};
