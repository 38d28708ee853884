#pragma once

#include <QStringView>
#include <optional>

// Reads the "time=" figure of ffmpeg's status lines.
namespace FFmpegProgressParser {

// Seconds of the first "time=H:M:S[.f]" in `line`, or none (also for "time=N/A").
std::optional<double> parseSeconds(QStringView line);

// The share of the source done at `seconds`, in [0, 1]; 0 without a positive
// duration.
double fractionDone(double seconds, std::optional<double> durationSeconds);

} // namespace FFmpegProgressParser
