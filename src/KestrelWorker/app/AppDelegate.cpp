#include "AppDelegate.h"

#include "AppDependencies.h"
#include "LogEventPump.h"
#include "RaiseChannel.h"
#include "common/Mnemonics.h"
#include "health/ConnectionHealth.h"
#include "login/LoginItemController.h"
#include "notifications/NotificationCoordinator.h"

#include <QCoroSignal>
#include <QMessageBox>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr auto kUnreachableThreshold = std::chrono::seconds(300);
constexpr auto kNotificationWindow = std::chrono::seconds(300);
const QString kTokenRejected = QStringLiteral("Token rejected");

// Launch steps that must not stop the application.
QCoro::Task<void> recoverIgnoringErrors(JobCoordinator& coordinator) {
    try {
        co_await coordinator.recoverStaleJobs();
    } catch (...) {
        // The coordinator has logged what it could; the next launch tries again.
    }
}

} // namespace

AppDelegate::AppDelegate(AppDependencies* dependencies, Services services, QObject* parent)
    : QObject(parent)
    , m_dependencies(dependencies)
    , m_loginItem(std::move(services.loginItem))
    , m_notifier(std::move(services.notifier))
    , m_clock(std::move(services.clock))
    , m_notifications(std::make_unique<NotificationCoordinator>(
          *m_notifier, *m_clock, kNotificationWindow, services.failureGathering))
    , m_connectionHealth(std::make_unique<ConnectionHealth>(kUnreachableThreshold, *m_clock))
    , m_raise(services.raise) {
    if (m_dependencies == nullptr) {
        std::fprintf(stderr, "AppDependencies not yet bootstrapped — App.init must run before "
                             "AppDelegate.init\n");
        std::abort();
    }
}

AppDelegate::~AppDelegate() = default;

QString AppDelegate::quitAlertText(qsizetype jobs) {
    return jobs == 1 ? QStringLiteral("A job is in progress.")
                     : QStringLiteral("%1 jobs are in progress.").arg(jobs);
}

QString AppDelegate::quitAlertInformativeText(qsizetype jobs) {
    return jobs == 1 ? QStringLiteral("Quit anyway and report it as failed?")
                     : QStringLiteral("Quit anyway and report them as failed?");
}

void AppDelegate::launchFinished() {
    // Started before polling: recovery reads its list of stale records at once,
    // so jobs claimed afterwards are never touched.
    recoverIgnoringErrors(m_dependencies->coordinator());

    applyLoginItem(m_dependencies->settings().launchAtLogin);
    // A saved "Launch at login" is applied at once, not at the next launch.
    connect(m_dependencies, &AppDependencies::settingsChanged, this,
            [this](const Settings& settings) { applyLoginItem(settings.launchAtLogin); });

    if (m_raise != nullptr) {
        connect(m_raise, &RaiseChannel::raiseRequested, this, &AppDelegate::raiseRequested);
        m_raiseObserved = m_raise->observe();
    }

    m_healthPump = new LogEventPump(
        m_dependencies->logStore(),
        [this](LogEvent event) { return handleHealthEvent(std::move(event)); }, this);
    m_jobFailurePump = new LogEventPump(
        m_dependencies->logStore(),
        [this](LogEvent event) { return handleJobFailureEvent(std::move(event)); }, this);

    if (m_dependencies->settings().autoStartPollingOnLaunch &&
        !m_dependencies->requiresOnboarding()) {
        m_dependencies->coordinator().start();
    }

    emit activationPolicyChosen(m_dependencies->settings().hideDockIcon);
}

void AppDelegate::applyLoginItem(bool enabled) {
    try {
        m_loginItem->reconcile(enabled);
    } catch (const std::exception& error) {
        // Tried again at the next save and the next launch.
        m_dependencies->logStore().log(LogEvent::Level::warn, QStringLiteral("settings"),
                                       QStringLiteral("Launch at login could not be changed: ") +
                                           describeError(error));
    }
}

bool AppDelegate::pumpsIdle() const {
    return (m_healthPump == nullptr || m_healthPump->isIdle()) &&
           (m_jobFailurePump == nullptr || m_jobFailurePump->isIdle());
}

QCoro::Task<void> AppDelegate::handleHealthEvent(LogEvent event) {
    if (event.category != QLatin1String("poll")) {
        co_return;
    }
    if (event.level == LogEvent::Level::warn || event.level == LogEvent::Level::error) {
        m_connectionHealth->recordFailure();
        emit connectionHealthChanged();
        if (m_connectionHealth->currentState().kind() ==
            ConnectionHealth::State::Kind::unreachable) {
            co_await m_notifications->notify(NotificationCoordinator::Event::serverUnreachable());
        }
        // The engine judges a rejection by the kind of answer (401, 403); the
        // words of an error text ("upstream auth 401") decide nothing.
        if (m_dependencies->coordinator().status() == EngineStatus::error(kTokenRejected)) {
            co_await m_notifications->notify(NotificationCoordinator::Event::tokenRejected());
        }
    } else {
        // "Server reachable again" and any other good news about polling.
        m_connectionHealth->recordSuccess();
        emit connectionHealthChanged();
    }
}

QCoro::Task<void> AppDelegate::handleJobFailureEvent(LogEvent event) {
    if (event.category != QLatin1String("job") || event.level != LogEvent::Level::error ||
        !event.jobID) {
        co_return;
    }
    if (m_cancelledByOperator.contains(*event.jobID)) {
        co_return;
    }
    // The short reason when the engine gave one; the log keeps the whole text.
    co_await m_notifications->notify(NotificationCoordinator::Event::jobFailed(
        *event.jobID, event.summary.value_or(event.message)));
}

void AppDelegate::noteCancelledByOperator(const QString& jobID) {
    m_cancelledByOperator.insert(jobID);
}

AppDelegate::TerminateReply AppDelegate::shouldTerminate(QWidget* alertParent) {
    if (m_terminating || m_quitAlert) {
        return TerminateReply::later; // already on the way out, or already asking
    }
    // The broadcaster lives on this thread, so its list is at hand without waiting.
    const qsizetype jobs = m_dependencies->activeJobs().snapshot().size();
    if (jobs == 0) {
        if (!m_dependencies->coordinator().isPolling()) {
            return TerminateReply::now;
        }
        // A claim may be on the wire: its answer could hand this worker a job.
        // Wait for it, and report such a late job failed with any others.
        recoverThenAllowTermination();
        return TerminateReply::later;
    }
    auto* alert = new QMessageBox(alertParent);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setObjectName(QStringLiteral("quitAlert"));
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(QStringLiteral("Kestrel Worker"));
    alert->setText(quitAlertText(jobs));
    alert->setInformativeText(quitAlertInformativeText(jobs));
    // One role for both, so they stand in the order added whatever the desktop's
    // button layout.
    QPushButton* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::ActionRole);
    cancel->setObjectName(QStringLiteral("quitAlert.cancel"));
    QPushButton* quit = alert->addButton(Mnemonics::literal(QStringLiteral("Quit & Fail Job")),
                                         QMessageBox::ActionRole);
    quit->setObjectName(QStringLiteral("quitAlert.quitAndFail"));
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    connect(alert, &QMessageBox::buttonClicked, this, [this, quit](QAbstractButton* button) {
        if (button == quit) {
            recoverThenAllowTermination();
        }
        // Anything else cancels the quit: nothing changes.
    });
    // Answered: the next quit may ask again, even before the box is deleted.
    connect(alert, &QDialog::finished, this, [this] { m_quitAlert = nullptr; });
    m_quitAlert = alert;
    alert->open();
    return TerminateReply::later;
}

QCoro::Task<void> AppDelegate::recoverThenAllowTermination() {
    m_terminating = true;
    // Polling ends first, so no claim answered meanwhile starts a job the exit
    // would then kill unreported.
    co_await m_dependencies->coordinator().shutDown(/*reportJobsFailed=*/true);
    emit terminationAllowed();
}

QCoro::Task<void> AppDelegate::quitWhenJobsFinish() {
    if (m_terminating || m_quitWhenJobsFinish) {
        co_return;
    }
    m_quitWhenJobsFinish = true;
    QPointer<AppDelegate> self(this);
    JobCoordinator& coordinator = m_dependencies->coordinator();
    try {
        // Polling ends without cutting a claim on the wire: a job it brings is
        // running, and counted, when this returns.
        co_await coordinator.stopPolling();
        while (self && coordinator.activeRunners() > 0 && !coordinator.isPolling()) {
            // A named awaiter: g++ 12 mishandles temporaries inside co_await.
            auto statusChanged = qCoro(&coordinator, &JobCoordinator::statusChanged);
            co_await statusChanged;
        }
        if (!self) {
            co_return;
        }
        m_quitWhenJobsFinish = false;
        if (coordinator.isPolling() || m_terminating) {
            co_return; // the operator started again: the worker stays
        }
        m_terminating = true;
        co_await coordinator.recoveryFinished();
    } catch (...) {
        // Nothing here reports a failure; quitting goes ahead as asked.
    }
    if (self) {
        emit terminationAllowed();
    }
}

void AppDelegate::willTerminate() {
    if (m_raise != nullptr && m_raiseObserved) {
        m_raise->stopObserving();
        m_raiseObserved = false;
    }
}
