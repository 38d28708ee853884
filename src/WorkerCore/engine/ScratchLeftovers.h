#pragma once

#include <QString>

class LogStore;

// What a worker killed mid-job leaves in the scratch root: its jobs' folders,
// with the source and a partial output. Removed at start, before any job runs.
class ScratchLeftovers {
public:
    // Removes every direct child of `scratchRoot` except symbolic links, which
    // stay as they are with their targets untouched. Nothing is followed
    // through a link, so nothing outside the root is touched. Each removal is
    // logged at info, category "recovery", with its size; a child that cannot
    // be removed (wholly) is logged at warn with the system's reason. Returns
    // the number of children removed. Never throws.
    static int removeAll(const QString& scratchRoot, LogStore& log);
};
