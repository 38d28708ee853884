/*
 * Reads the user plus system CPU time of this process, or of its reaped children, from getrusage
 * as seconds: 2 s and 500000 µs add up to 2.5.
 */
#include "CpuTime.h"

#include <sys/resource.h>

namespace {

double seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto add = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return add(usage.ru_utime) + add(usage.ru_stime);
}

} // namespace

double CpuTime::self() {
    return seconds(RUSAGE_SELF);
}

double CpuTime::children() {
    return seconds(RUSAGE_CHILDREN);
}
