#pragma once

#include "api/APIClient.h"
#include "engine/JobRunner.h"

#include <functional>

// A job's services: the shared ones, but the API client as it stood when the
// job was claimed, so the job ends on the server that handed it out even when
// the server URL changes meanwhile.
class ClaimedJobDeps : public JobRunner::Dependencies {
public:
    // `takeEndReport` answers for the coordinator that runs the job; none:
    // as the shared services say.
    ClaimedJobDeps(const JobRunner::Dependencies& shared, APIClient api, qint64 keepFreeBytes,
                   std::function<bool(const QString&)> takeEndReport = {})
        : m_shared(shared)
        , m_api(std::move(api))
        , m_keepFreeBytes(keepFreeBytes)
        , m_takeEndReport(std::move(takeEndReport)) {}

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
    DiskReservations* diskReservations() const override { return m_shared.diskReservations(); }
    bool takeEndReport(const QString& jobID) const override {
        return m_takeEndReport ? m_takeEndReport(jobID) : m_shared.takeEndReport(jobID);
    }

private:
    const JobRunner::Dependencies& m_shared;
    APIClient m_api;
    qint64 m_keepFreeBytes;
    std::function<bool(const QString&)> m_takeEndReport;
};
