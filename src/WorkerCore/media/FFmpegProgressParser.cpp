/*
 * Turns a status line's elapsed time into seconds, and seconds into a share of the source.
 */
#include "media/FFmpegProgressParser.h"

#include <QLocale>
#include <QRegularExpression>
#include <algorithm>

std::optional<double> FFmpegProgressParser::parseSeconds(QStringView line) {
    static const QRegularExpression timePattern(
        QStringLiteral(R"(time=(\d+):(\d+):(\d+(\.\d+)?))"));
    const QRegularExpressionMatch match = timePattern.match(line);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // Dropping "time=" leaves three parts: "00:01:30.50" gives 0·3600 + 1·60 + 30.5 = 90.5
    // seconds.
    const QList<QStringView> parts = match.capturedView(0).mid(5).split(u':');
    if (parts.size() != 3) {
        return std::nullopt;
    }
    // ffmpeg writes a full stop whatever the locale; a part that does not parse counts as 0.
    const QLocale c = QLocale::c();
    const auto number = [&c](QStringView text) {
        bool ok = false;
        const double value = c.toDouble(text, &ok);
        return ok ? value : 0.0;
    };
    return number(parts[0]) * 3600 + number(parts[1]) * 60 + number(parts[2]);
}

double FFmpegProgressParser::fractionDone(double seconds, std::optional<double> durationSeconds) {
    // With 90 s of source, 45 s gives 0.5 and 120 s is capped at 1; zero, negative or unknown
    // durations skip the division.
    return durationSeconds && *durationSeconds > 0 ? std::min(seconds / *durationSeconds, 1.0)
                                                   : 0.0;
}
