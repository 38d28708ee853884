/*
 * Tests JobCoordinator against the fixture's fake server, kestrel: how it publishes status, maps
 * claims to job inputs, handles claim errors, cancels and stops jobs, keeps to its concurrency
 * limit, refills freed slots and recovers stale history records. Each test builds a coordinator
 * through the coordinator helper, which records every published status in statuses. Most tests end
 * with stopAndDrain, so no poll loop or runner outlives the test. GatedJobs stands in for the real
 * job runner so the test decides when a slot frees up: each job waits until release is set or its
 * stop token fires.
 */
#include "engine/JobCoordinator.h"

#include "EngineFixture.h"
#include "async/CancelledError.h"
#include "async/Sleep.h"

#include <QTimer>

namespace {

// A job that ends when the test says so (or is cancelled), for control of timing.
struct GatedJobs {
    // Holds inputs in start order; tests count its entries to see how many slots have been filled.
    QList<JobInputs> started;
    QStringList cancelled;
    // Every waiting job reads this on each 20 ms tick, so setting it ends all of them together. It
    // stays set for jobs started later until the test clears it.
    bool release = false;

    // The lambda captures this, so the GatedJobs must outlive the coordinator. Each test declares
    // it before the coordinator, so it is destroyed after.
    JobCoordinator::JobExecutor executor() {
        return [this](JobInputs inputs, const JobRunner::Dependencies&,
                      std::stop_token stop) -> QCoro::Task<void> {
            started.append(inputs);
            while (!release && !stop.stop_requested()) {
                // The CancelledError thrown when stop fires during the sleep is swallowed, so the
                // loop condition, not an exception, ends the job and the cancelled record below
                // still runs.
                try {
                    co_await sleepFor(std::chrono::milliseconds(20), stop);
                } catch (const CancelledError&) {
                }
            }
            // Checked after the loop, so a job that was both released and stopped still counts as
            // cancelled.
            if (stop.stop_requested()) {
                cancelled.append(inputs.id);
            }
        };
    }
};

} // namespace

class CoordinatorTest : public EngineFixture {
protected:
    std::unique_ptr<JobCoordinator> coordinator(Settings settings,
                                                JobCoordinator::JobExecutor executor = {}) {
        auto c = std::make_unique<JobCoordinator>(*deps, std::move(settings), nullptr,
                                                  std::move(executor));
        // Judging by StatusPublicationRules, the current status is delivered at once on
        // subscription, then every later publication.
        c->statusUpdates(&context, [this](const EngineStatus& s) { statuses.append(s); });
        return c;
    }
    void stopAndDrain(JobCoordinator& c) {
        bool ended = false;
        QObject::connect(&c, &JobCoordinator::pollLoopEnded, &context, [&] { ended = true; });
        // Sampled before stop, because pollLoopEnded is only awaited when a loop was running; for
        // a coordinator that was never started the wait would time out.
        const bool wasPolling = c.isPolling();
        c.stop();
        if (wasPolling) {
            EXPECT_TRUE(kwtest::waitUntil([&] { return ended; }));
        }
        // Runners can end after the poll loop; waiting for zero keeps any job coroutine from
        // touching a destroyed gate or coordinator.
        EXPECT_TRUE(kwtest::waitUntil([&] { return c.activeRunners() == 0; }));
    }
    QList<EngineStatus> statuses;
};

TEST_F(CoordinatorTest, StatusPublicationRules) {
    auto c = coordinator(coordinatorSettings(0));
    ASSERT_EQ(statuses, QList<EngineStatus>{EngineStatus::stopped()}); // current value first
    c->stop();
    // Stop publishes even when already stopped (1 to 2 entries), while pause on a stopped
    // coordinator leaves it stopped.
    EXPECT_EQ(statuses.size(), 2) << "stop while stopped publishes";
    c->pause();
    EXPECT_EQ(statuses.last(), EngineStatus::stopped());
    c->start();
    EXPECT_EQ(statuses.last(), EngineStatus::running(0));
    const qsizetype before = statuses.size();
    // A second start publishes nothing, but each pause publishes again, giving two paused entries.
    c->start();
    EXPECT_EQ(statuses.size(), before) << "second start publishes nothing";
    c->pause();
    c->pause();
    EXPECT_EQ(statuses.mid(before),
              (QList<EngineStatus>{EngineStatus::paused(), EngineStatus::paused()}));
    c->resume();
    EXPECT_EQ(statuses.last(), EngineStatus::running(0));
    // maxConcurrency 0: the loop only re-checks.
    QTimer::singleShot(600, &context, [] {});
    // An always-false predicate just runs the event loop for 600 ms; with concurrency 0 no claim
    // may reach the server in that time.
    kwtest::waitUntil([] { return false; }, std::chrono::milliseconds(600));
    EXPECT_EQ(kestrel.claims(), 0);
    stopAndDrain(*c);
    EXPECT_EQ(statuses.last(), EngineStatus::stopped());
}

TEST_F(CoordinatorTest, ClaimMapping) {
    struct Case {
        ClaimedJob claim;
        std::optional<JobInputs> expected;
    };
    // A claim maps to inputs only when claimed is true and id, type and file are all present; the
    // optional last flag is carried into the fourth JobInputs field.
    const QList<Case> cases{
        {ClaimedJob{false, "a", "preview", "f.mov"}, std::nullopt},
        {ClaimedJob{true, "a", "preview", std::nullopt}, std::nullopt},
        {ClaimedJob{true, std::nullopt, "preview", "f.mov"}, std::nullopt},
        {ClaimedJob{true, "a", std::nullopt, "f.mov"}, std::nullopt},
        {ClaimedJob{true, "a", "thumbnail", "f.mov"},
         JobInputs{"a", JobRecord::JobType::thumbnail, "f.mov", false}},
        {ClaimedJob{true, "a", "preview", "f.mov", true},
         JobInputs{"a", JobRecord::JobType::preview, "f.mov", true}},
        {ClaimedJob{true, "a", "PREVIEW", "f.mov"},
         JobInputs{"a", JobRecord::JobType::prores, "f.mov", false}},
        {ClaimedJob{true, "a", "hdr-master", "f.mov", true},
         JobInputs{"a", JobRecord::JobType::prores, "f.mov", true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JobCoordinator::jobInputs(c.claim), c.expected);
    }
    EXPECT_TRUE(JobCoordinator::workerPlatform().startsWith("Linux "));
}

TEST_F(CoordinatorTest, AuthenticationFailuresSetTokenRejectedUntilAClaimSucceeds) {
    int answer = 0;
    const QList<std::pair<int, QByteArray>> answers{{403, "forbidden"},
                                                    {500, "auth 401 upstream"},
                                                    {-1, {}},
                                                    {-1, {}},
                                                    {200, R"({"claimed":false})"}};
    // Two drops in a row: Qt retries a request once when a kept-alive connection dies.
    kestrel.setFault([&](const RecordedRequest&, QTcpSocket* socket) {
        // The index is clamped, so once the list is used up the last answer repeats: the seventh
        // request reads index min(6, 4) = 4, the unclaimed 200.
        const auto [status, body] = answers.value(std::min<int>(answer++, answers.size() - 1));
        if (status < 0) {
            socket->abort(); // a transport error
        } else {
            RawHttpServer::respond(socket, status, body);
        }
        return true;
    });
    auto c = coordinator(coordinatorSettings(1, 0));
    c->start();
    ASSERT_TRUE(kwtest::waitUntil([&] {
        return std::any_of(events.begin(), events.end(),
                           [](const LogEvent& e) { return e.message == "Server reachable again"; });
    }));
    const QList<LogEvent> beforeStop = events; // stop aborts a claim in flight, which logs too
    stopAndDrain(*c);
    QList<EngineStatus> errors;
    for (const EngineStatus& s : statuses) {
        if (s.kind == EngineStatus::Kind::error)
            errors.append(s);
    }
    // Set once by the 403, kept through the 500 and the transport error.
    EXPECT_EQ(errors, QList<EngineStatus>{EngineStatus::error("Token rejected")});
    EXPECT_TRUE(statuses.contains(EngineStatus::running(0)));
    QStringList poll;
    for (const LogEvent& e : events) {
        if (e.category == "poll")
            poll.append(LogEvent::toString(e.level) + ": " + e.message);
    }
    // Expected order: the 403, then the 500, then at least one transport error, then recovery.
    ASSERT_GE(poll.size(), 4);
    EXPECT_EQ(poll[0], "warn: claim error: Client error 403: forbidden");
    EXPECT_EQ(poll[1], "warn: claim error: Server error 500: auth 401 upstream");
    EXPECT_TRUE(poll[2].startsWith("warn: claim error: Transport error: "))
        << poll[2].toStdString();
    // Qt may or may not retry a dropped kept-alive request, so the number of
    // transport lines varies; recovery must be logged after them.
    const qsizetype recovered = poll.indexOf("info: Server reachable again");
    // Recovery must come after the first three error lines.
    EXPECT_GT(recovered, 2);
    EXPECT_EQ(poll.indexOf("info: Server reachable again", 0), recovered);
}

TEST_F(CoordinatorTest, StopCancelsJobsAndStatusStaysStoppedWhileTheyWindDown) {
    GatedJobs gate;
    for (int i = 0; i < 3; ++i)
        kestrel.enqueue(QString("g%1").arg(i), "preview", "a.mov");
    auto c = coordinator(coordinatorSettings(2), gate.executor());
    c->start();
    // With limit 2 and three queued jobs, exactly two start, and the running status carries the
    // active count 2.
    ASSERT_TRUE(kwtest::waitUntil([&] { return gate.started.size() == 2; }));
    EXPECT_EQ(c->status(), EngineStatus::running(2));
    // Full: no claim while both slots are busy.
    const int claims = kestrel.claims();
    // Waits 600 ms so any re-check can run; an unchanged claim count shows nothing is claimed
    // while both slots are busy.
    kwtest::waitUntil([] { return false; }, std::chrono::milliseconds(600));
    EXPECT_EQ(kestrel.claims(), claims);
    c->cancelJob("unknown"); // no effect
    c->cancelJob("g0");
    ASSERT_TRUE(kwtest::waitUntil([&] { return gate.cancelled.contains("g0"); }));
    // Cancelling g0 frees a slot, which is refilled with g2.
    ASSERT_TRUE(kwtest::waitUntil([&] { return gate.started.size() == 3; })); // slot refilled
    stopAndDrain(*c);
    // Three: g0 from cancelJob, and g1 and g2 from stop.
    EXPECT_EQ(gate.cancelled.size(), 3);
    // The search starts at 1 to skip the initial stopped entry; every status from the stop onward
    // must stay stopped while runners wind down.
    for (qsizetype i = statuses.indexOf(EngineStatus::stopped(), 1); i >= 0 && i < statuses.size();
         ++i) {
        EXPECT_EQ(statuses[i], EngineStatus::stopped());
    }
}

TEST_F(CoordinatorTest, FiveJobsWithLimitTwoAllCompleteNeverMoreThanTwo) {
    for (int i = 0; i < 5; ++i)
        kestrel.enqueue(QString("t%1").arg(i), "thumbnail", "clip.mp4");
    auto c = coordinator(coordinatorSettings(2));
    c->start();
    // These are real thumbnail jobs, hence the long allowance.
    ASSERT_TRUE(
        kwtest::waitUntil([&] { return kestrel.finished() == 5; }, std::chrono::seconds(120)));
    stopAndDrain(*c);
    EXPECT_LE(kestrel.maxInFlight(), 2);
    // Equality shows the limit was reached, not only respected.
    EXPECT_EQ(kestrel.maxInFlight(), 2);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(kestrel.reports(QString("t%1").arg(i)).last().action, "complete");
        EXPECT_EQ(history->record(QString("t%1").arg(i))->state, JobRecord::State::completed);
    }
}

// The re-check is pushed out of reach: only the wake-up of a job's end (or a
// resume, or new settings) can get the next claim sent.
TEST_F(CoordinatorTest, AFreedSlotIsClaimedAtOnceNotAtTheNextRecheck) {
    GatedJobs gate;
    for (int i = 0; i < 3; ++i)
        kestrel.enqueue(QString("w%1").arg(i), "thumbnail", "clip.mp4");
    auto c = coordinator(coordinatorSettings(1), gate.executor());
    c->setRecheckInterval(std::chrono::hours(1));
    c->start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return gate.started.size() == 1; }));
    // Releasing w0 frees the single slot; w1 then starts, also sees release set and ends at once,
    // so w2 starts too, for three in all.
    gate.release = true;
    EXPECT_TRUE(kwtest::waitUntil([&] { return gate.started.size() == 3; }));

    // Paused with a free slot, then resumed: claiming picks up at once.
    gate.release = false;
    kestrel.enqueue("w3", "thumbnail", "clip.mp4");
    kestrel.enqueue("w4", "thumbnail", "clip.mp4");
    // w3 holds the slot, so w4 stays queued.
    ASSERT_TRUE(kwtest::waitUntil([&] { return gate.started.size() == 4; }));
    // Paused, so when w3 ends below, w4 must not be claimed until resume.
    c->pause();
    gate.release = true;
    ASSERT_TRUE(kwtest::waitUntil([&] { return c->activeRunners() == 0; }));
    // Cleared before resume so w4 keeps the only slot once it starts.
    gate.release = false;
    c->resume();
    EXPECT_TRUE(kwtest::waitUntil([&] { return gate.started.size() == 5; }));

    // A higher limit takes effect without waiting for the re-check either.
    kestrel.enqueue("w5", "thumbnail", "clip.mp4");
    Settings wider = coordinatorSettings(2);
    // Raising the limit to 2 opens a second slot while w4 still runs, so w5 starts and six have
    // started.
    c->applySettings(wider);
    EXPECT_TRUE(kwtest::waitUntil([&] { return gate.started.size() == 6; }));
    gate.release = true;
    stopAndDrain(*c);
}

TEST_F(CoordinatorTest, RecoverStaleJobsMarksEveryRecordEvenWhenServerIsDown) {
    for (const auto state :
         {JobRecord::State::claimed, JobRecord::State::encoding, JobRecord::State::completed}) {
        // Each record's id is its state's name, so the checks below can look up "claimed",
        // "encoding" and "completed".
        history->insert(JobRecord{JobRecord::toString(state), JobRecord::JobType::preview, "a.mov",
                                  state, QDateTime::currentDateTimeUtc()});
    }
    // Binding to port 0 and closing again yields a local port where connections are refused, so
    // the server is down.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    APIClient unreachable(QUrl(QString("http://127.0.0.1:%1").arg(port)), QString("good-token"));
    // The offline deps reuse the fixture's history and log, so the recovery shows in history and
    // events.
    AppDeps offline(unreachable, ffmpeg, *history, *log, scratchRoot(), activeJobs);
    JobCoordinator c(offline, coordinatorSettings(1));
    kwtest::runTask(c.recoverStaleJobs());
    for (const QString id : {"claimed", "encoding"}) {
        EXPECT_EQ(history->record(id)->state, JobRecord::State::failed);
        EXPECT_EQ(history->record(id)->errorMessage, "worker process exited unexpectedly");
    }
    EXPECT_EQ(history->record("completed")->state, JobRecord::State::completed);
    int recoveryLines = 0;
    for (const LogEvent& e : events) {
        recoveryLines +=
            e.category == "recovery" && e.message == "Marked stale in-flight job as failed";
    }
    // Only the two in-flight records log a line; the completed one is left untouched.
    EXPECT_EQ(recoveryLines, 2);
}
