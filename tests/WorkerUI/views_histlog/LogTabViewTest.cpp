/*
 * Each test builds a LogStore in a temporary directory, then a LogTabViewModel over it, then a
 * LogTabView over the model, and finds the view's widgets by object name. Helpers turn the list's
 * rows and the store's events into string lists so they can be compared directly. The tests cover
 * four things: how each level's colour contrasts with the page in light and dark palettes, and
 * narrowing by level and search, including live events and a rebuilt tab. They also check that the
 * list keeps its newest row in view, and that the reveal button asks a file manager over the
 * session bus, opens the folder, or shows an error.
 */
#include "views/log/LogTabView.h"

#include "ContrastRatio.h"
#include "HistLogTestSupport.h"
#include "RunTask.h"
#include "common/ToneColors.h"
#include "log/LogTabViewModel.h"
#include "logging/LogStore.h"
#include "views/log/FileManagerReveal.h"
#include "views/log/LogTextStyle.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

using Level = LogEvent::Level;

// Reads the display text of column 0 for every row of the list's own model, so the result is what
// the view shows after filtering, not what the store holds; an empty model gives an empty list.
QStringList shownLines(const QListView* list) {
    QStringList lines;
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        lines << list->model()->index(row, 0).data().toString();
    }
    return lines;
}

// Gives the expected side of each comparison: every event's formatted line, in the order given, so
// it matches shownLines row for row.
QStringList lines(const QList<LogEvent>& events) {
    QStringList list;
    for (const LogEvent& event : events) {
        list << event.formattedLine();
    }
    return list;
}

// Returns nullptr when no list carries that object name, so callers assert before using it.
QListView* logList(const QWidget& view) {
    return view.findChild<QListView*>(QStringLiteral("log.list"));
}

// Segment names are the prefix plus the level, e.g. "log.levelPicker.warn". A real click goes
// through the view's own handling rather than setting the model directly. A fatal assertion here
// ends only this helper, not the calling test.
void pickLevel(const QWidget& view, const char* level) {
    auto* segment = view.findChild<QAbstractButton*>(QStringLiteral("log.levelPicker.") + level);
    ASSERT_NE(segment, nullptr) << level;
    QTest::mouseClick(segment, Qt::LeftButton);
}

// The list's newest row sits at the bottom of the visible area.
bool newestRowAtBottom(QListView* list) {
    // An empty list never counts as being at the bottom.
    const int rows = list->model()->rowCount();
    if (rows == 0) {
        return false;
    }
    // The last row's rectangle is in viewport coordinates, so top >= 0 and bottom <= viewport
    // height mean the row is fully visible.
    const QRect last = list->visualRect(list->model()->index(rows - 1, 0));
    QScrollBar* bar = list->verticalScrollBar();
    // Requiring maximum > 0 means a list short enough to need no scrolling does not pass
    // trivially.
    return bar->maximum() > 0 && bar->value() == bar->maximum() &&
           last.bottom() <= list->viewport()->height() && last.top() >= 0;
}

} // namespace

// Each level's colour reads on the log page, light or dark: 4.5:1 for text,
// 3:1 for the deliberately quiet debug lines. Orange and red keep their hue.
TEST(LogTabView, EveryLevelReadsOnTheLogPage) {
    QTemporaryDir temp;
    // The LogStore arguments are only counts large enough for every test here.
    LogStore store(temp.filePath("logs"), 100, 14);
    for (const Level level : {Level::debug, Level::info, Level::warn, Level::error}) {
        store.log(level, "job", "a line");
    }
    // A row limit of 1000 is far above the four lines, so nothing is dropped.
    LogTabViewModel model(store, 1000);
    // The default shows info and above, so without this the debug row would be hidden and the row
    // count would be 3, not 4.
    model.setMinimumLevel(Level::debug);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::PlaceholderText, QColor(0x80, 0x80, 0x80));
    // The starting palette serves as the light case and is put back at the end so later tests run
    // under it.
    const QPalette saved = QApplication::palette();
    const QList<std::pair<const char*, QPalette>> palettes = {{"light", saved}, {"dark", dark}};
    for (const auto& [name, palette] : palettes) {
        SCOPED_TRACE(name);
        QApplication::setPalette(palette);
        // A fresh view per palette, built after setPalette, so its rows are coloured under the
        // palette being checked.
        LogTabView view(model, temp.filePath("logs"));
        view.show();
        QListView* list = logList(view);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->model()->rowCount(), 4);
        const QColor page = LogTextStyle::background(QApplication::palette());
        // Rows follow log order (debug, info, warn, error), so only row 0 gets the lower 3:1
        // floor.
        const double needed[] = {3.0, 4.5, 4.5, 4.5};
        for (int row = 0; row < 4; ++row) {
            SCOPED_TRACE(row);
            const QColor ink =
                list->model()->index(row, 0).data(Qt::ForegroundRole).value<QColor>();
            // The contrast is measured against LogTextStyle's background for the current palette,
            // not the window colour.
            EXPECT_GE(kwtest::contrastRatio(ink, page), needed[row]);
        }
        const QColor warn = list->model()->index(2, 0).data(Qt::ForegroundRole).value<QColor>();
        const QColor error = list->model()->index(3, 0).data(Qt::ForegroundRole).value<QColor>();
        // hueF runs from 0 to 1, so 0.03 allows roughly 11 degrees (0.03 × 360 = 10.8) of hue
        // drift from darkening.
        EXPECT_NEAR(warn.hueF(), toneColor(Tone::orange, palette).hueF(), 0.03);
        EXPECT_NEAR(error.hueF(), toneColor(Tone::red, palette).hueF(), 0.03);
    }
    QApplication::setPalette(saved);
}

TEST(LogTabView, ShowsTheStoreLinesNarrowedByLevelAndSearch) {
    QTemporaryDir temp;
    LogStore store(temp.filePath("logs"), 100, 14);
    // Six events: 0 debug, 1–2 info, 3–4 warn, 5 error. "Upload" matches 0 and 1 by message, 2 by
    // category and 3 by job id, ignoring case.
    store.log(Level::debug, "poll", "debug upload line");
    store.log(Level::info, "job", "Started upload", QString("j1"));
    store.log(Level::info, "UPLOADER", "category match");
    store.log(Level::warn, "job", "job id match", QString("upload-77"));
    store.log(Level::warn, "poll", "claim error: Token rejected (401)");
    store.log(Level::error, "job", "Job failed: boom", QString("j2"));
    const QList<LogEvent> logged = store.snapshot();
    ASSERT_EQ(logged.size(), 6);
    LogTabViewModel model(store, 1000);

    auto view = std::make_unique<LogTabView>(model, temp.filePath("logs"));
    view->resize(540, 480);
    view->show();
    QListView* list = logList(*view);
    ASSERT_NE(list, nullptr);
    // Info and above by default.
    EXPECT_EQ(shownLines(list), lines(logged.mid(1)));
    // Red and orange, darkened as far as the page needs (see below).
    EXPECT_EQ(list->model()->index(4, 0).data(Qt::ForegroundRole).value<QColor>(),
              LogTextStyle::lineColor(Level::error, QApplication::palette()));
    EXPECT_EQ(list->model()->index(2, 0).data(Qt::ForegroundRole).value<QColor>(),
              LogTextStyle::lineColor(Level::warn, QApplication::palette()));

    // Warn and above: events 3, 4 and 5.
    pickLevel(*view, "warn");
    EXPECT_EQ(model.minimumLevel(), Level::warn);
    EXPECT_EQ(shownLines(list), lines(logged.mid(3)));

    auto* search = view->findChild<QLineEdit*>(QStringLiteral("log.searchField"));
    ASSERT_NE(search, nullptr);
    // keyClicks types one character at a time, so the filter is applied through the field's edits.
    QTest::keyClicks(search, "Upload");
    EXPECT_EQ(model.searchText(), "Upload");
    // Warn and above: only the job id matches; the message and category matches are info.
    EXPECT_EQ(shownLines(list), lines(logged.mid(3, 1)));
    // Debug and "Upload": events 0 to 3, all four matches.
    pickLevel(*view, "debug");
    EXPECT_EQ(shownLines(list), lines(logged.mid(0, 4)));
    // A whitespace-only search counts as no search, so all six events show.
    search->setText(" \t ");
    EXPECT_EQ(shownLines(list), lines(logged));
    search->setText("Upload");

    // Live events: one that matches is added at the end, one that does not is not.
    store.log(Level::info, "job", "Upload finished", QString("j9"));
    store.log(Level::info, "job", "Encoding", QString("j9"));
    const QList<LogEvent> all = store.snapshot();
    EXPECT_EQ(shownLines(list), lines(logged.mid(0, 4)) << all[6].formattedLine());

    // A rebuilt tab shows the level and search the view model kept.
    view.reset();
    LogTabView rebuilt(model, temp.filePath("logs"));
    rebuilt.show();
    EXPECT_TRUE(
        rebuilt.findChild<QAbstractButton*>(QStringLiteral("log.levelPicker.debug"))->isChecked());
    EXPECT_FALSE(
        rebuilt.findChild<QAbstractButton*>(QStringLiteral("log.levelPicker.warn"))->isChecked());
    EXPECT_EQ(rebuilt.findChild<QLineEdit*>(QStringLiteral("log.searchField"))->text(), "Upload");
    EXPECT_EQ(shownLines(logList(rebuilt)), lines(logged.mid(0, 4)) << all[6].formattedLine());
}

TEST(LogTabView, TheListFollowsTheNewestLine) {
    QTemporaryDir temp;
    // The store here must keep all 150 lines so that the model, not the store, does the trimming.
    LogStore store(temp.filePath("logs"), 1000, 14);
    for (int i = 0; i < 150; ++i) {
        store.log(Level::info, "poll", QString("line %1").arg(i));
    }
    // Room for 100: every new event also drops the oldest row.
    LogTabViewModel model(store, 100);
    LogTabView view(model, temp.filePath("logs"));
    view.resize(540, 480);
    view.show();
    QListView* list = logList(view);
    ASSERT_EQ(list->model()->rowCount(), 100);
    // Polled, because the view may reach its final scroll position only after show() returns.
    EXPECT_TRUE(kwtest::waitUntil([&] { return newestRowAtBottom(list); }));

    QScrollBar* bar = list->verticalScrollBar();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Each round scrolls to the top first, so only the view's own follow-to-bottom can bring
        // the new row back into view. The error event in round 1 shows that a different level
        // still follows.
        bar->setValue(0);
        store.log(i == 1 ? Level::error : Level::info, "job", QString("new %1").arg(i));
        EXPECT_EQ(shownLines(list), lines(model.filtered()));
        EXPECT_EQ(shownLines(list).last(), store.snapshot().last().formattedLine());
        EXPECT_TRUE(newestRowAtBottom(list));
    }

    // An event the filter hides leaves the position alone.
    bar->setValue(0);
    store.log(Level::debug, "poll", "hidden");
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(shownLines(list), lines(model.filtered()));
    // The limit counts events before filtering: the hidden debug event still takes one of the 100
    // places and drops the oldest shown line, leaving 99 rows.
    EXPECT_EQ(list->model()->rowCount(), 99);

    // A new filter shows its own newest row at the bottom.
    bar->setValue(0);
    view.findChild<QLineEdit*>(QStringLiteral("log.searchField"))->setText("line 1");
    EXPECT_EQ(shownLines(list), lines(model.filtered()));
    EXPECT_TRUE(newestRowAtBottom(list));
}

TEST(LogTabView, ShowInFileManagerAsksTheFileManagerOrOpensTheFolder) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Without a session bus neither path can be exercised.
        GTEST_SKIP() << "no session bus (the test script provides one)";
    }
    QTemporaryDir temp;
    const QString logs = temp.filePath("logs");
    ASSERT_TRUE(QDir().mkpath(logs));

    // No file manager on the bus: the folder is opened instead.
    ASSERT_FALSE(bus.interface()->isServiceRegistered(FileManagerReveal::service).value());
    QList<QUrl> opened;
    FileManagerReveal fallback(bus, [&](const QUrl& folder) {
        opened << folder;
        return true;
    });
    fallback.reveal(logs);
    ASSERT_TRUE(kwtest::waitUntil([&] { return !opened.isEmpty(); }));
    // A file inside the folder also opens the folder itself, which is why both entries below are
    // the folder's URL.
    fallback.reveal(logs + "/worker-2025-03-07.log");
    ASSERT_TRUE(kwtest::waitUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened, (QList<QUrl>{QUrl::fromLocalFile(logs), QUrl::fromLocalFile(logs)}));

    // With one, the tab's button asks it to show the log folder selected.
    const QString connectionName = QStringLiteral("histlog-file-manager");
    // A second, separately named connection hosts the fake, so the reveal call travels over the
    // bus to another peer.
    QDBusConnection fileManagerBus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
    histlogtest::FakeFileManager fileManager;
    // ExportAllSlots makes the fake's public slots callable over D-Bus.
    ASSERT_TRUE(fileManagerBus.registerObject(FileManagerReveal::objectPath, &fileManager,
                                              QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(fileManagerBus.registerService(FileManagerReveal::service));

    LogStore store(logs, 10, 14);
    LogTabViewModel model(store, 10);
    LogTabView view(model, logs);
    view.show();
    auto* button = view.findChild<QPushButton*>(QStringLiteral("log.revealButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Show in File Manager");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(kwtest::waitUntil([&] { return !fileManager.shownItems.isEmpty(); }));
    // One request, carrying a single item: the folder's file URL.
    EXPECT_EQ(fileManager.shownItems, (QList<QStringList>{{QUrl::fromLocalFile(logs).toString()}}));

    // Unregistering and disconnecting leave the bus as the next test expects, with no file manager
    // service registered.
    fileManagerBus.unregisterService(FileManagerReveal::service);
    QDBusConnection::disconnectFromBus(connectionName);
}

// Nothing takes the request (no file manager on the bus, and the offscreen
// platform opens no folder): the tab says so, with the folder to go to.
TEST(LogTabView, ShowInFileManagerSaysSoWhenNothingAnswers) {
    QTemporaryDir temp;
    const QString logs = temp.filePath("logs");
    ASSERT_TRUE(QDir().mkpath(logs));
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The precondition is checked only when a bus exists; without one, nothing can answer anyway.
    if (bus.isConnected()) {
        ASSERT_FALSE(bus.interface()->isServiceRegistered(FileManagerReveal::service).value());
    }
    LogStore store(logs, 10, 14);
    LogTabViewModel model(store, 10);
    LogTabView view(model, logs);
    view.show();
    auto* error = view.findChild<QLabel*>(QStringLiteral("log.revealError"));
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(error->isVisible());
    QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("log.revealButton")),
                      Qt::LeftButton);
    ASSERT_TRUE(kwtest::waitUntil([&] { return error->isVisible(); }));
    // The folder is shown with native separators.
    EXPECT_EQ(error->text(),
              "No file manager answered. The log files are in " + QDir::toNativeSeparators(logs));
}
