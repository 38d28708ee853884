#pragma once

#include <QString>
#include <functional>

class LogStore;

// What a worker killed mid-job leaves in the scratch root: its jobs' folders,
// with the source and a partial output. Removed at start, before any job runs.
class ScratchLeftovers {
public:
    // Removes every direct child of `scratchRoot` that is a folder of one of
    // this worker's jobs (`isJobFolder` says so by name, from the history):
    // the root may be a folder the operator also keeps other things in, and
    // those are never touched. Symbolic links stay as they are with their
    // targets untouched; nothing is followed through a link, so nothing outside
    // the root is touched. Each removal is logged at info, category "recovery",
    // with its size; a folder that cannot be removed (wholly) is logged at warn
    // with the system's reason. Returns the number removed. Never throws.
    static int removeAll(const QString& scratchRoot, LogStore& log,
                         const std::function<bool(const QString&)>& isJobFolder);
};
