#pragma once

#include "logging/LogEvent.h"
#include "notifications/NotificationCoordinator.h"

#include <QCoroTask>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <memory>

class AppDependencies;
class Clock;
class ConnectionHealth;
class LogEventPump;
class LoginItemController;
class Notifier;
class QWidget;
class RaiseChannel;

// The desktop process's lifecycle: what happens once launching has finished,
// whether (and how) the process may quit, and what it does on the way out.
// Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    enum class TerminateReply { now, cancel, later };

    struct Services {
        std::unique_ptr<LoginItemController> loginItem;
        std::unique_ptr<Notifier> notifier;
        std::unique_ptr<Clock> clock;  // for health and notifications
        RaiseChannel* raise = nullptr; // not owned; may be null
        // How long a job failure waits for others to be told with it.
        std::chrono::milliseconds failureGathering =
            NotificationCoordinator::defaultFailureGathering;
    };

    // Health and notifications get the 300-second threshold and window.
    // Stops the process when start-up has not stored the dependencies yet.
    AppDelegate(AppDependencies* dependencies, Services services, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Recovery, login item, raise observer, the two log pumps, auto-start and the
    // taskbar policy, in that order.
    void launchFinished();

    // now: quit at once. cancel: keep running. later: the operator is being asked
    // (or the jobs are being reported failed); terminationAllowed follows the go-ahead.
    TerminateReply shouldTerminate(QWidget* alertParent = nullptr);
    // Claims nothing more (a claim on the wire is still answered and its job
    // run), and allows the termination once no job is in flight; nothing is
    // reported failed. Polling started again meanwhile calls the quit off.
    QCoro::Task<void> quitWhenJobsFinish();
    bool isQuittingWhenJobsFinish() const { return m_quitWhenJobsFinish; }
    void willTerminate();
    // The operator cancelled this job: its failure is told by the log, not by a
    // notification about what they just did.
    void noteCancelledByOperator(const QString& jobID);

    ConnectionHealth& connectionHealth() { return *m_connectionHealth; }
    NotificationCoordinator& notifications() { return *m_notifications; }
    // True while neither pump has an event left to handle.
    bool pumpsIdle() const;
    QMessageBox* quitAlert() const { return m_quitAlert; }

    // "A job is in progress." / "2 jobs are in progress."
    static QString quitAlertText(qsizetype jobs = 1);
    static QString quitAlertInformativeText(qsizetype jobs = 1);

signals:
    // A raise message arrived: the application brings its main window to the front.
    void raiseRequested();
    // Launching chose the taskbar policy: true = tray only, no taskbar entry.
    void activationPolicyChosen(bool accessory);
    // The deferred termination may go ahead now.
    void terminationAllowed();
    // A poll outcome reached the connection health; read connectionHealth().
    void connectionHealthChanged();

private:
    // Brings the autostart entry in line; a refusal is logged, not fatal.
    void applyLoginItem(bool enabled);
    QCoro::Task<void> handleHealthEvent(LogEvent event);
    QCoro::Task<void> handleJobFailureEvent(LogEvent event);
    QCoro::Task<void> recoverThenAllowTermination();

    AppDependencies* m_dependencies;
    std::unique_ptr<LoginItemController> m_loginItem;
    std::unique_ptr<Notifier> m_notifier;
    std::unique_ptr<Clock> m_clock;
    std::unique_ptr<NotificationCoordinator> m_notifications;
    std::unique_ptr<ConnectionHealth> m_connectionHealth;
    RaiseChannel* m_raise;
    bool m_raiseObserved = false;
    LogEventPump* m_healthPump = nullptr;
    LogEventPump* m_jobFailurePump = nullptr;
    QPointer<QMessageBox> m_quitAlert;
    bool m_terminating = false;
    bool m_quitWhenJobsFinish = false;
    // Kept for the process's life: a job may log more than one failure line.
    QSet<QString> m_cancelledByOperator;
};
