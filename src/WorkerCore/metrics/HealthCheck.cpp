/*
 * Derives liveness and readiness verdicts from the engine status and EngineMetrics. judge checks
 * the status kind first, then an ongoing claim failure, then whether a claim succeeded within the
 * claim window. readiness puts draining ahead of that and also needs at least one answered claim.
 * Times in reasons are ISO 8601 in UTC.
 */
#include "metrics/HealthCheck.h"

#include "metrics/EngineMetrics.h"

#include <algorithm>

namespace {

QString isoTime(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODate);
}

} // namespace

std::chrono::seconds HealthCheck::claimWindow(qint64 pollIntervalSeconds) {
    // A negative interval counts as zero. An interval of 10 s gives max(30, 60) = 60 s; 30 s gives
    // 90 s.
    return std::chrono::seconds(std::max<qint64>(3 * std::max<qint64>(pollIntervalSeconds, 0), 60));
}

HealthCheck::Verdict HealthCheck::judge(const Facts& facts, const EngineMetrics& metrics) {
    switch (facts.status.kind) {
    case EngineStatus::Kind::stopped:
        return {false, QStringLiteral("stopped")};
    case EngineStatus::Kind::paused:
        return {false, QStringLiteral("paused")};
    case EngineStatus::Kind::error: {
        // The engine's own words ("Token rejected", "Not claiming: … free …").
        QString reason = facts.status.errorText;
        if (!reason.isEmpty()) {
            // Lowercases the first letter so the reason reads as a clause, e.g. "token rejected".
            reason[0] = reason[0].toLower();
        }
        return {false, reason};
    }
    case EngineStatus::Kind::running:
        break;
    }
    if (const std::optional<QDateTime> since = metrics.failingSince()) {
        const QString proxyFault = metrics.failingProxy();
        return {false, (proxyFault.isEmpty() ? QStringLiteral("server unreachable") : proxyFault) +
                           QStringLiteral(" since ") + isoTime(*since)};
    }
    // At capacity the staleness test is skipped because no claim is made. A failing streak is
    // still reported before this point.
    if (facts.atCapacity) {
        return {true, {}}; // busy: no claim is due until a slot frees
    }
    const std::optional<QDateTime> last = metrics.lastSuccessfulClaim();
    // Before any success, time counts from the metrics' creation, so a new worker gets one window
    // to get an answer.
    const QDateTime reference = last.value_or(metrics.createdAt());
    const qint64 window = claimWindow(facts.pollIntervalSeconds).count();
    // Only strictly longer than the window fails: with a 60 s window, 60 s passes and 61 s does
    // not.
    if (reference.secsTo(metrics.now()) > window) {
        return {false, last ? QStringLiteral("no successful claim since ") + isoTime(*last)
                            : QStringLiteral("no claim answered since the start at ") +
                                  isoTime(reference)};
    }
    return {true, {}};
}

HealthCheck::Verdict HealthCheck::readiness(const Facts& facts, const EngineMetrics& metrics) {
    // Draining wins over every other check, even when the engine is healthy.
    if (facts.draining) {
        return {false, facts.jobsInFlight == 1
                           ? QStringLiteral("draining: finishing 1 job before stopping")
                           : QStringLiteral("draining: finishing %1 jobs before stopping")
                                 .arg(facts.jobsInFlight)};
    }
    const Verdict health = judge(facts, metrics);
    if (!health.healthy) {
        return health;
    }
    // judge passes a new worker during its first window; readiness also needs a claim that was
    // actually answered.
    if (!metrics.lastSuccessfulClaim()) {
        return {false, QStringLiteral("no claim answered yet")};
    }
    return {true, {}};
}
