// The tray icon, rendered at every size a panel asks for and laid over the
// panels it may sit on: readable on light and dark alike, badge inside.
#include "ContrastRatio.h"
#include "views/menubar/MenuBarStatusIcon.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

using State = MenuBarStatusIcon::State;

QImage rendered(const State& state, int size) {
    return MenuBarStatusIcon::render(state)
        .pixmap(size, size)
        .toImage()
        .convertToFormat(QImage::Format_ARGB32);
}

QImage over(const QImage& icon, const QColor& panel) {
    QImage image(icon.size(), QImage::Format_ARGB32);
    image.fill(panel);
    QPainter painter(&image);
    painter.drawImage(0, 0, icon);
    return image;
}

// Pixels that stand out from the panel.
int standingOut(const QImage& image, const QColor& panel) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += kwtest::contrastRatio(QColor(image.pixel(x, y)), panel) >= 3.0 ? 1 : 0;
        }
    }
    return count;
}

const QList<std::pair<const char*, State>> kStates = {
    {"idle", State::idle(0)},
    {"working", State::working(0)},
    {"one job", State::working(1)},
    {"three jobs", State::working(3)},
    {"twelve jobs", State::working(12)},
    {"errored", State::errored()},
};

} // namespace

TEST(TrayIconTest, ReadableOnLightAndDarkPanelsAtEverySize) {
    const QList<std::pair<const char*, QColor>> panels = {
        {"white", QColor(0xff, 0xff, 0xff)},
        {"light grey", QColor(0xe8, 0xe8, 0xe7)},
        {"GNOME dark", QColor(0x24, 0x24, 0x24)},
        {"black", QColor(0, 0, 0)},
    };
    for (const auto& [stateName, state] : kStates) {
        SCOPED_TRACE(stateName);
        for (int size = 16; size <= 48; ++size) {
            SCOPED_TRACE(size);
            const QImage icon = rendered(state, size);
            ASSERT_EQ(icon.size(), QSize(size, size));
            for (const auto& [panelName, panel] : panels) {
                SCOPED_TRACE(panelName);
                // A tenth of the square must stand out, whatever the panel.
                EXPECT_GE(standingOut(over(icon, panel), panel), size * size / 10);
            }
        }
    }
}

TEST(TrayIconTest, TheGlyphAndTheBadgeFitInsideAtEverySize) {
    for (const auto& [stateName, state] : kStates) {
        SCOPED_TRACE(stateName);
        for (int size = 16; size <= 48; ++size) {
            SCOPED_TRACE(size);
            const QImage icon = rendered(state, size);
            // Nothing drawn on the outermost pixels: a panel that crops or
            // rounds its icon cell cuts nothing off.
            int onEdge = 0;
            for (int i = 0; i < size; ++i) {
                for (const QPoint p :
                     {QPoint(i, 0), QPoint(i, size - 1), QPoint(0, i), QPoint(size - 1, i)}) {
                    onEdge += qAlpha(icon.pixel(p)) > 40 ? 1 : 0;
                }
            }
            EXPECT_EQ(onEdge, 0);
        }
    }
}

TEST(TrayIconTest, TheBadgeShowsAtEverySize) {
    // The badge is red: a badged icon has red where the plain one has none.
    const auto redPixels = [](const QImage& image) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                count += qAlpha(p) > 200 && qRed(p) > 180 && qGreen(p) < 90 && qBlue(p) < 90;
            }
        }
        return count;
    };
    for (int size = 16; size <= 48; ++size) {
        SCOPED_TRACE(size);
        EXPECT_EQ(redPixels(rendered(State::working(0), size)), 0);
        EXPECT_GE(redPixels(rendered(State::working(3), size)), size * size / 12);
    }
}
