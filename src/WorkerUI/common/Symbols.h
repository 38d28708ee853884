#pragma once

#include <QIcon>
#include <QString>

// The symbols the interface names ("film", "tray", ...), drawn from the SVG files
// shipped in the application's resources in the palette's text colour, so job
// kinds and tabs look alike and stay apart with any icon theme or none.
namespace Symbols {

QIcon icon(const QString& symbolName);

// The application's own icon (windows, About).
QIcon appIcon();

} // namespace Symbols
