/*
 * Records the engine observer's events as counters, cumulative duration histograms and
 * claim-failure state, and answers the accessors that HealthCheck reads. Every timestamp comes
 * from the injected clock, so a test can fix the time.
 */
#include "metrics/EngineMetrics.h"

namespace {

// Packs type and outcome into one key: type 3 completed gives 7 and failed gives 6, distinct for
// every pair.
int jobKey(JobRecord::JobType type, bool completed) {
    return int(type) * 2 + (completed ? 1 : 0);
}

} // namespace

// An empty clock falls back to the system's UTC time. m_createdAt can call m_clock here because
// m_clock is declared, and so initialised, first.
EngineMetrics::EngineMetrics(Clock clock)
    : m_clock(clock ? std::move(clock) : [] { return QDateTime::currentDateTimeUtc(); })
    , m_createdAt(m_clock()) {}

const QList<double>& EngineMetrics::durationBounds() {
    static const QList<double> bounds{1, 5, 15, 30, 60, 120, 300, 600, 1800, 3600, 7200};
    return bounds;
}

void EngineMetrics::claimEnded(ClaimResult result, const QString& proxyFault) {
    ++m_claims[std::size_t(result)];
    // A failed or lost claim keeps the first failure time of a streak and only refreshes the proxy
    // text; any other result ends the streak and stamps the success.
    if (result == ClaimResult::error || result == ClaimResult::answerLost) {
        if (!m_failingSince) {
            m_failingSince = m_clock();
        }
        m_failingProxy = proxyFault;
        return;
    }
    m_failingSince.reset();
    m_failingProxy.clear();
    m_lastSuccessfulClaim = m_clock();
}

void EngineMetrics::jobEnded(JobRecord::JobType type, bool completed,
                             std::chrono::milliseconds duration) {
    ++m_jobs[jobKey(type, completed)];
    Histogram& histogram = m_durations[int(type)];
    const QList<double>& bounds = durationBounds();
    // A type's buckets are sized on its first finished job.
    if (histogram.bucketCounts.isEmpty()) {
        histogram.bucketCounts.fill(0, bounds.size());
    }
    const double seconds = double(duration.count()) / 1000.0;
    // Cumulative: every bound at or above the duration is counted, so 45 s adds to the 60 through
    // 7200 buckets. A job over 7200 s adds only to count and sum.
    for (qsizetype i = 0; i < bounds.size(); ++i) {
        if (seconds <= bounds[i]) {
            ++histogram.bucketCounts[i];
        }
    }
    ++histogram.count;
    histogram.sumSeconds += seconds;
}

void EngineMetrics::requestRetried(const QString& operation) {
    ++m_retries[operation];
}

void EngineMetrics::fileTransferred(Direction direction, qint64 bytes) {
    // A negative byte count adds nothing, so the totals never shrink.
    m_transferred[std::size_t(direction)] += std::max<qint64>(bytes, 0);
}

qint64 EngineMetrics::claims(ClaimResult result) const {
    return m_claims[std::size_t(result)];
}

qint64 EngineMetrics::jobs(JobRecord::JobType type, bool completed) const {
    return m_jobs.value(jobKey(type, completed));
}

EngineMetrics::Histogram EngineMetrics::durations(JobRecord::JobType type) const {
    Histogram histogram = m_durations.value(int(type));
    // A type with no finished jobs still gets a full row of zero buckets.
    if (histogram.bucketCounts.isEmpty()) {
        histogram.bucketCounts.fill(0, durationBounds().size());
    }
    return histogram;
}

qint64 EngineMetrics::transferredBytes(Direction direction) const {
    return m_transferred[std::size_t(direction)];
}
