#include "metrics/EngineStatusText.h"

QString EngineStatusText::describe(const EngineStatus& status, qint64 jobSlots) {
    switch (status.kind) {
    case EngineStatus::Kind::running:
        if (status.active == 0) {
            return QStringLiteral("Idle");
        }
        return QStringLiteral("Working: %1 of %2").arg(status.active).arg(jobSlots);
    case EngineStatus::Kind::error:
        return QStringLiteral("Error: ") + status.errorText;
    case EngineStatus::Kind::paused:
        return QStringLiteral("Paused");
    case EngineStatus::Kind::stopped:
        break;
    }
    return QStringLiteral("Stopped");
}
