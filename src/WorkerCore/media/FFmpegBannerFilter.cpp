/*
 * Only the first line can open the banner; indented lines extend it until an unindented one ends
 * it.
 */
#include "media/FFmpegBannerFilter.h"

bool FFmpegBannerFilter::isBanner(const QString& line) {
    if (!m_started) {
        m_started = true;
        m_inBanner = line.startsWith(QLatin1String("ffmpeg version "));
        return m_inBanner;
    }
    if (m_inBanner && line.startsWith(QLatin1Char(' '))) {
        return true;
    }
    m_inBanner = false;
    return false;
}
