// The Now tab and the tray, offscreen, found by their identifiers, over a
// scriptable engine (the real coordinator cannot be put in every state on cue).
#include "ViewModelFakes.h"
#include "now/NowTabViewModel.h"
#include "views/menubar/MenuBarExtra.h"
#include "views/menubar/MenuBarPopoverView.h"
#include "views/menubar/MenuBarStatusIcon.h"
#include "views/now/ActiveJobCard.h"
#include "views/now/NowTabView.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// The long file-name suffix exercises eliding in cards and panels. startedAt is 75 seconds back,
// which the card shows as "1:15".
ActiveJob job(const QString& id, int percent, JobRecord::State state = JobRecord::State::encoding) {
    ActiveJob j;
    j.id = id;
    j.fileName = id + QStringLiteral("-a-rather-long-camera-original-file-name.mov");
    j.jobType = JobRecord::JobType::preview;
    j.state = state;
    j.percent = percent;
    j.startedAt = QDateTime::currentDateTimeUtc().addSecs(-75);
    return j;
}

// Returns nullptr when nothing has that name; most callers use the result directly.
template <typename T> T* find(QWidget& root, const char* name) {
    return root.findChild<T*>(QString::fromLatin1(name));
}

// Expected texts and visibility for one published engine status.
struct StatusCase {
    EngineStatus status;
    const char* mainButton;
    bool disconnectVisible;
    const char* pill;
    const char* emptyState;
};

class NowTabStates : public ::testing::TestWithParam<StatusCase> {};

TEST_P(NowTabStates, ButtonsAndPillFollowTheEngine) {
    vmtest::FakeEngine engine;
    NowTabViewModel model(engine, 4);
    NowTabView view(model);
    view.resize(540, 480);
    view.show();
    // The status is published after show(), so the view must update in place, not only when it is
    // built.
    engine.publish(GetParam().status);
    EXPECT_EQ(find<QLabel>(view, "now.statusPill")->text(), GetParam().pill);
    EXPECT_EQ(find<QPushButton>(view, "now.startPauseButton")->text(), GetParam().mainButton);
    EXPECT_EQ(find<QPushButton>(view, "now.disconnectButton")->isVisible(),
              GetParam().disconnectVisible);
    EXPECT_EQ(find<QLabel>(view, "now.emptyState.description")->text(), GetParam().emptyState);
}

// The "of 4" in "Working: 2 of 4" comes from the model's limit of 4 given at construction.
INSTANTIATE_TEST_SUITE_P(
    Engine, NowTabStates,
    ::testing::Values(
        StatusCase{EngineStatus::stopped(), "Start", false, "Idle", "Polling is stopped."},
        StatusCase{EngineStatus::running(0), "Pause", true, "Polling — no jobs",
                   "Polling is active."},
        StatusCase{EngineStatus::running(2), "Pause", true, "Working: 2 of 4",
                   "Polling is active."},
        StatusCase{EngineStatus::paused(), "Resume", true, "Paused", "Polling is paused."},
        // Still polling: Pause and Disconnect, never a no-op Start.
        StatusCase{EngineStatus::error("Token rejected (401)"), "Pause", true,
                   "Error: Token rejected (401)", "Polling is active."}));

// A limit saved in Settings is the pill's at once, not at the next launch.
TEST(NowTabViewTest, PillCountsAgainstTheLimitLastSaved) {
    // The model starts with a limit of 1, and the engine reports 2 running, so only the later
    // setMaxConcurrency can make the pill read "2 of 2".
    vmtest::FakeEngine engine;
    NowTabViewModel model(engine, 1);
    NowTabView view(model);
    view.show();
    engine.publish(EngineStatus::running(2));
    model.setMaxConcurrency(2);
    EXPECT_EQ(find<QLabel>(view, "now.statusPill")->text(), "Working: 2 of 2");
}

// The last job of "Finish Jobs, Then Pause" done: paused, and said so.
TEST(NowTabViewTest, DrainedToPausedSaysPollingIsPaused) {
    vmtest::FakeEngine engine;
    NowTabViewModel model(engine, 4);
    NowTabView view(model);
    view.show();
    engine.publish(EngineStatus::running(1));
    engine.publishJobs({job("a", 50)});
    // Clicked while one job runs; the engine then reports paused and an empty job list, which is
    // the drain finishing.
    find<QPushButton>(view, "now.finishThenPauseButton")->click();
    engine.publish(EngineStatus::paused());
    engine.publishJobs({});
    EXPECT_EQ(find<QLabel>(view, "now.statusPill")->text(), "Paused");
    EXPECT_EQ(find<QLabel>(view, "now.emptyState.description")->text(), "Polling is paused.");
}

TEST(NowTabViewTest, MainButtonAndReturnDriveTheEngine) {
    vmtest::FakeEngine engine;
    NowTabViewModel model(engine, 2);
    NowTabView view(model);
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    find<QPushButton>(view, "now.startPauseButton")->click();
    EXPECT_EQ(engine.calls, QStringList{"start"});
    engine.publish(EngineStatus::running(0));
    // Sent to the window handle so the key takes the same route a real key press would. By now the
    // main button reads "Pause", so Return pauses.
    QTest::keyClick(view.windowHandle(), Qt::Key_Return); // through the window, as a real key
    EXPECT_EQ(engine.calls, (QStringList{"start", "pause"}));
    find<QPushButton>(view, "now.disconnectButton")->click();
    EXPECT_EQ(engine.calls.last(), "stop");
}

// Which widget has focus before Return, and the one engine call Return should cause.
struct ReturnCase {
    const char* focused; // nullptr: nothing on the tab has focus
    const char* expectedCall;
};

class NowTabReturn : public ::testing::TestWithParam<ReturnCase> {};

// Return presses the focused button, not always the main one.
TEST_P(NowTabReturn, ActivatesTheFocusedButton) {
    vmtest::FakeEngine engine;
    NowTabViewModel model(engine, 2);
    NowTabView view(model);
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    engine.publish(EngineStatus::running(0));
    if (GetParam().focused != nullptr) {
        QWidget* focused = find<QWidget>(view, GetParam().focused);
        ASSERT_NE(focused, nullptr);
        focused->setFocus();
        ASSERT_TRUE(focused->hasFocus());
    }
    QTest::keyClick(view.windowHandle(), Qt::Key_Return);
    EXPECT_EQ(engine.calls, QStringList{GetParam().expectedCall});
}

// With nothing focused, Return falls to the main button; with Disconnect focused, it stops
// instead.
INSTANTIATE_TEST_SUITE_P(Focus, NowTabReturn,
                         ::testing::Values(ReturnCase{nullptr, "pause"},
                                           ReturnCase{"now.startPauseButton", "pause"},
                                           ReturnCase{"now.disconnectButton", "stop"}));

// "Finish Jobs, Then Pause" hides itself once pressed; the focus it leaves must
// not land on "Quit When Jobs Finish", where the next Space would quit.
TEST(NowTabViewTest, FocusLeftByFinishThenPauseLandsOnNothingThatQuits) {
    vmtest::FakeEngine engine;
    int quits = 0;
    // The fourth argument is the quit action; counting its calls shows whether the second Space
    // quit.
    NowTabViewModel model(engine, 2, nullptr, [&] { ++quits; });
    NowTabView view(model);
    view.resize(540, 480);
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    engine.publish(EngineStatus::running(1));
    engine.publishJobs({job("a", 30)});
    auto* finish = find<QPushButton>(view, "now.finishThenPauseButton");
    auto* quit = find<QPushButton>(view, "now.quitWhenFinishedButton");
    ASSERT_TRUE(finish->isVisible() && quit->isVisible());
    finish->setFocus();
    // Space presses the focused button; "Finish Jobs, Then Pause" reaches the engine as a plain
    // pause.
    QTest::keyClick(view.windowHandle(), Qt::Key_Space);
    ASSERT_EQ(engine.calls, QStringList{"pause"});
    engine.publish(EngineStatus::paused());
    EXPECT_FALSE(finish->isVisible());
    EXPECT_FALSE(quit->hasFocus());
    QTest::keyClick(view.windowHandle(), Qt::Key_Space);
    EXPECT_EQ(quits, 0);
    // The drain mode set by the first press is still in force.
    EXPECT_EQ(model.drain(), NowTabViewModel::Drain::thenPause);
}

TEST(NowTabViewTest, CardsFollowTheListAndCancelReachesTheEngine) {
    vmtest::FakeEngine engine;
    NowTabViewModel model(engine, 4);
    NowTabView view(model);
    view.resize(540, 480);
    view.show();
    EXPECT_TRUE(find<QWidget>(view, "now.emptyState")->isVisible());
    EXPECT_EQ(find<QLabel>(view, "now.emptyState.description")->text(), "Polling is stopped.");

    engine.publish(EngineStatus::running(2));
    engine.publishJobs({job("a", 10, JobRecord::State::downloading), job("b", 45)});
    QList<ActiveJobCard*> cards = view.findChildren<ActiveJobCard*>();
    ASSERT_EQ(cards.size(), 2);
    EXPECT_FALSE(find<QWidget>(view, "now.emptyState")->isVisible());
    // Card order is not assumed; b is picked by its id.
    ActiveJobCard* b = cards[0]->job().id == "b" ? cards[0] : cards[1];
    EXPECT_EQ(find<QProgressBar>(*b, "now.jobCard.progress")->value(), 45);
    EXPECT_EQ(find<QLabel>(*b, "now.jobCard.state")->text(), "Encoding");
    EXPECT_EQ(find<QLabel>(*b, "now.jobCard.elapsed")->text(), "1:15");
    // Cancel fails the job on the server: it asks first, naming the file, and
    // only "Cancel Job" cancels.
    const QStringList before = engine.calls;
    find<QPushButton>(*b, "now.jobCard.cancel")->click();
    QMessageBox* alert = view.cancelAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->text().contains(b->job().fileName));
    // "Keep" is the default button, so accepting the alert without choosing does not cancel.
    EXPECT_EQ(static_cast<QAbstractButton*>(alert->defaultButton()),
              find<QPushButton>(*alert, "now.cancelAlert.keep"));
    EXPECT_EQ(engine.calls, before);
    find<QPushButton>(*alert, "now.cancelAlert.keep")->click();
    EXPECT_EQ(engine.calls, before);
    QStringList cancelledByOperator;
    // Connected only after the "Keep" round, so the signal is seen solely for the confirmed
    // cancel.
    QObject::connect(&model, &NowTabViewModel::jobCancelledByOperator,
                     [&](const QString& id) { cancelledByOperator << id; });
    find<QPushButton>(*b, "now.jobCard.cancel")->click();
    ASSERT_NE(view.cancelAlert(), nullptr);
    find<QPushButton>(*view.cancelAlert(), "now.cancelAlert.cancelJob")->click();
    EXPECT_EQ(engine.calls.last(), "cancelJob:b");
    EXPECT_EQ(cancelledByOperator, QStringList{"b"});

    // A progress report updates the same card; a finished job's card goes.
    engine.publishJobs({job("b", 70, JobRecord::State::uploading)});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    cards = view.findChildren<ActiveJobCard*>();
    ASSERT_EQ(cards.size(), 1);
    // The same card object is reused for b, not rebuilt.
    EXPECT_EQ(cards[0], b);
    EXPECT_EQ(find<QProgressBar>(*b, "now.jobCard.progress")->value(), 70);
    EXPECT_EQ(find<QLabel>(*b, "now.jobCard.state")->text(), "Uploading");
}

// Between progress reports the elapsed time still moves, while it is shown.
TEST(NowTabViewTest, ElapsedTimeTicksWhileShownWithoutProgressReports) {
    vmtest::FakeEngine engine;
    NowTabViewModel model(engine, 4);
    NowTabView view(model);
    view.resize(540, 480);
    view.show();
    engine.publish(EngineStatus::running(1));
    engine.publishJobs({job("a", 10)});
    auto* elapsed = find<QLabel>(view, "now.jobCard.elapsed");
    ASSERT_NE(elapsed, nullptr);
    const QString first = elapsed->text();
    // Waits up to 5 seconds for the label to change without any new progress report.
    EXPECT_TRUE(QTest::qWaitFor([&] { return elapsed->text() != first; }, 5000)) << "stuck";

    view.hide();
    const QString hidden = elapsed->text();
    // 1.5 seconds hidden with no change shows the ticking stops while the view is not shown.
    QTest::qWait(1500);
    EXPECT_EQ(elapsed->text(), hidden);
}

// How the operator got to the status, where it matters.
enum class Lead { none, finishThenPause, quitWhenJobsFinish, onBattery };

// lead is applied between a running status and the final one; pill is checked only when set.
struct IconCase {
    EngineStatus status;
    int jobs;
    MenuBarStatusIcon::State expected;
    const char* symbol;
    std::optional<QString> badge;
    Lead lead = Lead::none;
    const char* pill = nullptr; // checked when given: the state the icon stands for
};

class TrayIconStates : public ::testing::TestWithParam<IconCase> {};

TEST_P(TrayIconStates, IconAndBadgeFollowThePill) {
    vmtest::FakeEngine engine;
    int quits = 0;
    // A quit action is given so quitWhenJobsFinish has something to call.
    NowTabViewModel model(engine, 4, nullptr, [&] { ++quits; });
    MenuBarExtra tray(
        model, [] {}, [] {});
    QList<ActiveJob> jobs;
    // Job i gets 10 × i percent; only the count matters to the icon.
    for (int i = 0; i < GetParam().jobs; ++i)
        jobs.append(job(QString::number(i), 10 * i));
    engine.publishJobs(jobs);
    // Running with the jobs is published first, so each lead acts while work is in progress.
    engine.publish(EngineStatus::running(GetParam().jobs));
    switch (GetParam().lead) {
    case Lead::none:
        break;
    case Lead::finishThenPause:
        model.finishJobsThenPause();
        break;
    case Lead::quitWhenJobsFinish:
        model.quitWhenJobsFinish();
        break;
    case Lead::onBattery:
        model.applyPausedOnBattery(true);
        break;
    }
    engine.publish(GetParam().status);
    if (GetParam().pill != nullptr) {
        EXPECT_EQ(model.pillText(), GetParam().pill);
    }
    EXPECT_EQ(tray.state(), GetParam().expected);
    EXPECT_EQ(tray.state().symbolName(), GetParam().symbol);
    EXPECT_EQ(tray.state().badgeText(), GetParam().badge);
    EXPECT_FALSE(tray.trayIcon().icon().isNull());
}

using State = MenuBarStatusIcon::State;
// Zero jobs give no badge, and paused with jobs still encoding shows as working with the count. An
// error shows the warning symbol and no badge, even with a job running.
INSTANTIATE_TEST_SUITE_P(
    Engine, TrayIconStates,
    ::testing::Values(
        IconCase{EngineStatus::stopped(), 0, State::idle(0), "tray", std::nullopt},
        IconCase{EngineStatus::running(0), 0, State::working(0), "tray.full.fill", std::nullopt},
        IconCase{EngineStatus::running(3), 3, State::working(3), "tray.full.fill", QString("3")},
        IconCase{EngineStatus::paused(), 0, State::idle(0), "tray", std::nullopt},
        // Paused, but jobs are still encoding: work in progress, counted.
        IconCase{EngineStatus::paused(), 2, State::working(2), "tray.full.fill", QString("2"),
                 Lead::none, "Paused"},
        IconCase{EngineStatus::paused(), 1, State::working(1), "tray.full.fill", QString("1"),
                 Lead::finishThenPause, "Finishing 1 job, then pausing"},
        IconCase{EngineStatus::running(2), 2, State::working(2), "tray.full.fill", QString("2"),
                 Lead::quitWhenJobsFinish, "Quitting when 2 jobs finish"},
        IconCase{EngineStatus::paused(), 2, State::working(2), "tray.full.fill", QString("2"),
                 Lead::onBattery, "Paused \u2014 on battery"},
        IconCase{EngineStatus::paused(), 0, State::idle(0), "tray", std::nullopt, Lead::onBattery,
                 "Paused \u2014 on battery"},
        IconCase{EngineStatus::error("x"), 1, State::errored(), "exclamationmark.triangle.fill",
                 std::nullopt}));

TEST(TrayIconTest, BadgedIconsDifferFromPlainOnes) {
    // Rendered at 32 pixels: a badge, and the idle look, must each change the pixels.
    const QImage plain = MenuBarStatusIcon::render(State::working(0)).pixmap(32).toImage();
    const QImage badged = MenuBarStatusIcon::render(State::working(3)).pixmap(32).toImage();
    const QImage idle = MenuBarStatusIcon::render(State::idle(0)).pixmap(32).toImage();
    EXPECT_NE(plain, badged);
    EXPECT_NE(plain, idle);
}

TEST(TrayPanelTest, ListsJobsAndDrivesTheEngine) {
    vmtest::FakeEngine engine;
    NowTabViewModel model(engine, 4);
    int opened = 0;
    int quits = 0;
    MenuBarPopoverView panel(
        model, [&] { ++opened; }, [&] { ++quits; });
    panel.show();
    EXPECT_EQ(find<QLabel>(panel, "menuBar.status")->text(), "Idle");
    EXPECT_NE(find<QLabel>(panel, "menuBar.noJobs"), nullptr);
    QPushButton* pause = find<QPushButton>(panel, "menuBar.pauseButton");
    EXPECT_EQ(pause->text(), "Start");
    pause->click();
    EXPECT_EQ(engine.calls, QStringList{"start"});

    engine.publish(EngineStatus::running(2));
    engine.publishJobs({job("a", 45), job("b", 5)});
    // Flushes deferred deletions so only the current job rows remain.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(pause->text(), "Pause");
    QStringList percents;
    for (QLabel* label : panel.findChildren<QLabel*>("menuBar.job.percent"))
        percents << label->text();
    // Sorted because findChildren's order is not relied on; as strings, "45%" sorts before "5%".
    percents.sort();
    EXPECT_EQ(percents, (QStringList{"45%", "5%"}));
    pause->click();
    EXPECT_EQ(engine.calls.last(), "pause");
    engine.publish(EngineStatus::paused());
    EXPECT_EQ(pause->text(), "Resume");

    find<QPushButton>(panel, "menuBar.openMainWindow")->click();
    find<QPushButton>(panel, "menuBar.quit")->click();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quits, 1);
}

class OneWordPerAction : public ::testing::TestWithParam<EngineStatus> {};

// The Now tab, the tray's panel and the tray's menu name the main action alike.
TEST_P(OneWordPerAction, NowTabPanelAndMenuAgree) {
    vmtest::FakeEngine engine;
    NowTabViewModel model(engine, 4);
    NowTabView now(model);
    MenuBarPopoverView panel(
        model, [] {}, [] {});
    MenuBarExtra extra(
        model, [] {}, [] {});
    engine.publish(GetParam());
    QMenu* menu = extra.trayIcon().contextMenu();
    ASSERT_NE(menu, nullptr);
    // Emitted by hand, since the menu is never opened here, to run whatever the menu does just
    // before showing.
    emit menu->aboutToShow();
    const QString word = find<QPushButton>(now, "now.startPauseButton")->text();
    EXPECT_EQ(find<QPushButton>(panel, "menuBar.pauseButton")->text(), word);
    QAction* action = menu->findChild<QAction*>(QStringLiteral("menuBar.menu.pause"));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), word);
}

INSTANTIATE_TEST_SUITE_P(Engine, OneWordPerAction,
                         ::testing::Values(EngineStatus::stopped(), EngineStatus::running(0),
                                           EngineStatus::running(1), EngineStatus::paused(),
                                           EngineStatus::error("Token rejected (401)")));

} // namespace
