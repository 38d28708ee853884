/*
 * Converts sandbox modes to and from their configuration words. Parsing tries each mode's word in
 * turn, so the two functions agree on the spelling of every mode.
 */
#include "media/ToolSandboxMode.h"

QString toString(ToolSandboxMode mode) {
    switch (mode) {
    case ToolSandboxMode::automatic:
        return QStringLiteral("auto");
    case ToolSandboxMode::require:
        return QStringLiteral("require");
    case ToolSandboxMode::off:
        return QStringLiteral("off");
    }
    // Reached only for a value outside the enum, which then reads as "auto".
    return QStringLiteral("auto");
}

std::optional<ToolSandboxMode> toolSandboxModeFromString(const QString& text) {
    for (const ToolSandboxMode mode :
         {ToolSandboxMode::automatic, ToolSandboxMode::require, ToolSandboxMode::off}) {
        if (text == toString(mode)) {
            return mode;
        }
    }
    return std::nullopt;
}
