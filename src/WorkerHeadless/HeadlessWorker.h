#pragma once

#include "HeadlessOptions.h"
#include "LogLinePrinter.h"
#include "MetricsServer.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>

class EngineGraph;
class SignalPipe;
class SystemdNotifier;

// The engine without a desktop: log lines on stderr, job progress on stdout,
// signals for the two ways of stopping, and the drain mode for scripted runs.
class HeadlessWorker : public QObject {
    Q_OBJECT

public:
    // What a test replaces: the wall clock, and how the process ends.
    struct Hooks {
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
        std::function<void(int)> exit = [](int status) { ::_exit(status); };
    };

    // In drain mode, claims failing this long with nothing in flight end the run.
    static constexpr std::chrono::seconds unreachableThreshold{300};
    static constexpr int unreachableExitStatus = 3;
    // Start-up refused for a reason a restart cannot mend (no token, no
    // server URL, a duplicate instance): EX_CONFIG, kept from restart loops by
    // the units' RestartPreventExitStatus=.
    static constexpr int configurationExitStatus = 78;
    // How long a stop waits for the cancelled jobs to end their tools (the
    // runner sends SIGKILL 2 s after SIGTERM) and remove their folders.
    static constexpr std::chrono::seconds jobsEndGrace{10};

    HeadlessWorker(std::unique_ptr<EngineGraph> graph, bool drain, QObject* parent = nullptr);
    HeadlessWorker(std::unique_ptr<EngineGraph> graph, bool drain, QObject* parent, Hooks hooks);
    // What the operator's tools see: the log lines' form, and the metrics
    // endpoint (already listening), if any.
    HeadlessWorker(std::unique_ptr<EngineGraph> graph, bool drain, QObject* parent, Hooks hooks,
                   LogLinePrinter printer, std::unique_ptr<MetricsServer> metrics);
    ~HeadlessWorker() override;

    // Recovers stale jobs while polling, until a signal or the drain ends it.
    void start();

    // How long SIGTERM/SIGINT let the jobs in flight finish before they are
    // reported failed; none: at once.
    void setDrainTimeout(std::optional<std::chrono::milliseconds> timeout) {
        m_drainTimeout = timeout;
    }

    // What the server hears of a job a drain's deadline cut off.
    static QString stoppedMessage() {
        return QStringLiteral("worker stopped before the job finished");
    }

    // Builds everything from the command line; the process exit status when
    // start-up fails (the message is on stderr), else none.
    static QCoro::Task<int> launch(QStringList arguments);

private:
    void onSignal(int signalNumber);
    void onClaimFailed();
    // systemd's status line: the engine's status, or since when claims fail.
    QString statusLine() const;
    void updateStatusLine();
    void printProgress(const QList<struct ActiveJob>& jobs);
    QCoro::Task<void> recoverInBackground();
    QCoro::Task<void> quitReportingJobsFailed(QString message = {});
    QCoro::Task<void> drainThenFinish();
    QCoro::Task<void> drainUntilDeadline();
    // Ends the process without tearing the graph down: jobs in flight end
    // with it (their ffmpeg children are tied to this process).
    QCoro::Task<void> finish(int status);

    std::unique_ptr<EngineGraph> m_graph;
    // Declared after the graph it reads, so it goes first.
    std::unique_ptr<MetricsServer> m_metrics;
    LogLinePrinter m_printer;
    SystemdNotifier* m_systemd = nullptr;
    bool m_drain;
    bool m_finishing = false;
    bool m_draining = false; // SIGQUIT: let the jobs in flight finish
    std::optional<std::chrono::milliseconds> m_drainTimeout;
    QTimer* m_drainDeadline = nullptr;
    SignalPipe* m_signals = nullptr;
    QHash<QString, QString> m_lastProgress;
    Hooks m_hooks;
    std::optional<QDateTime> m_failingSince; // first of the claims failing in a row
};
