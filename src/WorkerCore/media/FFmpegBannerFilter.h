#pragma once

#include <QString>

// Picks out ffmpeg's version banner from its error output: the first line
// "ffmpeg version …" and the indented lines after it (compiler, configuration,
// library versions). Some 3 KB that never say why a run failed, so they stay
// out of the error tail.
class FFmpegBannerFilter {
public:
    // Lines in the order read; true for a line of the banner.
    bool isBanner(const QString& line);

private:
    bool m_started = false;
    bool m_inBanner = false;
};
