#pragma once

#include <QString>
#include <optional>

// How hard ffmpeg and ffprobe children compete with the rest of the machine
// (the worker's own transfers, its interface, the operator's programs).
enum class ProcessPriority {
    // As the worker itself.
    normal,
    // nice 10, I/O best-effort level 7.
    low,
    // nice 19, I/O idle class: runs on what nothing else wants.
    background,
};

QString toString(ProcessPriority priority);
// "normal", "low" or "background"; none for any other text.
std::optional<ProcessPriority> processPriorityFromString(const QString& text);

// Applies the priority to the calling process. Only async-signal-safe calls:
// it runs in a forked child before exec.
void applyProcessPriority(ProcessPriority priority) noexcept;
