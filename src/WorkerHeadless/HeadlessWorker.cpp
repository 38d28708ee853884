/*
 * Runs the worker without a desktop on top of an EngineGraph. launch parses the flags, resolves
 * the token, takes the per-user single-instance lock, bootstraps the graph and an optional metrics
 * server, then builds a HeadlessWorker and starts it. The worker mirrors the graph's log to
 * stderr, prints job progress to stdout, reports status to systemd and reacts to the coordinator's
 * claim and status signals. A stop signal leads either to a drain, where claiming stops and
 * running jobs end on their own, or to a shutdown that reports them failed. Both paths end in
 * finish, and m_draining and m_finishing keep the paths from running twice.
 */
#include "HeadlessWorker.h"

#include "SystemdNotifier.h"
#include "async/Sleep.h"
#include "graph/EngineGraph.h"
#include "media/ToolSandboxError.h"
#include "metrics/EngineStatusText.h"
#include "platform/SignalPipe.h"
#include "platform/SingleInstanceLock.h"
#include "platform/XdgPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// A line of the worker's own (start-up, flags, drain), with its priority when
// stderr is the journal: `journalctl -p warning` must show why a unit failed.
void printErr(const QString& line, LogEvent::Level level) {
    // Computed once, on the first line printed, and reused for every later line.
    static const bool toJournal = LogLinePrinter::stderrIsJournal();
    LogLinePrinter::write(line, level, toJournal);
}

void printStartError(const QString& reason) {
    printErr(QStringLiteral("Failed to start: ") + reason, LogEvent::Level::error);
}

} // namespace

// Both shorter constructors delegate down to the full one, supplying default hooks, a default
// printer and no metrics server.
HeadlessWorker::HeadlessWorker(std::unique_ptr<EngineGraph> graph, bool drain, QObject* parent)
    : HeadlessWorker(std::move(graph), drain, parent, Hooks{}) {}

HeadlessWorker::HeadlessWorker(std::unique_ptr<EngineGraph> graph, bool drain, QObject* parent,
                               Hooks hooks)
    : HeadlessWorker(std::move(graph), drain, parent, std::move(hooks), LogLinePrinter(), nullptr) {
}

HeadlessWorker::HeadlessWorker(std::unique_ptr<EngineGraph> graph, bool drain, QObject* parent,
                               Hooks hooks, LogLinePrinter printer,
                               std::unique_ptr<MetricsServer> metrics)
    : QObject(parent)
    , m_graph(std::move(graph))
    , m_metrics(std::move(metrics))
    , m_printer(printer)
    , m_drain(drain)
    , m_hooks(std::move(hooks)) {
    // What start-up logged before anyone listened (the scratch sweep) first.
    for (const LogEvent& event : m_graph->logStore().snapshot()) {
        m_printer.write(event);
    }
    // Subscribing only after the replay prints the earlier events before any live one.
    m_graph->logStore().subscribe(this, [this](const LogEvent& event) { m_printer.write(event); });
    m_systemd = new SystemdNotifier(this);
    m_graph->activeJobs().subscribe(this,
                                    [this](const QList<ActiveJob>& jobs) { printProgress(jobs); });
    // SIGTERM, SIGINT and SIGQUIT arrive through the pipe's received signal on the event loop and
    // go to onSignal.
    m_signals = new SignalPipe({SIGTERM, SIGINT, SIGQUIT}, this);
    connect(m_signals, &SignalPipe::received, this, &HeadlessWorker::onSignal);
    JobCoordinator& coordinator = m_graph->coordinator();
    connect(&coordinator, &JobCoordinator::statusChanged, this, &HeadlessWorker::updateStatusLine);
    // Queued: the coordinator is mid-claim when it says so.
    connect(&coordinator, &JobCoordinator::claimFailed, this, &HeadlessWorker::onClaimFailed);
    // A successful claim ends a run of failures, so the unreachable check in onClaimFailed starts
    // counting again from the next failure.
    connect(&coordinator, &JobCoordinator::claimSucceeded, this, [this] {
        m_failingSince.reset();
        updateStatusLine();
    });
    connect(
        &coordinator, &JobCoordinator::claimAnsweredNoJob, this,
        [this] {
            // Only a --drain run exits here, when the server had no job and nothing is running,
            // with status 0. The queued connection runs this after the coordinator's emit has
            // returned.
            if (m_drain && m_graph->coordinator().activeRunners() == 0) {
                finish(0);
            }
        },
        Qt::QueuedConnection);
    connect(
        &coordinator, &JobCoordinator::statusChanged, this,
        [this] {
            // After a signal-started drain, this ends the run once polling has stopped and the
            // last runner is gone. It covers runners that were still going when shutDown returned
            // in drainThenFinish.
            if (m_draining && !m_graph->coordinator().isPolling() &&
                m_graph->coordinator().activeRunners() == 0) {
                finish(0);
            }
        },
        Qt::QueuedConnection);
}

HeadlessWorker::~HeadlessWorker() = default;

// Combines the coordinator's status with the concurrency setting and the metrics' failure start
// and proxy state, taking the current time from the hooks.
QString HeadlessWorker::statusLine() const {
    // The metrics saw the failed claim before the coordinator said so.
    return EngineStatusText::describe(
        m_graph->coordinator().status(), m_graph->settings.maxConcurrency,
        m_graph->metrics().failingSince(), m_hooks.now(), m_graph->metrics().failingProxy());
}

void HeadlessWorker::updateStatusLine() {
    m_systemd->notifyStatus(statusLine());
}

// Prints a job's line only when its text differs from the last one printed for it, so a job at 40%
// in two updates prints once. The map is then replaced by the current list, so finished jobs are
// dropped.
void HeadlessWorker::printProgress(const QList<ActiveJob>& jobs) {
    QHash<QString, QString> current; // only jobs in the list: months of ids would pile up
    for (const ActiveJob& job : jobs) {
        const QString line =
            QStringLiteral("job %1 %2 %3 %4%")
                .arg(job.id, JobRecord::toString(job.jobType), JobRecord::toString(job.state))
                .arg(job.percent);
        if (m_lastProgress.value(job.id) != line) {
            std::printf("%s\n", line.toLocal8Bit().constData());
        }
        current.insert(job.id, line);
    }
    m_lastProgress = std::move(current);
    std::fflush(stdout);
}

// A recovery failure is logged as a warning and not rethrown, so the worker keeps polling without
// it.
QCoro::Task<void> HeadlessWorker::recoverInBackground() {
    try {
        co_await m_graph->coordinator().recoverStaleJobs();
    } catch (const std::exception& error) {
        m_graph->logStore().log(LogEvent::Level::warn, QStringLiteral("recovery"),
                                QStringLiteral("Stale-job recovery failed: ") +
                                    describeError(error));
    }
}

void HeadlessWorker::start() {
    // Recovery reads its list of stale records before polling starts, so the
    // jobs claimed meanwhile are never among them; polling need not wait for a
    // report per record.
    recoverInBackground();
    if (m_metrics) {
        m_graph->logStore().log(LogEvent::Level::info, QStringLiteral("metrics"),
                                QStringLiteral("Serving /metrics and /healthz on http://") +
                                    m_metrics->address());
    }
    // The ready notice goes to systemd only after polling has been started.
    m_graph->coordinator().start();
    m_systemd->notifyReady(statusLine());
}

// m_failingSince keeps the time of the first failure in a run; claimSucceeded resets it.
void HeadlessWorker::onClaimFailed() {
    updateStatusLine();
    const QDateTime now = m_hooks.now();
    if (!m_failingSince) {
        m_failingSince = now;
    }
    // A drain run is meant to end; with the server gone it would poll for ever.
    if (m_drain && !m_finishing && m_graph->coordinator().activeRunners() == 0 &&
        m_failingSince->secsTo(now) >= unreachableThreshold.count()) {
        // Reached only with nothing running and failures lasting at least unreachableThreshold.
        // The m_finishing check keeps a later failed claim from starting another finish.
        printErr(QStringLiteral("drain: server unreachable since ") +
                     m_failingSince->toString(Qt::ISODate),
                 LogEvent::Level::error);
        finish(unreachableExitStatus);
    }
}

void HeadlessWorker::onSignal(int signalNumber) {
    // Once a shutdown has begun, further signals are ignored.
    if (m_finishing) {
        return;
    }
    m_systemd->notifyStopping();
    // SIGQUIT drains without a deadline; a repeated SIGQUIT, or one during any drain, only sends
    // the stopping notice again.
    if (signalNumber == SIGQUIT) {
        if (!m_draining) {
            drainThenFinish();
        }
        return;
    }
    // A platform's stop: finish what is running if it fits the deadline. A
    // second stop signal does not wait.
    if (m_drainTimeout && !m_draining) {
        drainUntilDeadline();
        return;
    }
    // Reached with no drain timeout set, or on a SIGTERM or SIGINT during any drain, including one
    // started by SIGQUIT: running jobs are then reported failed at once.
    quitReportingJobsFailed();
}

QCoro::Task<void> HeadlessWorker::drainUntilDeadline() {
    const int running = m_graph->coordinator().activeRunners();
    const QDateTime until = m_hooks.now().addMSecs(m_drainTimeout->count());
    m_graph->logStore().log(
        LogEvent::Level::info, QStringLiteral("stop"),
        QStringLiteral("Stopping: no more claims; %1 running, waited for until %2")
            .arg(running == 1 ? QStringLiteral("1 job") : QStringLiteral("%1 jobs").arg(running),
                 until.toUTC().toString(Qt::ISODate)));
    // The single-shot deadline is armed before the drain is awaited, so it can cut short a drain
    // still in progress; once finishing has begun it does nothing.
    m_drainDeadline = new QTimer(this);
    m_drainDeadline->setSingleShot(true);
    m_drainDeadline->setTimerType(Qt::PreciseTimer);
    connect(m_drainDeadline, &QTimer::timeout, this, [this] {
        if (m_finishing) {
            return;
        }
        m_graph->logStore().log(LogEvent::Level::warn, QStringLiteral("stop"),
                                QStringLiteral("Drain deadline reached: reporting %1 running "
                                               "job(s) failed")
                                    .arg(m_graph->coordinator().activeRunners()));
        quitReportingJobsFailed(stoppedMessage());
    });
    // QTimer takes the chrono duration directly, so a 55m timeout waits 3300 s.
    m_drainDeadline->start(*m_drainTimeout);
    co_await drainThenFinish();
}

QCoro::Task<void> HeadlessWorker::drainThenFinish() {
    // Stop claiming; the jobs in flight, with one a last claim handed out, run to their end.
    m_draining = true;
    if (m_metrics) {
        m_metrics->setDraining(true);
    }
    // With false, running jobs are left to finish. If none remain when shutDown returns, finish is
    // called here; otherwise the statusChanged handler calls it later.
    co_await m_graph->coordinator().shutDown(/*reportJobsFailed=*/false);
    if (!m_finishing && m_graph->coordinator().activeRunners() == 0) {
        co_await finish(0);
    }
}

QCoro::Task<void> HeadlessWorker::quitReportingJobsFailed(QString message) {
    // Set before anything is awaited, so onSignal, the drain deadline and drainThenFinish do not
    // start finish while jobs are being reported.
    m_finishing = true;
    JobCoordinator& coordinator = m_graph->coordinator();
    co_await coordinator.shutDown(/*reportJobsFailed=*/true, message);
    // The reported jobs are cancelled: each ends its tool (SIGKILL after the
    // runner's grace) and removes its folder. Leaving first would leave both
    // to systemd's SIGKILL and the next start.
    const auto deadline = std::chrono::steady_clock::now() + jobsEndGrace;
    // A default stop_token has no stop state, so each 20 ms sleep always runs its full length. The
    // loop ends when no runner remains or jobsEndGrace has passed.
    const std::stop_token never;
    while (coordinator.activeRunners() > 0 && std::chrono::steady_clock::now() < deadline) {
        co_await sleepFor(std::chrono::milliseconds(20), never);
    }
    // Cleared so the finish call below is not turned away by its own m_finishing guard.
    m_finishing = false;
    co_await finish(0);
}

QCoro::Task<void> HeadlessWorker::finish(int status) {
    // Only the first call goes on; any later call, such as a drain's finish(0) after a failed
    // report, returns at once.
    if (m_finishing) {
        co_return;
    }
    m_finishing = true;
    // Stale records being reported (start-up recovery runs beside polling)
    // would otherwise stay "in progress" on the server; each report is bounded
    // by the idle limit.
    co_await m_graph->coordinator().recoveryFinished();
    // The log store and both standard streams are flushed before the exit hook, so the last lines
    // are written out before the process ends.
    co_await m_graph->logStore().flush();
    std::fflush(stdout);
    std::fflush(stderr);
    m_hooks.exit(status);
}

// Returns 2 for a bad flag, 0 after --help or --version, configurationExitStatus for settings,
// token, lock or sandbox problems, 1 for other start failures, and -1 once the worker has been
// started.
QCoro::Task<int> HeadlessWorker::launch(QStringList arguments) {
    HeadlessOptions options;
    try {
        options = HeadlessOptions::parse(arguments);
    } catch (const std::invalid_argument& error) {
        printErr(QString::fromStdString(error.what()), LogEvent::Level::error);
        co_return 2;
    }
    if (options.help) {
        std::printf("%s", HeadlessOptions::usage().toLocal8Bit().constData());
        co_return 0;
    }
    if (options.version) {
        std::printf("kestrel-workerd %s\n", KW_VERSION);
        co_return 0;
    }

    EngineGraph::Options graphOptions;
    // A token file comes first, then KESTREL_WORKER_TOKEN; with neither, fixedToken is left unset.
    // A file that cannot be opened stops the start.
    if (options.tokenFile) {
        QFile file(*options.tokenFile);
        if (!file.open(QIODevice::ReadOnly)) {
            printStartError(QStringLiteral("cannot read the token file %1: %2")
                                .arg(*options.tokenFile, file.errorString()));
            co_return configurationExitStatus;
        }
        graphOptions.fixedToken = HeadlessOptions::tokenFromFileContent(file.readAll());
    } else if (qEnvironmentVariableIsSet("KESTREL_WORKER_TOKEN")) {
        graphOptions.fixedToken = qEnvironmentVariable("KESTREL_WORKER_TOKEN");
    }
    graphOptions.instance = options.instance;
    // The compiled-in example host would get the real token.
    graphOptions.requireServerURL = !options.server.has_value();
    graphOptions.ffmpegPath = options.ffmpeg;
    graphOptions.ffprobePath = options.ffprobe;
    // The lambda holds its own copy of options and writes only the settings whose flag was given;
    // a relative --scratch is made absolute against the current directory.
    graphOptions.overrideSettings = [options](Settings& settings) {
        if (options.server)
            settings.serverURL = QUrl(*options.server);
        if (options.name)
            settings.workerName = *options.name;
        if (options.concurrency)
            settings.maxConcurrency = *options.concurrency;
        if (options.pollInterval)
            settings.pollInterval = *options.pollInterval;
        if (options.scratch)
            settings.scratchDirectory = QDir(*options.scratch).absolutePath();
        if (options.stallTimeout)
            settings.stallTimeout = *options.stallTimeout;
        if (options.minFreeSpaceMB)
            settings.minimumFreeScratchMB = *options.minFreeSpaceMB;
        if (options.priority)
            settings.processPriority = *options.priority;
        if (options.toolSandbox)
            settings.toolSandbox = *options.toolSandbox;
        if (options.toolMemoryLimitMB)
            settings.toolMemoryLimitMB = *options.toolMemoryLimitMB;
        if (options.toolFileSizeLimitMB)
            settings.toolFileSizeLimitMB = *options.toolFileSizeLimitMB;
    };

    // The lock is taken before the graph is bootstrapped, so a second worker for the same instance
    // name stops before bootstrapping. Each instance name has a lock path of its own.
    const QString lockPath =
        SingleInstanceLock::lockPath(XdgPaths::dataDirectory(options.instance), options.instance);
    if (!SingleInstanceLock::tryAcquire(lockPath)) {
        printStartError(options.instance.isEmpty()
                            ? QStringLiteral("another Kestrel Worker is running for this user")
                            : QStringLiteral("another Kestrel Worker named \"%1\" "
                                             "(--instance %1) is running for this user")
                                  .arg(options.instance));
        co_return configurationExitStatus;
    }

    std::unique_ptr<EngineGraph> graph;
    try {
        graph = co_await EngineGraph::bootstrap(graphOptions);
    } catch (const EngineGraph::NoServerURLError& error) {
        printStartError(error.description());
        co_return configurationExitStatus;
    } catch (const ToolSandboxError& error) {
        // "require" on a kernel that cannot confine: a restart will not mend it.
        printStartError(error.description());
        co_return configurationExitStatus;
    } catch (const std::exception& error) {
        printStartError(describeError(error));
        co_return 1;
    }
    // These checks need the bootstrapped graph; a locked keyring and an empty token both end with
    // configurationExitStatus.
    if (graph->keyringLocked) {
        printStartError(QStringLiteral("Keyring locked (unlock it, or give the token "
                                       "with --token-file or KESTREL_WORKER_TOKEN)"));
        co_return configurationExitStatus;
    }
    if (graph->initialToken.isEmpty()) {
        printStartError(QStringLiteral("no worker token"));
        co_return configurationExitStatus;
    }
    std::unique_ptr<MetricsServer> metrics;
    if (options.listen) {
        // The metrics server is built on the graph before the graph moves into the worker; an
        // address that cannot be bound ends the start with status 1.
        metrics = std::make_unique<MetricsServer>(*graph);
        QString error;
        if (!metrics->listen(options.listen->address, options.listen->port, error)) {
            printStartError(
                QStringLiteral("cannot listen on %1: %2")
                    .arg(MetricsServer::hostPort(options.listen->address, options.listen->port),
                         error));
            co_return 1;
        }
    }
    const LogLinePrinter printer(options.logFormat, LogLinePrinter::stderrIsJournal());
    // Parented to the application object. The drain timeout is set before start, so onSignal can
    // see it from the first signal.
    auto* worker = new HeadlessWorker(std::move(graph), options.drain, QCoreApplication::instance(),
                                      Hooks{}, printer, std::move(metrics));
    if (options.drainTimeout) {
        worker->setDrainTimeout(*options.drainTimeout);
    }
    worker->start();
    co_return -1;
}
