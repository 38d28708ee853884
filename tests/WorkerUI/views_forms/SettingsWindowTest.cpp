/*
 * Drives the Settings window with simulated input and checks its four tabs, its fixed layout, and
 * how edits reach the settings binding, the keyring, a loopback claim server and the update
 * service. The fixture builds a SettingsBinding whose apply only records into applied, an
 * AccountPaneModel over that binding and a scoped keyring, a RecordingUpdater, and the window over
 * all three. Edits change the binding's draft, and only a Save runs apply. Widgets are found by
 * object name, and press and toggle refuse hidden controls so tests follow the operator's paths.
 * Saves, claims and keyring reads are awaited with kwtest::waitUntil or kwtest::runTask.
 */
#include "views/settings/SettingsWindow.h"

#include "FormsTestSupport.h"
#include "common/ElidedLabel.h"
#include "common/ToneColors.h"
#include "onboarding/APIClientClaimer.h"
#include "settings/AccountPaneModel.h"
#include "settings/SettingsBinding.h"
#include "views/settings/AccountPane.h"
#include "views/settings/ProcessingPane.h"
#include "views/settings/ReplaceTokenSheet.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <iostream>

using formstest::find;
using Tab = SettingsWindow::Tab;

namespace {

// A button of the folder panel (Qt's own dialog on the offscreen platform), by its text.
QPushButton* panelButton(const QFileDialog& panel, const QString& text) {
    // Labels are compared with ampersands removed, since the dialog's button texts may carry
    // mnemonic markers; a missing button is reported as a test failure.
    for (QPushButton* button : panel.findChildren<QPushButton*>()) {
        if (button->text().remove(QLatin1Char('&')) == text) {
            return button;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

// Eight bullet characters (U+2022) and a space. The Account pane shows a stored token as this
// prefix plus its last four characters, so "stored-token-1234" appears as kBullets + "1234".
const QString kBullets = QString(8, QChar(0x2022)) + QLatin1Char(' ');

// A Settings window over a recording apply, the real keyring, a real claim
// against a loopback server and the recording update service.
class SettingsWindowTest : public ::testing::Test {
protected:
    // stallTimeout is left at the Settings default, which the stall test expects to show as 300 s
    // at launch.
    static Settings initial() {
        Settings settings;
        settings.serverURL = QUrl("https://kestrel.example.com");
        settings.workerName = "Studio 1";
        settings.workerID = QUuid::createUuid();
        settings.pollInterval = 10;
        settings.maxConcurrency = 2;
        return settings;
    }

    template <typename T> T* widget(const char* name) { return find<T>(window, name); }

    void press(const char* name) {
        QPushButton* button = widget<QPushButton>(name);
        ASSERT_TRUE(button->isVisible()) << name;
        ASSERT_TRUE(button->isEnabled()) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Clicks a check box on its indicator, where the operator would.
    void toggle(const char* name) {
        auto* box = widget<QCheckBox>(name);
        ASSERT_TRUE(box->isVisible()) << name;
        // initFrom copies the check box's state and rectangle into the option, so subElementRect
        // can place the indicator where this widget's style draws it; clicking its center avoids
        // relying on the label text.
        QStyleOptionButton option;
        option.initFrom(box);
        const QRect indicator =
            box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
    }

    void type(const char* name, const QString& text) {
        QLineEdit* edit = widget<QLineEdit>(name);
        edit->clear();
        QTest::keyClicks(edit, text);
    }

    // Members are built in declaration order. The binding must exist before account, which is
    // built on it, and window comes last, over binding, account and updater.
    formstest::ClaimServer claims;
    formstest::ScopedKeychain keychain;
    QList<Settings> applied;
    // Apply only records the settings and completes at once, so every Save in these tests
    // succeeds.
    SettingsBinding binding{initial(), [this](Settings settings) -> QCoro::Task<void> {
                                applied << settings;
                                co_return;
                            }};
    AccountPaneModel account{binding, keychain.store,
                             ConnectionTester(std::make_shared<APIClientClaimer>())};
    formstest::RecordingUpdater updater;
    SettingsWindow window{binding, account, updater};
};

} // namespace

// The window is fixed at 560x460. Each tab has a label and an icon and holds its pane inside a
// scroll area. A pane is at least 480x360 and at least its minimum hint, its width always matches
// the viewport so it never scrolls sideways, and a vertical scroll bar appears exactly when the
// pane needs more height than the viewport.
TEST_F(SettingsWindowTest, FourTabsThatFitTheFixedWindow) {
    EXPECT_EQ(window.objectName(), "settings");
    EXPECT_EQ(window.minimumSize(), QSize(560, 460));
    EXPECT_EQ(window.maximumSize(), QSize(560, 460));
    auto* tabs = widget<QTabWidget>("settings.tabs");
    ASSERT_EQ(tabs->count(), 4);
    const QStringList labels = {"General", "Processing", "Account", "Updates"};
    const QStringList panes = {"settings.general", "settings.processing", "settings.account",
                               "settings.updates"};
    window.show();
    for (int index = 0; index < 4; ++index) {
        SCOPED_TRACE(labels[index].toStdString());
        EXPECT_EQ(tabs->tabText(index), labels[index]);
        EXPECT_FALSE(tabs->tabIcon(index).isNull());
        window.selectTab(static_cast<Tab>(index));
        auto* area = tabs->currentWidget()->findChild<QScrollArea*>();
        ASSERT_NE(area, nullptr);
        QWidget* pane = area->widget();
        EXPECT_EQ(pane->objectName(), panes[index]);
        EXPECT_EQ(window.currentTab(), static_cast<Tab>(index));
        // Nothing squeezed: each pane gets at least what its form needs, and one
        // taller than the window scrolls (never sideways).
        QCoreApplication::processEvents();
        const QSize needed = pane->minimumSizeHint();
        std::cout << pane->objectName().toStdString() << ": needs " << needed.width() << "x"
                  << needed.height() << ", given " << pane->width() << "x" << pane->height()
                  << "\n";
        EXPECT_GE(pane->width(), 480);
        EXPECT_GE(pane->height(), 360);
        EXPECT_LE(needed.width(), pane->width());
        EXPECT_LE(needed.height(), pane->height());
        EXPECT_EQ(pane->width(), area->viewport()->width());
        EXPECT_EQ(area->verticalScrollBar()->isVisible(),
                  needed.height() > area->viewport()->height());
        // Save stays in view, below what scrolls.
        if (auto* save = tabs->currentWidget()->findChild<QPushButton*>(pane->objectName() +
                                                                        QStringLiteral(".save"))) {
            EXPECT_TRUE(save->isVisible());
            EXPECT_FALSE(area->isAncestorOf(save));
            EXPECT_LE(save->mapTo(&window, QPoint(0, save->height())).y(), window.height());
        }
    }
}

// One table covers three fields through a pointer to qint64 member. Stepping far past the range
// clamps to the limit, Up at the maximum and Down at the minimum change nothing, the draft follows
// the box at once, and nothing is applied.
TEST_F(SettingsWindowTest, TheSteppersKeepToTheirRanges) {
    const struct {
        const char* name;
        int minimum;
        int maximum;
        QString textAtMaximum;
        qint64 Settings::*field;
    } steppers[] = {
        {"settings.processing.concurrency", 1, 8, "Max concurrent jobs: 8",
         &Settings::maxConcurrency},
        {"settings.processing.pollInterval", 1, 300, "Poll interval: 300 s",
         &Settings::pollInterval},
        {"settings.processing.stallTimeout", 0, 86400, "Stall limit: 86400 s",
         &Settings::stallTimeout},
    };
    window.show();
    window.selectTab(Tab::processing);
    for (const auto& s : steppers) {
        SCOPED_TRACE(s.name);
        auto* box = widget<QSpinBox>(s.name);
        EXPECT_EQ(box->minimum(), s.minimum);
        EXPECT_EQ(box->maximum(), s.maximum);
        EXPECT_EQ(box->value(), binding.draft().*s.field);
        box->stepBy(100000);
        EXPECT_EQ(box->value(), s.maximum);
        EXPECT_EQ(box->text(), s.textAtMaximum);
        EXPECT_EQ(binding.draft().*s.field, s.maximum);
        QTest::keyClick(box, Qt::Key_Up);
        EXPECT_EQ(binding.draft().*s.field, s.maximum);
        box->stepBy(-100000);
        QTest::keyClick(box, Qt::Key_Down);
        EXPECT_EQ(box->value(), s.minimum);
        EXPECT_EQ(binding.draft().*s.field, s.minimum);
    }
    EXPECT_TRUE(applied.isEmpty()); // edits wait for Save
}

// Zero shows as "off". Up from zero jumps to 30, so values 1 to 29 can never be chosen, and a
// typed 10 is raised to 30 when Return commits it. The draft follows each change, but nothing is
// applied.
TEST_F(SettingsWindowTest, TheStallLimitIsOffAtZeroAndAtLeastThirtySecondsOtherwise) {
    window.show();
    window.selectTab(Tab::processing);
    auto* box = widget<QSpinBox>("settings.processing.stallTimeout");
    EXPECT_EQ(box->text(), "Stall limit: 300 s");
    box->setValue(0);
    EXPECT_EQ(box->text(), "Stall limit: off");
    EXPECT_EQ(binding.draft().stallTimeout, 0);
    QTest::keyClick(box, Qt::Key_Up);
    EXPECT_EQ(binding.draft().stallTimeout, 30);
    // A typed value below the smallest limit becomes the smallest limit.
    box->selectAll();
    QTest::keyClicks(box, "10");
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(binding.draft().stallTimeout, 30);
    EXPECT_EQ(box->value(), 30);
    EXPECT_EQ(box->text().toStdString(), "Stall limit: 30 s");
    EXPECT_TRUE(applied.isEmpty());
}

// The URL rules match onboarding: a leading space, a missing scheme or host, or an empty text
// disables General's Save and shows its hint. The Processing Save stays enabled: with a bad URL
// the click applies nothing, and with a good one it stores the whole draft, typed URL included.
TEST_F(SettingsWindowTest, SaveFollowsTheServerURLText) {
    const struct {
        QString text;
        bool valid;
    } cases[] = {
        {" https://kestrel.example.com", false},
        {"kestrel.example.com", false},
        {"ftp://kestrel.example.com", false},
        {"https://", false},
        {"", false},
        {"http://127.0.0.1:9", true},
        {"https://kestrel.example.com/", true},
    };
    window.show();
    auto* generalSave = widget<QPushButton>("settings.general.save");
    auto* processingSave = widget<QPushButton>("settings.processing.save");
    auto* hint = widget<QLabel>("settings.general.serverURLHint");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        window.selectTab(Tab::general);
        type("settings.general.serverURL", c.text);
        EXPECT_EQ(binding.serverURLString(), c.text);
        EXPECT_EQ(generalSave->isEnabled(), c.valid);
        EXPECT_EQ(hint->isVisible(), !c.valid);
        // The Processing tab's Save is never disabled; with a bad URL it does nothing.
        window.selectTab(Tab::processing);
        EXPECT_TRUE(processingSave->isEnabled());
        const qsizetype before = applied.size();
        QTest::mouseClick(processingSave, Qt::LeftButton);
        // For invalid cases the predicate is true at once, so the count check that follows is what
        // shows no apply happened.
        ASSERT_TRUE(kwtest::waitUntil([&] { return !c.valid || applied.size() == before + 1; }));
        EXPECT_EQ(applied.size(), before + (c.valid ? 1 : 0));
        if (c.valid) {
            EXPECT_EQ(applied.last().serverURL, QUrl(c.text));
        }
    }
}

// Edits on both tabs, then one Save from Processing, store all of them. The expected values trace
// the starting draft: autoStart is turned off by the toggle, launchAtLogin and hideDock are turned
// on, concurrency goes from 2 to 3, and the poll interval goes from 10 plus 35 to 45.
TEST_F(SettingsWindowTest, SaveOnEitherTabStoresTheWholeDraft) {
    window.show();
    window.selectTab(Tab::general);
    type("settings.general.workerName", "Render Node 2");
    type("settings.general.serverURL", "https://kestrel.test:8443/");
    toggle("settings.general.autoStart");
    toggle("settings.general.launchAtLogin");
    toggle("settings.general.hideDock");
    EXPECT_EQ(widget<QCheckBox>("settings.general.hideDock")->toolTip(),
              "Requires app restart to take effect");
    EXPECT_EQ(widget<QLabel>("settings.general.workerID")->text(),
              Settings::workerIDText(binding.draft().workerID));
    window.selectTab(Tab::processing);
    widget<QSpinBox>("settings.processing.concurrency")->stepBy(1);
    widget<QSpinBox>("settings.processing.pollInterval")->stepBy(35);
    EXPECT_TRUE(applied.isEmpty());

    press("settings.processing.save");
    ASSERT_TRUE(kwtest::waitUntil([&] { return applied.size() == 1; }));
    Settings expected = binding.draft();
    expected.serverURL = QUrl("https://kestrel.test:8443/");
    expected.workerName = "Render Node 2";
    expected.autoStartPollingOnLaunch = false;
    expected.launchAtLogin = true;
    expected.hideDockIcon = true;
    expected.maxConcurrency = 3;
    expected.pollInterval = 45;
    EXPECT_TRUE(applied[0] == expected);
    // After a save the draft equals what was applied, so later edits start from the saved state.
    EXPECT_TRUE(binding.draft() == expected);

    // An empty name is not the General tab's business: it is stored as it is.
    window.selectTab(Tab::general);
    // Clearing the name leaves Save enabled, because only the URL is validated, and the empty name
    // is applied as it is.
    widget<QLineEdit>("settings.general.workerName")->clear();
    press("settings.general.save");
    ASSERT_TRUE(kwtest::waitUntil([&] { return applied.size() == 2; }));
    EXPECT_EQ(applied[1].workerName, QString());
}

// The folder panel opens without a modal loop, shows directories only and labels its accept button
// "Select". Cancel leaves scratchDirectory unset. Select stores the path as given, shows it with
// native separators and reveals Reset. Reset brings back the default path and hides itself. None
// of this applies settings.
TEST_F(SettingsWindowTest, TheFolderPanelChoosesAFolderAndResetGoesBackToTheDefault) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(QDir(root.path()).mkdir("scratch"));
    const QString chosen = QDir(root.path()).filePath("scratch");
    window.show();
    window.selectTab(Tab::processing);
    ProcessingPane* pane = window.processingPane();
    auto* path = widget<ElidedLabel>("settings.processing.scratchPath");
    auto* reset = widget<QPushButton>("settings.processing.resetFolder");
    EXPECT_EQ(path->fullText(), QDir::toNativeSeparators(Settings::defaultScratchDirectory()));
    EXPECT_FALSE(reset->isVisible());

    // Cancelled: nothing changes.
    press("settings.processing.chooseFolder");
    QFileDialog* panel = pane->folderPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible()); // open() returned at once: no loop of its own
    EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(panel->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), "Select");
    QTest::mouseClick(panelButton(*panel, "Cancel"), Qt::LeftButton);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(binding.draft().scratchDirectory.has_value());

    // Confirmed: the draft takes the folder, unsaved, and Reset appears.
    press("settings.processing.chooseFolder");
    panel = pane->folderPanel();
    ASSERT_NE(panel, nullptr);
    // The panel is pointed at the temporary root first, so selecting the child folder resolves
    // inside the listing it shows.
    panel->setDirectory(root.path());
    panel->selectFile(chosen);
    QTest::mouseClick(panelButton(*panel, "Select"), Qt::LeftButton);
    ASSERT_TRUE(kwtest::waitUntil([&] { return binding.draft().scratchDirectory.has_value(); }));
    EXPECT_EQ(*binding.draft().scratchDirectory, chosen);
    EXPECT_EQ(path->fullText(), QDir::toNativeSeparators(chosen));
    EXPECT_TRUE(reset->isVisible());

    press("settings.processing.resetFolder");
    EXPECT_FALSE(binding.draft().scratchDirectory.has_value());
    EXPECT_EQ(path->fullText(), QDir::toNativeSeparators(Settings::defaultScratchDirectory()));
    EXPECT_FALSE(reset->isVisible());
    EXPECT_TRUE(applied.isEmpty());
}

// With no token stored, the label shows "(none)". A token saved straight to the keyring appears
// only after the tab is shown again, which rereads it. The replace sheet is modal and masks its
// input. Its Save is disabled while the field is empty; saving writes the keyring and closes the
// sheet, after which replaceSheet returns null.
TEST_F(SettingsWindowTest, TheAccountPaneShowsTheStoredTokenMaskedAndReplacesIt) {
    window.show();
    window.selectTab(Tab::account);
    auto* token = widget<QLabel>("settings.account.token");
    EXPECT_EQ(token->text(), "(none)");

    // Shown again: read from the keyring again.
    kwtest::runTask(keychain.store.saveToken("stored-token-1234"));
    window.selectTab(Tab::general);
    window.selectTab(Tab::account);
    ASSERT_TRUE(kwtest::waitUntil([&] { return token->text() == kBullets + "1234"; }))
        << token->text().toStdString();

    AccountPane* pane = window.accountPane();
    press("settings.account.replace");
    ReplaceTokenSheet* sheet = pane->replaceSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible()); // open() returned at once
    EXPECT_TRUE(sheet->isModal());
    auto* field = find<QLineEdit>(*sheet, "settings.account.newToken");
    auto* save = find<QPushButton>(*sheet, "settings.account.saveToken");
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(save->isEnabled());
    QTest::keyClicks(field, "new-token-9876");
    EXPECT_TRUE(save->isEnabled());
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(kwtest::waitUntil([&] { return pane->replaceSheet() == nullptr; }));
    EXPECT_EQ(kwtest::runTask(keychain.store.readToken()), QString("new-token-9876"));
    EXPECT_EQ(token->text(), kBullets + "9876");

    // Escape, and Cancel, close the sheet and leave the keyring alone.
    for (const bool escape : {true, false}) {
        press("settings.account.replace");
        sheet = pane->replaceSheet();
        ASSERT_NE(sheet, nullptr);
        QTest::keyClicks(find<QLineEdit>(*sheet, "settings.account.newToken"), "typed");
        if (escape) {
            QTest::keyClick(sheet, Qt::Key_Escape);
        } else {
            QTest::mouseClick(find<QPushButton>(*sheet, "settings.account.cancelReplace"),
                              Qt::LeftButton);
        }
        ASSERT_TRUE(kwtest::waitUntil([&] { return pane->replaceSheet() == nullptr; }));
        EXPECT_EQ(kwtest::runTask(keychain.store.readToken()), QString("new-token-9876"));
        EXPECT_EQ(token->text(), kBullets + "9876");
    }
}

// Test now pairs the URL typed on General, which is never saved, with whatever token the keyring
// holds at the moment of the click. Each case overwrites the stored token first. While a test is
// in flight the button is disabled with empty text and the progress bar shows. Two clicks give
// exactly two requests, and nothing is applied.
TEST_F(SettingsWindowTest, TestNowUsesTheTypedURLAndTheStoredToken) {
    kwtest::runTask(keychain.store.saveToken(QString::fromLatin1(claims.acceptedToken)));
    window.show();
    // The General tab's text, never saved.
    type("settings.general.serverURL", claims.server.baseURL().toString());
    window.selectTab(Tab::account);
    auto* test = widget<QPushButton>("settings.account.testNow");
    auto* progress = widget<QProgressBar>("settings.account.testProgress");
    auto* result = widget<QLabel>("settings.account.testResult");
    EXPECT_EQ(test->text(), "Test now");
    EXPECT_FALSE(result->isVisible());

    const struct {
        QString stored;
        QString text;
        Tone tone;
    } cases[] = {
        {"accepted-token-4242", "Connection OK", Tone::green},
        {"revoked-token-0000", "Token rejected (401)", Tone::red},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        kwtest::runTask(keychain.store.saveToken(c.stored));
        QTest::mouseClick(test, Qt::LeftButton);
        EXPECT_FALSE(test->isEnabled());
        EXPECT_TRUE(test->text().isEmpty());
        EXPECT_TRUE(progress->isVisible());
        ASSERT_TRUE(kwtest::waitUntil([&] { return !account.isTesting(); }));
        EXPECT_TRUE(test->isEnabled());
        EXPECT_EQ(test->text(), "Test now");
        EXPECT_FALSE(progress->isVisible());
        ASSERT_TRUE(result->isVisible());
        EXPECT_EQ(result->text(), c.text);
        EXPECT_EQ(result->palette().color(QPalette::WindowText),
                  toneColor(c.tone, result->palette()));
        ASSERT_FALSE(claims.server.requests().isEmpty());
        EXPECT_EQ(claims.server.requests().last().header("Authorization"),
                  "Worker " + c.stored.toLatin1());
    }
    EXPECT_EQ(claims.server.requests().size(), 2);
    EXPECT_TRUE(applied.isEmpty());
}

// The recording updater starts with checks on, no feed and no check possible. Without a feed the
// switches and Check now are hidden, the no-feed note shows and the feed label shows an em dash
// (U+2014). Once a feed is set and changed is emitted, the switches mirror the service, and each
// toggle writes one flag in order. A later change from the service updates the pane without
// writing anything back.
TEST_F(SettingsWindowTest, TheUpdatesPaneShowsTheServiceAndWritesItsFlags) {
    window.show();
    window.selectTab(Tab::updates);
    auto* checks = widget<QCheckBox>("settings.updates.automaticChecks");
    auto* downloads = widget<QCheckBox>("settings.updates.automaticDownloads");
    auto* lastCheck = widget<QLabel>("settings.updates.lastCheck");
    auto* feed = widget<ElidedLabel>("settings.updates.feedURL");
    auto* checkNow = widget<QPushButton>("settings.updates.checkNow");
    auto* noFeed = widget<QLabel>("settings.updates.noFeed");
    // No feed built in (the default build): no switches that could never
    // fetch anything, and the pane says why.
    EXPECT_TRUE(updater.checks);
    EXPECT_FALSE(checks->isVisible());
    EXPECT_FALSE(downloads->isVisible());
    EXPECT_FALSE(checkNow->isVisible());
    EXPECT_TRUE(noFeed->isVisible());
    EXPECT_TRUE(noFeed->text().startsWith("No update feed is built into this version"))
        << noFeed->text().toStdString();
    EXPECT_EQ(lastCheck->text(), "Never");
    EXPECT_EQ(feed->fullText(), QString(QChar(0x2014)));
    EXPECT_EQ(widget<QLabel>("settings.updates.displayName")->text(), "Update feed");

    // A feed appears: the switches show the service's flags and write through.
    updater.feed = QUrl("https://updates.example.com/kestrel-worker/appcast.xml");
    emit updater.changed();
    EXPECT_FALSE(noFeed->isVisible());
    ASSERT_TRUE(checks->isVisible());
    ASSERT_TRUE(downloads->isVisible());
    EXPECT_TRUE(checkNow->isVisible());
    EXPECT_TRUE(checks->isChecked());
    EXPECT_FALSE(downloads->isChecked());
    // Check now follows the service's canCheck, which is false here and becomes true only in the
    // next block.
    EXPECT_FALSE(checkNow->isEnabled());
    EXPECT_EQ(feed->fullText(), "https://updates.example.com/kestrel-worker/appcast.xml");
    toggle("settings.updates.automaticDownloads");
    toggle("settings.updates.automaticChecks");
    EXPECT_EQ(updater.writes, QStringList({"downloads=1", "checks=0"}));
    EXPECT_TRUE(updater.downloads);
    EXPECT_FALSE(updater.checks);

    // The service changes on its own: the pane follows without writing anything back.
    updater.checks = true;
    updater.canCheck = true;
    updater.lastCheck = QDateTime(QDate(2031, 7, 14), QTime(9, 30), Qt::UTC);
    emit updater.changed();
    EXPECT_TRUE(checks->isChecked());
    EXPECT_NE(lastCheck->text(), "Never");
    // The formatted time depends on the locale, so only a fragment of it is checked.
    EXPECT_TRUE(lastCheck->text().contains("31")) << lastCheck->text().toStdString();
    EXPECT_EQ(updater.writes.size(), 2);
    ASSERT_TRUE(checkNow->isEnabled());
    QTest::mouseClick(checkNow, Qt::LeftButton);
    EXPECT_EQ(updater.checkCalls, 1);
}

// After each Save the tab's outcome label shows green "Saved", while the other tab's label stays
// hidden. The next edit on that tab hides it again, so every case saves anew. std::function lets
// lambdas of different types share one table.
TEST_F(SettingsWindowTest, SaveSaysSavedUntilTheNextEdit) {
    window.show();
    const struct {
        Tab tab;
        const char* save;
        const char* outcome;
        const char* otherOutcome;
        std::function<void()> edit;
    } cases[] = {
        {Tab::general, "settings.general.save", "settings.general.saveOutcome",
         "settings.processing.saveOutcome",
         [&] { type("settings.general.workerName", "Render Node 3"); }},
        {Tab::general, "settings.general.save", "settings.general.saveOutcome",
         "settings.processing.saveOutcome",
         [&] { type("settings.general.serverURL", "https://kestrel.test/"); }},
        {Tab::processing, "settings.processing.save", "settings.processing.saveOutcome",
         "settings.general.saveOutcome",
         [&] { widget<QSpinBox>("settings.processing.pollInterval")->stepBy(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.save);
        window.selectTab(c.tab);
        auto* outcome = widget<QLabel>(c.outcome);
        EXPECT_FALSE(outcome->isVisible());
        const qsizetype before = applied.size();
        press(c.save);
        ASSERT_TRUE(kwtest::waitUntil([&] { return applied.size() == before + 1; }));
        ASSERT_TRUE(kwtest::waitUntil([&] { return outcome->isVisible(); }));
        EXPECT_EQ(outcome->text(), "Saved");
        EXPECT_EQ(outcome->palette().color(QPalette::WindowText),
                  toneColor(Tone::green, outcome->palette()));
        // isVisibleTo(&window) asks whether the label itself is shown within the window, so a
        // label hidden only because its tab is not selected would still fail this check.
        EXPECT_FALSE(widget<QLabel>(c.otherOutcome)->isVisibleTo(&window));
        c.edit();
        EXPECT_FALSE(outcome->isVisible());
    }
}

// Settings read only at launch carry a visible note on their tab saying they take effect after a
// restart.
TEST_F(SettingsWindowTest, SettingsReadOnlyAtLaunchSayTheyWaitForARestart) {
    window.show();
    const struct {
        Tab tab;
        const char* note;
    } cases[] = {
        {Tab::general, "settings.general.restartNote"},
        {Tab::processing, "settings.processing.scratchRestartNote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        window.selectTab(c.tab);
        auto* note = widget<QLabel>(c.note);
        EXPECT_TRUE(note->isVisible());
        EXPECT_TRUE(note->text().contains("after a restart")) << note->text().toStdString();
    }
}

// No button or check box text marks a keyboard mnemonic by accident (an "&"
// of a label would vanish and underline the next letter).
TEST_F(SettingsWindowTest, NoTextMarksAMnemonicByAccident) {
    window.show();
    // findChildren also reaches the controls on unselected tabs, and QAbstractButton includes the
    // check boxes, hence the higher minimum count.
    const QList<QAbstractButton*> buttons = window.findChildren<QAbstractButton*>();
    EXPECT_GE(buttons.size(), 10);
    for (const QAbstractButton* button : buttons) {
        SCOPED_TRACE(button->objectName().toStdString() + ": " + button->text().toStdString());
        EXPECT_TRUE(QKeySequence::mnemonic(button->text()).isEmpty());
    }
}

// Settings closes from the keyboard as other windows do, with focus anywhere
// in it (here in a text field, which has no use for either key).
TEST_F(SettingsWindowTest, EscapeAndControlWCloseTheWindow) {
    const QList<QKeyCombination> keys = {QKeyCombination(Qt::Key_Escape),
                                         QKeyCombination(Qt::ControlModifier, Qt::Key_W)};
    // The window is shown and activated again on each pass, since the previous key closed it.
    for (const QKeyCombination key : keys) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        widget<QLineEdit>("settings.general.workerName")->setFocus();
        // The key goes to the window handle, the way the platform delivers input, so it reaches
        // the window's shortcuts while the text field has focus.
        QTest::keyClick(window.windowHandle(), key.key(), key.keyboardModifiers());
        EXPECT_FALSE(window.isVisible());
    }
}
