#pragma once

#include "api/ClaimedJob.h"
#include "config/Settings.h"
#include "engine/CircuitBreaker.h"
#include "engine/EngineControlling.h"
#include "engine/JobInputs.h"
#include "engine/JobRunner.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <memory>
#include <optional>
#include <stop_token>

// The scheduler: a poll loop that claims jobs while slots are free, one task
// per claimed job, and the controls and status the interface sees.
class JobCoordinator : public QObject, public EngineControlling {
    Q_OBJECT

public:
    // What a job task runs, with the job's own services; a fresh JobRunner by
    // default. Tests replace it to control a job's timing.
    using JobExecutor = std::function<QCoro::Task<void>(JobInputs, const JobRunner::Dependencies&,
                                                        std::stop_token)>;

    using Status = EngineStatus;

    // How often a loop with no free slot looks again, besides being woken when
    // a job ends; settable so tests can tell the two apart.
    static constexpr std::chrono::milliseconds defaultRecheckInterval{250};
    void setRecheckInterval(std::chrono::milliseconds interval) { m_recheckInterval = interval; }

    // `clock` times the circuit breaker's back-off; the steady clock by default.
    JobCoordinator(const JobRunner::Dependencies& deps, Settings settings,
                   QObject* parent = nullptr, JobExecutor executor = {},
                   CircuitBreaker::Clock clock = {});
    ~JobCoordinator() override;

    EngineStatus status() const override;
    void start() override;
    void pause() override;
    void resume() override;
    void stop() override;
    void cancelJob(const QString& jobID) override;
    QMetaObject::Connection
    statusUpdates(QObject* context, std::function<void(const EngineStatus&)> receiver) override;
    QMetaObject::Connection
    activeJobUpdates(QObject* context,
                     std::function<void(const QList<ActiveJob>&)> receiver) override;
    // Also hands the stall limit to the ffmpeg runner.
    void applySettings(const Settings& settings) override;
    // Reports the records left in flight as failed. Records another pass is
    // already reporting are left to it, so none is reported twice.
    QCoro::Task<void> recoverStaleJobs() override;

    // Ends polling without cutting a claim already on the wire (a claim still
    // waiting for a connection is given up): when it returns, a job that claim
    // handed out is running and recorded like the others. Running jobs go on.
    QCoro::Task<void> stopPolling();
    // Every way out of the process: stopPolling, then, when asked, every job in
    // flight reported failed, including one claimed at the last moment; waits
    // for any recovery pass still reporting. `failureMessage` is what the
    // server and the records are told (empty: "worker process exited
    // unexpectedly", as for jobs a dead process left behind).
    QCoro::Task<void> shutDown(bool reportJobsFailed, QString failureMessage = {});
    // Ends once no recovery pass is reporting.
    QCoro::Task<void> recoveryFinished();
    // A runner may tell the server how its job ended unless a recovery is
    // already reporting it; from then on the recovery leaves it alone.
    bool takeEndReport(const QString& jobID);

    int activeRunners() const { return m_activeRunners; }
    // Nothing started here is still running: no poll loop winding down, no job,
    // no recovery pass. Teardown (tests) waits for this after `stop`.
    bool isIdle() const {
        return m_liveLoops == 0 && m_activeRunners == 0 && m_recovering.isEmpty();
    }
    bool isPolling() const { return m_poll != nullptr; }

    // Why claims are held back for this machine's sake, each none when not:
    // an unwritable scratch root, too little space, too many local failures.
    const std::optional<QString>& scratchProblem() const { return m_scratchProblem; }
    const std::optional<QString>& diskShortageText() const { return m_diskShortage; }
    const CircuitBreaker& breaker() const { return m_breaker; }
    // What the proxy said when it failed the last claim ("proxy … (https_proxy)
    // refused the credentials (407)"); empty when the last claim did not fail
    // at the proxy.
    const QString& claimProxyFault() const { return m_claimProxyFault; }

    // A claim response as a job, or none when it does not describe a whole one.
    static std::optional<JobInputs> jobInputs(const ClaimedJob& claimed);
    // "Linux " + the operating system's version text.
    static QString workerPlatform();

Q_SIGNALS:
    void statusChanged(const EngineStatus& status);
    // The poll loop has ended after a stop; for orderly shutdown and tests.
    void pollLoopEnded();
    // A claim succeeded and the server had nothing (drain mode watches this).
    void claimAnsweredNoJob();
    // A claim attempt failed, or got an answer (drain mode watches both).
    void claimFailed();
    void claimSucceeded();
    // A recovery pass has reported its records.
    void recoveryPassEnded();

private:
    struct PollControl {
        std::stop_source hard; // ends the loop and cuts the claim in flight
        std::stop_source soft; // ends the loop once the claim in flight is answered
        bool ended = false;
    };

    QCoro::Task<void> pollLoop(std::shared_ptr<PollControl> control);
    QCoro::Task<void> claimOnce(std::shared_ptr<PollControl> control, const QString& platform);
    QCoro::Task<void> jobTask(JobInputs inputs, std::stop_source source,
                              std::shared_ptr<const APIClient> api);
    QCoro::Task<void> failIncompleteClaim(std::shared_ptr<const APIClient> api, ClaimedJob claimed,
                                          std::stop_token stop);
    // Why a claimed job must not run: it is running, or already in the history.
    std::optional<QString> duplicateReason(const QString& jobID) const;
    void handleClaimError(const std::exception_ptr& error);
    // Why no job may be claimed now for want of disk space, or none.
    // The scratch reserve of the settings in bytes; 0 when off.
    qint64 reserveBytes() const;
    std::optional<QString> diskShortage() const;
    // Logs the start and the end of a shortage once each and shows it in the status.
    void noteDiskShortage(const std::optional<QString>& shortage);
    // "Not claiming: cannot write <root>: <reason>", or none.
    std::optional<QString> scratchUnwritable() const;
    void noteScratchProblem(const std::optional<QString>& problem);
    // Whether this pass may claim: the scratch root, the disk and the breaker
    // agree. Logs and publishes what changed.
    bool mayClaim();
    void noteJobEnded(const QString& jobID, const std::exception_ptr& error);
    void applyToolSettings();
    QCoro::Task<void> sleepPollInterval(std::stop_token stop);
    // Until a slot may have come free (a job ended, a resume, new settings), at
    // most the re-check interval; CancelledError when woken or stopped.
    QCoro::Task<void> waitForSlot(std::stop_token soft);
    void wakePollLoop();
    void publish();

    const JobRunner::Dependencies& m_deps;
    Settings m_settings;
    JobExecutor m_executor;
    std::shared_ptr<PollControl> m_poll;
    int m_liveLoops = 0;
    QSet<QString> m_recovering;
    // Jobs whose runner is reporting their end itself (complete or fail).
    QSet<QString> m_reportingEnd;
    // Running jobs a recovery has reported failed; their runners, still
    // ending, must not report them again.
    QSet<QString> m_recoveredRunning;
    // The client each running job was claimed with, for reports made on its behalf.
    QHash<QString, std::shared_ptr<const APIClient>> m_jobClients;
    int m_activeRunners = 0;
    // What recovery tells the server of the jobs it fails.
    QString m_recoveryMessage = QStringLiteral("worker process exited unexpectedly");
    bool m_paused = false;
    std::stop_source m_slotFreed;
    std::chrono::milliseconds m_recheckInterval = defaultRecheckInterval;
    QHash<QString, std::stop_source> m_runningTasks;
    std::optional<QString> m_pollError;
    QString m_claimProxyFault;
    std::optional<QString> m_diskShortage;
    std::optional<QString> m_scratchProblem;
    CircuitBreaker m_breaker;
    bool m_claimFailing = false;
};
