#include "async/StallWatchdog.h"

#include "async/AwaitProcess.h"

#include <QProcess>

StallWatchdog::StallWatchdog(QProcess& process, std::chrono::milliseconds limit,
                             std::chrono::milliseconds killDelay) {
    if (limit <= std::chrono::milliseconds::zero()) {
        return;
    }
    m_timer.setSingleShot(true);
    m_timer.setInterval(limit);
    // The timer is the context: its end takes the connections with it.
    const auto restart = [this] { m_timer.start(); };
    QObject::connect(&process, &QProcess::readyReadStandardError, &m_timer, restart);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &m_timer, restart);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this, &process, killDelay] {
        if (process.state() == QProcess::NotRunning) {
            return;
        }
        m_tripped = true;
        stopProcess(process, killDelay);
    });
    m_timer.start();
}
