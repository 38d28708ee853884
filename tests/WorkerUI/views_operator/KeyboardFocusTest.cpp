// The keyboard focus shows on the views drawn without a frame: the sidebar,
// the lists, the table and the scroll areas get a ring in the highlight colour
// while they have it, and none without it.
#include "MainWindowModels.h"
#include "SampleJobs.h"
#include "StillUpdater.h"
#include "ViewModelFakes.h"
#include "history/HistoryTabViewModel.h"
#include "log/LogTabViewModel.h"
#include "logging/LogStore.h"
#include "now/NowTabViewModel.h"
#include "onboarding/APIClientClaimer.h"
#include "records/JobHistoryStore.h"
#include "settings/AccountPaneModel.h"
#include "settings/SettingsBinding.h"
#include "views/mainwindow/MainWindow.h"
#include "views/settings/SettingsWindow.h"

#include <QAbstractScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Pixels of the area's left edge, in its lower half (below any selected
// row), drawn in the highlight colour.
int highlightedEdge(QAbstractScrollArea* area) {
    // Renders the area as it currently looks, including any focus ring, into an image.
    const QImage image = area->grab().toImage();
    // Uses the Active group's highlight colour, since the windows are waited on until active.
    const QColor highlight = area->palette().color(QPalette::Active, QPalette::Highlight);
    int count = 0;
    // Scans rows from half the height down to 5 pixels above the bottom. At a height of 200 that
    // is rows 100 to 195, which gives 96 rows.
    for (int y = image.height() / 2; y < image.height() - 4; ++y) {
        // Only the two leftmost columns are sampled. At a height of 200 that makes at most 192
        // samples.
        for (int x = 0; x < 2; ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // A pixel counts when each channel is within 24 of the highlight colour. The boolean
            // adds as 0 or 1.
            count += std::abs(pixel.red() - highlight.red()) < 24 &&
                     std::abs(pixel.green() - highlight.green()) < 24 &&
                     std::abs(pixel.blue() - highlight.blue()) < 24;
        }
    }
    return count;
}

} // namespace

TEST(KeyboardFocusTest, FramelessViewsShowTheFocus) {
    MainWindowModels m;
    m.engine.publish(EngineStatus::running(1));
    m.engine.publishJobs({kwtest::encodingJob("clip-a", 40)});
    MainWindow main(m.now, m.historyVM, m.logVM, m.dir.filePath("logs"), false);
    main.show();
    // Waits until the window is active before any focus is set, since the focus colours are those
    // of an active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));

    const struct {
        MainWindow::Tab tab;
        const char* name;
    } views[] = {
        {MainWindow::Tab::now, "main.sidebar"},
        {MainWindow::Tab::now, "now.jobs"},
        {MainWindow::Tab::history, "history.table"},
        {MainWindow::Tab::log, "log.list"},
    };
    for (const auto& view : views) {
        SCOPED_TRACE(view.name);
        main.select(view.tab);
        auto* area = main.findChild<QAbstractScrollArea*>(QString::fromLatin1(view.name));
        ASSERT_NE(area, nullptr);
        // Focus first moves to the sidebar. When the sidebar is itself the view under test, its
        // focus is then cleared, so in every case the area starts without focus.
        main.findChild<QWidget*>("main.sidebar")->setFocus(Qt::TabFocusReason);
        if (area->hasFocus()) {
            area->clearFocus();
        }
        EXPECT_EQ(highlightedEdge(area), 0);
        EXPECT_TRUE(area->focusPolicy() & Qt::TabFocus) << "not reachable with Tab";
        area->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(area->hasFocus());
        // More than half the height must match. At a height of 200 the limit is 100 of at most 192
        // samples, so the ring must cover at least one edge column over most of the lower half.
        EXPECT_GT(highlightedEdge(area), area->height() / 2);
    }

    vmtest::RefusingTokenStore tokens;
    SettingsBinding binding{Settings{}, [](Settings) -> QCoro::Task<void> { co_return; }};
    AccountPaneModel account{binding, tokens,
                             ConnectionTester(std::make_shared<APIClientClaimer>())};
    StillUpdater updater;
    SettingsWindow settings(binding, account, updater);
    settings.show();
    // The settings window is a second top-level window, so it is activated explicitly before the
    // wait.
    settings.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&settings));
    auto* pane = settings.findChild<QAbstractScrollArea*>("settings.general.scroll");
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(highlightedEdge(pane), 0);
    pane->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(pane->hasFocus());
    EXPECT_GT(highlightedEdge(pane), pane->height() / 2);
}
