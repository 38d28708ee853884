/*
 * Tests JobLogSheetModel, which gathers the lines that mention one job from a folder of daily
 * worker log files. matchingLines() is static and reads the folder directly, throwing
 * FileSystemError when it cannot list it. An instance shows a loading text until loadLines() runs,
 * then the matching lines or a fixed empty text, including when the folder is missing. The last
 * two tests produce their files with a real LogStore, so the sheet is checked against the format
 * the store actually writes, across a UTC day change and with a multi-line message.
 */
#include "log/JobLogSheetModel.h"

#include "RunTask.h"
#include "ViewModelFakes.h"
#include "async/FileSystemError.h"
#include "logging/LogStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

namespace {

// A failed ASSERT here only returns from this helper. The QFile closes when it goes out of scope,
// so the bytes are on disk before the model reads them.
void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

TEST(JobLogSheetModel, MatchingLinesComeFromTheDailyFilesOldestFirst) {
    QTemporaryDir dir;
    // Written newest first, so file creation order cannot pass for date order.
    write(dir.filePath("worker-2025-03-07.log"),
          "2025-03-07T08:00:00.000Z [INFO] job job=j1: day two\n"
          "\n"
          "2025-03-07T08:00:01.000Z [INFO] job job=j2: other job\n"
          "2025-03-07T08:00:02.000Z [ERROR] job job=j10: longer id\n");
    write(dir.filePath("worker-2025-03-06.log"),
          "2025-03-06T23:59:59.000Z [INFO] job job=j1: day one\n"
          "2025-03-06T23:59:59.500Z [INFO] poll: mentions j1 without the key\n"
          "2025-03-06T23:59:59.900Z [INFO] job job=J1: other case\n");
    // Not UTF-8: skipped whole, the other files still count.
    write(dir.filePath("worker-2025-03-05.log"), "job=j1 \xff\xfe broken\n");
    // Not daily log files by name.
    write(dir.filePath("other-2025-03-06.log"), "job=j1 wrong prefix\n");
    write(dir.filePath("worker-2025-03-06.txt"), "job=j1 wrong extension\n");
    write(dir.filePath("worker-2025-03-06.log.gz"), "job=j1 compressed\n");
    write(dir.filePath("worker-2025-03-08.LOG"), "job=j1 extension in capitals\n");
    // A folder with a log file's name cannot be read as one.
    ASSERT_TRUE(QDir(dir.path()).mkdir("worker-2025-03-09.log"));

    // The output runs oldest day first and in file order within a day. A line matches when it
    // contains job= followed by the id, compared with case; so job=j10 matches j1, while job=J1
    // and a bare j1 do not. The blank line, the non-UTF-8 file, the files whose names do not fit
    // and the folder add nothing.
    EXPECT_EQ(JobLogSheetModel::matchingLines(dir.path(), "j1"),
              (QStringList{"2025-03-06T23:59:59.000Z [INFO] job job=j1: day one",
                           "2025-03-07T08:00:00.000Z [INFO] job job=j1: day two",
                           "2025-03-07T08:00:02.000Z [ERROR] job job=j10: longer id"}));
    EXPECT_TRUE(JobLogSheetModel::matchingLines(dir.path(), "j3").isEmpty());
}

TEST(JobLogSheetModel, AnUnlistableDirectoryFails) {
    QTemporaryDir dir;
    // A missing path and a plain file both fail to list as a folder, and both throw.
    EXPECT_THROW(JobLogSheetModel::matchingLines(dir.filePath("missing"), "j1"), FileSystemError);
    write(dir.filePath("plain-file"), "job=j1\n");
    EXPECT_THROW(JobLogSheetModel::matchingLines(dir.filePath("plain-file"), "j1"),
                 FileSystemError);
}

TEST(JobLogSheetModel, ContentIsLoadingThenTheLinesOrTheEmptyText) {
    QTemporaryDir dir;
    write(dir.filePath("worker-2025-03-07.log"), "a job=j1: one\nb job=j1: two\n");

    JobLogSheetModel found("j1", dir.path());
    EXPECT_EQ(found.title(), "Log for job j1");
    // Content before loadLines() is always the loading text, whatever the folder holds.
    EXPECT_EQ(found.content(), QString::fromUtf8("Loading\u2026"));
    found.loadLines();
    // Lines are joined with newlines and no trailing newline.
    EXPECT_EQ(found.content(), "a job=j1: one\nb job=j1: two");

    JobLogSheetModel none("j9", dir.path());
    none.loadLines();
    EXPECT_EQ(none.content(), "(no log lines for this job)");

    // The instance swallows the listing failure that matchingLines() would throw and shows the
    // empty text instead.
    JobLogSheetModel missing("j1", dir.filePath("missing"));
    missing.loadLines();
    EXPECT_EQ(missing.content(), "(no log lines for this job)");
}

// The files exactly as the agent writes them, across a change of UTC day.
TEST(JobLogSheetModel, FindsTheLinesTheLogStoreWrote) {
    QTemporaryDir dir;
    const QList<QDateTime> instants = {
        QDateTime(QDate(2025, 3, 6), QTime(23, 59, 58), QTimeZone::utc()),
        QDateTime(QDate(2025, 3, 6), QTime(23, 59, 59), QTimeZone::utc()),
        QDateTime(QDate(2025, 3, 7), QTime(0, 0, 1), QTimeZone::utc()),
    };
    // The clock lambda shares this counter: each call takes the next instant, and min with 2 holds
    // the last one for any further call, so the three events fall on both sides of midnight UTC
    // and land in two daily files.
    auto next = std::make_shared<int>(0);
    {
        // The store lives in its own block, so it is flushed and destroyed before the sheet reads
        // its folder.
        LogStore store(dir.path(), 10, 14, nullptr,
                       [instants, next] { return instants.at(std::min(2, (*next)++)); });
        store.log(LogEvent::Level::info, "job", "Downloading", QString("job-42"));
        // This event has no job id of its own, yet it is found because its message contains
        // job=job-42.
        store.log(LogEvent::Level::warn, "poll", "claim error: job=job-42 is not a job id");
        store.log(LogEvent::Level::error, "job", "Job failed: ffmpeg exited 1", QString("job-42"));
        kwtest::runTask(store.flush());
    }
    EXPECT_EQ(JobLogSheetModel::matchingLines(dir.path(), "job-42"),
              (QStringList{"2025-03-06T23:59:58.000Z [INFO] job job=job-42: Downloading",
                           "2025-03-06T23:59:59.000Z [WARN] poll: claim error: job=job-42 is "
                           "not a job id",
                           "2025-03-07T00:00:01.000Z [ERROR] job job=job-42: Job failed: ffmpeg "
                           "exited 1"}));
}

// A failure's whole text spans lines: the sheet shows them as lines, under
// the event that carries them, and not under another job's event.
TEST(JobLogSheetModel, AMultiLineEventKeepsItsLines) {
    QTemporaryDir dir;
    const QDateTime at(QDate(2025, 3, 7), QTime(9, 0), QTimeZone::utc());
    {
        LogStore store(dir.path(), 10, 14, nullptr, [at] { return at; });
        store.log(LogEvent::Level::error, "job",
                  "Job failed: ffmpeg exited 1: Invalid data found when processing input",
                  QString("job-42"));
        store.log(LogEvent::Level::debug, "job",
                  "ffmpeg exited 1: moov atom not found\n"
                  "input.mov: Invalid data found when processing input",
                  QString("job-42"));
        // job-7's multi-line event comes right after job-42's, so a continuation line attached to
        // the wrong event would show up in the sheet.
        store.log(LogEvent::Level::debug, "job", "ffmpeg exited 1: other\nits second line",
                  QString("job-7"));
        kwtest::runTask(store.flush());
    }
    JobLogSheetModel sheet("job-42", dir.path());
    sheet.loadLines();
    // The debug event's second line follows it without a timestamp, and none of job-7's text
    // appears.
    EXPECT_EQ(sheet.content(),
              "2025-03-07T09:00:00.000Z [ERROR] job job=job-42: Job failed: ffmpeg exited 1: "
              "Invalid data found when processing input\n"
              "2025-03-07T09:00:00.000Z [DEBUG] job job=job-42: ffmpeg exited 1: moov atom not "
              "found\n"
              "input.mov: Invalid data found when processing input");
    // No escaped newline sequence reaches the shown text.
    EXPECT_FALSE(sheet.content().contains("\\n"));
}
