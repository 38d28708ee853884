/*
 * Exercises JobHistoryStore, which keeps job records in a SQLite file: the schema its first open
 * creates, how each field and date is written and read back, ordering, insert and update errors,
 * in-flight queries, pruning, and how it fails on a bad file, a bad row, a locked file or
 * concurrent use. Tests drive the store through its own API while inspect() opens a second
 * connection to the same file, to read the stored text directly or plant rows the store would not
 * write. WriterHoldingTheFile holds the write lock from another thread to exercise the store's
 * busy timeout.
 */
#include "records/JobHistoryStore.h"

#include "records/HistoryError.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>
#include <thread>
#include <vector>

namespace {

using State = JobRecord::State;
using JobType = JobRecord::JobType;

// A fixed UTC day; only the time of day varies, down to milliseconds.
QDateTime utc(int hour, int minute = 0, int second = 0, int msec = 0) {
    return QDateTime(QDate(2025, 3, 7), QTime(hour, minute, second, msec), Qt::UTC);
}

// Fills only the required fields; the file name is derived from the id so records differ, and end
// time, duration, size, key and error stay unset.
JobRecord makeRecord(const QString& id, State state = State::claimed,
                     QDateTime startedAt = utc(10)) {
    JobRecord record;
    record.id = id;
    record.jobType = JobType::thumbnail;
    record.fileName = QStringLiteral("clip-%1.mov").arg(id);
    record.state = state;
    record.startedAt = startedAt;
    return record;
}

// Keeps the store's order, so tests can check ordering as well as membership.
QStringList idsOf(const QList<JobRecord>& records) {
    QStringList ids;
    for (const JobRecord& record : records) {
        ids.append(record.id);
    }
    return ids;
}

class JobHistoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // Inside the temporary folder, so each test starts with no file.
    QString path() const { return m_dir.filePath(QStringLiteral("history.sqlite")); }

    // A second, independent connection to look at (or tamper with) the file.
    SQLite::Database inspect() const {
        // OPEN_READWRITE without OPEN_CREATE, so this throws if the store has not created the file
        // yet.
        return SQLite::Database(path().toStdString(), SQLite::OPEN_READWRITE);
    }

    // Takes the first column of each row as text, writing NULL as "<NULL>" so it stays apart from
    // an empty string.
    std::vector<std::string> column(const std::string& sql) const {
        auto db = inspect();
        SQLite::Statement query(db, sql);
        std::vector<std::string> values;
        while (query.executeStep()) {
            values.push_back(query.getColumn(0).isNull() ? "<NULL>"
                                                         : query.getColumn(0).getString());
        }
        return values;
    }

    // COUNT(*) always yields one row, so at(0) exists.
    int rowCount() const { return std::stoi(column(R"(SELECT COUNT(*) FROM "jobs")").at(0)); }

    QTemporaryDir m_dir;
};

// The braces close the first store before the file is inspected.
TEST_F(JobHistoryStoreTest, FreshFileGetsTheSchemaAndReopeningRunsNothing) {
    { JobHistoryStore store(path()); }

    using Names = std::vector<std::string>;
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (Names{"jobs", "schema_migrations"}));
    // sql IS NOT NULL leaves out indexes SQLite makes on its own, such as the one behind the text
    // primary key, so only the two declared indexes are listed.
    EXPECT_EQ(column("SELECT name || ' ON ' || tbl_name FROM sqlite_master WHERE type = 'index' "
                     "AND sql IS NOT NULL ORDER BY name"),
              (Names{"idx_jobs_startedAt ON jobs", "idx_jobs_state ON jobs"}));
    EXPECT_EQ(column(R"(SELECT name FROM pragma_index_info('idx_jobs_startedAt'))"),
              (Names{"startedAt"}));
    EXPECT_EQ(column(R"(SELECT name FROM pragma_index_info('idx_jobs_state'))"), (Names{"state"}));
    // Each column as name, declared type, NOT NULL flag and primary key position; id is the key,
    // and only jobType, fileName, state and startedAt are required.
    EXPECT_EQ(column(R"(SELECT name || ' ' || type || ' notnull=' || "notnull" || ' pk=' || pk )"
                     R"(FROM pragma_table_info('jobs') ORDER BY cid)"),
              (Names{
                  "id TEXT notnull=0 pk=1",
                  "jobType TEXT notnull=1 pk=0",
                  "fileName TEXT notnull=1 pk=0",
                  "state TEXT notnull=1 pk=0",
                  "startedAt DATETIME notnull=1 pk=0",
                  "endedAt DATETIME notnull=0 pk=0",
                  "durationSeconds INTEGER notnull=0 pk=0",
                  "outputSizeBytes INTEGER notnull=0 pk=0",
                  "outputS3Key TEXT notnull=0 pk=0",
                  "errorMessage TEXT notnull=0 pk=0",
              }));
    EXPECT_EQ(column(R"(SELECT "identifier" FROM "schema_migrations")"),
              (Names{"createJobsTable"}));
    // WAL is kept in the file itself, so the inspecting connection reports it too.
    EXPECT_EQ(column("PRAGMA journal_mode"), (Names{"wal"}));
    // Snapshot of every schema entry, compared after two more opens.
    const auto schema = column("SELECT sql FROM sqlite_master ORDER BY name");

    // The migration's CREATE TABLE has no IF NOT EXISTS: running it again would fail.
    {
        // A row written here must survive the next open, showing that reopening neither recreates
        // nor clears the table.
        JobHistoryStore store(path());
        store.insert(makeRecord(QStringLiteral("kept")));
    }
    JobHistoryStore reopened(path());
    // Still a single migration entry: the reopen ran nothing.
    EXPECT_EQ(column(R"(SELECT "identifier" FROM "schema_migrations")"),
              (Names{"createJobsTable"}));
    EXPECT_EQ(column("SELECT sql FROM sqlite_master ORDER BY name"), schema);
    EXPECT_TRUE(reopened.record(QStringLiteral("kept")).has_value());
}

// The file name mixes non-ASCII text and both kinds of quote; 8,000,000,000 s does not fit in 32
// bits; an output size of 0 must come back as 0, not as absent; a null error message must stay
// null.
TEST_F(JobHistoryStoreTest, EveryFieldRoundTrips) {
    JobHistoryStore store(path());
    JobRecord full = makeRecord(QStringLiteral("job-1"), State::completed);
    full.jobType = JobType::prores;
    full.fileName = QStringLiteral("Ünïcode 'quoted' \"name\".mov");
    full.endedAt = utc(10, 3, 20, 999);
    full.durationSeconds = 8'000'000'000LL;
    full.outputSizeBytes = 0;
    full.outputS3Key = QStringLiteral("outputs/job-1/output.mov");
    full.errorMessage = QString();
    store.insert(full);
    EXPECT_EQ(store.record(QStringLiteral("job-1")), full);

    const JobRecord sparse = makeRecord(QStringLiteral("job-2"), State::downloading);
    store.insert(sparse);
    EXPECT_EQ(store.record(QStringLiteral("job-2")), sparse);
    // An unknown id reads as nullopt, not as an error.
    EXPECT_EQ(store.record(QStringLiteral("job-3")), std::nullopt);
}

TEST_F(JobHistoryStoreTest, DatesAreStoredAsUtcTextWithMilliseconds) {
    JobHistoryStore store(path());
    // QDateTime holds whole milliseconds, so 14:05:09.0421 arrives as .042;
    // the start is given in another zone to show the text is always UTC.
    const QDateTime started =
        QDateTime(QDate(2025, 3, 7), QTime(15, 5, 9, 42), Qt::OffsetFromUTC, 3600);
    JobRecord record = makeRecord(QStringLiteral("t"), State::failed, started);
    record.endedAt = QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59, 999), Qt::UTC);
    store.insert(record);

    // Stored as "YYYY-MM-DD HH:MM:SS.mmm" in UTC: 15:05:09.042 at UTC+1 is written as
    // 14:05:09.042, and .999 is kept to the last digit.
    EXPECT_EQ(column(R"(SELECT "startedAt" || '|' || "endedAt" FROM "jobs")"),
              std::vector<std::string>{"2025-03-07 14:05:09.042|2025-12-31 23:59:59.999"});
    const auto back = store.record(QStringLiteral("t"));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->startedAt, utc(14, 5, 9, 42));
    // Read back as UTC, whatever zone it was given in.
    EXPECT_EQ(back->startedAt.timeSpec(), Qt::UTC);
    EXPECT_EQ(back->startedAt.time().msec(), 42);
}

// Inserted out of time order, to show recent sorts by start time, newest first, and not by
// insertion.
TEST_F(JobHistoryStoreTest, RecentIsNewestFirstAndLimited) {
    JobHistoryStore store(path());
    store.insert(makeRecord(QStringLiteral("ten"), State::completed, utc(10)));
    store.insert(makeRecord(QStringLiteral("twelve"), State::failed, utc(12)));
    store.insert(makeRecord(QStringLiteral("eleven"), State::encoding, utc(11)));

    EXPECT_EQ(idsOf(store.recent(2)), (QStringList{"twelve", "eleven"}));
    EXPECT_EQ(idsOf(store.recent(50)), (QStringList{"twelve", "eleven", "ten"}));
    // A limit of zero or below gives an empty list, not every row.
    EXPECT_TRUE(store.recent(0).isEmpty());
    EXPECT_TRUE(store.recent(-1).isEmpty());
}

TEST_F(JobHistoryStoreTest, UpdateRewritesEveryColumnIncludingNulls) {
    JobHistoryStore store(path());
    JobRecord record = makeRecord(QStringLiteral("j"), State::failed);
    record.endedAt = utc(11);
    record.durationSeconds = 12;
    record.outputSizeBytes = 3400;
    record.outputS3Key = QStringLiteral("k");
    record.errorMessage = QStringLiteral("ffmpeg exited with 1");
    store.insert(record);

    // The new record has no optional fields and a different type, name, state and start, so update
    // must overwrite every column, setting the optional ones back to NULL.
    JobRecord changed = makeRecord(QStringLiteral("j"), State::encoding, utc(9, 30));
    changed.jobType = JobType::preview;
    changed.fileName = QStringLiteral("renamed.mp4");
    store.update(changed);

    EXPECT_EQ(store.record(QStringLiteral("j")), changed);
    // COALESCE is NULL only when all five columns are NULL, so "1" proves each one was cleared.
    EXPECT_EQ(column(R"(SELECT COALESCE("endedAt", "durationSeconds", "outputSizeBytes", )"
                     R"("outputS3Key", "errorMessage") IS NULL FROM "jobs")"),
              std::vector<std::string>{"1"});
    // Update rewrote the row in place and added none.
    EXPECT_EQ(rowCount(), 1);
}

TEST_F(JobHistoryStoreTest, UpdateOfAMissingIdFailsAndChangesNothing) {
    JobHistoryStore store(path());
    const JobRecord existing = makeRecord(QStringLiteral("present"), State::uploading);
    store.insert(existing);

    try {
        // No row has this id, so update throws recordNotFound naming it, and inserts nothing.
        store.update(makeRecord(QStringLiteral("absent"), State::failed));
        FAIL() << "update of a missing id succeeded";
    } catch (const HistoryError& error) {
        EXPECT_EQ(error.kind(), HistoryError::Kind::recordNotFound);
        EXPECT_TRUE(error.description().contains(QStringLiteral("absent")));
    }
    EXPECT_EQ(rowCount(), 1);
    EXPECT_EQ(store.record(QStringLiteral("present")), existing);
    EXPECT_EQ(store.record(QStringLiteral("absent")), std::nullopt);
}

TEST_F(JobHistoryStoreTest, DuplicateInsertFailsAndKeepsTheExistingRow) {
    JobHistoryStore store(path());
    const JobRecord first = makeRecord(QStringLiteral("dup"), State::claimed, utc(10));
    store.insert(first);

    try {
        // Same id with other values: SQLite's UNIQUE failure reaches the caller as a database
        // error.
        store.insert(makeRecord(QStringLiteral("dup"), State::failed, utc(12)));
        FAIL() << "duplicate insert succeeded";
    } catch (const HistoryError& error) {
        EXPECT_EQ(error.kind(), HistoryError::Kind::database);
        EXPECT_TRUE(error.databaseText().contains(QStringLiteral("UNIQUE constraint failed")))
            << error.description().toStdString();
    }
    EXPECT_EQ(rowCount(), 1);
    EXPECT_EQ(store.record(QStringLiteral("dup")), first);
    // The failed write left no transaction open behind it.
    store.insert(makeRecord(QStringLiteral("next")));
    EXPECT_EQ(rowCount(), 2);
}

TEST_F(JobHistoryStoreTest, StaleInFlightIsExactlyTheFiveInFlightStates) {
    JobHistoryStore store(path());
    // One record per state, each id being its state's text, so the result can be checked by name.
    for (const State state : {State::claimed, State::downloading, State::encoding, State::uploading,
                              State::completing, State::completed, State::failed}) {
        store.insert(makeRecord(JobRecord::toString(state), state));
    }
    // Completed and failed are the finished states; the other five count as in flight.
    const QStringList ids = idsOf(store.staleInFlight());
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()),
              (QSet<QString>{"claimed", "downloading", "encoding", "uploading", "completing"}));
    // The size check catches a record returned twice, which the set comparison would hide.
    EXPECT_EQ(ids.size(), 5);
}

// Four finished jobs started at 9 to 12 h and one in flight started at 8 h.
TEST_F(JobHistoryStoreTest, PruningKeepsTheNewestFinishedAndEveryInFlightJob) {
    JobHistoryStore store(path());
    store.insert(makeRecord(QStringLiteral("inflight"), State::encoding, utc(8)));
    store.insert(makeRecord(QStringLiteral("f1"), State::completed, utc(9)));
    store.insert(makeRecord(QStringLiteral("f2"), State::failed, utc(10)));
    store.insert(makeRecord(QStringLiteral("f3"), State::completed, utc(11)));
    store.insert(makeRecord(QStringLiteral("f4"), State::failed, utc(12)));

    // Keeps the two newest finished, f4 and f3, and the in-flight job whatever its age.
    store.pruneHistory(2);
    EXPECT_EQ(idsOf(store.recent(10)), (QStringList{"f4", "f3", "inflight"}));

    // Only two finished jobs remain, under the limit of five, so nothing is removed.
    store.pruneHistory(5);
    EXPECT_EQ(rowCount(), 3);

    // Zero removes every finished job; in-flight ones stay.
    store.pruneHistory(0);
    EXPECT_EQ(idsOf(store.recent(10)), (QStringList{"inflight"}));

    // A negative count is refused with a HistoryError before anything is deleted.
    EXPECT_THROW(store.pruneHistory(-1), HistoryError);
    EXPECT_EQ(rowCount(), 1);
}

TEST_F(JobHistoryStoreTest, PruningLooksAtTheNewestTenThousandFinishedJobsPerCall) {
    JobHistoryStore store(path());
    // Five more finished rows than a single prune call looks at.
    const int total = static_cast<int>(JobHistoryStore::pruneWindow) + 5;
    {
        // Rows go in through a second connection in one transaction, far quicker than one commit
        // per row.
        auto db = inspect();
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db, R"(INSERT INTO "jobs" ("id", "jobType", "fileName", )"
                                     R"("state", "startedAt") VALUES (?1, 'preview', 'a', )"
                                     R"('completed', ?2))");
        for (int i = 0; i < total; ++i) {
            insert.bind(1, "job-" + std::to_string(i));
            // dateText gives the store's own format, so ordering by the text follows time; row i
            // starts i seconds after midnight.
            insert.bind(2, JobHistoryStore::dateText(utc(0).addSecs(i)).toStdString());
            insert.exec();
            // reset lets the same statement take the next row's bindings.
            insert.reset();
        }
        transaction.commit();
    }

    // One call looks only at the newest pruneWindow finished jobs and, with a limit of zero,
    // deletes them all, leaving the five oldest.
    store.pruneHistory(0);
    EXPECT_EQ(column(R"(SELECT "id" FROM "jobs" ORDER BY "startedAt")"),
              (std::vector<std::string>{"job-0", "job-1", "job-2", "job-3", "job-4"}));
    store.pruneHistory(0);
    EXPECT_EQ(rowCount(), 0);
}

// A text file long enough to pass for a real file; opening it must fail as a database error whose
// description names the path and whose SQLite text says it is not a database.
TEST_F(JobHistoryStoreTest, AFileThatIsNotADatabaseFailsToOpen) {
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("These are my notes, not a database.\n").repeated(200));
    }
    try {
        JobHistoryStore store(path());
        FAIL() << "opened a text file as the history";
    } catch (const HistoryError& error) {
        EXPECT_EQ(error.kind(), HistoryError::Kind::database);
        EXPECT_TRUE(error.description().contains(path()));
        EXPECT_TRUE(error.databaseText().contains(QStringLiteral("file is not a database")))
            << error.description().toStdString();
    }
}

// SQLite cannot create a file in a folder that does not exist; the error names the path and no
// file is left behind.
TEST_F(JobHistoryStoreTest, AMissingFolderFailsToOpen) {
    const QString missing = m_dir.filePath(QStringLiteral("no-such-folder/history.sqlite"));
    try {
        JobHistoryStore store(missing);
        FAIL() << "opened a database in a missing folder";
    } catch (const HistoryError& error) {
        EXPECT_EQ(error.kind(), HistoryError::Kind::database);
        EXPECT_TRUE(error.description().contains(missing)) << error.description().toStdString();
    }
    EXPECT_FALSE(QFile::exists(missing));
}

TEST_F(JobHistoryStoreTest, ARowWithAnUnknownValueFailsTheRead) {
    JobHistoryStore store(path());
    store.insert(makeRecord(QStringLiteral("good"), State::completed));
    struct Case {
        const char* column;
        const char* value;
    };
    // Each case plants one value the store cannot parse: an unknown state, an unknown job type, a
    // start that is not a date, and an end holding only a date part.
    for (const Case& tampered : {Case{"state", "paused"}, Case{"jobType", "hevc"},
                                 Case{"startedAt", "yesterday"}, Case{"endedAt", "2025-03-07"}}) {
        SCOPED_TRACE(tampered.column);
        {
            auto db = inspect();
            // The bad row from the previous case is removed first, so the insert does not hit the
            // primary key.
            db.exec(R"(DELETE FROM "jobs" WHERE "id" = 'bad')");
            SQLite::Statement insert(db, R"(INSERT INTO "jobs" ("id", "jobType", "fileName", )"
                                         R"("state", "startedAt") VALUES ('bad', 'prores', 'x', )"
                                         R"('encoding', '2025-03-07 10:00:00.000'))");
            insert.exec();
            // A column name cannot be bound as a parameter, so it is spliced in from the fixed
            // case table while the value is bound.
            SQLite::Statement update(db, std::string(R"(UPDATE "jobs" SET ")") + tampered.column +
                                             R"(" = ?1)" + R"( WHERE "id" = 'bad')");
            update.bind(1, tampered.value);
            update.exec();
        }
        try {
            store.record(QStringLiteral("bad"));
            FAIL() << "read a row holding " << tampered.value;
        } catch (const HistoryError& error) {
            // The read fails as invalidRow, naming both the column and the value it could not
            // read.
            EXPECT_EQ(error.kind(), HistoryError::Kind::invalidRow);
            EXPECT_TRUE(error.description().contains(QLatin1String(tampered.value)))
                << error.description().toStdString();
            EXPECT_TRUE(error.description().contains(QLatin1String(tampered.column)));
        }
        // recent reads the bad row too, so it throws as well, while the good row on its own still
        // reads.
        EXPECT_THROW(store.recent(10), HistoryError);
        EXPECT_TRUE(store.record(QStringLiteral("good")).has_value());
    }
}

// An invalid start is caught by the store itself as invalidRecord naming startedAt; the zero row
// count shows nothing reached the file.
TEST_F(JobHistoryStoreTest, AnInvalidStartDateIsRefusedBeforeWriting) {
    JobHistoryStore store(path());
    JobRecord record = makeRecord(QStringLiteral("undated"));
    record.startedAt = QDateTime();
    try {
        store.insert(record);
        FAIL() << "stored a record without a start date";
    } catch (const HistoryError& error) {
        EXPECT_EQ(error.kind(), HistoryError::Kind::invalidRecord);
        EXPECT_TRUE(error.description().contains(QStringLiteral("startedAt")));
    }
    EXPECT_EQ(rowCount(), 0);
}

// Another connection (a database browser, say) inside a write transaction on
// the file, holding its lock for `hold` from a thread of its own. With the
// write-ahead log a mere reader no longer holds writers up.
class WriterHoldingTheFile {
public:
    // The constructor returns only once the thread holds the write lock, so whatever the caller
    // does next meets a locked file. A failure before that point comes back through the promise
    // and is rethrown here.
    WriterHoldingTheFile(const QString& path, std::chrono::milliseconds hold) {
        std::promise<void> holding;
        std::future<void> held = holding.get_future();
        m_thread = std::thread(
            [this, path = path.toStdString(), hold, holding = std::move(holding)]() mutable {
                bool announced = false;
                try {
                    SQLite::Database db(path, SQLite::OPEN_READWRITE);
                    // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would take
                    // it only at the first write.
                    db.exec("BEGIN IMMEDIATE");
                    // Stepped once inside the transaction and finished by reset before COMMIT.
                    SQLite::Statement read(db, R"(SELECT COUNT(*) FROM "jobs")");
                    read.executeStep();
                    // Tells the waiting constructor that the lock is held.
                    holding.set_value();
                    announced = true;
                    std::this_thread::sleep_for(hold);
                    read.reset();
                    db.exec("COMMIT");
                } catch (...) {
                    // After set_value the promise can take no exception, so a later failure is
                    // kept for the destructor to report.
                    if (announced) {
                        m_lateError = std::current_exception();
                    } else {
                        holding.set_exception(std::current_exception());
                    }
                }
            });
        try {
            held.get();
        } catch (...) {
            // The thread is joined before the exception leaves, since destroying a joinable
            // std::thread ends the program.
            m_thread.join();
            throw;
        }
    }

    // Waits for the hold to run out and the commit to finish; m_lateError is read only after join.
    ~WriterHoldingTheFile() {
        m_thread.join();
        if (m_lateError) {
            ADD_FAILURE() << "the other writer failed to end its transaction";
        }
    }

private:
    std::thread m_thread;
    std::exception_ptr m_lateError;
};

TEST_F(JobHistoryStoreTest, AnInsertWaitsForAnotherWriterUpToTheBusyTimeout) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::optional<milliseconds> busyTimeout; // none: the default
        milliseconds hold;
        bool inserted;
    };
    // With the default timeout, a 300 ms hold only delays the insert. With 200 ms against a 2000
    // ms hold, the insert gives up with SQLITE_BUSY after at least 200 ms and before the hold
    // ends.
    const Case cases[] = {
        {"released after 300 ms, default timeout", std::nullopt, milliseconds(300), true},
        {"held past a 200 ms timeout", milliseconds(200), milliseconds(2000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new file.
        QFile::remove(path());
        auto store = c.busyTimeout ? std::make_unique<JobHistoryStore>(path(), *c.busyTimeout)
                                   : std::make_unique<JobHistoryStore>(path());
        const JobRecord record = makeRecord(QStringLiteral("while-read"));
        std::optional<HistoryError> failure;
        milliseconds waited{};
        {
            // The writer holds the lock when its constructor returns; leaving this block waits for
            // its commit.
            WriterHoldingTheFile writer(path(), c.hold);
            const auto start = std::chrono::steady_clock::now();
            try {
                store->insert(record);
            } catch (const HistoryError& error) {
                failure = error;
            }
            waited =
                std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        }
        if (c.inserted) {
            EXPECT_FALSE(failure) << failure->description().toStdString();
            // Proof the other writer really blocked the write.
            EXPECT_GE(waited, c.hold - milliseconds(50));
            EXPECT_EQ(store->record(record.id), record);
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->kind(), HistoryError::Kind::database);
            // Masking with 0xff keeps the primary result code out of an extended SQLite code.
            EXPECT_EQ(failure->sqliteCode() & 0xff, SQLITE_BUSY);
            EXPECT_TRUE(failure->databaseText().contains(QStringLiteral("database is locked")))
                << failure->description().toStdString();
            EXPECT_GE(waited, *c.busyTimeout);
            EXPECT_LT(waited, c.hold);
            // Nothing was written while the file was locked.
            EXPECT_EQ(rowCount(), 0);
            // The store is still usable once the other writer is gone.
            store->insert(record);
            EXPECT_EQ(store->record(record.id), record);
        }
    }
}

// Four threads each insert, update and read back 40 records through one store at once, with ids
// unique per thread and index. Any exception or mismatch counts as a failure. At the end all 160
// rows exist, and since each ended completed, none is in flight.
TEST_F(JobHistoryStoreTest, ConcurrentWritersAreSerialised) {
    JobHistoryStore store(path());
    constexpr int threads = 4;
    constexpr int perThread = 40;
    std::vector<std::thread> workers;
    // Atomic because every thread increments it.
    std::atomic<int> failures = 0;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&store, &failures, t] {
            for (int i = 0; i < perThread; ++i) {
                try {
                    const QString id = QStringLiteral("t%1-%2").arg(t).arg(i);
                    store.insert(makeRecord(id, State::claimed, utc(10).addSecs(i)));
                    JobRecord done = makeRecord(id, State::completed, utc(10).addSecs(i));
                    store.update(done);
                    if (store.record(id) != done) {
                        ++failures;
                    }
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(rowCount(), threads * perThread);
    EXPECT_TRUE(store.staleInFlight().isEmpty());
}

} // namespace
