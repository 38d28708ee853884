/*
 * Tests HistoryTabViewModel over a real JobHistoryStore kept in a temporary SQLite file: loading
 * and searching rows, failed loads, marking a record failed locally, context-menu actions and cell
 * texts. The fixture opens the store in SetUp, and tests insert records through it. The model
 * shows only what its last refresh() loaded, so each test calls refresh() before reading rows().
 * sql() opens a second connection on the same file to write rows or triggers the store would never
 * write, which is how the model's error paths are reached. Static text and tone helpers are
 * checked without any store.
 */
#include "history/HistoryTabViewModel.h"

#include "ViewModelFakes.h"
#include "records/HistoryError.h"
#include "records/JobHistoryStore.h"

#include <QTemporaryDir>
#include <QTimeZone>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <memory>

namespace {

using State = JobRecord::State;
using Action = HistoryTabViewModel::ContextAction;

// A fixed UTC base, so start times are exact and the newest-first order is the same on every run.
const QDateTime kBase(QDate(2025, 3, 7), QTime(9, 0), QTimeZone::utc());

// Builds a preview record that starts minutesAfterBase minutes after kBase. Only finished states
// (completed, failed) get an end 30 seconds later, and a given key also sets a size and a
// duration, so rows with and without results can be told apart.
JobRecord record(const QString& id, const QString& fileName, int minutesAfterBase,
                 State state = State::completed, std::optional<QString> key = std::nullopt) {
    JobRecord r;
    r.id = id;
    r.jobType = JobRecord::JobType::preview;
    r.fileName = fileName;
    r.state = state;
    r.startedAt = kBase.addSecs(minutesAfterBase * 60);
    if (state == State::completed || state == State::failed) {
        r.endedAt = r.startedAt.addSecs(30);
    }
    if (key) {
        r.outputS3Key = key;
        r.outputSizeBytes = 1234;
        r.durationSeconds = 12;
    }
    return r;
}

// Keeps the rows' order, so comparisons check order as well as membership.
QStringList ids(const QList<JobRecord>& rows) {
    QStringList list;
    for (const JobRecord& row : rows) {
        list << row.id;
    }
    return list;
}

class HistoryTabTest : public ::testing::Test {
protected:
    // The temporary directory lives as long as the fixture, so the file stays valid for the store
    // and for sql() throughout each test.
    void SetUp() override {
        path = temp.filePath("history.sqlite");
        store = std::make_unique<JobHistoryStore>(path);
    }

    // Direct SQL on the same file, for states the store itself never writes.
    void sql(const char* statement) {
        // A connection of its own, opened and closed per statement, so the store's connection is
        // left as it was.
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE);
        db.exec(statement);
    }

    QTemporaryDir temp;
    QString path;
    std::unique_ptr<JobHistoryStore> store;
};

} // namespace

TEST_F(HistoryTabTest, SearchMatchesFileNameIdOrKeyOfTheLoadedRows) {
    store->insert(record("job-1", "Interview_abc.mov", 1));
    store->insert(record("job-2", "b-roll.mov", 2, State::completed, QString("outputs/ABC/p.mp4")));
    store->insert(record("aBc-job", "c.mov", 3, State::failed));
    store->insert(record("job-4", "d.mov", 4, State::failed));
    HistoryTabViewModel model(*store);
    model.refresh();
    // Newest start first: job-4 started four minutes after the base and job-1 one minute after it.
    ASSERT_EQ(ids(model.rows()), (QStringList{"job-4", "aBc-job", "job-2", "job-1"}));

    // The query is trimmed and matched without regard to case against id, file name and output
    // key. For example, "ABC" finds aBc-job by id, job-2 by key and job-1 by file name, and
    // whitespace alone acts like an empty query.
    const struct {
        const char* query;
        QStringList expected;
    } cases[] = {
        {"", {"job-4", "aBc-job", "job-2", "job-1"}},
        {" \n\t \r\n", {"job-4", "aBc-job", "job-2", "job-1"}},
        {"ABC", {"aBc-job", "job-2", "job-1"}}, // id, key, file name
        {"  abc ", {"aBc-job", "job-2", "job-1"}},
        {"outputs/", {"job-2"}},
        {"JOB-4", {"job-4"}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        model.setSearchText(c.query);
        EXPECT_EQ(ids(model.filteredRows()), c.expected);
    }
    // Filtering never changes what is loaded.
    EXPECT_EQ(model.rows().size(), 4);
}

// Fifty-five records, the five oldest named ancient, so those are the only ones past the row
// limit.
TEST_F(HistoryTabTest, OnlyTheFiftyNewestAreLoadedOrSearched) {
    for (int i = 0; i < 55; ++i) {
        const QString name = i < 5 ? QString("ancient-%1.mov").arg(i) : QString("f%1.mov").arg(i);
        store->insert(record(QString("job-%1").arg(i), name, i));
    }
    HistoryTabViewModel model(*store);
    model.refresh();
    // job-54 down to job-5 is 50 rows; job-0 to job-4 are never loaded.
    ASSERT_EQ(model.rows().size(), HistoryTabViewModel::historyRowLimit);
    EXPECT_EQ(model.rows().first().id, "job-54");
    EXPECT_EQ(model.rows().last().id, "job-5");
    model.setSearchText("ancient");
    // Search runs over the loaded rows, not the store, so the five oldest records can never be
    // found.
    EXPECT_TRUE(model.filteredRows().isEmpty());
}

TEST_F(HistoryTabTest, AFailedLoadEmptiesTheRowsUntilTheNextGoodOne) {
    store->insert(record("job-1", "a.mov", 1));
    HistoryTabViewModel model(*store);
    model.refresh();
    ASSERT_EQ(model.rows().size(), 1);

    // A row the store cannot read back makes the whole load fail.
    sql(R"(INSERT INTO "jobs" ("id","jobType","fileName","state","startedAt")
           VALUES ('bad','prores','x.mov','exploded','2025-03-07 10:00:00.000'))");
    // The raw row holds a job type and a state the store cannot read back, so the next refresh
    // fails as a whole.
    int errorSignals = 0;
    QObject::connect(&model, &HistoryTabViewModel::loadErrorChanged, [&] { ++errorSignals; });
    // The failed refresh clears the table and sets loadError, emitting loadErrorChanged once.
    model.refresh();
    EXPECT_TRUE(model.rows().isEmpty());
    ASSERT_TRUE(model.loadError().has_value());
    EXPECT_FALSE(model.loadError()->isEmpty());
    EXPECT_EQ(errorSignals, 1);

    // With the bad row gone the load succeeds; clearing the error emits the signal a second time,
    // hence the count of two.
    sql(R"(DELETE FROM "jobs" WHERE "id" = 'bad')");
    model.refresh();
    EXPECT_EQ(ids(model.rows()), QStringList{"job-1"});
    EXPECT_FALSE(model.loadError().has_value());
    EXPECT_EQ(errorSignals, 2);
}

TEST_F(HistoryTabTest, ReReportMarksTheLocalRecordFailedAndKeepsItsResults) {
    JobRecord done = record("job-1", "a.mov", 1, State::completed, QString("out/a.mp4"));
    done.errorMessage = "earlier note";
    store->insert(done);
    // The model is given a fixed clock, so the stamped message and end time are exact: the message
    // drops the milliseconds, while endedAt keeps them.
    const QDateTime now(QDate(2025, 3, 8), QTime(17, 4, 5, 678), QTimeZone::utc());
    HistoryTabViewModel model(*store, nullptr, [now] { return now; });
    model.refresh();
    ASSERT_EQ(model.rows().first().state, State::completed);

    // Writes through the store, then reloads the model's rows.
    model.reReportAsFailed("job-1");

    // Read back through a second connection: the change is in the file.
    JobHistoryStore reopened(path);
    const std::optional<JobRecord> stored = reopened.record("job-1");
    ASSERT_TRUE(stored.has_value());
    // Only state, error message and end time change; the earlier note is replaced, and the start,
    // output key, size and duration are kept.
    EXPECT_EQ(stored->state, State::failed);
    EXPECT_EQ(stored->errorMessage,
              QString("Marked as failed locally by the operator at 2025-03-08 17:04:05 +0000"));
    EXPECT_EQ(stored->endedAt, now);
    EXPECT_EQ(stored->startedAt, done.startedAt);
    EXPECT_EQ(stored->durationSeconds, done.durationSeconds);
    EXPECT_EQ(stored->outputSizeBytes, done.outputSizeBytes);
    EXPECT_EQ(stored->outputS3Key, done.outputS3Key);
    EXPECT_EQ(stored->fileName, done.fileName);
    EXPECT_EQ(stored->jobType, done.jobType);
    // The table was reloaded.
    EXPECT_EQ(model.rows().first().state, State::failed);
    // A failed row is red, whatever results it keeps.
    EXPECT_EQ(HistoryTabViewModel::resultTone(model.rows().first().state), Tone::red);
}

// An id the model did not load causes no write and no rowsChanged.
TEST_F(HistoryTabTest, ReReportOfAnUnknownIdDoesNothing) {
    store->insert(record("job-1", "a.mov", 1));
    HistoryTabViewModel model(*store);
    model.refresh();
    int reloads = 0;
    QObject::connect(&model, &HistoryTabViewModel::rowsChanged, [&] { ++reloads; });
    model.reReportAsFailed("gone");
    EXPECT_EQ(reloads, 0);
    EXPECT_EQ(store->record("job-1")->state, State::completed);
}

TEST_F(HistoryTabTest, AFailedReReportLeavesRecordAndTableAlone) {
    store->insert(record("job-1", "a.mov", 1, State::completed, QString("out/a.mp4")));
    HistoryTabViewModel model(*store);
    model.refresh();
    // The trigger aborts every UPDATE on the table, so the store's write fails and the failure
    // comes back as a HistoryError.
    sql(R"(CREATE TRIGGER "frozen" BEFORE UPDATE ON "jobs"
           BEGIN SELECT RAISE(ABORT, 'history is read-only'); END)");
    int reloads = 0;
    QObject::connect(&model, &HistoryTabViewModel::rowsChanged, [&] { ++reloads; });

    // Called directly the error propagates; through triggerContextAction the same failure is
    // caught.
    EXPECT_THROW(model.reReportAsFailed("job-1"), HistoryError);
    // From the menu the failure is swallowed.
    model.triggerContextAction(Action::reReportAsFailed, "job-1");

    // Neither attempt reloads the table or changes anything in the file.
    EXPECT_EQ(reloads, 0);
    EXPECT_EQ(model.rows().first().state, State::completed);
    EXPECT_EQ(store->record("job-1")->state, State::completed);
    EXPECT_FALSE(store->record("job-1")->errorMessage.has_value());
}

// Lookups use every loaded row, whatever the search filter hides.
TEST_F(HistoryTabTest, ContextMenuItemsFollowTheFirstRow) {
    store->insert(record("done-key", "a.mov", 1, State::completed, QString("out/a.mp4")));
    store->insert(record("failed-bare", "b.mov", 2, State::failed));
    store->insert(record("done-bare", "c.mov", 3, State::completed));
    store->insert(record("encoding-key", "d.mov", 4, State::encoding, QString("out/d.mp4")));
    HistoryTabViewModel model(*store);
    model.refresh();
    // Rows hidden by the search are still found.
    model.setSearchText("no such row");

    // Reveal needs an output key, re-report needs the completed state, and copy appears for any
    // loaded row. For example, encoding-key gets reveal and copy but no re-report. With two ids
    // the result here matches the first id's actions, and empty or unknown ids give no actions.
    const struct {
        QStringList ids;
        QList<Action> expected;
    } cases[] = {
        {{"done-key"}, {Action::revealOutputS3Key, Action::copyJobID, Action::reReportAsFailed}},
        {{"failed-bare"}, {Action::copyJobID}},
        {{"done-bare"}, {Action::copyJobID, Action::reReportAsFailed}},
        {{"encoding-key"}, {Action::revealOutputS3Key, Action::copyJobID}},
        {{"failed-bare", "done-key"}, {Action::copyJobID}},
        {{}, {}},
        {{"not-loaded"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ids.join(",").toStdString());
        EXPECT_EQ(model.contextActions(c.ids), c.expected);
    }
    EXPECT_EQ(HistoryTabViewModel::contextActionTitle(Action::revealOutputS3Key),
              "Reveal output S3 key");
    EXPECT_EQ(HistoryTabViewModel::contextActionTitle(Action::copyJobID), "Copy job ID");
    EXPECT_EQ(HistoryTabViewModel::contextActionTitle(Action::reReportAsFailed),
              "Mark as Failed Locally");
}

// Copy and reveal pass text to the callback set by setOnCopy; before one is set, triggering them
// does nothing.
TEST_F(HistoryTabTest, CopyAndRevealGoThroughTheInstalledWriter) {
    store->insert(record("done-key", "a.mov", 1, State::completed, QString("out/a.mp4")));
    HistoryTabViewModel model(*store);
    model.refresh();
    // Without a writer nothing happens (and nothing breaks).
    model.triggerContextAction(Action::copyJobID, "done-key");

    QStringList copied;
    model.setOnCopy([&](const QString& text) { copied << text; });
    model.triggerContextAction(Action::copyJobID, "done-key");
    model.triggerContextAction(Action::revealOutputS3Key, "done-key");
    // Copy hands over the job id and reveal hands over the output key, in the order they were
    // triggered.
    EXPECT_EQ(copied, (QStringList{"done-key", "out/a.mp4"}));
}

TEST(HistoryTabColumns, CellTexts) {
    EXPECT_EQ(HistoryTabViewModel::columnTitles(),
              (QStringList{"Date", "Type", "File", "Duration", "Size", "Result"}));
    const QString dash = QString::fromUtf8("\u2014");
    // Durations show as a plain count of seconds, with no split into minutes or hours; a missing
    // value shows a dash.
    EXPECT_EQ(HistoryTabViewModel::durationText(std::nullopt), dash);
    EXPECT_EQ(HistoryTabViewModel::durationText(3725), "3725s");
    EXPECT_EQ(HistoryTabViewModel::durationText(0), "0s");
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(HistoryTabViewModel::sizeText(std::nullopt, english), dash);
    // The locale is passed in explicitly, so the decimal separator is fixed: 1,234,567 bytes
    // rounds to one decimal as 1.2 MB.
    EXPECT_EQ(HistoryTabViewModel::sizeText(1'234'567, english), "1.2 MB");
    EXPECT_EQ(HistoryTabViewModel::typeText(JobRecord::JobType::prores), "ProRes");
    EXPECT_EQ(HistoryTabViewModel::typeText(JobRecord::JobType::thumbnail), "Thumbnail");

    const struct {
        State state;
        const char* text;
        Tone tone;
    } results[] = {
        {State::claimed, "Claimed", Tone::primary},
        {State::downloading, "Downloading", Tone::primary},
        {State::encoding, "Encoding", Tone::primary},
        {State::uploading, "Uploading", Tone::primary},
        {State::completing, "Completing", Tone::primary},
        {State::completed, "Completed", Tone::primary},
        {State::failed, "Failed", Tone::red},
    };
    // Every state but failed uses the primary tone, completed included.
    for (const auto& r : results) {
        EXPECT_EQ(HistoryTabViewModel::resultText(r.state), r.text);
        EXPECT_EQ(HistoryTabViewModel::resultTone(r.state), r.tone) << r.text;
    }
}

// A failed row says why in one line; the record keeps the whole text.
TEST(HistoryTabViewModelTexts, AFailedRowShowsTheShortReason) {
    using State = JobRecord::State;
    // A multi-line failure reduces to one line. In the first row, the first line's part before its
    // first colon is joined to the last line's text after its file path. A one-line message is
    // kept whole, a missing message gives a bare Failed, and a completed record ignores the
    // message.
    const struct {
        const char* name;
        State state;
        std::optional<QString> errorMessage;
        QString text;
    } cases[] = {
        {"ffmpeg's tail", State::failed,
         QString("ffmpeg exited 1: [mov,mp4,m4a,3gp,3g2,mj2 @ 0x55e65c0b4900] moov atom not found\n"
                 "/tmp/scratch/j7/input.mov: Invalid data found when processing input"),
         "Failed: ffmpeg exited 1: Invalid data found when processing input"},
        {"one line", State::failed, QString("Token rejected (401)"),
         "Failed: Token rejected (401)"},
        {"no message", State::failed, std::nullopt, "Failed"},
        {"completed", State::completed, std::nullopt, "Completed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Aggregate fields in order: id, type, file name, state and start time.
        JobRecord record{"j7", JobRecord::JobType::preview, "clip.mov", c.state,
                         QDateTime::currentDateTimeUtc()};
        record.errorMessage = c.errorMessage;
        EXPECT_EQ(HistoryTabViewModel::resultText(record), c.text);
    }
}
