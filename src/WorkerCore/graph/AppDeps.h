/*
 * Implements JobRunner::Dependencies by handing back the references given at construction. The
 * retry policy and the observer are plain values that can be replaced after construction. The disk
 * reservations live here as one instance owned by the bundle.
 */
#pragma once

#include "engine/JobRunner.h"
#include "platform/DiskReservations.h"

// The one bundle of shared engine services, as the start-up graph builds it.
// Holds references: the graph owns every service for the life of the process.
class AppDeps : public JobRunner::Dependencies {
public:
    AppDeps(const APIClient& api, FFmpegRunner& ffmpeg, JobHistoryStore& history, LogStore& log,
            QString scratchRoot, ActiveJobsBroadcaster& activeJobs)
        : m_api(api)
        , m_ffmpeg(ffmpeg)
        , m_history(history)
        , m_log(log)
        , m_scratchRoot(std::move(scratchRoot))
        , m_activeJobs(activeJobs) {}

    const APIClient& api() const override { return m_api; }
    FFmpegRunner& ffmpeg() const override { return m_ffmpeg; }
    JobHistoryStore& history() const override { return m_history; }
    LogStore& log() const override { return m_log; }
    QString scratchRoot() const override { return m_scratchRoot; }
    ActiveJobsBroadcaster& activeJobs() const override { return m_activeJobs; }
    // Returned by value, so a later setRetryPolicy does not alter a policy a caller already holds.
    RetryPolicy retryPolicy() const override { return m_retryPolicy; }
    void setRetryPolicy(RetryPolicy policy) { m_retryPolicy = policy; }
    EngineObserver* observer() const override { return m_observer; }
    void setObserver(EngineObserver* observer) { m_observer = observer; }
    // The same instance on every call, so all reservations go through one place.
    DiskReservations* diskReservations() const override { return &m_diskReservations; }

private:
    const APIClient& m_api;
    FFmpegRunner& m_ffmpeg;
    JobHistoryStore& m_history;
    LogStore& m_log;
    QString m_scratchRoot;
    ActiveJobsBroadcaster& m_activeJobs;
    RetryPolicy m_retryPolicy;
    // Null until setObserver is called, so callers of observer() can receive null.
    EngineObserver* m_observer = nullptr;
    // Mutable so the const diskReservations() override can return a writable pointer to it.
    mutable DiskReservations m_diskReservations;
};
