/*
 * Sends sd_notify messages to systemd: READY with a status, STATUS lines when the status changes,
 * STOPPING, and WATCHDOG from a timer when a watchdog is set. A status given before notifyReady is
 * remembered but not sent.
 */
#include "SystemdNotifier.h"

#include <algorithm>
#include <chrono>
#include <systemd/sd-daemon.h>

SystemdNotifier::SystemdNotifier(QObject* parent)
    : QObject(parent) {
    uint64_t intervalMicroseconds = 0;
    // WATCHDOG_USEC is in microseconds, and dividing by 2000 gives half of it in milliseconds:
    // 30000000 µs gives 15000 ms. The floor of 1 ms keeps a tiny interval from becoming a
    // zero-interval timer.
    if (::sd_watchdog_enabled(0, &intervalMicroseconds) > 0 && intervalMicroseconds > 0) {
        const auto half =
            std::chrono::milliseconds(std::max<uint64_t>(intervalMicroseconds / 2000, 1));
        m_watchdog.setTimerType(Qt::PreciseTimer);
        m_watchdog.setInterval(half);
        connect(&m_watchdog, &QTimer::timeout, this, &SystemdNotifier::sendKeepAlive);
        m_watchdog.start();
    }
}

void SystemdNotifier::notifyReady(const QString& status) {
    m_ready = true;
    m_lastStatus = status;
    send(QStringLiteral("READY=1\nSTATUS=") + status);
}

void SystemdNotifier::notifyStatus(const QString& status) {
    // notifyReady also records its status, so the same status repeated right after ready is not
    // sent again.
    if (status == m_lastStatus) {
        return;
    }
    m_lastStatus = status;
    if (m_ready) {
        send(QStringLiteral("STATUS=") + status);
    }
}

void SystemdNotifier::notifyStopping() {
    send(QStringLiteral("STOPPING=1"));
}

void SystemdNotifier::sendKeepAlive() {
    send(QStringLiteral("WATCHDOG=1"));
}

void SystemdNotifier::send(const QString& state) {
    // A message systemd cannot take (no socket, socket gone) is of no use to
    // anyone here; the worker goes on either way.
    ::sd_notify(0, state.toUtf8().constData());
}
