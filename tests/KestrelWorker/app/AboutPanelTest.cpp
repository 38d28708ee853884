// The About panel's credits: six runs in order, and an ffmpeg notice that tells
// which build is in use.
#include "app/AboutPanel.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

TEST(AboutPanelTest, SixRunsWithTheirFontsAndTheSystemFFmpegNamed) {
    const QList<AboutPanel::Run> runs = AboutPanel::credits(QStringLiteral("/usr/bin/ffmpeg"));
    ASSERT_EQ(runs.size(), 6);
    const QList<std::pair<int, bool>> fonts = {{13, true},  {11, false}, {12, true},
                                               {11, false}, {12, true},  {11, false}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(runs[i].pointSize, fonts[i].first) << i;
        EXPECT_EQ(runs[i].bold, fonts[i].second) << i;
        EXPECT_TRUE(runs[i].text.endsWith('\n')) << i;
    }
    EXPECT_EQ(runs[0].text, "Kestrel Worker\n");
    EXPECT_TRUE(runs[1].text.endsWith("\n\n"));
    EXPECT_TRUE(runs[1].text.startsWith(QStringLiteral("Version ") + KW_VERSION + "\n"))
        << runs[1].text.toStdString();
    EXPECT_EQ(runs[4].text, "Other components\n");
    // Debian's package, named with its path and its real licence.
    EXPECT_FALSE(AboutPanel::isBundledFFmpeg("/usr/bin/ffmpeg"));
    EXPECT_TRUE(runs[3].text.contains("/usr/bin/ffmpeg"));
    EXPECT_TRUE(runs[3].text.contains("Debian"));
    EXPECT_EQ(runs[3].text.count("\n\n"), 2); // three paragraphs
    EXPECT_TRUE(runs[5].text.contains("SQLiteCpp"));
    EXPECT_TRUE(runs[5].text.contains("MIT"));
}

TEST(AboutPanelTest, ABundledBuildCarriesTheGPLv3Notice) {
    const QString bundled = QCoreApplication::applicationDirPath() +
                            QStringLiteral("/../libexec/kestrel-worker/ffmpeg");
    ASSERT_TRUE(AboutPanel::isBundledFFmpeg(bundled));
    const QList<AboutPanel::Run> runs = AboutPanel::credits(bundled);
    EXPECT_EQ(runs[2].text, "Bundled ffmpeg\n");
    EXPECT_TRUE(runs[3].text.contains("--enable-gpl --enable-version3"));
    EXPECT_TRUE(runs[3].text.contains("version 3 or any later version"));
}

// The panel reads like the rest of the interface: its title is the application
// font's size, the rest smaller, whatever that size is.
TEST(AboutPanelTest, FontsFollowTheApplicationFont) {
    const QFont saved = QApplication::font();
    for (const double size : {8.0, 9.0, 11.0}) {
        SCOPED_TRACE(size);
        QFont font = saved;
        font.setPointSizeF(size);
        QApplication::setFont(font);
        const QString html = AboutPanel::creditsHtml(QStringLiteral("/usr/bin/ffmpeg"));
        const QRegularExpression sizes(QStringLiteral("font-size:([0-9.]+)pt"));
        QList<double> shown;
        for (const QRegularExpressionMatch& match : sizes.globalMatch(html)) {
            shown << match.captured(1).toDouble();
        }
        ASSERT_EQ(shown.size(), 6);
        EXPECT_NEAR(shown[0], size, 0.05); // the title
        for (int i = 1; i < 6; ++i) {
            EXPECT_LT(shown[i], size) << i;
            EXPECT_GT(shown[i], size * 0.8) << i;
        }
    }
    QApplication::setFont(saved);
}

TEST(AboutPanelTest, OpensWithoutBlockingAndEscapesTheText) {
    QMessageBox* box = AboutPanel::show(QStringLiteral("/opt/<odd>/ffmpeg"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(box->text().contains("&lt;odd&gt;"));
    // The application's own icon, shipped with it: no icon theme needed.
    EXPECT_FALSE(box->iconPixmap().isNull());
    box->close();
}

} // namespace
