#pragma once

#include "engine/JobInputs.h"

#include <QCoroTask>
#include <QDateTime>
#include <optional>
#include <stop_token>

class APIClient;
class ActiveJobsBroadcaster;

// A job's encoding progress. ffmpeg reports several times a second; the
// server gets at most one report in flight per job, then the newest percent
// once it returns, never an unchanged one again, so a slow server cannot pile
// up requests. The operator's list shows each new percent at once.
class EncodingReporter {
public:
    EncodingReporter(const APIClient& api, ActiveJobsBroadcaster& activeJobs, JobInputs inputs,
                     QDateTime startedAt, int sentPercent, std::stop_token stop);
    EncodingReporter(const EncodingReporter&) = delete;
    EncodingReporter& operator=(const EncodingReporter&) = delete;

    void report(int percent);
    // The stage is over: nothing more is sent or shown. Waits for the report
    // in flight, so none reaches the server after the next stage's.
    QCoro::Task<void> finish();

private:
    QCoro::Task<void> send();

    const APIClient& m_api;
    ActiveJobsBroadcaster& m_activeJobs;
    JobInputs m_inputs;
    QDateTime m_startedAt;
    std::stop_token m_stop;
    int m_shown;
    int m_sent;
    std::optional<int> m_pending;
    bool m_inFlight = false;
    bool m_finished = false;
    std::optional<QCoro::Task<void>> m_sending;
};
