// The engine under the conditions a fleet meets: slow servers, a claim still
// on the wire at quit, a server URL changed mid-job, a job handed out twice, a
// cancel racing completion, a database held by another program.
#include "EngineFixture.h"
#include "async/Sleep.h"
#include "config/KeychainError.h"
#include "engine/EncodingReporter.h"
#include "engine/JobCoordinator.h"
#include "engine/JobRunner.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <sqlite3.h>

namespace {

QList<int> percents(const QList<QPair<QString, int>>& progress, const QString& status) {
    QList<int> out;
    for (const auto& [reported, percent] : progress) {
        if (reported == status) {
            out.append(percent);
        }
    }
    return out;
}

} // namespace

class FieldFaults : public EngineFixture {
protected:
    std::unique_ptr<JobCoordinator> coordinator(Settings settings) {
        return std::make_unique<JobCoordinator>(*deps, std::move(settings));
    }
};

TEST_F(FieldFaults, EncodingReportsOneInFlightThenTheNewestNeverAnUnchangedOne) {
    kestrel.setDelay("progress", 300);
    EncodingReporter reporter(*api, activeJobs,
                              JobInputs{"enc", JobRecord::JobType::preview, "a.mov"},
                              QDateTime::currentDateTimeUtc(), 30, {});
    for (int percent : {30, 31, 31, 32, 33, 34, 35, 35, 36}) {
        reporter.report(percent); // as fast as ffmpeg's lines come
    }
    ASSERT_TRUE(kwtest::waitUntil([&] { return kestrel.progress("enc").size() == 2; }));
    EXPECT_EQ(activeJobs.snapshot().value(0).percent, 36) << "the list shows each new percent";
    kwtest::waitUntil([] { return false; }, std::chrono::milliseconds(400)); // 36 answered
    reporter.report(36);
    reporter.report(37);
    kwtest::runTask(reporter.finish());
    reporter.report(40); // after the stage ended: nothing
    EXPECT_EQ(percents(kestrel.progress("enc"), "encoding"), (QList<int>{31, 36, 37}));
    EXPECT_EQ(kestrel.maxConcurrent("progress"), 1);
    EXPECT_EQ(activeJobs.snapshot().value(0).percent, 37);
}

// Four jobs encoding against a server that takes 1.5 s per progress report:
// with a report per ffmpeg line, the requests queued behind Qt's 6 connections
// timed out and failed healthy jobs.
TEST_F(FieldFaults, SlowServerAndFourEncodingJobsAllComplete) {
    QTemporaryDir media;
    const QString clip = media.filePath("long.mp4");
    kwtest::TestClip long720;
    long720.size = QStringLiteral("1280x720");
    long720.seconds = QStringLiteral("10");
    ASSERT_EQ(kwtest::makeTestClip(clip, long720), QString());
    QFile file(clip);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    kestrel.setSource(file.readAll());

    APIClient::Options options;
    options.idleTimeout = std::chrono::seconds(2);
    api = std::make_unique<APIClient>(kestrel.server().baseURL(), QString("good-token"), options);
    deps = std::make_unique<AppDeps>(*api, ffmpeg, *history, *log, scratchRoot(), activeJobs);
    kestrel.setDelay("progress", 1500);
    const QStringList ids{"s1", "s2", "s3", "s4"};
    for (const QString& id : ids) {
        kestrel.enqueue(id, "preview", "long.mp4");
    }
    auto c = coordinator(coordinatorSettings(4, 60));
    c->start();
    ASSERT_TRUE(
        kwtest::waitUntil([&] { return kestrel.finished() == 4 && c->activeRunners() == 0; },
                          std::chrono::seconds(120)));
    for (const QString& id : ids) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_EQ(actions(kestrel.reports(id)).last(), "complete");
        EXPECT_EQ(history->record(id)->state, JobRecord::State::completed);
        const QList<int> encoding = percents(kestrel.progress(id), "encoding");
        EXPECT_TRUE(std::is_sorted(encoding.begin(), encoding.end()));
        EXPECT_EQ(std::adjacent_find(encoding.begin(), encoding.end()), encoding.end())
            << "an unchanged percent was sent again";
    }
    EXPECT_LE(kestrel.maxConcurrent("progress"), 4 * 1) << "one report in flight per job";
    EXPECT_TRUE(jobLogLines().isEmpty()) << jobLogLines().join("\n").toStdString();
    stopAll(*c);
}

// A claim answered after the quit began: the job it hands out is counted with
// the others and reported failed, not left "claimed" on the server for ever.
TEST_F(FieldFaults, ClaimOnTheWireAtQuitIsAwaitedAndItsJobReported) {
    kestrel.enqueue("late", "thumbnail", "a.mov");
    kestrel.setDelay("claim-job", 500);
    kestrel.setFault([](const RecordedRequest& request, QTcpSocket*) {
        return request.target.endsWith("/download/"); // never answered: stays in flight
    });
    bool claimSent = false;
    kestrel.onArrival([&](const QString& action, const QString&) {
        claimSent = claimSent || action == "claim-job";
    });
    auto c = coordinator(coordinatorSettings(2));
    c->start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return claimSent; }));
    kwtest::runTask(c->shutDown(/*reportJobsFailed=*/true));

    EXPECT_FALSE(c->isPolling());
    EXPECT_EQ(kestrel.claims(), 1) << "no claim after the quit began";
    ASSERT_TRUE(history->record("late"));
    EXPECT_EQ(history->record("late")->state, JobRecord::State::failed);
    const QList<MiniKestrel::Report> reports = kestrel.reports("late");
    ASSERT_TRUE(actions(reports).contains("fail")) << actions(reports).join(",").toStdString();
    EXPECT_EQ(reports.last().body.value("error_message").toString(),
              "worker process exited unexpectedly");
    stopAll(*c);
}

// A quit while six uploads crawl over a slow link: each job is reported failed
// at once, on connections of its own, instead of after the uploads, which here
// would take minutes.
TEST_F(FieldFaults, QuitWhileSixUploadsCrawlReportsEveryJobWithoutWaitingForThem) {
    const QStringList ids{"u1", "u2", "u3", "u4", "u5", "u6"};
    for (const QString& id : ids) {
        kestrel.enqueue(id, "preview", "a.mov");
    }
    // 2 KB/s for every request: a small JSON report still goes in a fraction of
    // a second, a preview upload takes minutes.
    kestrel.server().setReadRate(2048);
    auto c = coordinator(coordinatorSettings(6));
    c->start();
    ASSERT_TRUE(kwtest::waitUntil(
        [&] {
            return std::all_of(ids.begin(), ids.end(), [&](const QString& id) {
                for (const auto& stage : kestrel.progress(id)) {
                    if (stage.first == "uploading") {
                        return true;
                    }
                }
                return false;
            });
        },
        std::chrono::seconds(60)));
    kwtest::waitUntil([] { return false; }, std::chrono::milliseconds(300)); // bodies on the wire

    kwtest::runTask(c->shutDown(/*reportJobsFailed=*/true), std::chrono::seconds(20));
    for (const QString& id : ids) {
        SCOPED_TRACE(id.toStdString());
        const QStringList sent = actions(kestrel.reports(id));
        EXPECT_FALSE(sent.contains("upload")) << "the quit waited for an upload to finish";
        EXPECT_EQ(sent.count("fail"), 1) << sent.join(",").toStdString();
        EXPECT_EQ(history->record(id)->state, JobRecord::State::failed);
    }
    EXPECT_TRUE(kwtest::waitUntil([&] { return c->activeRunners() == 0; }));
    stopAll(*c);
}

// Quit with a job mid-transfer: the job is reported failed once, with the
// quit's message, and stopped, so it can neither move its record on nor send a
// second report of its own.
TEST_F(FieldFaults, QuitReportsEachRunningJobOnceAndStopsIt) {
    kestrel.enqueue("busy", "thumbnail", "a.mov");
    kestrel.setFault([](const RecordedRequest& request, QTcpSocket*) {
        return request.target.endsWith("/download/"); // never answered
    });
    auto c = coordinator(coordinatorSettings(1));
    c->start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return !kestrel.reports("busy").isEmpty(); }));
    kwtest::runTask(c->shutDown(/*reportJobsFailed=*/true));
    ASSERT_TRUE(kwtest::waitUntil([&] { return c->activeRunners() == 0; }));
    QStringList fails;
    for (const MiniKestrel::Report& report : kestrel.reports("busy")) {
        if (report.action == "fail") {
            fails.append(report.body.value("error_message").toString());
        }
    }
    EXPECT_EQ(fails, QStringList{"worker process exited unexpectedly"});
    EXPECT_EQ(history->record("busy")->state, JobRecord::State::failed);
    EXPECT_EQ(history->record("busy")->errorMessage, "worker process exited unexpectedly");
    EXPECT_TRUE(jobLogLines().isEmpty()) << jobLogLines().join("\n").toStdString();
    EXPECT_TRUE(activeJobs.snapshot().isEmpty());
}

// A server URL applied mid-job: new claims go to the new server, the running
// job finishes on the server that handed it out.
TEST_F(FieldFaults, JobEndsOnTheServerThatHandedItOut) {
    MiniKestrel other;
    other.setSource(*s_clip);
    kestrel.enqueue("moved", "thumbnail", "a.mov");
    kestrel.setDelay("download", 300);
    auto c = coordinator(coordinatorSettings(1));
    c->start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return !kestrel.reports("moved").isEmpty(); }));
    api->setBaseURL(other.server().baseURL());
    ASSERT_TRUE(
        kwtest::waitUntil([&] { return kestrel.finished() == 1 && c->activeRunners() == 0; }));
    EXPECT_EQ(actions(kestrel.reports("moved")).last(), "complete");
    EXPECT_EQ(history->record("moved")->state, JobRecord::State::completed);
    ASSERT_TRUE(kwtest::waitUntil([&] { return other.claims() > 0; }));
    for (const RecordedRequest& request : other.server().requests()) {
        EXPECT_EQ(request.target, "/api/workers/claim-job/");
    }
    stopAll(*c);
}

// Quitting after the URL changed: a running job is reported failed to the
// server that handed it out, not to the new one.
TEST_F(FieldFaults, QuitReportsARunningJobToItsOwnServer) {
    MiniKestrel other;
    kestrel.enqueue("stuck", "thumbnail", "a.mov");
    kestrel.setFault([](const RecordedRequest& request, QTcpSocket*) {
        return request.target.endsWith("/download/"); // never answered
    });
    auto c = coordinator(coordinatorSettings(1));
    c->start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return !kestrel.reports("stuck").isEmpty(); }));
    api->setBaseURL(other.server().baseURL());
    kwtest::runTask(c->shutDown(/*reportJobsFailed=*/true));
    EXPECT_EQ(actions(kestrel.reports("stuck")).last(), "fail");
    EXPECT_TRUE(other.reports("stuck").isEmpty());
    stopAll(*c);
}

// The same id handed out again: the running copy keeps its cancel handle, and a
// job still in flight in the history (left by an earlier process) is not
// claimed back to back.
TEST_F(FieldFaults, JobHandedOutAgainIsLoggedAndWaitsThePollInterval) {
    history->insert(JobRecord{"in-flight-before", JobRecord::JobType::thumbnail, "a.mov",
                              JobRecord::State::downloading, QDateTime::currentDateTimeUtc()});
    QString offered = "running";
    kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target.endsWith("/claim-job/")) {
            RawHttpServer::respond(socket, 200,
                                   R"({"claimed":true,"job_type":"thumbnail","file_name":"a.mov",)"
                                   R"("job_id":")" +
                                       offered.toUtf8() + R"("})");
            return true;
        }
        return request.target.endsWith("/download/"); // the running copy stays in flight
    });
    auto c = coordinator(coordinatorSettings(2, 1));
    c->start();
    ASSERT_TRUE(kwtest::waitUntil([&] {
        return logLines("job").contains(
            "warn: Server handed out this job again while it is running; not run");
    }));
    EXPECT_EQ(c->activeRunners(), 1);
    c->cancelJob("running");
    ASSERT_TRUE(kwtest::waitUntil(
        [&] { return history->record("running")->state == JobRecord::State::failed; }));

    offered = "in-flight-before";
    QElapsedTimer clock;
    clock.start();
    const int claimsBefore = kestrel.server().requests().size();
    kwtest::waitUntil([] { return false; }, std::chrono::milliseconds(2500));
    int claims = 0;
    for (const RecordedRequest& request : kestrel.server().requests().mid(claimsBefore)) {
        claims += request.target.endsWith("/claim-job/") ? 1 : 0;
    }
    EXPECT_LE(claims, 4) << "claimed back to back";
    EXPECT_TRUE(logLines("job").contains(
        "warn: Server handed out this job again while it is already in the history; not run"));
    EXPECT_EQ(history->record("in-flight-before")->state, JobRecord::State::downloading);
    stopAll(*c);
}

// Cancel while /complete/ is on the wire: the server takes the job as complete,
// so it is complete here too, with no failure logged or reported.
TEST_F(FieldFaults, CancelDuringCompleteLeavesTheJobCompleted) {
    kestrel.enqueue("racing", "thumbnail", "a.mov");
    kestrel.setDelay("complete", 800);
    JobCoordinator* running = nullptr;
    kestrel.onArrival([&](const QString& action, const QString& id) {
        if (action == "complete" && running) {
            running->cancelJob(id);
        }
    });
    auto c = coordinator(coordinatorSettings(1));
    running = c.get();
    c->start();
    ASSERT_TRUE(kwtest::waitUntil([&] {
        return history->record("racing") &&
               history->record("racing")->state > JobRecord::State::completing;
    }));
    EXPECT_EQ(history->record("racing")->state, JobRecord::State::completed);
    EXPECT_EQ(actions(kestrel.reports("racing")).last(), "complete");
    EXPECT_FALSE(actions(kestrel.reports("racing")).contains("fail"));
    EXPECT_TRUE(jobLogLines().isEmpty()) << jobLogLines().join("\n").toStdString();
    stopAll(*c);
}

// Another program holds the database while the job completes: the record still
// ends completed (never left in a stage the next start reports as failed), and
// the hitch is a warning of its own, not a job failure.
TEST_F(FieldFaults, DatabaseHeldAtCompletionStillRecordsTheJobCompleted) {
    const QString path = temp.filePath("held.sqlite");
    history = std::make_unique<JobHistoryStore>(path, std::chrono::milliseconds(200));
    deps = std::make_unique<AppDeps>(*api, ffmpeg, *history, *log, scratchRoot(), activeJobs);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &other), SQLITE_OK);
    kestrel.onArrival([&](const QString& action, const QString&) {
        if (action == "complete") {
            ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
            QTimer::singleShot(700,
                               [&] { sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr); });
        }
    });
    JobRunner runner(*deps);
    kwtest::runTask(runner.run(JobInputs{"held", JobRecord::JobType::thumbnail, "a.mov"}));
    sqlite3_close(other);
    EXPECT_EQ(history->record("held")->state, JobRecord::State::completed);
    EXPECT_TRUE(jobLogLines().isEmpty()) << jobLogLines().join("\n").toStdString();
    const QStringList hitches = logLines("history");
    ASSERT_FALSE(hitches.isEmpty());
    EXPECT_TRUE(hitches.first().startsWith("warn: Job completed, but its history record could not "
                                           "be updated (attempt 1 of 3): "))
        << hitches.first().toStdString();
}

// Two recoveries at once (a quit signal during "Quit & Fail Job", or during the
// start-up recovery) report each record once, and the quit waits for both.
TEST_F(FieldFaults, OverlappingRecoveriesReportEachRecordOnce) {
    for (const QString id : {"stale-1", "stale-2"}) {
        history->insert(JobRecord{id, JobRecord::JobType::preview, "a.mov",
                                  JobRecord::State::encoding, QDateTime::currentDateTimeUtc()});
    }
    kestrel.setDelay("fail", 300);
    auto c = coordinator(coordinatorSettings(1));
    auto first = c->recoverStaleJobs();
    kwtest::runTask(c->shutDown(/*reportJobsFailed=*/true));
    for (const QString id : {"stale-1", "stale-2"}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_EQ(actions(kestrel.reports(id)), QStringList{"fail"});
        EXPECT_EQ(history->record(id)->state, JobRecord::State::failed);
    }
    EXPECT_EQ(logLines("recovery").size(), 2);
}

// A quit while a job's own end (complete or fail) is on the wire: that report
// stands alone. The quit's recovery used to send "worker process exited
// unexpectedly" on top of it, and the record took the recovery's word.
TEST_F(FieldFaults, AQuitDuringAJobsOwnEndReportLeavesThatReportAlone) {
    struct Case {
        const char* action;
        QByteArray source;
        JobRecord::State state;
    };
    const QList<Case> cases{
        {"complete", *s_clip, JobRecord::State::completed},
        {"fail", "not a video", JobRecord::State::failed},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.action);
        const QString id = QStringLiteral("ending-") + row.action;
        kestrel.setSource(row.source);
        kestrel.enqueue(id, "thumbnail", "a.mov");
        kestrel.setDelay(row.action, 800);
        auto c = coordinator(coordinatorSettings(1));
        bool quitDone = false;
        auto quit = [&]() -> QCoro::Task<void> {
            co_await c->shutDown(/*reportJobsFailed=*/true);
            quitDone = true;
        };
        std::optional<QCoro::Task<void>> quitting;
        kestrel.onArrival([&](const QString& action, const QString& jobID) {
            if (action == row.action && jobID == id && !quitting) {
                quitting.emplace(quit());
            }
        });
        c->start();
        ASSERT_TRUE(kwtest::waitUntil([&] { return quitDone; }, std::chrono::seconds(30)));
        const QStringList ends =
            actions(kestrel.reports(id))
                .filter(QRegularExpression(QStringLiteral("^(complete|fail)$")));
        EXPECT_EQ(ends, QStringList{row.action});
        EXPECT_EQ(history->record(id)->state, row.state);
        EXPECT_TRUE(logLines("recovery").isEmpty())
            << logLines("recovery").join("\n").toStdString();
        kestrel.onArrival({});
        stopAll(*c);
    }
}

// A runner that resumes only after a quit's recovery has reported its job
// failed (its own last step's answer was already queued) may not report the
// job's end once more.
TEST_F(FieldFaults, ARunnerWhoseJobARecoveryReportedMayNotReportItsEnd) {
    kestrel.enqueue("recovered", "thumbnail", "a.mov");
    std::optional<bool> granted;
    JobCoordinator::JobExecutor standIn = [&](JobInputs inputs, const JobRunner::Dependencies& d,
                                              std::stop_token) -> QCoro::Task<void> {
        history->insert(JobRecord{inputs.id, inputs.type, inputs.fileName,
                                  JobRecord::State::encoding, QDateTime::currentDateTimeUtc()});
        const std::chrono::milliseconds step(20);
        const std::stop_token never;
        while (history->record(inputs.id)->state != JobRecord::State::failed) {
            co_await sleepFor(step, never); // the recovery's report and record come first
        }
        granted = d.takeEndReport(inputs.id);
    };
    JobCoordinator c(*deps, coordinatorSettings(1), nullptr, standIn);
    c.start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return history->record("recovered").has_value(); }));
    kwtest::runTask(c.shutDown(/*reportJobsFailed=*/true));
    ASSERT_TRUE(kwtest::waitUntil([&] { return granted.has_value(); }));
    EXPECT_FALSE(*granted);
    EXPECT_EQ(actions(kestrel.reports("recovered")), QStringList{"fail"});
    stopAll(c);
}

// The server's answer decides a token rejection, never words in an error text.
TEST_F(FieldFaults, TokenRejectedOnlyFromTheKindOfAnswer) {
    struct Case {
        int status;
        QByteArray body;
        bool rejected;
    };
    const QList<Case> cases{{500, "upstream auth 401 unauthorized", false},
                            {400, "token rejected by proxy", false},
                            {403, "forbidden", true},
                            {401, "", true}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.status);
        kestrel.setFault([&](const RecordedRequest&, QTcpSocket* socket) {
            RawHttpServer::respond(socket, row.status, row.body);
            return true;
        });
        auto c = coordinator(coordinatorSettings(1, 60));
        QList<EngineStatus> seen;
        c->statusUpdates(&context, [&](const EngineStatus& s) { seen.append(s); });
        const qsizetype polled = events.size();
        c->start();
        ASSERT_TRUE(kwtest::waitUntil([&] { return events.size() > polled; }));
        EXPECT_EQ(seen.contains(EngineStatus::error("Token rejected")), row.rejected);
        stopAll(*c);
    }
}

// A claim naming a job but not all of it: the server assigned it to this
// worker, so it hears back at once instead of waiting for ever.
TEST_F(FieldFaults, IncompleteClaimIsReportedFailedAndNothingRuns) {
    int claims = 0;
    kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target.endsWith("/claim-job/") && claims++ == 0) {
            RawHttpServer::respond(socket, 200,
                                   R"({"claimed":true,"job_id":"half","job_type":"preview"})");
            return true;
        }
        return false;
    });
    auto c = coordinator(coordinatorSettings(1, 60));
    c->start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return !kestrel.reports("half").isEmpty(); }));
    const QList<MiniKestrel::Report> reports = kestrel.reports("half");
    EXPECT_EQ(actions(reports), QStringList{"fail"});
    EXPECT_EQ(reports.first().body.value("error_message").toString(),
              "incomplete claim: no file_name");
    EXPECT_TRUE(
        logLines("job").contains("warn: Claimed job not run: incomplete claim: no file_name"));
    EXPECT_FALSE(history->record("half"));
    EXPECT_FALSE(QDir(scratchRoot() + "/half").exists());
    stopAll(*c);
}

// A locked keyring is no empty token: nothing is sent (an empty token would
// read as "Token rejected"), and the status says what is wrong.
TEST_F(FieldFaults, LockedKeyringSendsNothingAndSaysSo) {
    api = std::make_unique<APIClient>(kestrel.server().baseURL(), []() -> QCoro::Task<QString> {
        throw KeychainError::locked(5, QStringLiteral("collection is locked"));
        co_return QString();
    });
    deps = std::make_unique<AppDeps>(*api, ffmpeg, *history, *log, scratchRoot(), activeJobs);
    auto c = coordinator(coordinatorSettings(1, 60));
    c->start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return !logLines("poll").isEmpty(); }));
    EXPECT_EQ(c->status(), EngineStatus::error("Keyring locked"));
    EXPECT_EQ(logLines("poll").first(), "warn: claim error: Keyring locked");
    EXPECT_TRUE(kestrel.server().requests().isEmpty());
    stopAll(*c);
}
