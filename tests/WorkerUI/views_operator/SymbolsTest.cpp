// The interface's symbols come from its own resources: with no desktop icon
// theme at all, every job kind, tab and pane still has a picture of its own.
#include "common/Symbols.h"

#include "now/NowTabViewModel.h"
#include "views/mainwindow/MainWindow.h"
#include "views/now/ActiveJobCard.h"

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <gtest/gtest.h>

namespace {

// Asks for a square pixmap and converts it to ARGB32, so alpha can be read per pixel and images
// compare in one format. An icon lacking that size could come back smaller, which the size
// `ASSERT` below catches.
QImage picture(const QIcon& icon, int size) {
    return icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
}

// A pixel counts as ink when its alpha exceeds 64 of 255, so faint anti-aliased fringes add
// nothing.
int inkedPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += qAlpha(image.pixel(x, y)) > 64 ? 1 : 0;
        }
    }
    return count;
}

class SymbolsTest : public ::testing::Test {
protected:
    // As on a desktop without an icon theme (a bare window manager, a kiosk).
    void SetUp() override {
        // The current theme name is saved so `TearDown` can restore it, leaving the theme cleared
        // only while each test runs.
        m_theme = QIcon::themeName();
        QIcon::setThemeName(QString());
    }
    void TearDown() override { QIcon::setThemeName(m_theme); }

private:
    QString m_theme;
};

} // namespace

TEST_F(SymbolsTest, EveryGroupOfSymbolsHasDistinctVisiblePictures) {
    using Type = JobRecord::JobType;
    using Tab = MainWindow::Tab;
    // Pictures are compared only within a group. Symbols in different groups may share a picture.
    const struct {
        const char* group;
        QStringList names;
        int size;
    } groups[] = {
        {"job kinds",
         {NowTabViewModel::jobTypeSymbol(Type::prores),
          NowTabViewModel::jobTypeSymbol(Type::thumbnail),
          NowTabViewModel::jobTypeSymbol(Type::preview)},
         18},
        {"sidebar",
         {MainWindow::systemImage(Tab::now), MainWindow::systemImage(Tab::history),
          MainWindow::systemImage(Tab::log)},
         16},
        {"settings tabs", {"gear", "cpu", "person.circle", "arrow.down.circle"}, 16},
        {"tool buttons and empty state", {"folder", "arrow.clockwise", "tray"}, 16},
    };
    for (const auto& group : groups) {
        SCOPED_TRACE(group.group);
        QList<QImage> pictures;
        for (const QString& name : group.names) {
            SCOPED_TRACE(name.toStdString());
            const QImage image = picture(Symbols::icon(name), group.size);
            ASSERT_EQ(image.size(), QSize(group.size, group.size));
            // Drawn, not a blank page: at least a tenth of the square is ink.
            EXPECT_GT(inkedPixels(image), group.size * group.size / 10);
            // Each new picture is compared with every earlier one in its group, pixel for pixel.
            for (qsizetype other = 0; other < pictures.size(); ++other) {
                EXPECT_NE(image, pictures[other])
                    << "same picture as " << group.names[other].toStdString();
            }
            pictures << image;
        }
    }
}

TEST_F(SymbolsTest, JobCardsTellTheKindsApart) {
    QList<QImage> shown;
    for (const JobRecord::JobType type :
         {JobRecord::JobType::prores, JobRecord::JobType::thumbnail, JobRecord::JobType::preview}) {
        ActiveJob job;
        // The id is set to the kind's string, so a failure message names the kind.
        job.id = JobRecord::toString(type);
        job.fileName = QStringLiteral("clip.mov");
        job.jobType = type;
        job.state = JobRecord::State::encoding;
        job.startedAt = QDateTime::currentDateTimeUtc();
        // A fresh card is built for each kind, and the picture its symbol label actually shows is
        // compared with the cards before it.
        ActiveJobCard card(job, [] {});
        auto* symbol = card.findChild<QLabel*>(QStringLiteral("now.jobCard.symbol"));
        ASSERT_NE(symbol, nullptr);
        const QImage image = symbol->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
        // Only some ink is required here. No share of the label's area is fixed.
        EXPECT_GT(inkedPixels(image), 0);
        for (const QImage& other : shown) {
            EXPECT_NE(image, other) << job.id.toStdString();
        }
        shown << image;
    }
}

TEST_F(SymbolsTest, TheApplicationIconIsShippedWithIt) {
    for (const int size : {16, 32, 48, 256}) {
        SCOPED_TRACE(size);
        const QImage image = picture(Symbols::appIcon(), size);
        ASSERT_EQ(image.size(), QSize(size, size));
        // At least half the square must be ink. At size 16 that means more than 128 of 256 pixels.
        EXPECT_GT(inkedPixels(image), size * size / 2);
    }
}
