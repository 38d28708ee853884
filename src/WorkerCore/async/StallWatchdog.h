#pragma once

#include <QTimer>
#include <chrono>

class QProcess;

// Stops a running child that has written nothing for `limit`, the way a cancel
// does (SIGTERM, SIGKILL `killDelay` later). Output on either channel starts
// the count again. A zero limit watches nothing. Lives no longer than the
// process it watches.
class StallWatchdog {
public:
    StallWatchdog(QProcess& process, std::chrono::milliseconds limit,
                  std::chrono::milliseconds killDelay);
    StallWatchdog(const StallWatchdog&) = delete;
    StallWatchdog& operator=(const StallWatchdog&) = delete;

    // The child was stopped for its silence.
    bool tripped() const { return m_tripped; }

private:
    QTimer m_timer;
    bool m_tripped = false;
};
