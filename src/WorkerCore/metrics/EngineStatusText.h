#pragma once

#include "engine/EngineStatus.h"

#include <QString>

namespace EngineStatusText {

// The engine status in words for an operator's tools (systemd's status line,
// the health answer): "Working: 2 of 4", "Idle", "Error: Token rejected",
// "Paused", "Stopped".
QString describe(const EngineStatus& status, qint64 jobSlots);

} // namespace EngineStatusText
