/*
 * Relays one job's encoding percent two ways. report shows each new value in the operator's list
 * at once and queues it, while a single send loop passes the newest queued value to the server and
 * skips repeats. finish stops both and waits for a loop still running.
 */
#include "engine/EncodingReporter.h"

#include "api/APIClient.h"
#include "engine/ActiveJob.h"
#include "engine/ActiveJobsBroadcaster.h"

// Both counters start at the percent already sent, so reporting that same value changes nothing.
EncodingReporter::EncodingReporter(const APIClient& api, ActiveJobsBroadcaster& activeJobs,
                                   JobInputs inputs, QDateTime startedAt, int sentPercent,
                                   std::stop_token stop)
    : m_api(api)
    , m_activeJobs(activeJobs)
    , m_inputs(std::move(inputs))
    , m_startedAt(std::move(startedAt))
    , m_stop(std::move(stop))
    , m_shown(sentPercent)
    , m_sent(sentPercent) {}

void EncodingReporter::report(int percent) {
    if (m_finished || percent == m_shown) {
        return;
    }
    m_shown = percent;
    m_activeJobs.upsert(ActiveJob{m_inputs.id, m_inputs.fileName, m_inputs.type,
                                  JobRecord::State::encoding, percent, m_startedAt});
    m_pending = percent;
    // Only one loop runs. Later values just overwrite m_pending, so 41, 42 and 43 arriving during
    // one request send 41 and then 43.
    if (!m_inFlight) {
        m_inFlight = true;
        m_sending.emplace(send());
    }
}

QCoro::Task<void> EncodingReporter::send() {
    while (m_pending && !m_finished) {
        const int percent = *std::exchange(m_pending, std::nullopt);
        if (percent == m_sent) {
            continue;
        }
        m_sent = percent;
        try {
            co_await m_api.reportProgress(m_inputs.id, percent, QStringLiteral("encoding"), m_stop);
        } catch (...) {
            // Encoding reports are advisory; a lost one is not a job failure.
        }
    }
    m_inFlight = false;
}

QCoro::Task<void> EncodingReporter::finish() {
    m_finished = true;
    if (m_inFlight && m_sending) {
        co_await std::move(*m_sending);
    }
}
