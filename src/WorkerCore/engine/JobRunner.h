#pragma once

#include "api/UploadResult.h"
#include "engine/EngineObserver.h"
#include "engine/JobInputs.h"
#include "engine/RetryPolicy.h"
#include "records/JobRecord.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <exception>
#include <functional>
#include <stop_token>

class APIClient;
class DiskReservations;
class ActiveJobsBroadcaster;
class FFmpegRunner;
class JobHistoryStore;
class LogStore;

// Carries one claimed job from its scratch folder to completion, reporting each
// stage to the history, the server and the active list, in that order.
class JobRunner {
public:
    // The services every runner shares; the application builds one bundle.
    class Dependencies {
    public:
        virtual ~Dependencies() = default;
        virtual const APIClient& api() const = 0;
        virtual FFmpegRunner& ffmpeg() const = 0;
        virtual JobHistoryStore& history() const = 0;
        virtual LogStore& log() const = 0;
        virtual QString scratchRoot() const = 0;
        virtual ActiveJobsBroadcaster& activeJobs() const = 0;
        // How transient request failures are tried again.
        virtual RetryPolicy retryPolicy() const { return {}; }
        // Bytes a download must leave free in the scratch root; 0: no check.
        virtual qint64 minimumFreeScratchBytes() const { return 0; }
        // The bookings of concurrent downloads into the scratch root; none:
        // each download checks free space on its own.
        virtual DiskReservations* diskReservations() const { return nullptr; }
        // Who keeps figures about the engine; none: nobody.
        virtual EngineObserver* observer() const { return nullptr; }
        // Asked before the runner tells the server how the job ended (complete
        // or fail). False: a quit's recovery is already reporting the job, and
        // a second, different end must not follow. Once granted, the recovery
        // leaves the job to its runner.
        virtual bool takeEndReport(const QString& jobID) const {
            Q_UNUSED(jobID);
            return true;
        }
    };

    explicit JobRunner(const Dependencies& deps)
        : m_deps(deps) {}

    // Ends normally once the server has the result; otherwise throws the error
    // that ended the job, after the failure has been logged and reported.
    QCoro::Task<void> run(JobInputs inputs, std::stop_token stop = {});

    // The text sent to the server and stored in the record for a failure.
    static QString failureMessage(const std::exception& error);
    // A job id that is one safe folder name: not empty, ".", "..", no "/" or
    // NUL, at most 255 bytes.
    static bool isSafeJobID(const QString& id);
    // "input." + the file name's extension ("mov" without one, or with one that
    // is not letters and digits).
    static QString sourceFileName(const QString& fileName);
    // Completed or failed: the run recorded in that state is over.
    static bool hasEnded(JobRecord::State state) {
        return state == JobRecord::State::completed || state == JobRecord::State::failed;
    }

private:
    QCoro::Task<void> advance(QString jobID, JobRecord::State state, int percent,
                              std::stop_token stop);
    // Runs `attempt` until it succeeds, fails for good or the attempts run out;
    // each retry is logged with the operation's word ("download", "upload", ...).
    QCoro::Task<void> retrying(QString operation, QString jobID,
                               std::function<QCoro::Task<void>()> attempt, std::stop_token stop);
    QCoro::Task<void> failurePath(const JobInputs& inputs, const QString& jobDirectory,
                                  std::exception_ptr error);
    void markFailed(const QString& jobID, const QString& message);
    bool alreadyFailed(const QString& jobID) const;
    // Tells the observer the size of a file that has just moved whole.
    void noteTransfer(EngineObserver::Direction direction, const QString& path);
    QCoro::Task<void> recordCompletion(QString jobID, UploadResult uploaded,
                                       qint64 conversionSeconds);
    void upsertActive(const JobInputs& inputs, JobRecord::State state, int percent,
                      const QDateTime& startedAt);

    const Dependencies& m_deps;
};
