/*
 * Tests NowTabViewModel, which turns an engine's status and active jobs into the Now tab's pill,
 * buttons and job cards, and passes button presses to the engine. Most tests drive a FakeEngine:
 * publish() and publishJobs() push updates the model reacts to, current sets what the engine
 * reports when asked directly, and calls records each command in order. Others run the real
 * JobCoordinator and ActiveJobsBroadcaster against a loopback RawHttpServer and wait with
 * kwtest::waitUntil for the model to catch up. Server health, proxy faults, battery pauses and
 * drains sit on top of the engine's status, and the tests check that each gives way again.
 */
#include "now/NowTabViewModel.h"

#include "RawHttpServer.h"
#include "RunTask.h"
#include "SampleJobs.h"
#include "ViewModelFakes.h"
#include "api/APIClient.h"
#include "async/CancelledError.h"
#include "async/Sleep.h"
#include "engine/ActiveJobsBroadcaster.h"
#include "engine/JobCoordinator.h"
#include "graph/AppDeps.h"
#include "logging/LogStore.h"
#include "media/FFmpegRunner.h"
#include "records/JobHistoryStore.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

using vmtest::FakeEngine;
using Kind = NowTabViewModel::PillKind;

namespace {

// One row per engine status, with everything the model should show for it; running also decides
// whether Disconnect is shown.
struct PillCase {
    const char* name;
    EngineStatus status;
    qint64 maxConcurrency;
    Kind kind;
    QString text;
    Tone tone;
    bool running;
    bool paused;
    QString mainButton;
    QString emptyState;
};

} // namespace

TEST(NowTabViewModel, EachStatusGivesItsPillControlsAndEmptyState) {
    const QString active = "Polling is active.";
    const QString stopped = "Polling is stopped.";
    // With nothing claimed, running(0) shows the polling text rather than a count of zero.
    const QList<PillCase> cases = {
        {"two of four", EngineStatus::running(2), 4, Kind::working, "Working: 2 of 4", Tone::green,
         true, false, "Pause", active},
        {"nothing claimed", EngineStatus::running(0), 4, Kind::working,
         QString::fromUtf8("Polling \u2014 no jobs"), Tone::green, true, false, "Pause", active},
        // The limit is the one given at construction, even when more jobs run.
        {"over the launch limit", EngineStatus::running(5), 4, Kind::working, "Working: 5 of 4",
         Tone::green, true, false, "Pause", active},
        {"paused", EngineStatus::paused(), 4, Kind::paused, "Paused", Tone::orange, true, true,
         "Resume", "Polling is paused."},
        {"stopped", EngineStatus::stopped(), 4, Kind::idle, "Idle", Tone::secondary, false, false,
         "Start", stopped},
        // The engine still polls in error: the controls are a running engine's
        // (Pause and Disconnect), never a Start that would change nothing.
        {"token rejected", EngineStatus::error("Token rejected"), 4, Kind::error,
         "Error: Token rejected", Tone::red, true, false, "Pause", active},
    };
    for (const PillCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine engine;
        NowTabViewModel model(engine, c.maxConcurrency);
        int changes = 0;
        QObject::connect(&model, &NowTabViewModel::statusChanged, [&] { ++changes; });
        engine.publish(c.status);
        // Exactly one statusChanged per published status.
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(model.pillKind(), c.kind);
        EXPECT_EQ(model.pillText(), c.text);
        EXPECT_EQ(model.pillTone(), c.tone);
        EXPECT_EQ(model.isRunning(), c.running);
        EXPECT_EQ(model.isPaused(), c.paused);
        EXPECT_EQ(model.mainButtonTitle(), c.mainButton);
        // Disconnect is offered exactly when the model counts the engine as running, and paused
        // counts as running.
        EXPECT_EQ(model.showsDisconnect(), c.running);
        EXPECT_EQ(model.emptyStateDescription(), c.emptyState);
    }
}

TEST(NowTabViewModel, ShowsTheEnginesCurrentStatusAndJobsFromConstruction) {
    FakeEngine engine;
    // Status and jobs are set before construction, so the model must read them at once rather than
    // wait for a publication.
    engine.current = EngineStatus::paused();
    engine.jobs = {ActiveJob{"j1", "a.mov", JobRecord::JobType::preview, JobRecord::State::encoding,
                             40, QDateTime::currentDateTimeUtc()}};
    NowTabViewModel model(engine, 2);
    EXPECT_EQ(model.pillText(), "Paused");
    ASSERT_EQ(model.activeJobs().size(), 1);
    EXPECT_EQ(model.activeJobs().first().id, "j1");

    int jobChanges = 0;
    QObject::connect(&model, &NowTabViewModel::activeJobsChanged, [&] { ++jobChanges; });
    // An empty job list is still a change and empties the cards.
    engine.publishJobs({});
    EXPECT_EQ(jobChanges, 1);
    EXPECT_TRUE(model.activeJobs().isEmpty());
}

TEST(NowTabViewModel, TogglePauseDecidesFromTheEnginesStatusNotTheShownOne) {
    FakeEngine engine;
    NowTabViewModel model(engine, 2);
    engine.publish(EngineStatus::running(0));
    ASSERT_FALSE(model.isPaused());

    // The engine is paused but has not published it yet: resume, not pause.
    engine.current = EngineStatus::paused();
    model.togglePause();
    EXPECT_EQ(engine.calls, QStringList{"resume"});

    engine.publish(EngineStatus::paused());
    ASSERT_TRUE(model.isPaused());
    // Now the shown status is paused but the engine reports running, so the toggle pauses.
    engine.current = EngineStatus::running(1);
    model.togglePause();
    EXPECT_EQ(engine.calls, (QStringList{"resume", "pause"}));
}

TEST(NowTabViewModel, ButtonsReachTheEngine) {
    FakeEngine engine;
    NowTabViewModel model(engine, 2);
    model.pressMainButton(); // not running: start
    engine.publish(EngineStatus::running(0));
    model.pressMainButton(); // running: pause
    model.cancelJob("job-7");
    model.disconnectEngine();
    // In error the engine still polls, so the main button pauses it.
    engine.publish(EngineStatus::error("Token rejected"));
    // The published and the current status are both set, so what is shown and what the engine
    // reports agree.
    engine.current = EngineStatus::error("Token rejected");
    model.pressMainButton();
    // One engine call per press, in order; cancelJob carries the job id.
    EXPECT_EQ(engine.calls, (QStringList{"start", "pause", "cancelJob:job-7", "stop", "pause"}));
}

TEST(NowTabViewModel, ElapsedTextIsWholeMinutesAndSeconds) {
    const QDateTime now = QDateTime::fromString("2025-03-07T12:00:00.000Z", Qt::ISODateWithMs);
    const struct {
        qint64 msAgo;
        const char* text;
    } cases[] = {
        {0, "0:00"},
        {999, "0:00"}, // truncated, not rounded
        {59'999, "0:59"},
        {60'000, "1:00"},
        {(75 * 60 + 3) * 1000, "75:03"}, // not wrapped into hours
        {-5'000, "0:00"},                // a start in the future (clock set back)
        {-65'000, "0:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msAgo);
        // elapsedText takes the start and the current time; a span of 75 minutes 3 seconds is
        // 4503000 ms and reads 75:03.
        EXPECT_EQ(NowTabViewModel::elapsedText(now.addMSecs(-c.msAgo), now), c.text);
    }
}

TEST(NowTabViewModel, CardTexts) {
    // Card texts and symbol names depend only on the enum value.
    EXPECT_EQ(NowTabViewModel::stateText(JobRecord::State::downloading), "Downloading");
    EXPECT_EQ(NowTabViewModel::stateText(JobRecord::State::completing), "Completing");
    EXPECT_EQ(NowTabViewModel::jobTypeSymbol(JobRecord::JobType::prores), "film");
    EXPECT_EQ(NowTabViewModel::jobTypeSymbol(JobRecord::JobType::thumbnail), "photo");
    EXPECT_EQ(NowTabViewModel::jobTypeSymbol(JobRecord::JobType::preview), "play.rectangle");
}

// The model over the real coordinator and broadcaster, polling a loopback server
// that hands out one job; the job itself is a stand-in that runs until cancelled.
TEST(NowTabViewModel, FollowsTheRealEngineThroughAJobsLife) {
    QTemporaryDir temp;
    RawHttpServer server;
    int claims = 0;
    // Only the first claim hands out job-1; every later claim and any other request gets the
    // nothing-claimed reply, so exactly one job ever runs.
    server.setHandler([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target == "/api/workers/claim-job/" && ++claims == 1) {
            RawHttpServer::respond(socket, 200,
                                   R"({"claimed":true,"job_id":"job-1","job_type":"preview",)"
                                   R"("file_name":"clip.mov"})");
        } else {
            RawHttpServer::respond(socket, 200, R"({"claimed":false})");
        }
    });
    APIClient api(server.baseURL(), QString("token"));
    FFmpegRunner ffmpeg("/usr/bin/ffmpeg", "/usr/bin/ffprobe");
    JobHistoryStore history(temp.filePath("history.sqlite"));
    LogStore log(temp.filePath("logs"), 100, 14);
    ActiveJobsBroadcaster activeJobs;
    AppDeps deps(api, ffmpeg, history, log, temp.filePath("scratch"), activeJobs);

    bool jobCancelled = false;
    // The job runner given to the coordinator: it publishes the job as encoding at 35 percent,
    // sleeps until the stop token fires, records the cancel from the CancelledError, and removes
    // the job again.
    auto executor = [&](JobInputs inputs, const JobRunner::Dependencies&,
                        std::stop_token stop) -> QCoro::Task<void> {
        activeJobs.upsert(ActiveJob{inputs.id, inputs.fileName, inputs.type,
                                    JobRecord::State::encoding, 35,
                                    QDateTime::currentDateTimeUtc()});
        try {
            co_await sleepFor(std::chrono::hours(1), stop);
        } catch (const CancelledError&) {
            jobCancelled = true;
        }
        activeJobs.remove(inputs.id);
    };
    Settings settings = Settings::makeDefault();
    settings.maxConcurrency = 2;
    settings.pollInterval = 1;
    JobCoordinator coordinator(deps, settings, nullptr, executor);

    // Held in a unique_ptr so it can be destroyed mid-test while the coordinator keeps running.
    auto model = std::make_unique<NowTabViewModel>(coordinator, 2);
    EXPECT_EQ(model->pillText(), "Idle");
    EXPECT_EQ(model->mainButtonTitle(), "Start");

    model->pressMainButton();
    // The pill's count comes from the coordinator's status and the cards from the broadcaster, so
    // each is waited for on its own.
    ASSERT_TRUE(kwtest::waitUntil([&] { return model->pillText() == "Working: 1 of 2"; }));
    ASSERT_TRUE(kwtest::waitUntil([&] { return model->activeJobs().size() == 1; }));
    EXPECT_EQ(model->activeJobs().first().fileName, "clip.mov");
    EXPECT_EQ(model->activeJobs().first().percent, 35);

    // Pause and resume show at once, with no waiting, unlike the claim-driven changes above.
    model->togglePause();
    EXPECT_EQ(coordinator.status(), EngineStatus::paused());
    EXPECT_EQ(model->pillText(), "Paused");
    EXPECT_EQ(model->mainButtonTitle(), "Resume");
    model->pressMainButton();
    EXPECT_EQ(model->pillText(), "Working: 1 of 2");

    // The cancel goes through the coordinator to the job's stop token; the runner then removes the
    // job, and polling goes on with nothing claimed.
    model->cancelJob("job-1");
    ASSERT_TRUE(kwtest::waitUntil([&] { return model->activeJobs().isEmpty(); }));
    EXPECT_TRUE(jobCancelled);
    ASSERT_TRUE(kwtest::waitUntil(
        [&] { return model->pillText() == QString::fromUtf8("Polling \u2014 no jobs"); }));

    // Gone before the engine's next publications: they must not reach it.
    model.reset();
    bool loopEnded = false;
    // Connected before stop(), so the end of the loop cannot be missed.
    QObject::connect(&coordinator, &JobCoordinator::pollLoopEnded, [&] { loopEnded = true; });
    coordinator.stop();
    // Published after the old model is gone; a model built afterwards reads both the stopped
    // status and this job when it is constructed.
    activeJobs.upsert(ActiveJob{"late", "late.mov", JobRecord::JobType::prores,
                                JobRecord::State::claimed, 0, QDateTime::currentDateTimeUtc()});
    NowTabViewModel fresh(coordinator, 2);
    EXPECT_EQ(fresh.pillText(), "Idle");
    EXPECT_EQ(fresh.activeJobs().size(), 1);
    EXPECT_TRUE(kwtest::waitUntil([&] { return loopEnded; }));
}

namespace {

// An encoding job at 40 percent with the given id.
ActiveJob jobNamed(const QString& id) {
    return kwtest::encodingJob(id, 40);
}

// 14:02 today, local time, as the operator's clock shows it.
QDateTime todayAt1402() {
    // A local time today, so unreachableText shows only the time, with no date.
    return QDateTime(QDate::currentDate(), QTime(14, 2), Qt::LocalTime);
}

// Fixes the default locale for one scope so time and date formats are known, and restores the
// system locale when the scope ends, whatever the test's outcome.
struct BritishLocale {
    BritishLocale() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom)); }
    ~BritishLocale() { QLocale::setDefault(QLocale::system()); }
};

} // namespace

// While claims fail for reasons other than the token, the pill says the server
// cannot be reached instead of a green "Polling — no jobs".
TEST(NowTabViewModel, FailingClaimsShowTheServerUnreachableInAmber) {
    BritishLocale british;
    const QString since = "Server unreachable since 14:02";
    // Unreachable replaces the pill only while the engine polls normally, with or without jobs;
    // error, paused and stopped keep their own pills.
    const struct {
        const char* name;
        EngineStatus status;
        Kind kind;
        QString text;
        Tone tone;
        QString mainButton;
    } cases[] = {
        {"polling, nothing claimed", EngineStatus::running(0), Kind::unreachable, since,
         Tone::amber, "Pause"},
        {"polling with jobs in flight", EngineStatus::running(2), Kind::unreachable, since,
         Tone::amber, "Pause"},
        // A rejected token says more than "unreachable" and keeps its own pill.
        {"token rejected", EngineStatus::error("Token rejected"), Kind::error,
         "Error: Token rejected", Tone::red, "Pause"},
        {"paused", EngineStatus::paused(), Kind::paused, "Paused", Tone::orange, "Resume"},
        {"stopped", EngineStatus::stopped(), Kind::idle, "Idle", Tone::secondary, "Start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine engine;
        NowTabViewModel model(engine, 4);
        engine.publish(c.status);
        int changes = 0;
        QObject::connect(&model, &NowTabViewModel::statusChanged, [&] { ++changes; });
        // A time marks the server unreachable since then and emits one statusChanged, even for the
        // statuses whose pill stays the same.
        model.applyHealth(todayAt1402());
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(model.pillKind(), c.kind);
        EXPECT_EQ(model.pillText(), c.text);
        EXPECT_EQ(model.pillTone(), c.tone);
        EXPECT_EQ(model.mainButtonTitle(), c.mainButton);

        // A claim answered again: back to what the engine says.
        model.applyHealth(std::nullopt);
        EXPECT_NE(model.pillKind(), Kind::unreachable);
        EXPECT_FALSE(model.pillText().startsWith("Server unreachable"));
    }
}

TEST(NowTabViewModel, UnreachableTextIsLocalTimeWithTheDateWhenNotToday) {
    BritishLocale british;
    // Now is fixed so that same day and previous day are known. The same day shows the time alone,
    // and an earlier day adds the date in British day/month/year order.
    const QDateTime now(QDate(2026, 12, 12), QTime(15, 30), Qt::LocalTime);
    EXPECT_EQ(NowTabViewModel::unreachableText(
                  QDateTime(QDate(2026, 12, 12), QTime(14, 2), Qt::LocalTime), now),
              "Server unreachable since 14:02");
    // The same instant given in UTC reads the same once in local time.
    EXPECT_EQ(NowTabViewModel::unreachableText(
                  QDateTime(QDate(2026, 12, 12), QTime(14, 2), Qt::LocalTime).toUTC(), now),
              "Server unreachable since 14:02");
    EXPECT_EQ(NowTabViewModel::unreachableText(
                  QDateTime(QDate(2026, 12, 11), QTime(23, 55), Qt::LocalTime), now),
              "Server unreachable since 11/12/2026 23:55");
}

namespace {

// The real engine services over `api`, polling every second, in a folder of
// their own.
struct RealEngine {
    // Fields are built in declaration order, so temp, ffmpeg, history, log and activeJobs exist
    // before deps uses them, and deps before coordinator; reordering the fields would break that.
    explicit RealEngine(APIClient& api)
        : deps(api, ffmpeg, history, log, temp.filePath("scratch"), activeJobs)
        , coordinator(deps, settings()) {}

    // Defaults with a short poll interval; the concurrency stays at its default.
    static Settings settings() {
        Settings settings = Settings::makeDefault();
        settings.pollInterval = 1;
        return settings;
    }

    QTemporaryDir temp;
    FFmpegRunner ffmpeg{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
    JobHistoryStore history{temp.filePath("history.sqlite")};
    LogStore log{temp.filePath("logs"), 100, 14};
    ActiveJobsBroadcaster activeJobs;
    AppDeps deps;
    JobCoordinator coordinator;
};

} // namespace

// Over the real coordinator: a server that rejects the token leaves the engine
// polling, and the controls say so.
TEST(NowTabViewModel, TokenRejectedOffersPauseAndDisconnectWhileTheEnginePolls) {
    RawHttpServer server;
    // Every request, claims included, gets 401.
    server.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
        RawHttpServer::respond(socket, 401, R"({"detail":"bad token"})");
    });
    APIClient api(server.baseURL(), QString("revoked"));
    RealEngine engine(api);
    JobCoordinator& coordinator = engine.coordinator;
    NowTabViewModel model(coordinator, 2);

    model.pressMainButton();
    // After a rejected token the coordinator keeps polling, and the model shows an error pill with
    // a running engine's controls.
    ASSERT_TRUE(kwtest::waitUntil([&] { return model.pillKind() == Kind::error; }));
    EXPECT_EQ(model.pillText(), "Error: Token rejected");
    EXPECT_TRUE(coordinator.isPolling());
    EXPECT_EQ(model.mainButtonTitle(), "Pause");
    EXPECT_TRUE(model.showsDisconnect());
    EXPECT_EQ(model.emptyStateDescription(), "Polling is active.");

    // In error the main button pauses, and the status changes at once.
    model.pressMainButton();
    EXPECT_EQ(coordinator.status(), EngineStatus::paused());
    EXPECT_EQ(model.mainButtonTitle(), "Resume");
    // The pill turns Idle at once, but the coordinator becomes idle asynchronously, hence the
    // wait.
    model.disconnectEngine();
    EXPECT_EQ(model.pillText(), "Idle");
    EXPECT_TRUE(kwtest::waitUntil([&] { return coordinator.isIdle(); }));
}

// Over the real coordinator: claims failed by a proxy that wants credentials
// name the proxy in the pill, as the worker's status line does; a claim that
// gets through again forgets it.
TEST(NowTabViewModel, AProxyThatFailsTheClaimsIsNamedInThePill) {
    RawHttpServer proxy;
    bool refusing = true;
    // Answers every request with 407 and a Proxy-Authenticate header while refusing is set, then
    // with the nothing-claimed reply.
    proxy.setHandler([&refusing](const RecordedRequest&, QTcpSocket* socket) {
        if (refusing) {
            RawHttpServer::respond(socket, 407, "auth", {{"Proxy-Authenticate", "Basic"}});
        } else {
            RawHttpServer::respond(socket, 200, R"({"claimed":false})");
        }
    });
    APIClient::Options options;
    options.proxies = ProxyChoice({{"http_proxy", proxy.baseURL().toString()}});
    // The .invalid host name never resolves, and the proxy is given through the http_proxy entry.
    APIClient api(QUrl("http://kestrel.invalid"), QString("token"), options);
    RealEngine engine(api);
    JobCoordinator& coordinator = engine.coordinator;
    NowTabViewModel model(coordinator, 2);
    // The test wires claimFailed and claimSucceeded to applyHealth itself, passing the
    // coordinator's current proxy fault text both times.
    QObject::connect(&coordinator, &JobCoordinator::claimFailed, &model, [&] {
        model.applyHealth(QDateTime::currentDateTime(), coordinator.claimProxyFault());
    });
    QObject::connect(&coordinator, &JobCoordinator::claimSucceeded, &model,
                     [&] { model.applyHealth(std::nullopt, coordinator.claimProxyFault()); });

    model.pressMainButton();
    ASSERT_TRUE(kwtest::waitUntil([&] { return model.pillKind() == Kind::unreachable; }));
    // Only the prefix is compared, since the time after "since" depends on when the first claim
    // failed.
    const QString expected =
        QStringLiteral("Proxy %1 (http_proxy) asks for credentials (407) since ")
            .arg(proxy.baseURL().toString());
    EXPECT_TRUE(model.pillText().startsWith(expected)) << model.pillText().toStdString();

    // Once claims get through, success clears the proxy fault and the unreachable pill.
    refusing = false;
    ASSERT_TRUE(kwtest::waitUntil([&] { return model.pillKind() != Kind::unreachable; }));
    EXPECT_TRUE(coordinator.claimProxyFault().isEmpty());
    model.disconnectEngine();
    EXPECT_TRUE(kwtest::waitUntil([&] { return coordinator.isIdle(); }));
}

TEST(NowTabViewModel, DisconnectAsksFirstWhileJobsAreInFlight) {
    // No jobs asks nothing (an empty question); one job and several jobs get singular and plural
    // wording.
    const struct {
        int jobs;
        QString question;
    } cases[] = {
        {0, QString()},
        {1, "Disconnect and fail the running job?"},
        {2, "Disconnect and fail 2 running jobs?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jobs);
        FakeEngine engine;
        NowTabViewModel model(engine, 4);
        QList<ActiveJob> jobs;
        for (int i = 0; i < c.jobs; ++i) {
            jobs.append(jobNamed(QString("j%1").arg(i)));
        }
        engine.publishJobs(jobs);
        EXPECT_EQ(model.disconnectQuestion(), c.question);
    }
}

TEST(NowTabViewModel, FinishJobsThenPauseCountsDownToAnOrdinaryPause) {
    FakeEngine engine;
    NowTabViewModel model(engine, 4);
    engine.publish(EngineStatus::running(2));
    engine.publishJobs({jobNamed("a"), jobNamed("b")});
    ASSERT_TRUE(model.offersDrain());

    // Draining only pauses claiming; the running jobs are left to finish.
    model.finishJobsThenPause();
    EXPECT_EQ(engine.calls, QStringList{"pause"}); // claims stop; nothing is cancelled
    engine.publish(EngineStatus::paused());
    EXPECT_EQ(model.drain(), NowTabViewModel::Drain::thenPause);
    // The count follows the published jobs, in singular at one.
    EXPECT_EQ(model.pillText(), "Finishing 2 jobs, then pausing");
    engine.publishJobs({jobNamed("b")});
    EXPECT_EQ(model.pillText(), "Finishing 1 job, then pausing");
    // When the last job ends the drain is over and an ordinary paused pill remains.
    engine.publishJobs({});
    EXPECT_EQ(model.drain(), NowTabViewModel::Drain::none);
    EXPECT_EQ(model.pillText(), "Paused");
    EXPECT_FALSE(model.offersDrain());

    // Resumed while draining: the drain is over, the engine polls again.
    engine.publishJobs({jobNamed("c")});
    model.finishJobsThenPause();
    EXPECT_EQ(model.drain(), NowTabViewModel::Drain::thenPause);
    // A running status ends the drain even though a job is still in flight.
    engine.publish(EngineStatus::running(1));
    EXPECT_EQ(model.drain(), NowTabViewModel::Drain::none);
    EXPECT_EQ(model.pillText(), "Working: 1 of 4");
}

TEST(NowTabViewModel, QuitWhenJobsFinishHandsOverToTheShellAndCountsDown) {
    FakeEngine engine;
    int quitRequests = 0;
    // The quit callback is given here; without one, quitting when jobs finish is never offered.
    NowTabViewModel model(engine, 4, nullptr, [&] { ++quitRequests; });
    engine.publish(EngineStatus::running(2));
    engine.publishJobs({jobNamed("a"), jobNamed("b")});
    ASSERT_TRUE(model.offersQuitWhenJobsFinish());

    model.quitWhenJobsFinish();
    model.quitWhenJobsFinish(); // once is enough
    EXPECT_EQ(quitRequests, 1);
    EXPECT_TRUE(engine.calls.isEmpty()); // the shell ends polling, not the model
    // The model sends no engine command itself; its pill counts down from the published jobs.
    EXPECT_EQ(model.pillText(), "Quitting when 2 jobs finish");
    engine.publish(EngineStatus::stopped()); // the shell stopped claiming
    engine.publishJobs({jobNamed("b")});
    EXPECT_EQ(model.pillText(), "Quitting when 1 job finishes");
    // The countdown is orange, like a drain.
    EXPECT_EQ(model.pillTone(), Tone::orange);

    // Without the shell's quit there is nothing to offer.
    FakeEngine other;
    NowTabViewModel bare(other, 4);
    other.publishJobs({jobNamed("x")});
    EXPECT_TRUE(bare.offersDrain());
    // Draining needs only jobs in flight; quitting also needs the callback.
    EXPECT_FALSE(bare.offersQuitWhenJobsFinish());
}

TEST(NowTabViewModel, APauseOnBatterySaysWhy) {
    FakeEngine engine;
    NowTabViewModel model(engine, 4);
    engine.publish(EngineStatus::paused());
    // While paused, the battery flag adds its reason to the pill; clearing it gives the plain
    // paused text again.
    model.applyPausedOnBattery(true);
    EXPECT_EQ(model.pillText(), QString::fromUtf8("Paused \u2014 on battery"));
    model.applyPausedOnBattery(false);
    EXPECT_EQ(model.pillText(), "Paused");
}
