#pragma once

#include <QString>
#include <optional>

// Whether ffmpeg and ffprobe children are confined to their job's folder.
enum class ToolSandboxMode {
    // Confined where the kernel allows it; unconfined (said once at start) where not.
    automatic,
    // Confined, or the worker does not start.
    require,
    // Never confined.
    off,
};

// "auto", "require" or "off".
QString toString(ToolSandboxMode mode);
// None for any other text.
std::optional<ToolSandboxMode> toolSandboxModeFromString(const QString& text);
