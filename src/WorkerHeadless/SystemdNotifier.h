#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

// Tells systemd how the service is doing (Type=notify): ready, a status line,
// stopping, and the watchdog's keep-alive. Without NOTIFY_SOCKET every call
// does nothing, so the worker runs the same outside systemd.
class SystemdNotifier : public QObject {
    Q_OBJECT

public:
    // Starts the keep-alive at half the watchdog interval when systemd asked
    // for one (WatchdogSec=, seen as WATCHDOG_USEC).
    explicit SystemdNotifier(QObject* parent = nullptr);

    void notifyReady(const QString& status);
    // Sent only when it differs from the last one; before ready, kept for it.
    void notifyStatus(const QString& status);
    void notifyStopping();

private:
    void send(const QString& state);
    void sendKeepAlive();

    QString m_lastStatus;
    bool m_ready = false;
    // Fired by the event loop itself: a loop that hangs stops the keep-alive,
    // and systemd restarts the service.
    QTimer m_watchdog;
};
