// A new operator's first run, through the real interface and engine against a
// loopback Kestrel server: onboarding, jobs shown live as cards, then History.
#include "MiniKestrel.h"
#include "RunTask.h"
#include "TestClip.h"
#include "app/AppDependencies.h"
#include "app/UserInterface.h"
#include "common/Symbols.h"
#include "config/KeychainTokenStore.h"
#include "health/SystemClock.h"
#include "updates/SoftwareUpdateService.h"
#include "views/now/ActiveJobCard.h"
#include "views/now/NowTabView.h"

#include <QAbstractItemModel>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Searches the whole subtree under root by object name. A null root yields null instead of
// crashing, so the caller's ASSERT_NE reports which name was missing.
template <typename T> T* named(QWidget* root, const char* name) {
    return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// Types as an operator would, one key at a time. It first selects what the field already holds so
// the typed text replaces it, then checks that the field ends up holding exactly the given text.
void typeInto(QWidget* root, const char* name, const QString& text) {
    auto* field = named<QLineEdit>(root, name);
    ASSERT_NE(field, nullptr) << name;
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
    ASSERT_EQ(field->text(), text) << name;
}

// Clicks only once the button is enabled. waitUntil polls, so a button that a step enables later
// is waited for rather than failing at once.
void press(QWidget* root, const char* name) {
    auto* button = named<QPushButton>(root, name);
    ASSERT_NE(button, nullptr) << name;
    ASSERT_TRUE(kwtest::waitUntil([&] { return button->isEnabled(); })) << name;
    button->click();
}

TEST(InterfaceFlowTest, OnboardingThenLiveCardsThenHistory) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // A one-second clip keeps both ffmpeg jobs short. Its bytes are what the loopback server hands
    // out for each download.
    kwtest::TestClip oneSecond;
    oneSecond.seconds = QStringLiteral("1");
    const QString clipError = kwtest::makeTestClip(home.filePath("clip.mp4"), oneSecond);
    ASSERT_TRUE(clipError.isEmpty()) << clipError.toStdString();
    QFile clipFile(home.filePath("clip.mp4"));
    ASSERT_TRUE(clipFile.open(QIODevice::ReadOnly));
    const QByteArray clip = clipFile.readAll();
    MiniKestrel server;
    server.setSource(clip);

    // The keychain service name gets a fresh UUID so that tokens from other runs are neither read
    // nor overwritten. The token is deleted at the end of the test.
    const QString service = QStringLiteral("com.talmark.KestrelWorker.test.flow.") +
                            QUuid::createUuid().toString(QUuid::WithoutBraces);
    EngineGraph::Options options;
    options.settingsFile = home.filePath("KestrelWorker.conf");
    options.dataDirectory = home.filePath("data");
    options.logDirectory = home.filePath("logs");
    options.tokenService = service;
    const QString scratch = home.filePath("scratch");
    // A one-second poll interval means jobs enqueued before Start Polling are claimed soon after
    // it. Scratch files stay inside the temporary home and vanish with it.
    options.overrideSettings = [scratch](Settings& s) {
        s.pollInterval = 1;
        s.scratchDirectory = scratch;
    };
    // No feed configured, as in a default build.
    QNetworkAccessManager updateNetwork;
    QSettings updatePreferences(home.filePath("updates.conf"), QSettings::NativeFormat);
    SystemClock clock;
    // An empty feed URL gives the updater nothing to check. Its result callback ignores any
    // outcome.
    auto updater = std::make_unique<SoftwareUpdateService>(QUrl(), QStringLiteral("0.1.0"),
                                                           &updateNetwork, &updatePreferences,
                                                           clock, [](const UpdateCheckResult&) {});
    // bootstrap returns a task, and runTask waits for its result before the interface is built on
    // it.
    std::unique_ptr<AppDependencies> deps =
        kwtest::runTask(AppDependencies::bootstrap(std::move(updater), options));
    // A fresh settings file and an unused token service leave nothing configured, so onboarding
    // must be offered.
    ASSERT_TRUE(deps->requiresOnboarding());

    UserInterface ui(
        *deps, [] {}, [] {});
    ui.present(false);
    // The onboarding window may appear after present returns, so the test waits for it to be
    // visible.
    ASSERT_TRUE(kwtest::waitUntil(
        [&] { return ui.onboardingWindow() != nullptr && ui.onboardingWindow()->isVisible(); }));
    QWidget* onboarding = ui.onboardingWindow();
    // The windows carry the application's icon (the task bar and the window
    // switcher show it), with no icon theme installed.
    const QImage appIcon = Symbols::appIcon().pixmap(32).toImage();
    for (QWidget* window : {ui.mainWindow(), onboarding}) {
        EXPECT_EQ(window->windowIcon().pixmap(32).toImage(), appIcon)
            << window->objectName().toStdString();
    }

    // The pages are walked in order. Each press waits for its button to be enabled, and each
    // typeInto fails if the field named is not on the current widget tree.
    press(onboarding, "onboarding.next");
    typeInto(onboarding, "onboarding.serverURL", server.server().baseURL().toString());
    press(onboarding, "onboarding.next");
    typeInto(onboarding, "onboarding.token", QStringLiteral("good-token"));
    press(onboarding, "onboarding.testConnection");
    auto* result = named<QLabel>(onboarding, "onboarding.testResult");
    ASSERT_NE(result, nullptr);
    // The test result arrives asynchronously from a request to the loopback server.
    ASSERT_TRUE(kwtest::waitUntil([&] { return result->text() == "Connection OK"; }))
        << result->text().toStdString();
    press(onboarding, "onboarding.next");
    typeInto(onboarding, "onboarding.workerName", QStringLiteral("flow-test"));
    press(onboarding, "onboarding.next");

    // The jobs arrive after the connection test, whose claim is a real one.
    server.enqueue("job-a", "preview", "first.mov");
    server.enqueue("job-b", "preview", "second.mov");
    // Every published list must be on screen as cards by the time it is published.
    int listsSeen = 0;
    int mismatches = 0;
    QObject::connect(&deps->activeJobs(), &ActiveJobsBroadcaster::jobsChanged,
                     [&](const QList<ActiveJob>& jobs) {
                         // This runs at emission, so it sees the Now tab as it stands when the
                         // list is published. For example, a list of two jobs with only one
                         // visible card counts one mismatch. An empty list counts no list seen,
                         // but still expects zero cards.
                         auto* now = qobject_cast<NowTabView*>(
                             static_cast<MainWindow*>(ui.mainWindow())->detail());
                         int cards = 0;
                         for (ActiveJobCard* card : now->findChildren<ActiveJobCard*>()) {
                             cards += card->isVisibleTo(now) ? 1 : 0;
                         }
                         listsSeen += jobs.isEmpty() ? 0 : 1;
                         mismatches += cards == jobs.size() ? 0 : 1;
                     });
    press(onboarding, "onboarding.startPolling");

    // Ninety seconds covers the claim, download, ffmpeg run and report for both jobs.
    ASSERT_TRUE(
        kwtest::waitUntil([&] { return server.finished() == 2; }, std::chrono::seconds(90)));
    EXPECT_FALSE(deps->requiresOnboarding());
    EXPECT_EQ(ui.onboardingWindow(), nullptr); // closed itself
    // The token onboarding entered is read back from the keychain under the test's own service
    // name.
    EXPECT_EQ(kwtest::runTask(KeychainTokenStore(service).readToken()), QString("good-token"));
    EXPECT_EQ(deps->settings().workerName, "flow-test");
    // Onboarding is over: asking again (the tray-only main window does) opens nothing,
    // and Settings shows what onboarding applied, so its Save cannot undo it.
    ui.showOnboarding();
    EXPECT_EQ(ui.onboardingWindow(), nullptr);
    ui.showSettings();
    ASSERT_NE(ui.settingsWindow(), nullptr);
    // The URL is compared in its fully encoded form, the form the Settings field is expected to
    // show.
    EXPECT_EQ(named<QLineEdit>(ui.settingsWindow(), "settings.general.serverURL")->text(),
              server.server().baseURL().toString(QUrl::FullyEncoded));
    EXPECT_EQ(named<QLineEdit>(ui.settingsWindow(), "settings.general.workerName")->text(),
              "flow-test");
    ui.settingsWindow()->close();
    EXPECT_GT(listsSeen, 0);
    EXPECT_EQ(mismatches, 0);
    // For each job, the actions the server recorded must include a completion.
    for (const char* id : {"job-a", "job-b"}) {
        QStringList actions;
        for (const MiniKestrel::Report& report : server.reports(id))
            actions << report.action;
        EXPECT_TRUE(actions.contains("complete")) << id << actions.join(',').toStdString();
    }

    auto* window = static_cast<MainWindow*>(ui.mainWindow());
    window->select(MainWindow::Tab::history);
    auto* table = named<QTableView>(window, "history.table");
    ASSERT_NE(table, nullptr);
    // History fills in asynchronously, so the test waits until both jobs appear as rows. Column 5
    // holds each row's status.
    ASSERT_TRUE(kwtest::waitUntil([&] { return table->model()->rowCount() == 2; }));
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(table->model()->index(row, 5).data().toString(), "Completed");
    }
    // The token is removed from the real keychain, and the engine is stopped before the
    // dependencies are destroyed.
    kwtest::runTask(KeychainTokenStore(service).deleteToken());
    deps->coordinator().stop();
}

// The Settings window's view state is built with the window and lost with it:
// closed and opened again, the Account tab shows no old test result, while the
// shared draft keeps the unsaved edits.
TEST(InterfaceFlowTest, SettingsOpenedAgainStartFromAFreshAccountPane) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    EngineGraph::Options options;
    options.settingsFile = home.filePath("KestrelWorker.conf");
    options.dataDirectory = home.filePath("data");
    options.logDirectory = home.filePath("logs");
    options.tokenService = QStringLiteral("com.talmark.KestrelWorker.test.flow.") +
                           QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString scratch = home.filePath("scratch");
    // No fixed token and no server URL are set here; only the scratch folder is redirected.
    options.overrideSettings = [scratch](Settings& s) { s.scratchDirectory = scratch; };
    QNetworkAccessManager updateNetwork;
    QSettings updatePreferences(home.filePath("updates.conf"), QSettings::NativeFormat);
    SystemClock clock;
    auto updater = std::make_unique<SoftwareUpdateService>(QUrl(), QStringLiteral("0.1.0"),
                                                           &updateNetwork, &updatePreferences,
                                                           clock, [](const UpdateCheckResult&) {});
    std::unique_ptr<AppDependencies> deps =
        kwtest::runTask(AppDependencies::bootstrap(std::move(updater), options));
    UserInterface ui(
        *deps, [] {}, [] {});

    // Nothing listens on the discard port of the loopback address.
    ui.showSettings();
    // A QPointer turns null when the window it watches is deleted. That lets the check after
    // closing tell a destroyed window from one that was only hidden.
    QPointer<SettingsWindow> first = ui.settingsWindow();
    ASSERT_FALSE(first.isNull());
    // Both edits stay unsaved. The reopened window must still show them from the shared draft.
    typeInto(first, "settings.general.serverURL", QStringLiteral("http://127.0.0.1:9"));
    typeInto(first, "settings.general.workerName", QStringLiteral("unsaved name"));
    first->selectTab(SettingsWindow::Tab::account);
    press(first, "settings.account.testNow");
    auto* result = named<QLabel>(first, "settings.account.testResult");
    ASSERT_NE(result, nullptr);
    // The label appears only once the connection attempt has ended. Nothing answers on port 9, so
    // the expected text is the unreachable message.
    ASSERT_TRUE(kwtest::waitUntil([&] { return result->isVisible(); }));
    EXPECT_EQ(result->text(), "Server unreachable");

    first->close();
    ui.showSettings();
    SettingsWindow* second = ui.settingsWindow();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(first.isNull()); // a new window, not the old one shown again
    EXPECT_TRUE(second->isVisible());
    second->selectTab(SettingsWindow::Tab::account);
    // The second window builds its Account pane anew, so the earlier result label is not shown.
    EXPECT_FALSE(named<QLabel>(second, "settings.account.testResult")->isVisible());
    EXPECT_EQ(named<QLineEdit>(second, "settings.general.workerName")->text(), "unsaved name");
    EXPECT_EQ(named<QLineEdit>(second, "settings.general.serverURL")->text(), "http://127.0.0.1:9");
    // Shown while open: asking again brings the same window forward.
    ui.showSettings();
    EXPECT_EQ(ui.settingsWindow(), second);
    second->close();
    deps->coordinator().stop();
    // The test waits for the coordinator to go idle so the engine is not torn down mid-work when
    // the dependencies are destroyed.
    EXPECT_TRUE(kwtest::waitUntil([&] { return deps->coordinator().isIdle(); }));
}

} // namespace
