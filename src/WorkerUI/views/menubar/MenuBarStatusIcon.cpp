#include "views/menubar/MenuBarStatusIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

QString MenuBarStatusIcon::State::symbolName() const {
    switch (m_kind) {
    case Kind::idle:
        return QStringLiteral("tray");
    case Kind::working:
        return QStringLiteral("tray.full.fill");
    case Kind::errored:
        return QStringLiteral("exclamationmark.triangle.fill");
    case Kind::unreachable:
        return QStringLiteral("exclamationmark.triangle");
    }
    return {};
}

std::optional<QString> MenuBarStatusIcon::State::badgeText() const {
    if (m_kind == Kind::working && m_badgeCount >= 1) {
        return QString::number(m_badgeCount);
    }
    return std::nullopt;
}

MenuBarStatusIcon::State MenuBarStatusIcon::iconState(NowTabViewModel::PillKind pillKind,
                                                      qsizetype activeJobs) {
    switch (pillKind) {
    case NowTabViewModel::PillKind::idle:
        return State::idle(0);
    case NowTabViewModel::PillKind::paused:
        // Paused claims no more, but jobs still encoding are work in progress
        // (finishing, then pausing or quitting; paused on battery).
        return activeJobs > 0 ? State::working(static_cast<int>(activeJobs)) : State::idle(0);
    case NowTabViewModel::PillKind::working:
        return State::working(static_cast<int>(activeJobs));
    case NowTabViewModel::PillKind::error:
        return State::errored();
    case NowTabViewModel::PillKind::unreachable:
        return State::unreachable();
    }
    return State::idle(0);
}

namespace {

// Drawn on a 32-unit grid and scaled to the pixmap. The tray does not say what
// colour its panel is, so the strokes are light with a dark outline: readable on
// a light panel and a dark one alike.
void strokeOutlined(QPainter& painter, const QPainterPath& path, const QBrush& fill) {
    constexpr double width = 2.2;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(
        QPen(QColor(0x14, 0x14, 0x14), width + 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
    painter.setBrush(fill);
    painter.setPen(
        QPen(QColor(0xf4, 0xf4, 0xf4), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
}

void drawTray(QPainter& painter, bool full) {
    QPainterPath tray;
    tray.moveTo(5, 14);
    tray.lineTo(10, 6);
    tray.lineTo(22, 6);
    tray.lineTo(27, 14);
    tray.lineTo(27, 25);
    tray.quadTo(27, 27, 25, 27);
    tray.lineTo(7, 27);
    tray.quadTo(5, 27, 5, 25);
    tray.closeSubpath();
    strokeOutlined(painter, tray, full ? QBrush(QColor(0x3c, 0xa5, 0x5c)) : QBrush(Qt::NoBrush));
    // The tray's lip, where the work drops in.
    QPainterPath lip;
    lip.moveTo(5, 15);
    lip.lineTo(11, 15);
    lip.lineTo(13, 19);
    lip.lineTo(19, 19);
    lip.lineTo(21, 15);
    lip.lineTo(27, 15);
    strokeOutlined(painter, lip, Qt::NoBrush);
}

void drawWarning(QPainter& painter, const QColor& fill) {
    // Inside the grid's edge with its outline, like the tray: no panel crops it.
    QPainterPath triangle;
    triangle.moveTo(16, 4);
    triangle.lineTo(28.5, 27.5);
    triangle.lineTo(3.5, 27.5);
    triangle.closeSubpath();
    painter.setPen(QPen(QColor(0x80, 0x10, 0x10), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(fill);
    painter.drawPath(triangle);
    painter.setPen(QPen(Qt::white, 3.0, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(16, 11), QPointF(16, 19));
    painter.drawPoint(QPointF(16, 24));
}

// In pixels, not on the grid: a whole pixel stays free around it at any size,
// so no panel crops it, and the digits keep a legible size.
void drawBadge(QPainter& painter, const QString& text, int size) {
    const double diameter = std::round(size * (text.size() > 1 ? 0.62 : 0.55));
    const QRectF badge(size - 1.5 - diameter, 1.5, diameter, diameter);
    painter.setPen(QPen(QColor(0x20, 0x20, 0x20), 1.0));
    painter.setBrush(QColor(0xd9, 0x30, 0x25));
    painter.drawEllipse(badge);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(std::max(6, static_cast<int>(diameter * (text.size() > 1 ? 0.5 : 0.72))));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(badge, Qt::AlignCenter, text);
}

QPixmap draw(const MenuBarStatusIcon::State& state, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 32.0, size / 32.0);
    if (state.kind() == MenuBarStatusIcon::State::Kind::errored) {
        drawWarning(painter, QColor(0xe5, 0x3b, 0x2e));
    } else if (state.kind() == MenuBarStatusIcon::State::Kind::unreachable) {
        drawWarning(painter, QColor(0xc8, 0x9a, 0x00)); // amber, like the pill
    } else {
        drawTray(painter, state.kind() == MenuBarStatusIcon::State::Kind::working);
    }
    if (const std::optional<QString> badge = state.badgeText()) {
        painter.resetTransform();
        drawBadge(painter, badge->size() > 2 ? QStringLiteral("99+") : *badge, size);
    }
    return pixmap;
}

} // namespace

QIcon MenuBarStatusIcon::render(const State& state) {
    // Every size a panel may ask for, drawn for it rather than scaled.
    QIcon icon;
    for (int size = 16; size <= 48; ++size) {
        icon.addPixmap(draw(state, size));
    }
    icon.addPixmap(draw(state, 64));
    return icon;
}
