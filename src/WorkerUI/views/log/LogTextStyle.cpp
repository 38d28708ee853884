#include "views/log/LogTextStyle.h"

#include "common/Fonts.h"
#include "common/ToneColors.h"
#include "log/LogTabViewModel.h"

#include <QFontDatabase>
#include <cmath>

namespace LogTextStyle {

QFont font() {
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(Fonts::caption().pointSizeF());
    return mono;
}

QColor background(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    constexpr double kept = 0.96;
    return QColor::fromRgbF(static_cast<float>(window.redF() * kept),
                            static_cast<float>(window.greenF() * kept),
                            static_cast<float>(window.blueF() * kept));
}

namespace {

double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& color) {
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) +
           0.0722 * linear(color.blueF());
}

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

QColor readableOn(const QColor& color, const QColor& page, double ratio) {
    // Orange and red as they are read poorly on a light grey page: mix in black
    // (or white on a dark page) step by step until the text reads.
    const QColor toward = luminance(page) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
    QColor mixed = color;
    for (int step = 1; step <= 20 && contrastRatio(mixed, page) < ratio; ++step) {
        const float t = static_cast<float>(step) / 20.0f;
        mixed = QColor::fromRgbF(color.redF() + (toward.redF() - color.redF()) * t,
                                 color.greenF() + (toward.greenF() - color.greenF()) * t,
                                 color.blueF() + (toward.blueF() - color.blueF()) * t);
    }
    return mixed;
}

QColor lineColor(LogEvent::Level level, const QPalette& palette) {
    const QColor tone = toneColor(LogTabViewModel::levelTone(level), palette);
    // Debug lines are meant to recede: 3:1 keeps them legible but quieter.
    const double ratio = level == LogEvent::Level::debug ? 3.0 : 4.5;
    return readableOn(tone, background(palette), ratio);
}

} // namespace LogTextStyle
