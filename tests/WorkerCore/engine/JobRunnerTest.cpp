/*
 * End-to-end tests of JobRunner. Each test builds a runner from the fixture's shared `deps`,
 * drives `run()` to the end with `kwtest::runTask`, then checks what the fake server `kestrel`
 * recorded, the history record, the job's scratch folder, the active-jobs list and the log. Faults
 * are injected through `setFault` callbacks that answer a request themselves and return true, or
 * return false to let the server handle it normally. The last test calls the runner's static name
 * and message helpers directly.
 */
#include "engine/JobRunner.h"

#include "EngineFixture.h"
#include "api/InvalidJobIDError.h"

#include <QRegularExpression>
#include <QTimer>
#include <SQLiteCpp/SQLiteCpp.h>

// Out-of-class definitions the static members of EngineFixture need in order to link; both start
// as null pointers.
QTemporaryDir* EngineFixture::s_media = nullptr;
QByteArray* EngineFixture::s_clip = nullptr;

namespace {

// Trace: [downloading 10, encoding 30, encoding 48, uploading 70, completing 90] passes the fixed
// head, the loop accepts 48 and stops at index 3, and the tail matches exactly. An encoding value
// of 66, or fewer than four entries, returns false.
bool isStageOrder(const QList<QPair<QString, int>>& stages) {
    // downloading 10, encoding 30, any encoding 30..65 rising, uploading 70, completing 90
    if (stages.size() < 4 || stages.first() != QPair<QString, int>("downloading", 10) ||
        stages[1] != QPair<QString, int>("encoding", 30)) {
        return false;
    }
    // Index 2 is the first entry after the two fixed stages. The loop may consume any number of
    // further encoding reports, including none.
    qsizetype i = 2;
    while (i < stages.size() && stages[i].first == "encoding") {
        if (stages[i].second < 30 || stages[i].second > 65) {
            return false;
        }
        ++i;
    }
    // The remainder must be exactly these two entries, so any report after completing also fails
    // the check.
    return stages.mid(i) == QList<QPair<QString, int>>{{"uploading", 70}, {"completing", 90}};
}

} // namespace

// `type` is the string queued on the fake server and used in the test name and the claim log line;
// `jobType` is the matching enum given to the runner.
struct JobTypeCase {
    const char* type;
    JobRecord::JobType jobType;
    const char* output;
};

class JobRunnerEndToEnd : public EngineFixture,
                          public ::testing::WithParamInterface<JobTypeCase> {};

TEST_P(JobRunnerEndToEnd, CarriesJobThroughEveryStage) {
    const JobTypeCase& c = GetParam();
    // For example "job-thumbnail", so each parameterised run uses its own id.
    const QString id = QStringLiteral("job-%1").arg(c.type);
    kestrel.enqueue(id, c.type, "clip.mp4");
    JobRunner runner(*deps);
    QList<QList<ActiveJob>> published;
    // Every list the active-jobs store publishes during the run is collected in order, so the
    // claimed → gone sequence can be checked afterwards.
    activeJobs.subscribe(&context, [&](const QList<ActiveJob>& jobs) { published.append(jobs); });

    kwtest::runTask(runner.run(JobInputs{id, c.jobType, "clip.mp4", true}));

    const auto stages = kestrel.progress(id);
    // The lambda runs at once and builds a readable message, such as "downloading 10, encoding 30,
    // …", which is shown only if the check fails.
    EXPECT_TRUE(isStageOrder(stages)) << [&] {
        QStringList s;
        for (const auto& [status, percent] : stages)
            s << status + " " + QString::number(percent);
        return s.join(", ").toStdString();
    }();
    const auto reports = kestrel.reports(id);
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_EQ(reports.first().action, "progress");
    EXPECT_EQ(reports.last().action, "complete");
    const QJsonObject complete = reports.last().body;
    // The key is "outputs/" followed by the id, for example "outputs/job-preview".
    EXPECT_EQ(complete.value("output_s3_key").toString(), "outputs/" + id);
    EXPECT_GT(complete.value("output_file_size").toInteger(), 0);
    // The size in the completion report must equal the bytes the fake server actually received on
    // upload.
    EXPECT_EQ(complete.value("output_file_size").toInteger(), kestrel.uploadedBytes(id));
    EXPECT_GE(complete.value("conversion_duration_seconds").toInteger(), 0);

    const std::optional<JobRecord> record = history->record(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, JobRecord::State::completed);
    EXPECT_EQ(record->jobType, c.jobType);
    EXPECT_EQ(record->outputS3Key, "outputs/" + id);
    EXPECT_EQ(record->outputSizeBytes, kestrel.uploadedBytes(id));
    // The history record and the completion report must carry the same duration.
    EXPECT_EQ(record->durationSeconds, complete.value("conversion_duration_seconds").toInteger());
    EXPECT_TRUE(record->endedAt);
    // The job's scratch folder is removed after a successful run.
    EXPECT_FALSE(QDir(scratchRoot() + "/" + id).exists());
    EXPECT_TRUE(activeJobs.snapshot().isEmpty());
    // The list went claimed 0 → ... → gone, never back after the job left it.
    ASSERT_GE(published.size(), 3);
    // The second published list must hold the job in the claimed state.
    EXPECT_EQ(published[1].value(0).state, JobRecord::State::claimed);
    EXPECT_TRUE(published.last().isEmpty());
    // A successful run leaves no lines here; the failure tests below expect "Job failed: …" lines
    // in this list.
    EXPECT_TRUE(jobLogLines().isEmpty()) << jobLogLines().join("\n").toStdString();
    // Its life in the log: one line when claimed, one when done, and for a
    // thumbnail which frame it shows.
    QStringList info = jobInfoLines();
    // The frame line sits between the claim line and the completion line. Taking it out lets all
    // three types check the remaining two lines the same way.
    if (c.jobType == JobRecord::JobType::thumbnail) {
        ASSERT_EQ(info.size(), 3) << info.join("\n").toStdString();
        EXPECT_EQ(info.takeAt(1), "Thumbnail taken from frame 50");
    }
    ASSERT_EQ(info.size(), 2) << info.join("\n").toStdString();
    EXPECT_EQ(info[0], QStringLiteral("Claimed %1 job for clip.mp4").arg(c.type));
    // The duration must equal the recorded one exactly. The size may read as "1234 bytes" or "1.5
    // KB", and the id is escaped so it matches literally.
    const QRegularExpression completed(
        QStringLiteral(R"(^Completed in %1 s, uploaded \d+(\.\d)? (bytes|KB|MB) as outputs/%2$)")
            .arg(*record->durationSeconds)
            .arg(QRegularExpression::escape(id)));
    EXPECT_TRUE(completed.match(info[1]).hasMatch()) << info[1].toStdString();
    // Every event in the job category must carry this job's id.
    for (const LogEvent& event : events) {
        if (event.category == "job") {
            EXPECT_EQ(event.jobID, id);
        }
    }
}

// The name generator gives test names ending in /thumbnail, /preview and /prores.
INSTANTIATE_TEST_SUITE_P(
    Types, JobRunnerEndToEnd,
    ::testing::Values(JobTypeCase{"thumbnail", JobRecord::JobType::thumbnail, "thumbnail.jpg"},
                      JobTypeCase{"preview", JobRecord::JobType::preview, "preview.mp4"},
                      JobTypeCase{"prores", JobRecord::JobType::prores, "output.mov"}),
    [](const auto& info) { return std::string(info.param.type); });

// A clip without frame 50 still gets its thumbnail, and the log says it is
// the last frame; a source without video fails with that plain reason.
TEST_F(EngineFixture, ShortClipsAndSourcesWithoutVideo) {
    // A one-second clip has no frame 50, which forces the last-frame path.
    const QString shortClip = temp.filePath("short.mp4");
    kwtest::TestClip oneSecond;
    oneSecond.seconds = QStringLiteral("1");
    ASSERT_EQ(kwtest::makeTestClip(shortClip, oneSecond), "");
    const QString soundOnly = temp.filePath("sound.m4a");
    // A one-second 440 Hz AAC file gives a source with audio and no video stream; ffmpeg gets up
    // to 60 s to finish.
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                            "sine=frequency=440", "-t", "1", "-c:a", "aac", soundOnly});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0);

    const struct {
        const char* id;
        QString source;
        JobRecord::JobType type;
        QString failure; // empty: completes
        QString infoLine;
    } cases[] = {
        {"short-thumbnail",
         shortClip,
         JobRecord::JobType::thumbnail,
         {},
         "Thumbnail taken from the last frame: the clip has no frame 50"},
        {"sound-thumbnail",
         soundOnly,
         JobRecord::JobType::thumbnail,
         "Source has no video stream",
         {}},
        {"sound-prores", soundOnly, JobRecord::JobType::prores, "Source has no video stream", {}},
    };
    // Each case serves the bytes of its own file as the job source and uses a fresh runner, while
    // the requested name stays "clip.mp4".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        QFile file(c.source);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        kestrel.setSource(file.readAll());
        JobRunner runner(*deps);
        const JobInputs inputs{c.id, c.type, "clip.mp4", true};
        if (c.failure.isEmpty()) {
            kwtest::runTask(runner.run(inputs));
            EXPECT_EQ(kestrel.reports(c.id).last().action, "complete");
            EXPECT_TRUE(jobInfoLines().contains(c.infoLine))
                << jobInfoLines().join("\n").toStdString();
        } else {
            // A failing case must throw, send the reason as the last report's error_message, and
            // log it with the "Job failed: " prefix.
            EXPECT_ANY_THROW(kwtest::runTask(runner.run(inputs)));
            EXPECT_EQ(kestrel.reports(c.id).last().body.value("error_message").toString(),
                      c.failure);
            EXPECT_TRUE(jobLogLines().contains("Job failed: " + c.failure));
        }
    }
}

TEST_F(EngineFixture, FfmpegFailureReportsExitCodeAndTail) {
    // Bytes that are not media make ffmpeg exit with status 1, which reaches the failure path.
    kestrel.setSource("this is not a video file");
    JobRunner runner(*deps);
    EXPECT_ANY_THROW(
        kwtest::runTask(runner.run(JobInputs{"bad", JobRecord::JobType::preview, "x.mp4"})));
    const auto reports = kestrel.reports("bad");
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_EQ(reports.last().action, "fail");
    const QString message = reports.last().body.value("error_message").toString();
    EXPECT_TRUE(message.startsWith("ffmpeg exited 1: ")) << message.toStdString();
    // The message must carry ffmpeg's text after the prefix, not the prefix alone.
    EXPECT_GT(message.size(), QString("ffmpeg exited 1: ").size());
    const auto record = history->record("bad");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, JobRecord::State::failed);
    EXPECT_EQ(record->errorMessage, message);
    ASSERT_EQ(jobLogLines().size(), 1);
    EXPECT_TRUE(jobLogLines().first().startsWith("Job failed: "));
    // The log keeps the whole text; the event carries the one line a
    // notification shows: the exit status and ffmpeg's last line that says why.
    const auto failed = std::find_if(events.cbegin(), events.cend(), [](const LogEvent& event) {
        return event.level == LogEvent::Level::error;
    });
    ASSERT_NE(failed, events.cend());
    // The summary holds only the exit status and ffmpeg's last line, while the log line keeps the
    // full text.
    EXPECT_EQ(failed->summary, "ffmpeg exited 1: Invalid data found when processing input");
    // Only the claim line appears; no completion line is written.
    EXPECT_EQ(jobInfoLines(), QStringList{"Claimed preview job for x.mp4"});
    EXPECT_FALSE(QDir(scratchRoot() + "/bad").exists());
    EXPECT_TRUE(activeJobs.snapshot().isEmpty());
}

TEST_F(EngineFixture, RejectedFirstReportFailsWithClientText) {
    // Only /progress/ requests are answered 401. The fail report still gets through, so exactly
    // one report is recorded.
    kestrel.setFault([](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target.endsWith("/progress/")) {
            RawHttpServer::respond(socket, 401, "nope");
            return true;
        }
        return false;
    });
    JobRunner runner(*deps);
    EXPECT_ANY_THROW(
        kwtest::runTask(runner.run(JobInputs{"j401", JobRecord::JobType::thumbnail, "a.mov"})));
    const auto reports = kestrel.reports("j401");
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.first().action, "fail");
    EXPECT_EQ(reports.first().body.value("error_message").toString(), "Token rejected (401)");
    EXPECT_EQ(history->record("j401")->errorMessage, "Token rejected (401)");
}

TEST_F(EngineFixture, RejectedDownloadOrCompleteFailsTheJobWithTheClientText) {
    // Each row gives the endpoint to refuse, the status to answer with, and the error text the job
    // must fail with. The body "complete refused" is sent every time; the expected 500 text
    // includes it, and the expected 404 text does not.
    const QList<std::tuple<QByteArray, int, QString>> cases{
        {"/download/", 404, "Job not found (404)"},
        {"/complete/", 500, "Server error 500: complete refused"},
    };
    for (const auto& [endpoint, status, expected] : cases) {
        const QString id = QStringLiteral("reject-%1").arg(status);
        // The init-captures copy the structured bindings into the handler, which stays installed
        // on the server after this loop iteration.
        kestrel.setFault([endpoint = endpoint, status = status](const RecordedRequest& request,
                                                                QTcpSocket* socket) {
            if (request.target.endsWith(endpoint)) {
                RawHttpServer::respond(socket, status, "complete refused",
                                       {{"Content-Type", "text/plain"}});
                return true;
            }
            return false;
        });
        JobRunner runner(*deps);
        EXPECT_ANY_THROW(
            kwtest::runTask(runner.run(JobInputs{id, JobRecord::JobType::thumbnail, "a.mov"})));
        ASSERT_FALSE(kestrel.reports(id).isEmpty());
        EXPECT_EQ(kestrel.reports(id).last().action, "fail");
        EXPECT_EQ(kestrel.reports(id).last().body.value("error_message").toString(), expected);
        EXPECT_EQ(history->record(id)->state, JobRecord::State::failed);
        EXPECT_FALSE(QDir(scratchRoot() + "/" + id).exists());
    }
}

TEST_F(EngineFixture, UnsafeJobIDNeverTouchesTheDisk) {
    // A sentinel beside the scratch root that "../.." style ids would reach.
    QFile sentinel(temp.filePath("sentinel"));
    ASSERT_TRUE(sentinel.open(QIODevice::WriteOnly));
    sentinel.close();
    JobRunner runner(*deps);
    // Ids tried: "../..", "..", "a/b" and 300 'x' characters. Each must throw InvalidJobIDError
    // and leave no history record.
    for (const QString& id : {QString("../.."), QString(".."), QString("a/b"), QString(300, 'x')}) {
        EXPECT_THROW(
            kwtest::runTask(runner.run(JobInputs{id, JobRecord::JobType::preview, "x.mov"})),
            InvalidJobIDError);
        EXPECT_FALSE(history->record(id));
    }
    EXPECT_TRUE(QFile::exists(temp.filePath("sentinel")));
    // None of these ids may create anything under the scratch root.
    EXPECT_TRUE(QDir(scratchRoot()).isEmpty());
    // Those a path can carry were reported failed.
    ASSERT_EQ(kestrel.reports("a/b").size(), 1);
    EXPECT_EQ(kestrel.reports("a/b").first().body.value("error_message").toString(),
              "invalid job id");
    EXPECT_EQ(kestrel.reports("../..").size(), 1);
    EXPECT_TRUE(kestrel.reports("..").isEmpty());
    // All four rejected ids are logged as failures, including those for which no report was sent.
    EXPECT_EQ(jobLogLines().count("Job failed: invalid job id"), 4);
}

// A record still in flight (left by an earlier process, not yet recovered)
// keeps the job from running twice; an ended one does not (LostAnswersTest).
TEST_F(EngineFixture, DuplicateJobEndsAtOnceWithoutReports) {
    // The existing record is in the downloading state and started 60 s ago. The second run must
    // throw before sending any request and leave startedAt untouched.
    const JobRecord earlier{"dup", JobRecord::JobType::preview, "a.mov",
                            JobRecord::State::downloading,
                            QDateTime::currentDateTimeUtc().addSecs(-60)};
    history->insert(earlier);
    JobRunner runner(*deps);
    EXPECT_ANY_THROW(
        kwtest::runTask(runner.run(JobInputs{"dup", JobRecord::JobType::preview, "a.mov"})));
    EXPECT_TRUE(kestrel.server().requests().isEmpty());
    EXPECT_EQ(history->record("dup")->startedAt, earlier.startedAt);
}

TEST_F(EngineFixture, UncreatableScratchFolderIsReportedFailed) {
    // A regular file where the scratch root should be.
    QDir(scratchRoot()).removeRecursively();
    // Creating a file at the scratch-root path means folders cannot be made beneath it.
    QFile blocker(scratchRoot());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    JobRunner runner(*deps);
    EXPECT_ANY_THROW(
        kwtest::runTask(runner.run(JobInputs{"nofolder", JobRecord::JobType::preview, "a.mov"})));
    ASSERT_EQ(kestrel.reports("nofolder").size(), 1);
    EXPECT_EQ(kestrel.reports("nofolder").first().action, "fail");
    EXPECT_EQ(jobLogLines().size(), 1);
    // This failure sends one fail report and writes one log line, but leaves no history record.
    EXPECT_FALSE(history->record("nofolder"));
}

TEST_F(EngineFixture, VanishedRecordIsNotRecreatedAndJobCompletes) {
    // The handler deletes every row when the download request arrives, then returns false so the
    // download is still served normally.
    kestrel.setFault([this](const RecordedRequest& request, QTcpSocket*) {
        if (request.target.endsWith("/download/")) {
            // Remove the row behind the runner's back.
            SQLite::Database db(temp.filePath("history.sqlite").toStdString(),
                                SQLite::OPEN_READWRITE);
            db.exec("DELETE FROM jobs");
        }
        return false;
    });
    JobRunner runner(*deps);
    kwtest::runTask(runner.run(JobInputs{"gone", JobRecord::JobType::thumbnail, "a.mov"}));
    EXPECT_EQ(kestrel.reports("gone").last().action, "complete");
    // The job completes without writing its record back.
    EXPECT_FALSE(history->record("gone"));
}

TEST_F(EngineFixture, CancellingMidEncodeEndsFfmpegAndReportsFailure) {
    JobRunner runner(*deps);
    std::stop_source stop;
    // Cancel once the first encoding stage report has arrived.
    QObject::connect(&kestrel.server(), &RawHttpServer::requestReceived, &context,
                     [&](const RecordedRequest& request) {
                         // The first report whose body contains "encoding" schedules a stop 200 ms
                         // later, so the stop lands while encoding is under way.
                         if (request.body.contains("\"encoding\"")) {
                             QTimer::singleShot(200, [&] { stop.request_stop(); });
                         }
                     });
    EXPECT_ANY_THROW(kwtest::runTask(runner.run(
        JobInputs{"cancel-me", JobRecord::JobType::prores, "a.mov", true}, stop.get_token())));
    const auto reports = kestrel.reports("cancel-me");
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_EQ(reports.last().action, "fail");
    EXPECT_EQ(history->record("cancel-me")->state, JobRecord::State::failed);
    EXPECT_TRUE(activeJobs.snapshot().isEmpty());
    EXPECT_FALSE(QDir(scratchRoot() + "/cancel-me").exists());
    QProcess pgrep;
    // pgrep -f matches full command lines containing the job's scratch path. A nonzero exit status
    // means no such process is left.
    pgrep.start("pgrep", {"-f", scratchRoot() + "/cancel-me"});
    pgrep.waitForFinished(5000);
    EXPECT_NE(pgrep.exitCode(), 0) << "ffmpeg still running: " << pgrep.readAll().toStdString();
}

TEST(JobRunnerNamesTest, SourceFileNameAndFailureMessage) {
    // The name keeps the extension after the last dot of the final path component, with its case
    // preserved. With no such dot, as in "clip" or "dir.x/clip", the name falls back to
    // "input.mov".
    EXPECT_EQ(JobRunner::sourceFileName("clip"), "input.mov");
    EXPECT_EQ(JobRunner::sourceFileName("Reel.MXF"), "input.MXF");
    EXPECT_EQ(JobRunner::sourceFileName("a.b.mp4"), "input.mp4");
    EXPECT_EQ(JobRunner::sourceFileName("dir.x/clip"), "input.mov");
    // ffmpeg would read these as patterns over other files.
    EXPECT_EQ(JobRunner::sourceFileName("frame.%03d"), "input.mov");
    EXPECT_EQ(JobRunner::sourceFileName("shot.*"), "input.mov");
    EXPECT_EQ(JobRunner::sourceFileName("shot.p?g"), "input.mov");
    // The message is the exit code followed by the whole output text, newlines included.
    const FFmpegRunner::ExecutionFailure failure(1, "line one\nline two");
    EXPECT_EQ(JobRunner::failureMessage(failure), "ffmpeg exited 1: line one\nline two");
}
