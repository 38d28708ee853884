/*
 * Converts levels to and from their lower-case names through one table. Formats an event as a
 * single line with a UTC timestamp to the millisecond.
 */
#include "logging/LogEvent.h"

#include <QLocale>
#include <array>
#include <utility>

namespace {
// Both directions read this table, so a name changed here is printed and parsed alike.
constexpr std::array<std::pair<LogEvent::Level, const char*>, 4> kLevels{{
    {LogEvent::Level::debug, "debug"},
    {LogEvent::Level::info, "info"},
    {LogEvent::Level::warn, "warn"},
    {LogEvent::Level::error, "error"},
}};
} // namespace

QString LogEvent::toString(Level level) {
    for (const auto& [value, text] : kLevels) {
        if (value == level) {
            return QString::fromLatin1(text);
        }
    }
    // Reached only for a value outside the four listed, which gets an empty name.
    return {};
}

std::optional<LogEvent::Level> LogEvent::levelFromString(const QString& text) {
    for (const auto& [value, raw] : kLevels) {
        // Case-sensitive: "WARN", as it appears in a formatted line, is not parsed back.
        if (text == QLatin1String(raw)) {
            return value;
        }
    }
    return std::nullopt;
}

QString LogEvent::timestampText() const {
    // The C locale keeps the digits ASCII whatever the user's locale.
    static const QLocale posix = QLocale::c();
    return posix.toString(timestamp.toUTC(), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

QString LogEvent::formattedLine() const {
    QString line = timestampText();
    line += QLatin1String(" [");
    line += toString(level).toUpper();
    line += QLatin1String("] ");
    line += category;
    // The job part appears only when a job id is set; otherwise the category is followed directly
    // by ": ".
    if (jobID) {
        line += QLatin1String(" job=");
        line += *jobID;
    }
    line += QLatin1String(": ");
    line += message;
    return line;
}
