/*
 * Runs the desktop worker's start-up and every way out of it. launch takes the single-instance
 * lock (or raises the running copy and returns), builds the update service, bootstraps and
 * publishes the dependencies, then builds the interface and the delegate, wires their signals, and
 * sets up sleep inhibition, battery pause and signal handling before calling launchFinished. Quit
 * requests go through requestQuit and the delegate's reply, and termination signals go through
 * quitReportingJobsFailed. Every path ends in terminate, which flushes the logs and calls _exit.
 * m_quitting and m_terminating keep each path from running twice.
 */
#include "KestrelWorkerApp.h"

#include "AppDependencies.h"
#include "RaiseChannel.h"
#include "UserInterface.h"
#include "async/WorkerError.h"
#include "engine/ActiveJobsBroadcaster.h"
#include "health/ConnectionHealth.h"
#include "health/SystemClock.h"
#include "login/LoginItemController.h"
#include "notifications/UserNotificationsNotifier.h"
#include "now/NowTabViewModel.h"
#include "platform/PowerSource.h"
#include "platform/SignalPipe.h"
#include "platform/SingleInstanceLock.h"
#include "platform/SleepInhibitor.h"
#include "platform/XdgPaths.h"
#include "power/BatteryPause.h"
#include "updates/SoftwareUpdateService.h"
#include "updates/UpdateCheckDialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QProcessEnvironment>
#include <QSettings>
#include <csignal>
#include <cstdio>
#include <unistd.h>

KestrelWorkerApp::KestrelWorkerApp(QObject* parent)
    : QObject(parent) {}

KestrelWorkerApp::~KestrelWorkerApp() = default;

QCoro::Task<std::optional<int>> KestrelWorkerApp::launch() {
    const QString lockPath = SingleInstanceLock::lockPath(XdgPaths::dataDirectory());
    // Created before the lock test because both outcomes use it: a losing instance posts a raise
    // through it, and a winning one hands it to the delegate to observe.
    m_raise = new RaiseChannel(QDBusConnection::sessionBus(), this);
    if (!SingleInstanceLock::tryAcquire(lockPath)) {
        // Another copy runs for this user: bring it forward and leave before
        // anything is recovered, polled or notified.
        m_raise->post();
        co_return 0;
    }

    // The update service comes first of all, before the engine's graph.
    m_updateNetwork = std::make_unique<QNetworkAccessManager>();
    m_updatePreferences =
        std::make_unique<QSettings>(XdgPaths::settingsFile(), QSettings::NativeFormat);
    m_clock = std::make_unique<SystemClock>();
    auto updater = std::make_unique<SoftwareUpdateService>(
        QUrl(QStringLiteral(KW_UPDATE_FEED_URL)), QStringLiteral(KW_VERSION), m_updateNetwork.get(),
        m_updatePreferences.get(), *m_clock, &UpdateCheckDialog::present);
    try {
        // Any std::exception from bootstrap ends launch with status 1 after the message is printed
        // to stderr.
        m_dependencies = co_await AppDependencies::bootstrap(std::move(updater));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed to start: %s\n",
                     describeError(error).toLocal8Bit().constData());
        co_return 1;
    }
    m_dependencies->applyOverrides(
        StartupOverrides::fromEnvironment(QProcessEnvironment::systemEnvironment()));
    // Published after the overrides are applied and before the delegate is built, because
    // AppDelegate is handed shared() and stops the process when the slot is still empty.
    AppDependencies::setShared(m_dependencies.get());

    m_interfaceNotifier = std::make_unique<UserNotificationsNotifier>();
    m_interface = std::make_unique<UserInterface>(
        *m_dependencies, [this] { requestQuit(); }, [this] { bringMainWindowToFront(); }, nullptr,
        [this] {
            if (m_delegate != nullptr) {
                m_delegate->quitWhenJobsFinish();
            }
        },
        m_interfaceNotifier.get());

    AppDelegate::Services services;
    services.loginItem = std::make_unique<LoginItemController>(
        QCoreApplication::applicationFilePath(), XdgPaths::autostartDirectory());
    // The delegate gets its own notifier and clock, separate from the interface's notifier and the
    // update service's clock.
    services.notifier = std::make_unique<UserNotificationsNotifier>();
    services.clock = std::make_unique<SystemClock>();
    services.raise = m_raise;
    m_delegate = new AppDelegate(AppDependencies::shared(), std::move(services), this);
    // Lets the delegate tell an operator's cancel apart from a failure when that job's failure
    // line arrives.
    connect(&m_interface->nowVM(), &NowTabViewModel::jobCancelledByOperator, m_delegate,
            &AppDelegate::noteCancelledByOperator);
    connect(m_delegate, &AppDelegate::raiseRequested, this,
            &KestrelWorkerApp::bringMainWindowToFront);
    // The interface builds its main window only here, once launchFinished has chosen the taskbar
    // policy.
    connect(m_delegate, &AppDelegate::activationPolicyChosen, m_interface.get(),
            &UserInterface::present);
    connect(m_delegate, &AppDelegate::terminationAllowed, this, &KestrelWorkerApp::terminate);
    connect(m_delegate, &AppDelegate::connectionHealthChanged, m_interface.get(), [this] {
        // Health and the coordinator's proxy fault are read when the signal arrives and are pushed
        // to the Now tab together.
        m_interface->nowVM().applyHealth(m_delegate->connectionHealth().failingSince(),
                                         m_dependencies->coordinator().claimProxyFault());
    });

    m_sleepInhibitor = new SleepInhibitor(QDBusConnection::systemBus(), this);
    connect(
        &m_dependencies->activeJobs(), &ActiveJobsBroadcaster::jobsChanged, m_sleepInhibitor,
        [this](const QList<ActiveJob>& jobs) { m_sleepInhibitor->setJobsInFlight(jobs.size()); });
    m_power = new PowerSource(QDBusConnection::systemBus(), this);
    // Starts from the saved pauseOnBattery setting; later changes arrive through the
    // settingsChanged connection below.
    m_batteryPause = new BatteryPause(m_dependencies->coordinator(), *m_power,
                                      m_dependencies->settings().pauseOnBattery, this);
    connect(m_batteryPause, &BatteryPause::pausedOnBatteryChanged, m_interface.get(),
            [this](bool paused) { m_interface->nowVM().applyPausedOnBattery(paused); });
    connect(
        m_dependencies.get(), &AppDependencies::settingsChanged, m_batteryPause,
        [this](const Settings& settings) { m_batteryPause->setEnabled(settings.pauseOnBattery); });

    // A session that ends (logout, systemctl) cannot answer a question: the jobs
    // in flight are reported failed, as with "Quit & Fail Job".
    m_signals = new SignalPipe({SIGTERM, SIGINT, SIGHUP}, this);
    connect(m_signals, &SignalPipe::received, this, [this] { quitReportingJobsFailed(); });

    // Last, after every connection is made, so signals emitted during launchFinished reach their
    // receivers.
    m_delegate->launchFinished();
    // No exit status: the process keeps running on the event loop.
    co_return std::nullopt;
}

void KestrelWorkerApp::requestQuit() {
    // Once a failure-reporting quit is underway, further quit requests are ignored.
    if (m_quitting) {
        return;
    }
    // No delegate yet, so there is nobody to ask and nothing to confirm: quit at once.
    if (m_delegate == nullptr) {
        terminate();
        return;
    }
    switch (m_delegate->shouldTerminate(m_interface ? m_interface->mainWindow() : nullptr)) {
    case AppDelegate::TerminateReply::now:
        terminate();
        break;
    case AppDelegate::TerminateReply::cancel:
    // later needs nothing here: the delegate emits terminationAllowed, which is connected to
    // terminate.
    case AppDelegate::TerminateReply::later:
        break;
    }
}

void KestrelWorkerApp::bringMainWindowToFront() {
    if (m_interface) {
        m_interface->bringMainWindowToFront();
    }
}

QCoro::Task<void> KestrelWorkerApp::quitReportingJobsFailed() {
    if (m_quitting || m_terminating || !m_dependencies) {
        co_return; // a second signal while the first recovery runs
    }
    // Set before the await so that a second signal arriving during shutDown returns at the guard
    // above.
    m_quitting = true;
    // Shared with "Quit & Fail Job": a signal during that recovery joins it
    // instead of reporting the same jobs again.
    co_await m_dependencies->coordinator().shutDown(/*reportJobsFailed=*/true);
    terminate();
}

void KestrelWorkerApp::terminate() {
    // Idempotent: the delegate's terminationAllowed and the signal path can both reach here.
    if (m_terminating) {
        return;
    }
    m_terminating = true;
    if (m_delegate != nullptr) {
        // The delegate is told before the window state is saved and the logs are flushed.
        m_delegate->willTerminate();
    }
    // Every way out ends here, and the process ends without destroying its
    // windows: the main window's place is kept now.
    if (m_interface) {
        m_interface->saveWindowState();
    }
    // Captureless on purpose: the dependencies come in as a parameter, which a coroutine copies
    // into its own frame, whereas captures would live in the lambda object that is gone once the
    // call returns.
    auto finish = [](AppDependencies* dependencies) -> QCoro::Task<void> {
        if (dependencies != nullptr) {
            co_await dependencies->logStore().flush();
        }
        std::fflush(stdout);
        std::fflush(stderr);
        // Jobs still running end with the process; nothing else needs tearing down
        // (the lock, the database and the log files close with it).
        ::_exit(0);
    };
    // Not awaited: terminate returns at the first suspension, and the process ends inside the
    // coroutine once the flush completes.
    finish(m_dependencies.get());
}
