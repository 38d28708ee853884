// The tray panel while it is open: jobs ending or starting never move its
// buttons from under the pointer; it fits its content again when next opened.
#include "SampleJobs.h"
#include "ViewModelFakes.h"
#include "now/NowTabViewModel.h"
#include "views/menubar/MenuBarPopoverView.h"

#include <QPushButton>
#include <gtest/gtest.h>

namespace {

ActiveJob job(const QString& id) {
    return kwtest::encodingJob(id, 30);
}

} // namespace

TEST(TrayPanelTest, ButtonsStayPutWhileOpen) {
    vmtest::FakeEngine engine;
    engine.current = EngineStatus::running(3);
    engine.jobs = {job("a"), job("b"), job("c")};
    NowTabViewModel model(engine, 4);
    MenuBarPopoverView panel(
        model, [] {}, [] {});
    panel.rebuildIfStale();
    panel.adjustSize();
    panel.show();
    const QSize open = panel.size();
    const auto places = [&] {
        QList<QPoint> list;
        for (const char* name : {"menuBar.pauseButton", "menuBar.openMainWindow", "menuBar.quit"}) {
            auto* button = panel.findChild<QPushButton*>(QString::fromLatin1(name));
            list << (button ? button->mapTo(&panel, QPoint(0, 0)) : QPoint(-1, -1));
        }
        return list;
    };
    const QList<QPoint> before = places();

    const QList<QList<ActiveJob>> lists = {
        {job("a"), job("c")}, {}, {job("d")}, {job("d"), job("e"), job("f"), job("g")}};
    for (const QList<ActiveJob>& jobs : lists) {
        SCOPED_TRACE(jobs.size());
        engine.publishJobs(jobs);
        engine.publish(EngineStatus::running(static_cast<int>(jobs.size())));
        if (jobs.size() <= 3) {
            EXPECT_EQ(panel.size(), open);
            EXPECT_EQ(places(), before);
        } else {
            // More rows than there was room for: it grows downwards only.
            EXPECT_EQ(panel.width(), open.width());
            EXPECT_GE(panel.height(), open.height());
        }
    }

    // Opened again with no job: it fits its content.
    engine.publishJobs({});
    panel.hide();
    panel.rebuildIfStale();
    panel.adjustSize();
    panel.show();
    EXPECT_LT(panel.height(), open.height());
}
