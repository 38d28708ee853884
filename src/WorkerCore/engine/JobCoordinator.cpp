#include "engine/JobCoordinator.h"

#include "api/APIClient.h"
#include "api/APIError.h"
#include "async/CancelledError.h"
#include "async/FileSystemError.h"
#include "async/Sleep.h"
#include "config/KeychainError.h"
#include "engine/ActiveJobsBroadcaster.h"
#include "engine/ClaimedJobDeps.h"
#include "engine/EngineObserver.h"
#include "logging/LogStore.h"
#include "media/FFmpegRunner.h"
#include "platform/Directories.h"
#include "platform/DiskSpace.h"
#include "records/JobHistoryStore.h"

#include <QCoroSignal>
#include <QFileInfo>
#include <QPointer>
#include <QSysInfo>
#include <algorithm>
#include <functional>
#include <limits>
#include <sys/utsname.h>

namespace {

const QString kTokenRejected = QStringLiteral("Token rejected");
const QString kDiskCategory = QStringLiteral("disk");
const QString kScratchCategory = QStringLiteral("scratch");
const QString kBreakerCategory = QStringLiteral("breaker");
// How long a quit waits for runners that are telling the server how their job
// ended: one idle limit. A server that keeps them longer leaves the job in
// flight, and the next start reports it.
constexpr std::chrono::seconds kEndReportGrace{30};
// How long a quit waits for a running job to stop before reporting it: its
// tool is killed at most this long after the stop.
constexpr std::chrono::seconds kRunnerStopGrace{5};
constexpr qint64 kMebibyte = qint64(1) << 20;

QCoro::Task<void> runWithJobRunner(JobInputs inputs, const JobRunner::Dependencies& deps,
                                   std::stop_token stop) {
    JobRunner runner(deps);
    co_await runner.run(std::move(inputs), stop);
}

// The status a failed claim calls for: the server's answer says the token is
// not accepted (401, or 403), or the token cannot be read at all.
std::optional<QString> pollErrorFor(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const APIError& apiError) {
        if (apiError.kind() == APIError::Kind::unauthorized ||
            (apiError.kind() == APIError::Kind::clientError && apiError.statusCode() == 403)) {
            return kTokenRejected;
        }
    } catch (const KeychainError& keychainError) {
        if (keychainError.errorCase() == KeychainError::Case::locked) {
            return QStringLiteral("Keyring locked");
        }
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

JobCoordinator::JobCoordinator(const JobRunner::Dependencies& deps, Settings settings,
                               QObject* parent, JobExecutor executor, CircuitBreaker::Clock clock)
    : QObject(parent)
    , m_deps(deps)
    , m_settings(std::move(settings))
    , m_executor(std::move(executor))
    , m_breaker(std::move(clock)) {
    if (!m_executor) {
        m_executor = runWithJobRunner;
    }
    applyToolSettings();
}

JobCoordinator::~JobCoordinator() {
    // The loop and the job tasks hold this object weakly; stopping lets them end.
    if (m_poll) {
        m_poll->hard.request_stop();
        m_poll->soft.request_stop();
    }
    for (std::stop_source& source : m_runningTasks) {
        source.request_stop();
    }
}

EngineStatus JobCoordinator::status() const {
    if (!m_poll) {
        return EngineStatus::stopped();
    }
    if (m_paused) {
        return EngineStatus::paused();
    }
    for (const std::optional<QString>& hold :
         {m_scratchProblem, m_diskShortage, m_breaker.holdText()}) {
        if (hold) {
            return EngineStatus::error(*hold);
        }
    }
    if (m_pollError) {
        return EngineStatus::error(*m_pollError);
    }
    return EngineStatus::running(m_activeRunners);
}

void JobCoordinator::publish() {
    Q_EMIT statusChanged(status());
}

void JobCoordinator::start() {
    if (m_poll) {
        return;
    }
    m_paused = false;
    m_pollError.reset();
    m_diskShortage.reset();
    m_scratchProblem.reset();
    m_poll = std::make_shared<PollControl>();
    pollLoop(m_poll);
    publish();
}

void JobCoordinator::pause() {
    m_paused = true;
    publish();
}

void JobCoordinator::resume() {
    m_paused = false;
    wakePollLoop();
    publish();
}

void JobCoordinator::stop() {
    if (m_poll) {
        m_poll->hard.request_stop();
        m_poll->soft.request_stop();
        m_poll.reset();
    }
    m_paused = false;
    // Moved out first: a stop callback may end a task, which edits the table.
    const QHash<QString, std::stop_source> running = std::exchange(m_runningTasks, {});
    for (std::stop_source source : running) {
        source.request_stop();
    }
    publish();
}

QCoro::Task<void> JobCoordinator::stopPolling() {
    const std::shared_ptr<PollControl> control = m_poll;
    if (!control) {
        co_return;
    }
    control->soft.request_stop();
    QPointer<JobCoordinator> self(this);
    while (!control->ended) {
        co_await qCoro(this, &JobCoordinator::pollLoopEnded);
        if (!self) {
            co_return;
        }
    }
    if (m_poll == control) {
        m_poll.reset();
        m_paused = false;
        publish();
    }
}

QCoro::Task<void> JobCoordinator::shutDown(bool reportJobsFailed, QString failureMessage) {
    QPointer<JobCoordinator> self(this);
    if (!failureMessage.isEmpty()) {
        m_recoveryMessage = failureMessage;
    }
    co_await stopPolling();
    if (self && reportJobsFailed) {
        try {
            co_await recoverStaleJobs();
        } catch (...) {
            // Quitting goes on: the next start recovers whatever is left.
        }
    }
    if (self) {
        co_await recoveryFinished();
    }
    // A runner already telling the server how its job ended is given time to
    // finish: cut off, its job would stay in flight and be reported again,
    // differently, by the next start.
    const auto deadline = std::chrono::steady_clock::now() + kEndReportGrace;
    const std::chrono::milliseconds step(50);
    const std::stop_token never;
    while (self && !m_reportingEnd.isEmpty() && std::chrono::steady_clock::now() < deadline) {
        co_await sleepFor(step, never);
    }
}

bool JobCoordinator::takeEndReport(const QString& jobID) {
    if (m_recovering.contains(jobID) || m_recoveredRunning.contains(jobID)) {
        return false;
    }
    m_reportingEnd.insert(jobID);
    return true;
}

QCoro::Task<void> JobCoordinator::recoveryFinished() {
    // A pass started earlier (at launch, or by a first quit) may still be
    // reporting: leaving now would cut its reports short.
    QPointer<JobCoordinator> self(this);
    while (self && !m_recovering.isEmpty()) {
        co_await qCoro(this, &JobCoordinator::recoveryPassEnded);
    }
}

void JobCoordinator::cancelJob(const QString& jobID) {
    const auto it = m_runningTasks.constFind(jobID);
    if (it != m_runningTasks.constEnd()) {
        std::stop_source source = it.value();
        source.request_stop();
    }
}

QMetaObject::Connection
JobCoordinator::statusUpdates(QObject* context, std::function<void(const EngineStatus&)> receiver) {
    receiver(status());
    return connect(this, &JobCoordinator::statusChanged, context, std::move(receiver));
}

QMetaObject::Connection
JobCoordinator::activeJobUpdates(QObject* context,
                                 std::function<void(const QList<ActiveJob>&)> receiver) {
    return m_deps.activeJobs().subscribe(context, std::move(receiver));
}

void JobCoordinator::applySettings(const Settings& settings) {
    m_settings = settings;
    applyToolSettings();
    wakePollLoop(); // more slots may be free now
}

void JobCoordinator::applyToolSettings() {
    // Each ffmpeg run takes these as it starts; runs under way keep theirs.
    m_deps.ffmpeg().setStallLimit(
        std::chrono::seconds(std::max<qint64>(m_settings.stallTimeout, 0)));
    m_deps.ffmpeg().setPriority(m_settings.processPriority);
    const ToolSandbox::Limits limits{std::max<qint64>(m_settings.toolFileSizeLimitMB, 0) *
                                         kMebibyte,
                                     std::max<qint64>(m_settings.toolMemoryLimitMB, 0) * kMebibyte};
    m_deps.ffmpeg().setSandbox(
        m_deps.ffmpeg().sandbox().withPolicy(m_settings.toolSandbox, limits));
}

qint64 JobCoordinator::reserveBytes() const {
    const qint64 reserveMB = std::clamp<qint64>(m_settings.minimumFreeScratchMB, 0,
                                                std::numeric_limits<qint64>::max() / kMebibyte);
    return reserveMB * kMebibyte;
}

std::optional<QString> JobCoordinator::diskShortage() const {
    const qint64 reserve = reserveBytes();
    if (reserve <= 0) {
        return std::nullopt;
    }
    const QString root = m_deps.scratchRoot();
    const std::optional<qint64> available = DiskSpace::availableBytes(root);
    if (!available) {
        return std::nullopt; // unknown: the job's own writes say what is wrong
    }
    if (*available >= reserve) {
        return std::nullopt;
    }
    return QStringLiteral("Not claiming: %1 free in %2, %3 reserved")
        .arg(DiskSpace::formatSize(*available), root, DiskSpace::formatSize(reserve));
}

void JobCoordinator::noteDiskShortage(const std::optional<QString>& shortage) {
    if (shortage.has_value() == m_diskShortage.has_value()) {
        return;
    }
    // Category "disk", never "poll": a full disk is not an unreachable server.
    if (shortage) {
        m_deps.log().log(LogEvent::Level::warn, kDiskCategory, *shortage);
    } else {
        m_deps.log().log(LogEvent::Level::info, kDiskCategory,
                         QStringLiteral("Disk space available again"));
    }
    m_diskShortage = shortage;
    publish();
}

std::optional<QString> JobCoordinator::scratchUnwritable() const {
    const QString root = m_deps.scratchRoot();
    // A root removed while the worker runs (a cleaner of the temporary
    // folder, an operator) is made again, as each job's folder would be.
    if (!QFileInfo::exists(root)) {
        try {
            Directories::makePath(root);
        } catch (const FileSystemError& error) {
            return QStringLiteral("Not claiming: cannot write %1: %2")
                .arg(root, error.platformText());
        }
    }
    if (const std::optional<QString> reason = Directories::creationProblem(root)) {
        return QStringLiteral("Not claiming: cannot write %1: %2").arg(root, *reason);
    }
    return std::nullopt;
}

void JobCoordinator::noteScratchProblem(const std::optional<QString>& problem) {
    if (problem == m_scratchProblem) {
        return;
    }
    if (problem) {
        m_deps.log().log(LogEvent::Level::error, kScratchCategory, *problem);
    } else {
        m_deps.log().log(LogEvent::Level::info, kScratchCategory,
                         QStringLiteral("Scratch folder writable again: ") + m_deps.scratchRoot());
    }
    m_scratchProblem = problem;
    publish();
}

bool JobCoordinator::mayClaim() {
    // Every job needs a folder of its own in the root: without one, each
    // claim would only turn into a failure.
    const std::optional<QString> unwritable = scratchUnwritable();
    noteScratchProblem(unwritable);
    const std::optional<QString> shortage = unwritable ? m_diskShortage : diskShortage();
    noteDiskShortage(shortage);
    if (m_breaker.refresh()) {
        m_deps.log().log(LogEvent::Level::info, kBreakerCategory,
                         QStringLiteral("Trying one job again after %1 failed in a row")
                             .arg(m_breaker.failuresInARow()));
        publish();
    }
    return !unwritable && !shortage && m_breaker.allowsClaim();
}

void JobCoordinator::noteJobEnded(const QString& jobID, const std::exception_ptr& error) {
    QString reason;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            reason = describeCurrentException();
        }
    }
    const CircuitBreaker::State before = m_breaker.state();
    if (!m_breaker.jobEnded(jobID, CircuitBreaker::outcomeOf(error), reason)) {
        return;
    }
    if (m_breaker.state() == CircuitBreaker::State::open) {
        m_deps.log().log(LogEvent::Level::error, kBreakerCategory, *m_breaker.holdText());
    } else if (before != CircuitBreaker::State::closed) {
        m_deps.log().log(LogEvent::Level::info, kBreakerCategory,
                         QStringLiteral("A job completed: claiming again"), jobID);
    }
}

std::optional<JobInputs> JobCoordinator::jobInputs(const ClaimedJob& claimed) {
    if (!claimed.claimed || !claimed.jobID || !claimed.jobType || !claimed.fileName) {
        return std::nullopt;
    }
    JobInputs inputs;
    inputs.id = *claimed.jobID;
    inputs.fileName = *claimed.fileName;
    if (*claimed.jobType == QLatin1String("thumbnail")) {
        inputs.type = JobRecord::JobType::thumbnail;
    } else if (*claimed.jobType == QLatin1String("preview")) {
        inputs.type = JobRecord::JobType::preview;
    } else {
        inputs.type = JobRecord::JobType::prores; // "prores" and anything unknown
    }
    inputs.preserveAudio = claimed.preserveAudio.value_or(false);
    return inputs;
}

QString JobCoordinator::workerPlatform() {
    utsname names{};
    const QString kernel =
        ::uname(&names) == 0 ? QString::fromLocal8Bit(names.sysname) : QStringLiteral("Linux");
    return kernel + QLatin1Char(' ') + QSysInfo::prettyProductName();
}

QCoro::Task<void> JobCoordinator::sleepPollInterval(std::stop_token stop) {
    co_await sleepFor(std::chrono::seconds(std::max<qint64>(m_settings.pollInterval, 0)), stop);
}

QCoro::Task<void> JobCoordinator::waitForSlot(std::stop_token soft) {
    // Woken as soon as a job ends: with short jobs, a fixed re-check alone
    // would leave the freed slot empty for much of its length.
    m_slotFreed = std::stop_source();
    std::stop_source wake = m_slotFreed;
    const std::stop_callback<std::function<void()>> onStop(
        soft, [wake]() mutable { wake.request_stop(); });
    co_await sleepFor(m_recheckInterval, wake.get_token());
}

void JobCoordinator::wakePollLoop() {
    m_slotFreed.request_stop();
}

QCoro::Task<void> JobCoordinator::pollLoop(std::shared_ptr<PollControl> control) {
    QPointer<JobCoordinator> self(this);
    const QString platform = workerPlatform();
    const std::stop_token soft = control->soft.get_token();
    ++m_liveLoops;
    while (self && !soft.stop_requested()) {
        try {
            if (m_paused || m_activeRunners >= m_settings.maxConcurrency) {
                co_await waitForSlot(soft);
                continue;
            }
            if (mayClaim()) {
                co_await claimOnce(control, platform);
            } else {
                co_await sleepPollInterval(soft);
            }
        } catch (const CancelledError&) {
            // A stop ends the sleep early; the next test ends the loop.
        }
    }
    control->ended = true;
    if (self) {
        --m_liveLoops;
        Q_EMIT self->pollLoopEnded();
    }
}

std::optional<QString> JobCoordinator::duplicateReason(const QString& jobID) const {
    if (m_runningTasks.contains(jobID)) {
        return QStringLiteral("it is running");
    }
    try {
        // A run that has ended here does not stop a new one: the server
        // requeued the job and is waiting for it to be run and reported.
        const std::optional<JobRecord> record = m_deps.history().record(jobID);
        if (record && !JobRunner::hasEnded(record->state)) {
            return QStringLiteral("it is already in the history");
        }
    } catch (...) {
        // An unreadable history is the runner's failure to report, not a duplicate.
    }
    return std::nullopt;
}

QCoro::Task<void> JobCoordinator::claimOnce(std::shared_ptr<PollControl> control,
                                            const QString& platform) {
    QPointer<JobCoordinator> self(this);
    const std::stop_token soft = control->soft.get_token();
    // A copy: the job ends on the server it came from, whatever the settings
    // say by then.
    const auto api = std::make_shared<const APIClient>(m_deps.api());
    ClaimedJob claimed;
    std::exception_ptr failure;
    try {
        claimed = co_await api->claimJob(m_settings.workerID, m_settings.workerName, platform,
                                         control->hard.get_token(), soft);
    } catch (const CancelledError&) {
        co_return; // given up before it was sent: the server never saw it
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        handleClaimError(failure);
        co_await sleepPollInterval(soft);
        co_return;
    }

    m_claimProxyFault.clear();
    Q_EMIT claimSucceeded();
    if (EngineObserver* observer = m_deps.observer()) {
        observer->claimEnded(claimed.claimed && claimed.jobID ? EngineObserver::ClaimResult::job
                                                              : EngineObserver::ClaimResult::noJob,
                             {});
    }
    if (m_claimFailing) {
        // Lets health tracking see the server answer again.
        m_claimFailing = false;
        m_deps.log().log(LogEvent::Level::info, QStringLiteral("poll"),
                         QStringLiteral("Server reachable again"));
    }
    if (m_pollError) {
        m_pollError.reset();
        publish();
    }
    if (claimed.claimed && claimed.jobID && (!claimed.jobType || !claimed.fileName) &&
        !m_runningTasks.contains(*claimed.jobID)) {
        co_await failIncompleteClaim(api, claimed, control->hard.get_token());
        if (self) {
            co_await sleepPollInterval(soft);
        }
        co_return;
    }
    if (std::optional<JobInputs> inputs = jobInputs(claimed)) {
        if (const std::optional<QString> reason = duplicateReason(inputs->id)) {
            m_deps.log().log(
                LogEvent::Level::warn, QStringLiteral("job"),
                QStringLiteral("Server handed out this job again while %1; not run").arg(*reason),
                inputs->id);
            co_await sleepPollInterval(soft);
            co_return;
        }
        ++m_activeRunners;
        publish();
        std::stop_source source;
        m_runningTasks.insert(inputs->id, source);
        m_jobClients.insert(inputs->id, api);
        m_breaker.jobClaimed(inputs->id);
        jobTask(*inputs, source, api);
        co_return;
    }
    Q_EMIT claimAnsweredNoJob();
    co_await sleepPollInterval(soft);
}

QCoro::Task<void> JobCoordinator::failIncompleteClaim(std::shared_ptr<const APIClient> api,
                                                      ClaimedJob claimed, std::stop_token stop) {
    // Assigned to this worker by the server, so it must hear back, or it keeps
    // the job for ever.
    const QString missing =
        !claimed.jobType ? QStringLiteral("job_type") : QStringLiteral("file_name");
    const QString message = QStringLiteral("incomplete claim: no ") + missing;
    m_deps.log().log(LogEvent::Level::warn, QStringLiteral("job"),
                     QStringLiteral("Claimed job not run: ") + message, *claimed.jobID);
    try {
        co_await api->failJob(*claimed.jobID, message, stop);
    } catch (const std::exception& error) {
        m_deps.log().log(LogEvent::Level::warn, QStringLiteral("job"),
                         QStringLiteral("Could not report the incomplete claim: ") +
                             describeError(error),
                         *claimed.jobID);
    }
}

void JobCoordinator::handleClaimError(const std::exception_ptr& error) {
    m_claimFailing = true;
    QString description;
    try {
        std::rethrow_exception(error);
    } catch (...) {
        description = describeCurrentException();
    }
    // Judged by the kind of error, never by words in an error text; set before
    // the log line, so whoever reads the line sees the status it caused.
    const std::optional<QString> pollError = pollErrorFor(error);
    if (pollError && m_pollError != pollError) {
        m_pollError = pollError;
        publish();
    }
    // Sent whole and never answered: the server may have handed out a job that
    // nobody here will run. Never resent (that could claim a second one).
    bool answerLost = false;
    QString proxyFault;
    try {
        std::rethrow_exception(error);
    } catch (const APIError& apiError) {
        answerLost = apiError.kind() == APIError::Kind::transport && apiError.answerLost();
        if (apiError.transportError() == TransportError::proxyFailed) {
            proxyFault = apiError.text();
        }
    } catch (...) {
    }
    m_claimProxyFault = proxyFault; // before the line: its readers ask for it
    m_deps.log().log(LogEvent::Level::warn, QStringLiteral("poll"),
                     QStringLiteral("claim error: ") + description);
    if (answerLost) {
        m_deps.log().log(LogEvent::Level::warn, QStringLiteral("poll"),
                         QStringLiteral("Claim answer lost: the server may hold a job for this "
                                        "worker until it expires"));
    }
    if (EngineObserver* observer = m_deps.observer()) {
        observer->claimEnded(answerLost ? EngineObserver::ClaimResult::answerLost
                                        : EngineObserver::ClaimResult::error,
                             proxyFault);
    }
    Q_EMIT claimFailed();
}

QCoro::Task<void> JobCoordinator::jobTask(JobInputs inputs, std::stop_source source,
                                          std::shared_ptr<const APIClient> api) {
    QPointer<JobCoordinator> self(this);
    const JobExecutor executor = m_executor;
    const ClaimedJobDeps deps(m_deps, *api, reserveBytes(), [self](const QString& jobID) {
        return self ? self->takeEndReport(jobID) : true;
    });
    const auto startedAt = std::chrono::steady_clock::now();
    bool completed = false;
    std::exception_ptr failure;
    try {
        co_await executor(inputs, deps, source.get_token());
        completed = true;
    } catch (...) {
        // The runner has logged and reported its own failure; only its
        // origin matters here.
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    noteJobEnded(inputs.id, failure);
    if (EngineObserver* observer = m_deps.observer()) {
        observer->jobEnded(inputs.type, completed,
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - startedAt));
    }
    m_activeRunners = std::max(m_activeRunners - 1, 0);
    wakePollLoop();
    if (m_jobClients.value(inputs.id) == api) {
        m_jobClients.remove(inputs.id);
    }
    const auto it = m_runningTasks.constFind(inputs.id);
    if (it != m_runningTasks.constEnd() && it.value() == source) {
        m_runningTasks.erase(it);
    }
    m_reportingEnd.remove(inputs.id);
    m_recoveredRunning.remove(inputs.id);
    publish();
}

QCoro::Task<void> JobCoordinator::recoverStaleJobs() {
    QPointer<JobCoordinator> self(this);
    QList<JobRecord> stale = m_deps.history().staleInFlight();
    stale.removeIf([this](const JobRecord& record) {
        return m_recovering.contains(record.id) || m_reportingEnd.contains(record.id);
    });
    for (const JobRecord& record : stale) {
        m_recovering.insert(record.id);
        // A job running here is stopped before it is reported, so it cannot
        // move its record on again or report a second time.
        const auto running = m_runningTasks.constFind(record.id);
        if (running != m_runningTasks.constEnd()) {
            m_recoveredRunning.insert(record.id);
            std::stop_source source = running.value();
            source.request_stop();
        }
    }
    const auto stopDeadline = std::chrono::steady_clock::now() + kRunnerStopGrace;
    for (JobRecord record : stale) {
        // A job of this process is reported to the server that handed it out;
        // one left by an earlier process, to the server in use now.
        const std::shared_ptr<const APIClient> client = m_jobClients.value(record.id);
        // Reported once it has stopped: none of its own reports can then
        // reach the server after the failure.
        const std::stop_token never;
        while (self && m_runningTasks.contains(record.id) &&
               std::chrono::steady_clock::now() < stopDeadline) {
            co_await sleepFor(std::chrono::milliseconds(20), never);
        }
        if (!self) {
            co_return;
        }
        try {
            co_await (client ? *client : m_deps.api()).failJob(record.id, m_recoveryMessage);
        } catch (...) {
            // An unreachable server must not keep the record in flight.
        }
        if (!self) {
            co_return;
        }
        try {
            record.state = JobRecord::State::failed;
            record.endedAt = QDateTime::currentDateTimeUtc();
            record.errorMessage = m_recoveryMessage;
            m_deps.history().update(record);
        } catch (...) {
            // Logged below either way; the next start tries again.
        }
        m_deps.log().log(LogEvent::Level::warn, QStringLiteral("recovery"),
                         QStringLiteral("Marked stale in-flight job as failed"), record.id);
        m_recovering.remove(record.id);
    }
    Q_EMIT recoveryPassEnded();
}
