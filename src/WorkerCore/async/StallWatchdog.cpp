#include "async/StallWatchdog.h"

#include "async/AwaitProcess.h"

#include <QProcess>
#include <sys/wait.h>

namespace {

// The child has exited though the event loop has not yet taken its status:
// looked at without reaping it (WNOWAIT), so QProcess still gets it.
bool hasExited(const QProcess& process) {
    const qint64 pid = process.processId();
    if (pid <= 0) {
        return true;
    }
    siginfo_t info{};
    return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

} // namespace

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
        if (process.state() == QProcess::NotRunning || hasExited(process)) {
            return; // it ended at the limit by itself: not a stall
        }
        m_tripped = true;
        stopProcess(process, killDelay);
    });
    m_timer.start();
}
