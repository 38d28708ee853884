/*
 * Drives the history tab widget end to end against a real job history store kept in a temporary
 * directory. Each fixture test inserts JobRecords, builds a HistoryTabViewModel over the store and
 * a HistoryTabView over that model and a logs path, and shows the view. It then reads the table
 * through its model's display, tooltip, foreground and job ID roles. Menus come from
 * contextMenuFor and their actions are triggered directly; clicks go either to the viewport or
 * through the window handle, so the platform's double-click and context-menu paths run too. A
 * separate plain test checks that sizes read the same as in the log.
 */
#include "views/history/HistoryTabView.h"

#include "HistLogTestSupport.h"
#include "RunTask.h"
#include "common/ToneColors.h"
#include "history/HistoryTabViewModel.h"
#include "log/JobLogSheetModel.h"
#include "logging/DataSizeText.h"
#include "logging/LogStore.h"
#include "records/JobHistoryStore.h"
#include "views/history/HistoryTableModel.h"
#include "views/history/JobLogSheet.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

using State = JobRecord::State;
using Column = HistoryTableModel::Column;

// Fixed UTC start, so startedAt, and with it the newest-first order, depends only on the minute
// offsets given to record().
const QDateTime kBase(QDate(2025, 3, 7), QTime(9, 0), QTimeZone::utc());

// Builds a preview-type record starting minutesAfterBase minutes after kBase; for example, 3 gives
// 09:03 UTC. Only states that JobRecord::isInFlight rejects get an endedAt, 30 seconds after the
// start. The optional key becomes outputS3Key, which decides whether the row's menu offers to
// reveal it.
JobRecord record(const QString& id, const QString& fileName, int minutesAfterBase, State state,
                 std::optional<QString> key = std::nullopt) {
    JobRecord r;
    r.id = id;
    r.jobType = JobRecord::JobType::preview;
    r.fileName = fileName;
    r.state = state;
    r.startedAt = kBase.addSecs(minutesAfterBase * 60);
    if (!JobRecord::isInFlight(state)) {
        r.endedAt = r.startedAt.addSecs(30);
    }
    r.outputS3Key = key;
    return r;
}

// Collects each action's text in menu order. Separators have empty text, which is why the expected
// lists hold "" between Show Log and the rest.
QStringList titles(const QMenu* menu) {
    QStringList list;
    for (const QAction* action : menu->actions()) {
        list << action->text();
    }
    return list;
}

// Returns the first action whose text matches exactly, or nullptr; callers that trigger the result
// at once rely on the menu offering that item.
QAction* item(const QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions()) {
        if (action->text() == title) {
            return action;
        }
    }
    return nullptr;
}

// Reads the table's current model, which reflects any search filter, so row numbers are positions
// in the shown list rather than in the store.
QString cell(const QTableView* table, int row, int column, int role = Qt::DisplayRole) {
    return table->model()->index(row, column).data(role).toString();
}

// Job IDs in shown row order, read through jobIDRole on column 0. Comparing whole lists checks
// filtering and newest-first sorting at once.
QStringList shownIDs(const QTableView* table) {
    QStringList ids;
    for (int row = 0; row < table->model()->rowCount(); ++row) {
        ids << cell(table, row, 0, HistoryTableModel::jobIDRole);
    }
    return ids;
}

// Gives -1 when the job is filtered out or absent, because indexOf returns -1 for no match.
int rowOf(const QTableView* table, const QString& jobID) {
    return static_cast<int>(shownIDs(table).indexOf(jobID));
}

void clickRow(QTableView* table, const QString& jobID) {
    const int row = rowOf(table, jobID);
    // A fatal assertion here returns only from this helper; the calling test goes on with the row
    // unclicked.
    ASSERT_GE(row, 0) << jobID.toStdString();
    const QRect cellRect = table->visualRect(table->model()->index(row, Column::fileColumn));
    // Clicks the File cell's centre on the viewport itself, which selects the row without passing
    // through the window, unlike windowClickRow.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cellRect.center());
}

// Through the window, as the window system delivers them: a double-click is a
// press, a release and a second press, and a right press raises the context
// menu request as well.
void windowClickRow(QTableView* table, const QString& jobID, QTest::MouseAction action,
                    Qt::MouseButton button) {
    const int row = rowOf(table, jobID);
    ASSERT_GE(row, 0) << jobID.toStdString();
    const QRect cellRect = table->visualRect(table->model()->index(row, Column::fileColumn));
    QWidget* window = table->window();
    // The event is sent to the top-level window handle, so the cell centre is mapped from viewport
    // to window coordinates to land on the same cell.
    const QPoint at = table->viewport()->mapTo(window, cellRect.center());
    QTest::mouseEvent(action, window->windowHandle(), button, {}, at);
}

void doubleClickRow(QTableView* table, const QString& jobID) {
    windowClickRow(table, jobID, QTest::MouseDClick, Qt::LeftButton);
}

void rightClickRow(QTableView* table, const QString& jobID) {
    windowClickRow(table, jobID, QTest::MouseClick, Qt::RightButton);
}

// Each test gets a fresh temporary directory with an SQLite-backed store inside it, so no history
// rows are shared between tests.
class HistoryViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        store = std::make_unique<JobHistoryStore>(temp.filePath("history.sqlite"));
    }

    // Finds the table by object name; this gives nullptr if the view has no child so named.
    QTableView* table(const HistoryTabView& view) {
        return view.findChild<QTableView*>(QStringLiteral("history.table"));
    }

    // Declared before store, so it is destroyed after it: the store goes before the directory
    // holding its file is removed.
    QTemporaryDir temp;
    std::unique_ptr<JobHistoryStore> store;
};

} // namespace

TEST_F(HistoryViewTest, ContextMenuItemsFollowTheRowAndCopyReachesTheClipboard) {
    // Four records cover key versus no key and the completed, failed and in-flight states; minutes
    // 1 to 4 make the shown order the reverse of insertion.
    store->insert(record("job-key", "a.mov", 1, State::completed, QString("outputs/a.mp4")));
    store->insert(record("job-failed", "b.mov", 2, State::failed));
    store->insert(record("job-done", "c.mov", 3, State::completed));
    store->insert(record("job-encoding", "d.mov", 4, State::encoding));
    HistoryTabViewModel model(*store);
    QStringList copiedBeforeTheView;
    // Installed before the view exists, so the test can show that the view replaces it with its
    // own clipboard writer.
    model.setOnCopy([&](const QString& text) { copiedBeforeTheView << text; });

    HistoryTabView view(model, temp.filePath("logs"));
    view.resize(540, 480);
    view.show();
    QTableView* shown = table(view);
    ASSERT_NE(shown, nullptr);
    // Showing the tab loaded the rows, newest first.
    ASSERT_EQ(shownIDs(shown), (QStringList{"job-encoding", "job-done", "job-failed", "job-key"}));

    // Expected menus by row: Show Log and a separator always, the key item only with an
    // outputS3Key, and Mark as Failed Locally only for completed rows, not for failed or still
    // encoding ones.
    const struct {
        const char* jobID;
        QStringList items;
    } cases[] = {
        {"job-key",
         {"Show Log", "", "Reveal output S3 key", "Copy job ID", "Mark as Failed Locally"}},
        {"job-failed", {"Show Log", "", "Copy job ID"}},
        {"job-done", {"Show Log", "", "Copy job ID", "Mark as Failed Locally"}},
        {"job-encoding", {"Show Log", "", "Copy job ID"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jobID);
        // The test owns the returned menu; the unique_ptr deletes it at the end of each iteration.
        std::unique_ptr<QMenu> menu(view.contextMenuFor(rowOf(shown, c.jobID)));
        EXPECT_EQ(titles(menu.get()), c.items);
    }
    // Row 4 is one past the last of four rows, and an out-of-range row still gives a menu, only an
    // empty one.
    std::unique_ptr<QMenu> outside(view.contextMenuFor(4));
    EXPECT_TRUE(outside->isEmpty());

    // The view's clipboard writer replaced the earlier copy action.
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Seeds a known value so the later check proves that the copy wrote the clipboard.
    clipboard->setText("before");
    {
        std::unique_ptr<QMenu> menu(view.contextMenuFor(rowOf(shown, "job-failed")));
        // The inner scope deletes the menu right after the trigger, so the clipboard check shows
        // the effect does not wait on the menu.
        item(menu.get(), "Copy job ID")->trigger();
    }
    EXPECT_EQ(clipboard->text(), "job-failed");
    EXPECT_TRUE(copiedBeforeTheView.isEmpty());

    // Copy goes through the view model's copy action; the key goes to the
    // clipboard directly.
    QStringList copied;
    // A copy action set after the view exists is honoured, unlike the one set before it.
    model.setOnCopy([&](const QString& text) { copied << text; });
    std::unique_ptr<QMenu> menu(view.contextMenuFor(rowOf(shown, "job-key")));
    // Reveal writes the key straight to the clipboard, so the new copy action sees nothing.
    item(menu.get(), "Reveal output S3 key")->trigger();
    EXPECT_EQ(clipboard->text(), "outputs/a.mp4");
    EXPECT_TRUE(copied.isEmpty());
    // Copy job ID now reaches only the callback, leaving the clipboard holding the key.
    item(menu.get(), "Copy job ID")->trigger();
    EXPECT_EQ(copied, QStringList{"job-key"});
    EXPECT_EQ(clipboard->text(), "outputs/a.mp4");
}

// Typing a search narrows the rows; the columns keep their widths meanwhile
// instead of jumping to fit what is left at every keystroke.
TEST_F(HistoryViewTest, ColumnsKeepTheirWidthsWhileASearchIsTyped) {
    // Long names, a large duration and a large size make every column of this row wide, so fitting
    // columns to the filtered rows would change their widths.
    JobRecord wide =
        record("job-wide", "interview.mov", 1, State::completed, QString("outputs/interview.mov"));
    wide.jobType = JobRecord::JobType::thumbnail;
    wide.durationSeconds = 1234567;
    wide.outputSizeBytes = 987'654'321'000;
    store->insert(wide);
    JobRecord narrow = record("job-narrow", "b.mov", 2, State::failed);
    narrow.jobType = JobRecord::JobType::prores;
    store->insert(narrow);
    HistoryTabViewModel model(*store);
    HistoryTabView view(model, temp.filePath("logs"));
    view.resize(720, 480);
    view.show();
    QTableView* shown = table(view);
    ASSERT_EQ(shownIDs(shown), (QStringList{"job-narrow", "job-wide"}));
    // Reads every header section's current size; the whole list is compared, so any one column
    // moving fails.
    const auto widths = [&] {
        QList<int> list;
        for (int column = 0; column < shown->model()->columnCount(); ++column) {
            list << shown->horizontalHeader()->sectionSize(column);
        }
        return list;
    };
    const QList<int> before = widths();
    auto* search = view.findChild<QLineEdit*>(QStringLiteral("history.searchField"));
    ASSERT_NE(search, nullptr);
    search->setFocus();
    // One key at a time with a check after each, since the filter updates per keystroke; once
    // "b.mov" is complete only job-narrow is left.
    for (const char key : std::string("b.mov")) {
        QTest::keyClick(search, key);
        SCOPED_TRACE(search->text().toStdString());
        EXPECT_EQ(widths(), before);
    }
    EXPECT_EQ(shownIDs(shown), QStringList{"job-narrow"});
    // Clearing brings both rows back, and the widths still hold.
    search->clear();
    EXPECT_EQ(widths(), before);
}

TEST_F(HistoryViewTest, SearchFieldFiltersTheTableAndColumnsShowTheRecords) {
    JobRecord master = record("job-1", "Interview_ABC.mov", 1, State::completed,
                              QString("outputs/job-1/master.mov"));
    master.jobType = JobRecord::JobType::prores;
    // 3725 seconds shows as plain seconds, "3725s", not split into hours and minutes.
    master.durationSeconds = 3725;
    // Shows as 1.4 MB, so sizes use 1024-based units with one decimal: 1,500,000 / 1,048,576 ≈
    // 1.43.
    master.outputSizeBytes = 1'500'000;
    store->insert(master);
    store->insert(record("job-2", "b-roll.mov", 2, State::completed, QString("outputs/abc/p.mp4")));
    JobRecord failed = record("job-3", "c.mov", 3, State::failed);
    failed.jobType = JobRecord::JobType::thumbnail;
    // Two lines as ffmpeg reports them; the expected Result keeps the exit prefix and the last
    // line's message and drops the rest.
    const QString ffmpegTail =
        "ffmpeg exited 1: [mov,mp4,m4a,3gp,3g2,mj2 @ 0x55e65c0b4900] moov atom not found\n"
        "/tmp/scratch/job-3/input.mov: Invalid data found when processing input";
    failed.errorMessage = ffmpegTail;
    store->insert(failed);
    HistoryTabViewModel model(*store);
    // Sets the process-wide default locale to US English, so the decimal point in 1.4 MB is a dot;
    // the setting stays for tests that run later in the process.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    auto view = std::make_unique<HistoryTabView>(model, temp.filePath("logs"));
    view->show();
    QTableView* shown = table(*view);
    ASSERT_EQ(shownIDs(shown), (QStringList{"job-3", "job-2", "job-1"}));

    const int masterRow = rowOf(shown, "job-1");
    EXPECT_EQ(cell(shown, masterRow, Column::typeColumn), "ProRes");
    EXPECT_EQ(cell(shown, masterRow, Column::fileColumn), "Interview_ABC.mov");
    EXPECT_EQ(cell(shown, masterRow, Column::durationColumn), "3725s");
    EXPECT_EQ(cell(shown, masterRow, Column::sizeColumn), "1.4 MB");
    EXPECT_EQ(cell(shown, masterRow, Column::resultColumn), "Completed");
    // A completed result has no foreground role, so it keeps the table's normal text colour.
    EXPECT_FALSE(
        shown->model()->index(masterRow, Column::resultColumn).data(Qt::ForegroundRole).isValid());
    const int failedRow = rowOf(shown, "job-3");
    EXPECT_EQ(cell(shown, failedRow, Column::typeColumn), "Thumbnail");
    // A record without a duration or size shows a single dash character in those cells instead of
    // zero.
    EXPECT_EQ(cell(shown, failedRow, Column::durationColumn), QString(QChar(0x2014)));
    EXPECT_EQ(cell(shown, failedRow, Column::sizeColumn), QString(QChar(0x2014)));
    // The reason in one line, and in the tooltip the same reason the
    // notification gives, not ffmpeg's whole output.
    EXPECT_EQ(cell(shown, failedRow, Column::resultColumn),
              "Failed: ffmpeg exited 1: Invalid data found when processing input");
    EXPECT_EQ(cell(shown, failedRow, Column::resultColumn, Qt::ToolTipRole),
              "ffmpeg exited 1: Invalid data found when processing input");
    // A failed result is coloured with the red tone resolved against the table's own palette.
    EXPECT_EQ(shown->model()
                  ->index(failedRow, Column::resultColumn)
                  .data(Qt::ForegroundRole)
                  .value<QColor>(),
              toneColor(Tone::red, shown->palette()));

    auto* search = view->findChild<QLineEdit*>(QStringLiteral("history.searchField"));
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->placeholderText(), "Search file name, id, or S3 key");
    // Typing passes the text to the view model, whose searchText then holds it.
    QTest::keyClicks(search, "ABC");
    EXPECT_EQ(model.searchText(), "ABC");
    // By output key and by file name; job-3 has neither.
    EXPECT_EQ(shownIDs(shown), (QStringList{"job-2", "job-1"}));
    // Only whitespace, a newline included, counts as no search and shows all rows.
    search->setText(" \n ");
    EXPECT_EQ(shownIDs(shown), (QStringList{"job-3", "job-2", "job-1"}));
    // An upper-case ID still finds job-3, again ignoring case.
    search->setText("JOB-3");
    EXPECT_EQ(shownIDs(shown), QStringList{"job-3"});

    // A rebuilt tab shows the search the view model kept.
    view.reset();
    model.setSearchText("master");
    HistoryTabView rebuilt(model, temp.filePath("logs"));
    rebuilt.show();
    EXPECT_EQ(rebuilt.findChild<QLineEdit*>(QStringLiteral("history.searchField"))->text(),
              "master");
    EXPECT_EQ(shownIDs(table(rebuilt)), QStringList{"job-1"});
}

TEST_F(HistoryViewTest, ReReportAsFailedUpdatesTheRow) {
    store->insert(record("job-1", "a.mov", 1, State::completed, QString("outputs/a.mp4")));
    store->insert(record("job-2", "b.mov", 2, State::completed));
    HistoryTabViewModel model(*store);
    HistoryTabView view(model, temp.filePath("logs"));
    view.show();
    QTableView* shown = table(view);
    ASSERT_EQ(cell(shown, rowOf(shown, "job-1"), Column::resultColumn), "Completed");

    {
        std::unique_ptr<QMenu> menu(view.contextMenuFor(rowOf(shown, "job-1")));
        QAction* markFailed = item(menu.get(), "Mark as Failed Locally");
        ASSERT_NE(markFailed, nullptr);
        // The menu says that the server is not told.
        EXPECT_TRUE(menu->toolTipsVisible());
        EXPECT_TRUE(markFailed->toolTip().contains("server is not told"))
            << markFailed->toolTip().toStdString();
        // Triggering writes through the store, and the row updates in place with a reason that
        // starts with the fixed text.
        markFailed->trigger();
    }
    // The row is looked up again after the update rather than reused.
    const int row = rowOf(shown, "job-1");
    EXPECT_TRUE(cell(shown, row, Column::resultColumn)
                    .startsWith("Failed: Marked as failed locally by the operator at "));
    EXPECT_EQ(
        shown->model()->index(row, Column::resultColumn).data(Qt::ForegroundRole).value<QColor>(),
        toneColor(Tone::red, shown->palette()));
    EXPECT_EQ(cell(shown, rowOf(shown, "job-2"), Column::resultColumn), "Completed");

    const std::optional<JobRecord> stored = store->record("job-1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->state, State::failed);
    ASSERT_TRUE(stored->errorMessage.has_value());
    EXPECT_TRUE(stored->errorMessage->startsWith("Marked as failed locally by the operator at "));
    // Marking the job failed keeps its output key, so the reveal item remains in the menu.
    EXPECT_EQ(stored->outputS3Key, QString("outputs/a.mp4"));

    // A failed row can no longer be re-reported.
    std::unique_ptr<QMenu> menu(view.contextMenuFor(row));
    EXPECT_EQ(titles(menu.get()),
              (QStringList{"Show Log", "", "Reveal output S3 key", "Copy job ID"}));
}

TEST_F(HistoryViewTest, AnActivatedRowOpensItsLogSheetWithTheLinesOfTheDayFiles) {
    const QString logs = temp.filePath("logs");
    // Starts two seconds before UTC midnight, so the four-second step below crosses into the next
    // day and a second day file is written.
    QDateTime now(QDate(2025, 3, 6), QTime(23, 59, 58), QTimeZone::utc());
    QStringList expected;
    {
        // The clock lambda captures now by reference, so changing now moves the store's time.
        LogStore logStore(logs, 100, 14, nullptr, [&] { return now; });
        logStore.log(LogEvent::Level::info, "job", "Downloading", QString("j1"));
        logStore.log(LogEvent::Level::info, "job", "Other job", QString("j2"));
        now = now.addSecs(4); // the next UTC day, another file
        logStore.log(LogEvent::Level::error, "job", "Job failed: boom", QString("j1"));
        logStore.log(LogEvent::Level::warn, "poll", "claim failed");
        // The expected lines are taken from the store's own formatting, for j1 only and in logging
        // order, so the test does not depend on the line format.
        for (const LogEvent& event : logStore.snapshot()) {
            if (event.jobID == QString("j1")) {
                expected << event.formattedLine();
            }
        }
        // Waits for the flush before the store goes out of scope, so both day files exist on disk
        // before the view reads them.
        kwtest::runTask(logStore.flush());
    }
    ASSERT_TRUE(QFile::exists(logs + "/worker-2025-03-06.log"));
    ASSERT_TRUE(QFile::exists(logs + "/worker-2025-03-07.log"));

    store->insert(record("j1", "a.mov", 1, State::failed));
    store->insert(record("j2", "b.mov", 2, State::completed));
    store->insert(record("j3", "c.mov", 3, State::completed));
    HistoryTabViewModel model(*store);
    HistoryTabView view(model, logs);
    view.resize(540, 480);
    view.show();
    QTableView* shown = table(view);
    EXPECT_FALSE(view.sheetJobID().has_value());

    // A double-click through the window activates the row, which opens its log sheet.
    doubleClickRow(shown, "j1");
    QPointer<JobLogSheet> sheet = view.sheet();
    ASSERT_FALSE(sheet.isNull());
    EXPECT_EQ(view.sheetJobID(), QString("j1"));
    EXPECT_TRUE(sheet->isVisible());
    // Window-modal, so it blocks only the history window.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("jobLog.title"))->text(), "Log for job j1");
    auto* content = sheet->findChild<QPlainTextEdit*>(QStringLiteral("jobLog.content"));
    ASSERT_NE(content, nullptr);
    // Lines load asynchronously and the content first shows the loading text, so the test waits
    // until that changes.
    ASSERT_TRUE(kwtest::waitUntil(
        [&] { return content->toPlainText() != JobLogSheetModel::loadingText(); }));
    // The older day's line first, nothing of other jobs or of no job.
    EXPECT_EQ(content->toPlainText(), expected.join('\n'));
    // Two lines for j1, one from each day file, so reading only one file would fail this.
    EXPECT_EQ(expected.size(), 2);

    // Done dismisses the sheet and keeps the selection.
    QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("jobLog.doneButton")),
                      Qt::LeftButton);
    EXPECT_FALSE(view.sheetJobID().has_value());
    // Done may delete the sheet or only hide it; the QPointer turns null if it is deleted, so
    // either way passes.
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
    ASSERT_EQ(shown->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(shown->selectionModel()->selectedRows().first().data(HistoryTableModel::jobIDRole),
              "j1");

    // A job no line mentions; Escape dismisses.
    doubleClickRow(shown, "j3");
    sheet = view.sheet();
    ASSERT_FALSE(sheet.isNull());
    content = sheet->findChild<QPlainTextEdit*>(QStringLiteral("jobLog.content"));
    ASSERT_TRUE(kwtest::waitUntil(
        [&] { return content->toPlainText() != JobLogSheetModel::loadingText(); }));
    // With no matching lines, the sheet shows a fixed notice instead of an empty text.
    EXPECT_EQ(content->toPlainText(), "(no log lines for this job)");
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(view.sheetJobID().has_value());

    // A reload keeps the selection and opens no sheet.
    QTest::mouseClick(view.findChild<QToolButton*>(QStringLiteral("history.refreshButton")),
                      Qt::LeftButton);
    EXPECT_FALSE(view.sheetJobID().has_value());
    ASSERT_EQ(shown->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(shown->selectionModel()->selectedRows().first().data(HistoryTableModel::jobIDRole),
              "j3");
}

// Only an explicit activation opens the modal sheet; selecting a row by any
// means does not, and the same row opens again after its sheet was dismissed.
TEST_F(HistoryViewTest, TheSheetOpensOnExplicitActivationOnly) {
    store->insert(record("j1", "a.mov", 1, State::completed, QString("outputs/a.mp4")));
    store->insert(record("j2", "b.mov", 2, State::failed));
    store->insert(record("j3", "c.mov", 3, State::completed));
    HistoryTabViewModel model(*store);
    HistoryTabView view(model, temp.filePath("logs"));
    view.resize(540, 480);
    view.show();
    view.activateWindow();
    // Waits for the window to become active before the window-level mouse events and key presses
    // below are sent to it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    QTableView* shown = table(view);
    ASSERT_EQ(shownIDs(shown), (QStringList{"j3", "j2", "j1"}));

    const auto selectedID = [&]() -> QString {
        const QModelIndexList rows = shown->selectionModel()->selectedRows();
        return rows.isEmpty() ? QString()
                              : rows.first().data(HistoryTableModel::jobIDRole).toString();
    };
    // Rejecting closes an open sheet as Escape does, so each case starts with none open; a failed
    // assertion here returns only from the lambda.
    const auto dismissSheet = [&] {
        if (JobLogSheet* open = view.sheet()) {
            open->reject();
        }
        ASSERT_FALSE(view.sheetJobID().has_value());
    };
    // The right-click case leaves a real context menu open as a top-level widget; closing it keeps
    // it from taking the next case's input.
    const auto closeMenus = [] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* menu = qobject_cast<QMenu*>(top); menu && menu->isVisible()) {
                menu->close();
            }
        }
    };

    struct Case {
        const char* what;
        std::function<void()> act;
        QString selects;              // the row selected afterwards
        std::optional<QString> opens; // the sheet open afterwards
    };
    // The cases run in order on one view, so each starts from the previous selection. The arrow
    // case clicks j3 and then moves down twice, from j3 to j2 to j1. The last case still expects
    // j3 from the Return case, because Show Log opens j1 without selecting it.
    const Case cases[] = {
        {"a click selects", [&] { clickRow(shown, "j1"); }, "j1", std::nullopt},
        {"a right-click selects and offers the menu", [&] { rightClickRow(shown, "j2"); }, "j2",
         std::nullopt},
        {"the arrow keys move the selection",
         [&] {
             clickRow(shown, "j3");
             QTest::keyClick(shown, Qt::Key_Down);
             QTest::keyClick(shown, Qt::Key_Down);
         },
         "j1", std::nullopt},
        {"a double-click opens", [&] { doubleClickRow(shown, "j2"); }, "j2", QString("j2")},
        {"the same row opens again after Done", [&] { doubleClickRow(shown, "j2"); }, "j2",
         QString("j2")},
        {"Return opens the selected row",
         [&] {
             clickRow(shown, "j3");
             QTest::keyClick(shown, Qt::Key_Return);
         },
         "j3", QString("j3")},
        {"Show Log opens the menu's row",
         [&] {
             std::unique_ptr<QMenu> menu(view.contextMenuFor(rowOf(shown, "j1")));
             QAction* showLog = item(menu.get(), "Show Log");
             ASSERT_NE(showLog, nullptr);
             showLog->trigger();
         },
         "j3", QString("j1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        closeMenus();
        EXPECT_EQ(selectedID(), c.selects);
        EXPECT_EQ(view.sheetJobID(), c.opens);
        dismissSheet();
    }
}

// History writes a size as the log's "Uploaded … (470 KB)" line does: one file
// has one size wherever it is shown.
TEST(HistorySizeText, TheLogsUnitsWithTheLocalesDigits) {
    // English and German differ only in the decimal separator, and the C locale gives exactly the
    // log formatter's text. 512 stays in bytes, and 481,574 / 1024 ≈ 470.3 gives 470 KB with no
    // decimal.
    const struct {
        qint64 bytes;
        const char* english;
        const char* german;
    } cases[] = {
        {512, "512 bytes", "512 bytes"},
        {481'574, "470 KB", "470 KB"},
        {1'500'000, "1.4 MB", "1,4 MB"},
        {987'654'321'000, "919.8 GB", "919,8 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(HistoryTabViewModel::sizeText(c.bytes, QLocale(QLocale::English)), c.english);
        EXPECT_EQ(HistoryTabViewModel::sizeText(c.bytes, QLocale(QLocale::German)), c.german);
        EXPECT_EQ(HistoryTabViewModel::sizeText(c.bytes, QLocale::c()),
                  DataSizeText::format(c.bytes));
    }
}

// The Result column is not capped: a failure's reason is read in the row when
// there is room, and File and Result share the room when there is not.
TEST_F(HistoryViewTest, FileAndResultShareTheRoom) {
    const QString reason = "ffmpeg exited 1: Invalid data found when processing input";
    const struct {
        const char* name;
        const char* fileName;
        int width;
    } cases[] = {
        {"room for both", "clip.mov", 1000},
        {"both long, narrow window",
         "A_very_long_camera_original_file_name_from_the_second_unit_take_12.mov", 720},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, store and view, so the narrow case is not shaped by
        // the wide one.
        QTemporaryDir dir;
        JobHistoryStore history(dir.filePath("history.sqlite"));
        JobRecord failed = record("job-f", c.fileName, 1, State::failed);
        // Adds a second line that repeats the reason from character 17 on, the part after "ffmpeg
        // exited 1: ", shaped like ffmpeg's own output.
        failed.errorMessage = reason + "\n/tmp/x/input.mov: " + reason.mid(17);
        history.insert(failed);
        history.insert(record("job-ok", "b.mov", 2, State::completed));
        HistoryTabViewModel model(history);
        HistoryTabView view(model, dir.filePath("logs"));
        view.resize(c.width, 480);
        view.show();
        QTableView* shown = table(view);
        ASSERT_EQ(shown->model()->rowCount(), 2);
        QHeaderView* header = shown->horizontalHeader();
        // QTableView overrides sizeHintForColumn as protected; calling it through the public base
        // declaration still reaches the table's override.
        auto* asView = static_cast<QAbstractItemView*>(shown);
        const int resultWants = asView->sizeHintForColumn(Column::resultColumn);
        const int fileWants = asView->sizeHintForColumn(Column::fileColumn);
        const int result = header->sectionSize(Column::resultColumn);
        const int file = header->sectionSize(Column::fileColumn);
        int others = 0;
        for (int column = 0; column < shown->model()->columnCount(); ++column) {
            if (column != Column::fileColumn && column != Column::resultColumn) {
                others += header->sectionSize(column);
            }
        }
        // The room File and Result divide: the viewport width left after every other column.
        const int shared = shown->viewport()->width() - others;
        if (resultWants + fileWants <= shared) {
            EXPECT_GE(result, resultWants); // the whole reason shows
            EXPECT_GE(file, fileWants);
        } else {
            // Neither squeezes the other out.
            EXPECT_GE(result, std::min(resultWants, shared * 2 / 5));
            EXPECT_GE(file, std::min(fileWants, shared * 2 / 5));
        }
        // Together they never exceed the room, with one pixel allowed for rounding in the split.
        EXPECT_LE(file + result, shared + 1);
    }
}
