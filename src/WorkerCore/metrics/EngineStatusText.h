#pragma once

#include "engine/EngineStatus.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace EngineStatusText {

// The engine status in words for an operator's tools (systemd's status line,
// the health answer): "Working: 2 of 4", "Idle", "Error: Token rejected",
// "Paused", "Stopped". While claims are failing (`failingSince`, the first of
// them) a running engine reads "Server unreachable since 10:34", as the
// desktop's pill does, or names the proxy when the proxy failed them
// (`proxyFault`).
QString describe(const EngineStatus& status, qint64 jobSlots,
                 const std::optional<QDateTime>& failingSince = std::nullopt,
                 const QDateTime& now = QDateTime::currentDateTime(),
                 const QString& proxyFault = {});

// "Server unreachable since 14:02" in local time, the date as well when it is
// not the day of `now`; "Proxy … refused the credentials (407) since 14:02"
// when the proxy is to blame.
QString unreachableText(const QDateTime& since, const QDateTime& now,
                        const QString& proxyFault = {});

} // namespace EngineStatusText
