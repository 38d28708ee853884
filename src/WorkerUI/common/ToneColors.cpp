/*
 * Maps each tone to a colour. Primary and secondary follow the palette given; the other tones are
 * fixed RGB values.
 */
#include "common/ToneColors.h"

QColor toneColor(Tone tone, const QPalette& palette) {
    switch (tone) {
    case Tone::primary:
        return palette.color(QPalette::WindowText);
    case Tone::secondary:
        return palette.color(QPalette::PlaceholderText);
    case Tone::green:
        return QColor(0x2e, 0x9d, 0x4a);
    case Tone::orange:
        return QColor(0xe0, 0x80, 0x10);
    case Tone::amber:
        return QColor(0xc8, 0x9a, 0x00);
    case Tone::red:
        return QColor(0xd9, 0x30, 0x25);
    }
    // Reached only by a value outside the enum.
    return palette.color(QPalette::WindowText);
}
