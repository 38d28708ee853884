#pragma once

#include "records/JobRecord.h"

#include <QString>
#include <chrono>

// What the engine reports as it goes, for whoever keeps figures about it (the
// metrics endpoint). Called on the main thread as things happen; an observer
// only counts, it never throws and never waits.
class EngineObserver {
public:
    // answerLost: the claim reached the server, its answer never came back.
    enum class ClaimResult { job, noJob, error, answerLost };
    enum class Direction { download, upload };

    virtual ~EngineObserver() = default;

    // A claim the server answered (with a job or without one) or that failed;
    // `proxyFault` says so when it was the proxy that failed ("proxy … (https_proxy)
    // refused the credentials (407)"), empty otherwise.
    virtual void claimEnded(ClaimResult result, const QString& proxyFault) = 0;
    // A job's task ended; `completed` once the server has taken its result.
    virtual void jobEnded(JobRecord::JobType type, bool completed,
                          std::chrono::milliseconds duration) = 0;
    // One of a job's requests ("download", "progress", "upload", "complete",
    // "fail") failed and is about to be tried again.
    virtual void requestRetried(const QString& operation) = 0;
    // A job file moved whole: the source received, or the result sent.
    virtual void fileTransferred(Direction direction, qint64 bytes) = 0;
};
