#include "media/ProcessPriority.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// linux/ioprio.h is not in every libc's headers; the values are ABI.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;

int ioPriority(int ioClass, int level) {
    return (ioClass << kIoprioClassShift) | level;
}

// Never raises the priority: a worker already started nicer than this keeps
// its own niceness for its children.
void atLeastNice(int niceness) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && current >= niceness) {
        return;
    }
    ::setpriority(PRIO_PROCESS, 0, niceness);
}

} // namespace

QString toString(ProcessPriority priority) {
    switch (priority) {
    case ProcessPriority::normal:
        return QStringLiteral("normal");
    case ProcessPriority::low:
        return QStringLiteral("low");
    case ProcessPriority::background:
        return QStringLiteral("background");
    }
    return QStringLiteral("low");
}

std::optional<ProcessPriority> processPriorityFromString(const QString& text) {
    for (const ProcessPriority priority :
         {ProcessPriority::normal, ProcessPriority::low, ProcessPriority::background}) {
        if (text == toString(priority)) {
            return priority;
        }
    }
    return std::nullopt;
}

void applyProcessPriority(ProcessPriority priority) noexcept {
    // Failures are left alone: a child at the worker's own priority still
    // does its job, and nothing can be reported from between fork and exec.
    switch (priority) {
    case ProcessPriority::normal:
        return;
    case ProcessPriority::low:
        atLeastNice(10);
        ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, ioPriority(kIoprioClassBestEffort, 7));
        return;
    case ProcessPriority::background:
        atLeastNice(19);
        ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, ioPriority(kIoprioClassIdle, 0));
        return;
    }
}
