#pragma once

#include "engine/EngineObserver.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <array>
#include <functional>
#include <optional>

// The running figures of one engine, as its observer sees them: counters that
// only grow, the durations of finished jobs, and when claims last succeeded
// and since when they have been failing. Lives on the main thread.
class EngineMetrics : public EngineObserver {
public:
    using Clock = std::function<QDateTime()>;

    struct Histogram {
        QList<qint64> bucketCounts; // cumulative, one per upper bound
        qint64 count = 0;
        double sumSeconds = 0;
    };

    // `clock` gives the wall clock (UTC); the system's by default.
    explicit EngineMetrics(Clock clock = {});

    void claimEnded(ClaimResult result, const QString& proxyFault) override;
    void jobEnded(JobRecord::JobType type, bool completed,
                  std::chrono::milliseconds duration) override;
    void requestRetried(const QString& operation) override;
    void fileTransferred(Direction direction, qint64 bytes) override;

    // Upper bounds (seconds) of the duration histogram: a thumbnail takes
    // seconds, a 4K master of a long film hours.
    static const QList<double>& durationBounds();

    qint64 claims(ClaimResult result) const;
    qint64 jobs(JobRecord::JobType type, bool completed) const;
    Histogram durations(JobRecord::JobType type) const;
    // Retries by operation, sorted by name.
    QMap<QString, qint64> retries() const { return m_retries; }
    qint64 transferredBytes(Direction direction) const;

    QDateTime createdAt() const { return m_createdAt; }
    std::optional<QDateTime> lastSuccessfulClaim() const { return m_lastSuccessfulClaim; }
    // The first of the claims failing in a row; none once one succeeds.
    std::optional<QDateTime> failingSince() const { return m_failingSince; }
    // What the proxy said on the last failed claim, when the proxy failed it.
    QString failingProxy() const { return m_failingProxy; }
    QDateTime now() const { return m_clock(); }

private:
    Clock m_clock;
    QDateTime m_createdAt;
    std::array<qint64, 4> m_claims{};
    QHash<int, qint64> m_jobs; // by type * 2 + completed
    QHash<int, Histogram> m_durations;
    QMap<QString, qint64> m_retries;
    std::array<qint64, 2> m_transferred{};
    std::optional<QDateTime> m_lastSuccessfulClaim;
    std::optional<QDateTime> m_failingSince;
    QString m_failingProxy;
};
