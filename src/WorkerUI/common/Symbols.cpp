#include "common/Symbols.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QSvgRenderer>

namespace {

// Sizes the views ask for (sidebar, tabs, cards, empty state), and the window
// manager's usual ones.
constexpr int kSizes[] = {16, 18, 20, 22, 24, 32, 40, 48, 64, 128, 256};

QPixmap render(QSvgRenderer& renderer, int size, const std::optional<QColor>& tint) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    if (tint) {
        // The symbols are drawn in black: recolour what was drawn, keep its coverage.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), *tint);
    }
    return pixmap;
}

QIcon fromResource(const QString& path, const std::optional<QColor>& tint) {
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
        return {};
    }
    QIcon icon;
    for (const int size : kSizes) {
        icon.addPixmap(render(renderer, size, tint));
    }
    return icon;
}

} // namespace

namespace Symbols {

QIcon icon(const QString& symbolName) {
    const QString path = QStringLiteral(":/symbols/") + symbolName + QStringLiteral(".svg");
    QIcon shipped;
    if (QFile::exists(path)) {
        shipped = fromResource(path, QApplication::palette().color(QPalette::WindowText));
    }
    return shipped.isNull() ? QApplication::style()->standardIcon(QStyle::SP_FileIcon) : shipped;
}

QIcon appIcon() {
    return fromResource(QStringLiteral(":/icons/com.talmark.KestrelWorker.svg"), std::nullopt);
}

} // namespace Symbols
