#pragma once

#include "logging/LogEvent.h"

#include <QColor>
#include <QFont>
#include <QPalette>

// How log lines are drawn, shared by the Log tab and the job log sheet.
namespace LogTextStyle {

// The fixed-pitch system font at caption size.
QFont font();
// The page behind the lines: the window colour darkened by 4 % black.
QColor background(const QPalette& palette);

// `color` brought to at least `ratio`:1 contrast against `page`, darker on a
// light page and lighter on a dark one, keeping its hue.
QColor readableOn(const QColor& color, const QColor& page, double ratio = 4.5);
// A line's colour for its level (primary, secondary, orange, red), readable
// on the page of `palette`.
QColor lineColor(LogEvent::Level level, const QPalette& palette);

} // namespace LogTextStyle
