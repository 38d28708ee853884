#pragma once

#include "api/APIClient.h"
#include "engine/JobRunner.h"

// A job's services: the shared ones, but the API client as it stood when the
// job was claimed, so the job ends on the server that handed it out even when
// the server URL changes meanwhile.
class ClaimedJobDeps : public JobRunner::Dependencies {
public:
    ClaimedJobDeps(const JobRunner::Dependencies& shared, APIClient api, qint64 keepFreeBytes)
        : m_shared(shared)
        , m_api(std::move(api))
        , m_keepFreeBytes(keepFreeBytes) {}

    const APIClient& api() const override { return m_api; }
    FFmpegRunner& ffmpeg() const override { return m_shared.ffmpeg(); }
    JobHistoryStore& history() const override { return m_shared.history(); }
    LogStore& log() const override { return m_shared.log(); }
    QString scratchRoot() const override { return m_shared.scratchRoot(); }
    ActiveJobsBroadcaster& activeJobs() const override { return m_shared.activeJobs(); }
    RetryPolicy retryPolicy() const override { return m_shared.retryPolicy(); }
    // The disk reserve as the settings said when the job was claimed.
    qint64 minimumFreeScratchBytes() const override { return m_keepFreeBytes; }
    EngineObserver* observer() const override { return m_shared.observer(); }

private:
    const JobRunner::Dependencies& m_shared;
    APIClient m_api;
    qint64 m_keepFreeBytes;
};
