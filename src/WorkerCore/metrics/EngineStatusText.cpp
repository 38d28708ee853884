/*
 * Turns the engine status into one line of text. A running engine whose claims are failing reports
 * the outage instead of its load.
 */
#include "metrics/EngineStatusText.h"

#include <QLocale>

QString EngineStatusText::unreachableText(const QDateTime& since, const QDateTime& now,
                                          const QString& proxyFault) {
    const QDateTime local = since.toLocalTime();
    const QLocale locale;
    QString when = locale.toString(local.time(), QLocale::ShortFormat);
    // Compares local calendar days, so a failure from yesterday 23:50 shows its date, while one
    // from this morning shows only the time.
    if (local.date() != now.toLocalTime().date()) {
        when = locale.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ') + when;
    }
    if (!proxyFault.isEmpty()) {
        // Only the first letter of the proxy text is raised, to start the sentence; the rest stays
        // as given.
        return proxyFault.at(0).toUpper() + proxyFault.mid(1) + QStringLiteral(" since ") + when;
    }
    return QStringLiteral("Server unreachable since ") + when;
}

QString EngineStatusText::describe(const EngineStatus& status, qint64 jobSlots,
                                   const std::optional<QDateTime>& failingSince,
                                   const QDateTime& now, const QString& proxyFault) {
    switch (status.kind) {
    case EngineStatus::Kind::running:
        // An outage outranks the Working and Idle texts.
        if (failingSince) {
            return unreachableText(*failingSince, now, proxyFault);
        }
        if (status.active == 0) {
            return QStringLiteral("Idle");
        }
        return QStringLiteral("Working: %1 of %2").arg(status.active).arg(jobSlots);
    case EngineStatus::Kind::error:
        return QStringLiteral("Error: ") + status.errorText;
    case EngineStatus::Kind::paused:
        return QStringLiteral("Paused");
    case EngineStatus::Kind::stopped:
        // Stopped falls out of the switch to the final return, which also covers values outside
        // the enum.
        break;
    }
    return QStringLiteral("Stopped");
}
