// What the Now tab, the tray and Settings offer the operator beyond the
// engine's own controls: health in the status, a question before Disconnect
// fails jobs, the ways to stop without failing anything, and the settings of a
// good neighbour. Offscreen, over a scriptable engine
// (the real coordinator cannot be put in every state on cue).
#include "RunTask.h"
#include "SampleJobs.h"
#include "ViewModelFakes.h"
#include "now/NowTabViewModel.h"
#include "settings/SettingsBinding.h"
#include "views/menubar/MenuBarExtra.h"
#include "views/menubar/MenuBarPopoverView.h"
#include "views/now/NowTabView.h"
#include "views/settings/ProcessingPane.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

namespace {

ActiveJob job(const QString& id) {
    return kwtest::encodingJob(id, 40);
}

// Looks a child up by object name through the whole subtree. It returns nullptr when nothing
// matches, which is why several tests check the result before they use it.
template <typename T> T* find(QObject& root, const char* name) {
    return root.findChild<T*>(QString::fromLatin1(name));
}

// Builds a time today in local time, so the status text shows the same hour and minute that were
// passed in, for example 14 and 2 giving 14:02.
QDateTime todayAt(int hour, int minute) {
    return QDateTime(QDate::currentDate(), QTime(hour, minute), Qt::LocalTime);
}

// Pins the default locale to British English for the life of the object, so the times in the
// status texts format the same on every machine. The destructor puts back the system locale so
// later tests are not affected.
struct BritishLocale {
    BritishLocale() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom)); }
    ~BritishLocale() { QLocale::setDefault(QLocale::system()); }
};

} // namespace

TEST(NowTabDisconnect, WithJobsInFlightItAsksAndOnlyDisconnectFails) {
    vmtest::FakeEngine engine;
    NowTabViewModel model(engine, 4);
    NowTabView view(model);
    view.show();
    // The two published jobs are what the alert counts in its text.
    engine.publish(EngineStatus::running(2));
    engine.publishJobs({job("a"), job("b")});
    QPushButton* disconnect = find<QPushButton>(view, "now.disconnectButton");

    disconnect->click();
    QMessageBox* alert = view.disconnectAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text(), "Disconnect and fail 2 running jobs?");
    // Cancel is the default button, so pressing Return at the question leaves the running jobs
    // alone.
    EXPECT_EQ(static_cast<QAbstractButton*>(alert->defaultButton()),
              find<QPushButton>(*alert, "now.disconnectAlert.cancel"));
    EXPECT_TRUE(engine.calls.isEmpty()); // nothing happens while it asks
    disconnect->click();                 // no second question on top
    EXPECT_EQ(view.disconnectAlert(), alert);

    find<QPushButton>(*alert, "now.disconnectAlert.cancel")->click();
    EXPECT_TRUE(engine.calls.isEmpty());

    // After Cancel, a new click asks again. The alert is fetched afresh from the view instead of
    // reusing the old pointer.
    disconnect->click();
    ASSERT_NE(view.disconnectAlert(), nullptr);
    find<QPushButton>(*view.disconnectAlert(), "now.disconnectAlert.disconnect")->click();
    // Only a confirmed Disconnect reaches the engine, and it arrives as a single stop.
    EXPECT_EQ(engine.calls, QStringList{"stop"});
}

// With no jobs running there is nothing to fail, so no alert appears and stop is sent straight
// away.
TEST(NowTabDisconnect, WithNothingInFlightItDisconnectsAtOnce) {
    vmtest::FakeEngine engine;
    NowTabViewModel model(engine, 4);
    NowTabView view(model);
    view.show();
    engine.publish(EngineStatus::running(0));
    find<QPushButton>(view, "now.disconnectButton")->click();
    EXPECT_EQ(view.disconnectAlert(), nullptr);
    EXPECT_EQ(engine.calls, QStringList{"stop"});
}

TEST(NowTabHealth, PillAndTrayShowTheServerUnreachable) {
    BritishLocale british;
    vmtest::FakeEngine engine;
    NowTabViewModel model(engine, 4);
    NowTabView view(model);
    view.show();
    MenuBarPopoverView panel(
        model, [] {}, [] {});
    panel.show();
    MenuBarExtra tray(
        model, [] {}, [] {});
    // Before any health report, a running engine with no jobs shows as plain working with a count
    // of zero.
    engine.publish(EngineStatus::running(0));
    EXPECT_EQ(tray.state(), MenuBarStatusIcon::State::working(0));
    // Applying a health report with a time marks the server unreachable since that moment. That
    // one call changes the tray, the Now tab pill and the panel label together.
    model.applyHealth(todayAt(14, 2));
    // An amber warning in the tray, its tooltip saying since when.
    EXPECT_EQ(tray.state(), MenuBarStatusIcon::State::unreachable());
    EXPECT_EQ(tray.state().symbolName(), "exclamationmark.triangle");
    // The tooltip puts an em dash between the app name and the status, so it is built with
    // fromUtf8.
    EXPECT_EQ(tray.trayIcon().toolTip(),
              QString::fromUtf8("Kestrel Worker \u2014 Server unreachable since 14:02"));
    EXPECT_EQ(find<QLabel>(view, "now.statusPill")->text(), "Server unreachable since 14:02");
    EXPECT_EQ(find<QLabel>(panel, "menuBar.status")->text(), "Server unreachable since 14:02");
    // Still polling: Pause and Disconnect as usual.
    EXPECT_EQ(find<QPushButton>(view, "now.startPauseButton")->text(), "Pause");
    EXPECT_TRUE(find<QPushButton>(view, "now.disconnectButton")->isVisible());
    EXPECT_EQ(find<QPushButton>(panel, "menuBar.pauseButton")->text(), "Pause");
}

TEST(TrayTokenRejected, OffersPauseNotANoOpResume) {
    vmtest::FakeEngine engine;
    NowTabViewModel model(engine, 4);
    MenuBarPopoverView panel(
        model, [] {}, [] {});
    panel.show();
    // The error is both published and made the fake's current status, so the two agree for
    // anything that reads either one.
    engine.publish(EngineStatus::error("Token rejected"));
    engine.current = EngineStatus::error("Token rejected");
    QPushButton* pause = find<QPushButton>(panel, "menuBar.pauseButton");
    // The server rejecting the token does not stop polling, so the button offers Pause, and
    // clicking it sends pause instead of a resume that would do nothing.
    EXPECT_EQ(pause->text(), "Pause");
    pause->click();
    EXPECT_EQ(engine.calls, QStringList{"pause"});
}

TEST(DrainControls, NowTabAndPanelOfferThemOnlyWhileJobsRun) {
    vmtest::FakeEngine engine;
    int quitRequests = 0;
    // The fourth argument is the quit callback. Counting its calls shows whether "quit when
    // finished" asked the app to quit.
    NowTabViewModel model(engine, 4, nullptr, [&] { ++quitRequests; });
    NowTabView view(model);
    view.show();
    MenuBarPopoverView panel(
        model, [] {}, [] {});
    panel.show();
    QPushButton* finish = find<QPushButton>(view, "now.finishThenPauseButton");
    QPushButton* quit = find<QPushButton>(view, "now.quitWhenFinishedButton");
    QPushButton* panelFinish = find<QPushButton>(panel, "menuBar.finishThenPause");
    QPushButton* panelQuit = find<QPushButton>(panel, "menuBar.quitWhenFinished");
    ASSERT_TRUE(finish && quit && panelFinish && panelQuit);

    // Running with no jobs leaves nothing to finish, so all four drain buttons stay hidden.
    engine.publish(EngineStatus::running(0));
    for (QPushButton* button : {finish, quit, panelFinish, panelQuit}) {
        EXPECT_FALSE(button->isVisible()) << button->objectName().toStdString();
    }

    engine.publish(EngineStatus::running(2));
    engine.publishJobs({job("a"), job("b")});
    for (QPushButton* button : {finish, quit, panelFinish, panelQuit}) {
        EXPECT_TRUE(button->isVisible()) << button->objectName().toStdString();
    }

    // "Finish then pause" is sent to the engine as an ordinary pause, and the jobs already listed
    // keep going.
    panelFinish->click();
    EXPECT_EQ(engine.calls, QStringList{"pause"});
    // Once the engine reports paused with two jobs still listed, the pill describes the drain
    // instead of a plain pause, and the finish button hides because it has been done.
    engine.publish(EngineStatus::paused());
    EXPECT_EQ(find<QLabel>(view, "now.statusPill")->text(), "Finishing 2 jobs, then pausing");
    EXPECT_FALSE(finish->isVisible());
    EXPECT_TRUE(quit->isVisible()); // changing one's mind to quitting is still offered

    // Quitting while a drain is under way calls the callback exactly once. Both quit buttons then
    // hide and the status switches to the quitting text.
    quit->click();
    EXPECT_EQ(quitRequests, 1);
    EXPECT_EQ(find<QLabel>(panel, "menuBar.status")->text(), "Quitting when 2 jobs finish");
    EXPECT_FALSE(quit->isVisible());
    EXPECT_FALSE(panelQuit->isVisible());
}

// The tray's menu, for trays whose click opens nothing.
TEST(DrainControls, TrayMenuOffersThemToo) {
    vmtest::FakeEngine engine;
    int quitRequests = 0;
    NowTabViewModel model(engine, 4, nullptr, [&] { ++quitRequests; });
    MenuBarExtra extra(
        model, [] {}, [] {});
    QMenu* menu = extra.trayIcon().contextMenu();
    ASSERT_NE(menu, nullptr);
    QAction* finish = find<QAction>(*menu, "menuBar.menu.finishThenPause");
    QAction* quit = find<QAction>(*menu, "menuBar.menu.quitWhenFinished");
    ASSERT_TRUE(finish && quit);

    engine.publish(EngineStatus::running(0));
    // The test emits aboutToShow after each change, the way a menu does when it opens, before it
    // checks the actions' visibility.
    emit menu->aboutToShow();
    EXPECT_FALSE(finish->isVisible()); // nothing to finish
    EXPECT_FALSE(quit->isVisible());

    engine.publish(EngineStatus::running(1));
    engine.publishJobs({job("a")});
    emit menu->aboutToShow();
    EXPECT_TRUE(finish->isVisible());
    EXPECT_TRUE(quit->isVisible());
    // In the menu the actions behave like the buttons: finish sends pause, and quit calls the
    // callback.
    finish->trigger();
    EXPECT_EQ(engine.calls, QStringList{"pause"});
    quit->trigger();
    EXPECT_EQ(quitRequests, 1);

    // Emptying the job list hides both actions again, even though the last published status still
    // says one job is running.
    engine.publishJobs({});
    emit menu->aboutToShow();
    EXPECT_FALSE(finish->isVisible());
    EXPECT_FALSE(quit->isVisible());
}

// ffmpeg's priority and pausing on battery are edited like every other
// processing setting: in the draft, stored by Save.
TEST(ProcessingPaneNeighbourly, PriorityAndPauseOnBatteryGoThroughTheDraft) {
    std::optional<Settings> applied;
    Settings initial = Settings::makeDefault();
    // Starting from Low rather than the default shows that the combo box reads its value from the
    // initial settings.
    initial.processPriority = ProcessPriority::low;
    // Named, and alive for as long as the binding that runs it.
    auto apply = [&](Settings settings) -> QCoro::Task<void> {
        // Records what Save hands over, so the test can tell a stored change from one that is only
        // in the draft.
        applied = settings;
        co_return;
    };
    SettingsBinding binding(initial, apply);
    ProcessingPane pane(binding);
    pane.show();
    auto* priority = find<QComboBox>(pane, "settings.processing.priority");
    auto* battery = find<QCheckBox>(pane, "settings.processing.pauseOnBattery");
    ASSERT_TRUE(priority && battery);
    EXPECT_EQ(priority->currentText(), "Low");
    EXPECT_FALSE(battery->isChecked());

    // The entry is chosen by its visible text, so the check covers the mapping from label to value
    // as well.
    priority->setCurrentIndex(priority->findText("Background"));
    battery->click();
    EXPECT_EQ(binding.draft().processPriority, ProcessPriority::background);
    EXPECT_TRUE(binding.draft().pauseOnBattery);
    EXPECT_FALSE(applied); // nothing stored before Save

    // runTask drives the save coroutine to completion and reports whether it succeeded. Only after
    // that does apply hold the edited settings.
    EXPECT_TRUE(kwtest::runTask(binding.save()));
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->processPriority, ProcessPriority::background);
    EXPECT_TRUE(applied->pauseOnBattery);

    // A draft adopted from elsewhere shows in the controls.
    Settings other = *applied;
    other.processPriority = ProcessPriority::normal;
    other.pauseOnBattery = false;
    // Adopting settings replaces the draft, and the controls update to show the adopted values.
    binding.adopt(other);
    EXPECT_EQ(priority->currentText(), "Normal");
    EXPECT_FALSE(battery->isChecked());
}
