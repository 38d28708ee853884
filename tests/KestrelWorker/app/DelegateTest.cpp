// The desktop lifecycle against a real engine graph and a loopback Kestrel
// server: the launch steps, the two log pumps, and the quit confirmation.
#include "../ShellTestDoubles.h"
#include "DrawnText.h"
#include "MiniKestrel.h"
#include "RunTask.h"
#include "app/AppDelegate.h"
#include "app/AppDependencies.h"
#include "health/ConnectionHealth.h"
#include "login/LoginItemController.h"
#include "notifications/Notifier.h"
#include "settings/SettingsBinding.h"

#include <QAbstractButton>
#include <QDir>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using kwtest::ManualClock;
using kwtest::RecordingNotifier;

// Each test gets a fresh temporary home for settings, data, logs and autostart entries, plus a
// loopback server. build() then creates the engine and the delegate on top of them. A test that
// builds more than once must reset both itself before building again.
class DelegateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        // Every test starts with the same 4096-byte source set on the server.
        m_server.setSource(QByteArray(4096, 'x'));
    }

    // The engine winds down before it is destroyed: a claim or a job left
    // suspended on a reply would otherwise outlive the test (and leak).
    void TearDown() override {
        // A test that never called build has no engine to stop.
        if (!m_deps) {
            return;
        }
        JobCoordinator& coordinator = m_deps->coordinator();
        // The order is stop, wait for idle, then destroy. The delegate is reset first because it
        // holds a raw pointer to m_deps.
        coordinator.stop();
        EXPECT_TRUE(kwtest::waitUntil([&] { return coordinator.isIdle(); }));
        m_delegate.reset();
        m_deps.reset();
    }

    // adjust runs inside overrideSettings after the fixture's own values, so a test can override
    // any of them, for example turning auto-start back on.
    void build(std::function<void(Settings&)> adjust = {}, bool stallDownloads = false) {
        if (stallDownloads) {
            // The download never answers: the job stays in flight.
            m_server.setFault([](const RecordedRequest& request, QTcpSocket*) {
                // Returning true takes over every download request but sends no reply, so the job
                // never gets past downloading.
                return request.target.endsWith("/download/");
            });
        }
        EngineGraph::Options o;
        o.settingsFile = m_home.filePath("KestrelWorker.conf");
        o.dataDirectory = m_home.filePath("data");
        o.logDirectory = m_home.filePath("logs");
        o.fixedToken = QStringLiteral("good-token");
        const QUrl url = m_server.server().baseURL();
        const QString scratch = m_home.filePath("scratch");
        o.overrideSettings = [url, scratch, adjust](Settings& s) {
            s.serverURL = url;
            // Auto-start is off, so polling begins only when a test starts the coordinator or
            // turns auto-start back on through adjust.
            s.pollInterval = 1;
            s.scratchDirectory = scratch;
            s.autoStartPollingOnLaunch = false;
            if (adjust)
                adjust(s);
        };
        // bootstrap is a coroutine. runTask drives it to completion before the delegate is built
        // on top of its result.
        m_deps = kwtest::runTask(AppDependencies::bootstrap(nullptr, o));

        AppDelegate::Services services;
        services.loginItem = std::make_unique<LoginItemController>(
            QStringLiteral("/usr/bin/kestrel-worker"), m_home.filePath("autostart"));
        auto notifier = std::make_unique<RecordingNotifier>();
        m_posts = notifier->posts;
        // The fixture keeps the shared list of posts, so it can still read what was notified after
        // the delegate owns the notifier.
        services.notifier = std::move(notifier);
        auto clock = std::make_unique<ManualClock>();
        // This raw pointer to the clock the delegate now owns stays valid only until m_delegate is
        // reset.
        m_clock = clock.get();
        services.clock = std::move(clock);
        services.failureGathering = std::chrono::milliseconds(1000);
        m_delegate = std::make_unique<AppDelegate>(m_deps.get(), std::move(services));
        // The fail reports are copied at the moment of the go-ahead. The quit tests use this copy
        // to show that the server heard of failed jobs before quitting was allowed.
        QObject::connect(m_delegate.get(), &AppDelegate::terminationAllowed, [this] {
            // What the server had seen when the go-ahead came.
            m_failsAtGoAhead = failReports();
            ++m_goAheads;
        });
    }

    void log(LogEvent::Level level, const QString& category, const QString& message,
             std::optional<QString> jobID = std::nullopt) {
        m_deps->logStore().log(level, category, message, jobID);
        // Waits until the delegate's pumps are idle, so the checks that follow see the effect of
        // this one log line.
        ASSERT_TRUE(kwtest::waitUntil([&] { return m_delegate->pumpsIdle(); }));
    }

    QStringList titles() const {
        QStringList out;
        for (const auto& post : *m_posts)
            out.append(post.first);
        return out;
    }

    // Collects only fail reports for jobs the test added to m_jobIDs, each formatted as "id:
    // error_message".
    QStringList failReports() const {
        QStringList out;
        for (const QString& id : m_jobIDs)
            for (const MiniKestrel::Report& report : m_server.reports(id))
                if (report.action == "fail")
                    out.append(id + ": " + report.body.value("error_message").toString());
        return out;
    }

    // Returns once the first active job is downloading. With stallDownloads set, the job stays in
    // that state.
    void startJobInFlight(const QString& id) {
        m_jobIDs.append(id);
        m_server.enqueue(id, "thumbnail", "clip.mov");
        m_deps->coordinator().start();
        ASSERT_TRUE(kwtest::waitUntil([&] {
            const QList<ActiveJob> jobs = m_deps->activeJobs().snapshot();
            return !jobs.isEmpty() && jobs[0].state == JobRecord::State::downloading;
        }));
    }

    QTemporaryDir m_home;
    MiniKestrel m_server;
    std::unique_ptr<AppDependencies> m_deps;
    std::unique_ptr<AppDelegate> m_delegate;
    std::shared_ptr<QList<QPair<QString, QString>>> m_posts;
    ManualClock* m_clock = nullptr;
    QStringList m_jobIDs;
    QStringList m_failsAtGoAhead;
    int m_goAheads = 0;
};

TEST_F(DelegateFixture, HealthPumpTurnsPollFailuresIntoNotificationsAndRecovers) {
    build();
    m_delegate->launchFinished();
    using Kind = ConnectionHealth::State::Kind;
    const QString refused = QStringLiteral("claim error: Transport error: Connection refused");

    // The first refused poll turns health degraded but posts nothing.
    log(LogEvent::Level::warn, "poll", refused);
    EXPECT_EQ(m_delegate->connectionHealth().currentState().kind(), Kind::degraded);
    // Words alone never make a token rejection: the engine decides that.
    log(LogEvent::Level::warn, "poll", "claim error: Token rejected (401)");
    EXPECT_TRUE(titles().isEmpty());

    // Failures keep coming; the first one at the 5-minute mark says unreachable.
    m_clock->advance(299);
    // At 299 seconds the five-minute mark is not yet reached.
    log(LogEvent::Level::warn, "poll", refused);
    EXPECT_TRUE(titles().isEmpty());
    m_clock->advance(1);
    // At 300 seconds this failure posts exactly one notification.
    log(LogEvent::Level::warn, "poll", refused);
    EXPECT_EQ(titles(), QStringList{"Server unreachable"});
    EXPECT_EQ(m_posts->at(0).second, "The Kestrel server has been unreachable for over 5 minutes.");

    // Other categories never count; good news about polling clears the record.
    log(LogEvent::Level::error, "job", "Job failed: boom");
    log(LogEvent::Level::info, "poll", "Server reachable again");
    EXPECT_EQ(m_delegate->connectionHealth().currentState().kind(), Kind::healthy);
    // After recovery, a new failure 400 seconds later only degrades health again. The outage
    // restarts from this failure, so no second notification is posted.
    m_clock->advance(400);
    log(LogEvent::Level::warn, "poll", refused);
    EXPECT_EQ(m_delegate->connectionHealth().currentState().kind(), Kind::degraded);
    EXPECT_EQ(titles().size(), 1);
}

// The "Token rejected" notification follows the kind of the server's answer,
// as the engine's status does, never words in an error body.
TEST_F(DelegateFixture, TokenRejectedNotificationFollowsTheKindOfAnswer) {
    // status and body are what the claim endpoint answers with; notified is whether "Token
    // rejected" must be posted.
    struct Case {
        int status;
        QByteArray body;
        bool notified;
    };
    // The 500 and 400 cases have bodies that mention auth but are not rejections. The 403 case is
    // a rejection whatever its body says.
    const QList<Case> cases{{500, "upstream auth 401", false},
                            {400, "token rejected by the proxy", false},
                            {403, "forbidden", true}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.status);
        // Each case builds its own engine and delegate and resets them at the end of the loop
        // body, so posts from one case never show up in the next.
        build();
        m_server.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
            if (request.target.endsWith("/claim-job/")) {
                RawHttpServer::respond(socket, row.status, row.body);
                return true;
            }
            return false;
        });
        // The request count before launch lets the wait below require two new exchanges with the
        // faulted server before the pumps and posts are checked.
        const qsizetype before = m_server.server().requests().size();
        m_delegate->launchFinished();
        m_deps->coordinator().start();
        ASSERT_TRUE(
            kwtest::waitUntil([&] { return m_server.server().requests().size() >= before + 2; }));
        ASSERT_TRUE(kwtest::waitUntil([&] { return m_delegate->pumpsIdle(); }));
        EXPECT_EQ(titles().contains("Token rejected"), row.notified)
            << titles().join(",").toStdString();
        m_deps->coordinator().stop();
        EXPECT_TRUE(kwtest::waitUntil([&] { return m_deps->coordinator().isIdle(); }));
        // The reset order matches TearDown. TearDown later finds m_deps empty and returns at once.
        m_delegate.reset();
        m_deps.reset();
    }
}

// Failures close together are told as one with their count; a later one is
// told too, however soon after.
TEST_F(DelegateFixture, JobFailurePumpTellsEveryFailure) {
    build();
    m_delegate->launchFinished();
    log(LogEvent::Level::error, "job", "Job failed: Transport error: cancelled", QString("j1"));
    log(LogEvent::Level::error, "job", "Job failed: other", QString("j2"));
    // Only error-level job lines with a job ID count. This line has no ID, and the j3 line is only
    // a warning.
    log(LogEvent::Level::error, "job", "no job id here");
    log(LogEvent::Level::warn, "job", "warn level", QString("j3"));
    // The two failures logged together arrive as one post that lists both in order.
    ASSERT_TRUE(kwtest::waitUntil([&] { return m_posts->size() == 1; }));
    EXPECT_EQ(m_posts->at(0), qMakePair(QString("2 jobs failed"),
                                        QString("Job j1: Job failed: Transport error: cancelled\n"
                                                "Job j2: Job failed: other")));
    // Twenty seconds later, a lone failure still gets its own post, titled in the singular.
    m_clock->advance(20);
    log(LogEvent::Level::error, "job", "Job failed: third", QString("j4"));
    ASSERT_TRUE(kwtest::waitUntil([&] { return m_posts->size() == 2; }));
    EXPECT_EQ(m_posts->at(1),
              qMakePair(QString("Job failed"), QString("Job j4: Job failed: third")));
}

TEST_F(DelegateFixture, ARejectedTokenFromTheRealEngineReachesTheOperator) {
    // Auto-start is turned on for this test only, and every claim below is answered with 401.
    build([](Settings& s) { s.autoStartPollingOnLaunch = true; });
    m_server.setFault([](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target.endsWith("/claim-job/")) {
            RawHttpServer::respond(socket, 401, "no");
            return true;
        }
        return false;
    });
    m_delegate->launchFinished(); // not onboarding, auto-start on: polling begins
    // Polling is already running when launchFinished returns.
    EXPECT_TRUE(m_deps->coordinator().isPolling());
    ASSERT_TRUE(kwtest::waitUntil([&] { return titles().contains("Token rejected"); }));
    m_deps->coordinator().stop();
}

TEST_F(DelegateFixture, LaunchRecoversStaleJobsBeforePollingAndAppliesTheLoginItem) {
    build([](Settings& s) {
        s.autoStartPollingOnLaunch = true;
        s.launchAtLogin = true;
    });
    // A job record left in the encoding state, as if a previous run ended mid-job.
    JobRecord stale;
    stale.id = QStringLiteral("stale-1");
    stale.jobType = JobRecord::JobType::preview;
    stale.fileName = QStringLiteral("old.mov");
    stale.state = JobRecord::State::encoding;
    stale.startedAt = QDateTime::currentDateTimeUtc().addSecs(-60);
    // The job is added to m_jobIDs so failReports picks up its report.
    m_deps->history().insert(stale);
    m_jobIDs.append(stale.id);

    m_delegate->launchFinished();
    ASSERT_TRUE(kwtest::waitUntil([&] { return !failReports().isEmpty(); }));
    EXPECT_EQ(failReports(), QStringList{"stale-1: worker process exited unexpectedly"});
    // With launchAtLogin on at launch, the autostart entry file exists afterwards.
    EXPECT_TRUE(QFileInfo(m_home.filePath("autostart/com.talmark.KestrelWorker.desktop")).isFile());
    m_deps->coordinator().stop();
}

// "Launch at login" saved in Settings changes the autostart entry at once.
TEST_F(DelegateFixture, LaunchAtLoginFollowsASaveAtOnce) {
    build();
    m_delegate->launchFinished();
    const QFileInfo entry(m_home.filePath("autostart/com.talmark.KestrelWorker.desktop"));
    ASSERT_FALSE(entry.exists());
    // Toggling on, off, then on again checks that a save both creates and removes the entry.
    SettingsBinding binding(m_deps->settings(), m_deps->commitSettings());
    for (const bool on : {true, false, true}) {
        SCOPED_TRACE(on);
        binding.setLaunchAtLogin(on);
        // Once save completes, the entry must already match, with no waiting.
        EXPECT_TRUE(kwtest::runTask(binding.save()));
        EXPECT_EQ(QFileInfo(entry.filePath()).isFile(), on);
    }
}

TEST_F(DelegateFixture, OnboardingKeepsAutoStartOff) {
    build([](Settings& s) { s.autoStartPollingOnLaunch = true; });
    // Onboarding overrides auto-start, so launch leaves polling off.
    m_deps->setRequiresOnboarding(true);
    m_delegate->launchFinished();
    EXPECT_FALSE(m_deps->coordinator().isPolling());
}

TEST_F(DelegateFixture, QuitWithNothingInFlightIsImmediate) {
    build();
    m_delegate->launchFinished();
    // With no active job the reply is immediate and no alert is created.
    EXPECT_EQ(m_delegate->shouldTerminate(), AppDelegate::TerminateReply::now);
    EXPECT_EQ(m_delegate->quitAlert(), nullptr);
}

// Buttons are found by object name rather than text, so the text checks below test the labels
// themselves.
QAbstractButton* alertButton(QMessageBox* alert, const char* name) {
    return alert->findChild<QAbstractButton*>(QString::fromLatin1(name));
}

TEST_F(DelegateFixture, QuitWithAJobInFlightAsksAndQuitAndFailReportsBeforeTheGoAhead) {
    build({}, /*stallDownloads=*/true);
    m_delegate->launchFinished();
    // The stalled download keeps this job in flight for the whole test.
    startJobInFlight("job-in-flight");

    // later means the decision waits on the alert's answer.
    ASSERT_EQ(m_delegate->shouldTerminate(), AppDelegate::TerminateReply::later);
    QMessageBox* alert = m_delegate->quitAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->icon(), QMessageBox::Warning);
    EXPECT_EQ(alert->text(), "A job is in progress.");
    EXPECT_EQ(alert->informativeText(), "Quit anyway and report it as failed?");
    ASSERT_NE(alertButton(alert, "quitAlert.cancel"), nullptr);
    EXPECT_EQ(alertButton(alert, "quitAlert.cancel")->text(), "Cancel");
    // Cancel is the default button, so pressing Return keeps the worker running.
    EXPECT_EQ(static_cast<QAbstractButton*>(alert->defaultButton()),
              alertButton(alert, "quitAlert.cancel"));
    ASSERT_NE(alertButton(alert, "quitAlert.quitAndFail"), nullptr);
    // Drawn as written: the "&" is no mnemonic that would eat it.
    const QString quitText = alertButton(alert, "quitAlert.quitAndFail")->text();
    EXPECT_EQ(kwtest::drawnText(quitText), "Quit & Fail Job");
    EXPECT_TRUE(QKeySequence::mnemonic(quitText).isEmpty());
    // Asking again while the alert is up does not stack a second one.
    EXPECT_EQ(m_delegate->shouldTerminate(), AppDelegate::TerminateReply::later);
    EXPECT_EQ(m_delegate->quitAlert(), alert);

    // Cancel: everything keeps running.
    alertButton(alert, "quitAlert.cancel")->click();
    // The alert goes away once it is answered.
    ASSERT_TRUE(kwtest::waitUntil([&] { return m_delegate->quitAlert() == nullptr; }));
    EXPECT_EQ(m_goAheads, 0);
    EXPECT_TRUE(failReports().isEmpty());
    // After Cancel, no report has been sent and the job is still active.
    EXPECT_EQ(m_deps->activeJobs().snapshot().size(), 1);

    // Quit & Fail Job: the server hears of the failure before the go-ahead.
    ASSERT_EQ(m_delegate->shouldTerminate(), AppDelegate::TerminateReply::later);
    alertButton(m_delegate->quitAlert(), "quitAlert.quitAndFail")->click();
    // The go-ahead comes asynchronously, only after the fail report has been sent.
    ASSERT_TRUE(kwtest::waitUntil([&] { return m_goAheads == 1; }));
    EXPECT_EQ(m_failsAtGoAhead, QStringList{"job-in-flight: worker process exited unexpectedly"});
    // The local history marks the job failed as well as the server.
    EXPECT_EQ(m_deps->history().record("job-in-flight")->state, JobRecord::State::failed);
    // Polling ended before the jobs were reported: no claim could start another.
    EXPECT_EQ(m_deps->coordinator().status().kind, EngineStatus::Kind::stopped);
    m_deps->coordinator().stop();
}

// Quit with nothing in flight but a claim on the wire: the go-ahead waits for
// its answer, and the job it hands out is reported failed first.
TEST_F(DelegateFixture, QuitWhileAClaimIsOnTheWireReportsTheJobItHandsOut) {
    build({}, /*stallDownloads=*/true);
    m_delegate->launchFinished();
    m_jobIDs.append("late");
    m_server.enqueue("late", "thumbnail", "clip.mov");
    // Holding the claim's answer for 500 ms leaves time to ask to quit while the claim is
    // outstanding.
    m_server.setDelay("claim-job", 500);
    bool claimSent = false;
    // Notes that a claim reached the server, without waiting for its answer.
    m_server.onArrival(
        [&](const QString& action, const QString&) { claimSent |= action == "claim-job"; });
    m_deps->coordinator().start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return claimSent; }));

    // No job is active yet, but the reply is still later because the claim has not been answered.
    EXPECT_EQ(m_delegate->shouldTerminate(), AppDelegate::TerminateReply::later);
    ASSERT_TRUE(kwtest::waitUntil([&] { return m_goAheads == 1; }));
    // The job handed out by the late claim is reported failed before the go-ahead.
    EXPECT_EQ(m_failsAtGoAhead, QStringList{"late: worker process exited unexpectedly"});
    // Exactly one claim reached the server, so polling sent no further claim after the quit began.
    EXPECT_EQ(m_server.claims(), 1);
    m_deps->coordinator().stop();
}

} // namespace
