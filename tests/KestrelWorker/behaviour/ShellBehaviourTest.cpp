// The desktop lifecycle's behaviour towards the operator, against a real engine
// graph, real ffmpeg and a loopback Kestrel server: readable failure
// notifications, the quit question that counts the jobs, quitting once the jobs
// have finished, and server health handed to the interface.
#include "../ShellTestDoubles.h"
#include "MiniKestrel.h"
#include "QtPrinters.h"
#include "RunTask.h"
#include "TestClip.h"
#include "app/AppDelegate.h"
#include "app/AppDependencies.h"
#include "app/UserInterface.h"
#include "health/ConnectionHealth.h"
#include "login/LoginItemController.h"
#include "media/FFmpegRunner.h"
#include "notifications/Notifier.h"
#include "now/NowTabViewModel.h"
#include "settings/SettingsBinding.h"
#include "views/settings/ProcessingPane.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using kwtest::ManualClock;
using kwtest::RecordingNotifier;

class ShellBehaviour : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_home.isValid()); }

    // The engine winds down before it is destroyed (leak detection).
    void TearDown() override {
        if (!m_deps) {
            return;
        }
        JobCoordinator& coordinator = m_deps->coordinator();
        coordinator.stop();
        EXPECT_TRUE(kwtest::waitUntil([&] { return coordinator.isIdle(); }));
        m_delegate.reset();
        m_deps.reset();
    }

    void build(qint64 maxConcurrency = 1) {
        EngineGraph::Options o;
        o.settingsFile = m_home.filePath("KestrelWorker.conf");
        o.dataDirectory = m_home.filePath("data");
        o.logDirectory = m_home.filePath("logs");
        o.fixedToken = QStringLiteral("good-token");
        const QUrl url = m_server.server().baseURL();
        const QString scratch = m_home.filePath("scratch");
        o.overrideSettings = [url, scratch, maxConcurrency](Settings& s) {
            s.serverURL = url;
            s.pollInterval = 1;
            s.maxConcurrency = maxConcurrency;
            s.scratchDirectory = scratch;
            s.autoStartPollingOnLaunch = false;
            s.minimumFreeScratchMB = 0;
        };
        m_deps = kwtest::runTask(AppDependencies::bootstrap(nullptr, o));
        AppDelegate::Services services;
        services.loginItem = std::make_unique<LoginItemController>(
            QStringLiteral("/usr/bin/kestrel-worker"), m_home.filePath("autostart"));
        auto notifier = std::make_unique<RecordingNotifier>();
        m_posts = notifier->posts;
        services.notifier = std::move(notifier);
        services.clock = std::make_unique<ManualClock>();
        m_delegate = std::make_unique<AppDelegate>(m_deps.get(), std::move(services));
        QObject::connect(m_delegate.get(), &AppDelegate::terminationAllowed,
                         [this] { ++m_goAheads; });
        m_delegate->launchFinished();
    }

    QByteArray clip() {
        const QString path = m_home.filePath("clip.mp4");
        const QString error = kwtest::makeTestClip(path);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    QStringList actions(const QString& jobID) const {
        QStringList out;
        for (const MiniKestrel::Report& report : m_server.reports(jobID)) {
            out.append(report.action);
        }
        return out;
    }

    QTemporaryDir m_home;
    MiniKestrel m_server;
    std::unique_ptr<AppDependencies> m_deps;
    std::unique_ptr<AppDelegate> m_delegate;
    std::shared_ptr<QList<QPair<QString, QString>>> m_posts;
    int m_goAheads = 0;
};

} // namespace

// ffmpeg's whole error output stays in the log, the record and the report; the
// notification carries the one line that says why.
TEST_F(ShellBehaviour, AFailedJobsNotificationGivesTheShortReason) {
    m_server.setSource("this is not a video file");
    m_server.enqueue("bad-1", "preview", "clip.mov");
    build();
    m_deps->coordinator().start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return !m_posts->isEmpty(); }));
    ASSERT_TRUE(kwtest::waitUntil([&] { return m_delegate->pumpsIdle(); }));
    ASSERT_EQ(m_posts->size(), 1);
    EXPECT_EQ(m_posts->at(0).first, "Job failed");
    EXPECT_EQ(m_posts->at(0).second,
              "Job bad-1: ffmpeg exited 1: Invalid data found when processing input");

    ASSERT_TRUE(kwtest::waitUntil([&] { return actions("bad-1").contains("fail"); }));
    const QString reported =
        m_server.reports("bad-1").last().body.value("error_message").toString();
    EXPECT_TRUE(reported.contains('\n')) << reported.toStdString(); // the whole tail
    // The error line says why in one line; the whole text follows at debug.
    QString loggedError;
    QString loggedWhole;
    for (const LogEvent& event : m_deps->logStore().snapshot()) {
        if (event.jobID == "bad-1" && event.level == LogEvent::Level::error) {
            loggedError = event.message;
        } else if (event.jobID == "bad-1" && event.level == LogEvent::Level::debug) {
            loggedWhole = event.message;
        }
    }
    EXPECT_EQ(loggedError, "Job failed: ffmpeg exited 1: Invalid data found when processing input");
    EXPECT_EQ(loggedWhole, reported);
}

TEST_F(ShellBehaviour, TheQuitQuestionCountsTheJobs) {
    // Downloads never answer: both jobs stay in flight.
    m_server.setFault([](const RecordedRequest& request, QTcpSocket*) {
        return request.target.endsWith("/download/");
    });
    m_server.enqueue("q1", "thumbnail", "a.mov");
    m_server.enqueue("q2", "thumbnail", "b.mov");
    build(2);
    m_deps->coordinator().start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return m_deps->activeJobs().snapshot().size() == 2; }));

    EXPECT_EQ(m_delegate->shouldTerminate(), AppDelegate::TerminateReply::later);
    QMessageBox* alert = m_delegate->quitAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "2 jobs are in progress.");
    EXPECT_EQ(alert->informativeText(), "Quit anyway and report them as failed?");
    alert->findChild<QPushButton*>("quitAlert.cancel")->click();
    EXPECT_EQ(m_goAheads, 0);
    EXPECT_EQ(AppDelegate::quitAlertText(1), "A job is in progress.");
    EXPECT_EQ(AppDelegate::quitAlertInformativeText(1), "Quit anyway and report it as failed?");
}

// Nothing is failed: the job in flight finishes and reaches the server as
// complete, no job is claimed meanwhile, and only then may the process end.
TEST_F(ShellBehaviour, QuitWhenJobsFinishWaitsForTheJobsAndFailsNothing) {
    m_server.setSource(clip());
    m_server.setDelay("download", 1500); // the job is in flight when the quit is asked
    m_server.enqueue("d1", "thumbnail", "a.mp4");
    build();
    JobCoordinator& coordinator = m_deps->coordinator();
    coordinator.start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return !m_deps->activeJobs().snapshot().isEmpty(); }));
    m_server.enqueue("d2", "thumbnail", "b.mp4"); // must stay on the server

    m_delegate->quitWhenJobsFinish();
    EXPECT_TRUE(m_delegate->isQuittingWhenJobsFinish());
    ASSERT_TRUE(kwtest::waitUntil([&] { return !coordinator.isPolling(); }));
    EXPECT_EQ(m_goAheads, 0);
    EXPECT_FALSE(m_deps->activeJobs().snapshot().isEmpty());

    ASSERT_TRUE(kwtest::waitUntil([&] { return m_goAheads == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(actions("d1").last(), "complete");
    EXPECT_FALSE(actions("d1").contains("fail"));
    EXPECT_TRUE(actions("d2").isEmpty());
    EXPECT_TRUE(m_deps->activeJobs().snapshot().isEmpty());
}

TEST_F(ShellBehaviour, QuitWhenJobsFinishIsCalledOffWhenPollingStartsAgain) {
    m_server.setSource(clip());
    m_server.setDelay("download", 1500);
    m_server.enqueue("s1", "thumbnail", "a.mp4");
    build();
    JobCoordinator& coordinator = m_deps->coordinator();
    coordinator.start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return !m_deps->activeJobs().snapshot().isEmpty(); }));
    m_delegate->quitWhenJobsFinish();
    ASSERT_TRUE(kwtest::waitUntil([&] { return !coordinator.isPolling(); }));
    coordinator.start(); // the operator changed their mind
    EXPECT_TRUE(kwtest::waitUntil([&] { return !m_delegate->isQuittingWhenJobsFinish(); }));
    // The job finishes, and the worker stays.
    ASSERT_TRUE(kwtest::waitUntil([&] { return actions("s1").contains("complete"); },
                                  std::chrono::seconds(60)));
    ASSERT_TRUE(kwtest::waitUntil([&] { return coordinator.activeRunners() == 0; }));
    EXPECT_EQ(m_goAheads, 0);
    EXPECT_TRUE(coordinator.isPolling());
}

// Each poll outcome is handed on, so the pill and the tray can say since when
// the server has not answered.
TEST_F(ShellBehaviour, PollOutcomesReachTheInterfaceAsHealth) {
    build();
    int changes = 0;
    QObject::connect(m_delegate.get(), &AppDelegate::connectionHealthChanged, [&] { ++changes; });
    m_server.setFault([](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target == "/api/workers/claim-job/") {
            socket->abort(); // a server that drops the connection
            return true;
        }
        return false;
    });
    m_deps->coordinator().start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return changes >= 1; }));
    EXPECT_TRUE(m_delegate->connectionHealth().failingSince().has_value());
    EXPECT_EQ(m_deps->coordinator().status().kind, EngineStatus::Kind::running);

    m_server.setFault({});
    ASSERT_TRUE(kwtest::waitUntil(
        [&] { return !m_delegate->connectionHealth().failingSince().has_value(); }));
}

// The Processing pane's choices, saved, reach the engine: ffmpeg runs started
// afterwards get the priority, and the battery option is stored.
TEST_F(ShellBehaviour, ProcessingPaneSaveReachesTheEngine) {
    build();
    SettingsBinding binding(m_deps->settings(), m_deps->commitSettings());
    ProcessingPane pane(binding);
    auto* priority = pane.findChild<QComboBox*>("settings.processing.priority");
    auto* battery = pane.findChild<QCheckBox*>("settings.processing.pauseOnBattery");
    ASSERT_TRUE(priority && battery);
    EXPECT_EQ(m_deps->graph().ffmpeg().priority(), ProcessPriority::low);

    priority->setCurrentIndex(priority->findText("Background"));
    battery->setChecked(true);
    EXPECT_EQ(m_deps->graph().ffmpeg().priority(), ProcessPriority::low); // not before Save
    ASSERT_TRUE(kwtest::runTask(binding.save()));
    EXPECT_EQ(m_deps->graph().ffmpeg().priority(), ProcessPriority::background);
    const Settings stored = m_deps->settingsStore().load();
    EXPECT_EQ(stored.processPriority, ProcessPriority::background);
    EXPECT_TRUE(stored.pauseOnBattery);
}

// A concurrency limit saved in Settings is the one the pill counts against,
// without waiting for the next launch.
TEST_F(ShellBehaviour, ASavedConcurrencyLimitIsThePillsAtOnce) {
    build(1);
    UserInterface interface(
        *m_deps, [] {}, [] {});
    ASSERT_EQ(interface.nowVM().maxConcurrency(), 1);
    SettingsBinding binding(m_deps->settings(), m_deps->commitSettings());
    binding.setMaxConcurrency(2);
    ASSERT_TRUE(kwtest::runTask(binding.save()));
    EXPECT_EQ(interface.nowVM().maxConcurrency(), 2);
}

// The operator's own Cancel still reaches the server as a failure, but raises
// no "Job failed" notification; a job failed any other way still does.
TEST_F(ShellBehaviour, TheOperatorsOwnCancelIsNotNotified) {
    // Downloads never answer: both jobs stay in flight until cancelled.
    m_server.setFault([](const RecordedRequest& request, QTcpSocket*) {
        return request.target.endsWith("/download/");
    });
    m_server.enqueue("c1", "thumbnail", "a.mov");
    m_server.enqueue("c2", "thumbnail", "b.mov");
    build(2);
    JobCoordinator& coordinator = m_deps->coordinator();
    coordinator.start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return m_deps->activeJobs().snapshot().size() == 2; }));

    m_delegate->noteCancelledByOperator("c1");
    coordinator.cancelJob("c1");
    ASSERT_TRUE(kwtest::waitUntil([&] { return actions("c1").contains("fail"); }));
    ASSERT_TRUE(kwtest::waitUntil([&] { return m_delegate->pumpsIdle(); }));
    EXPECT_TRUE(m_posts->isEmpty());

    coordinator.cancelJob("c2");
    ASSERT_TRUE(kwtest::waitUntil([&] { return !m_posts->isEmpty(); }));
    ASSERT_TRUE(kwtest::waitUntil([&] { return m_delegate->pumpsIdle(); }));
    ASSERT_EQ(m_posts->size(), 1);
    EXPECT_EQ(m_posts->at(0).first, "Job failed");
    EXPECT_TRUE(m_posts->at(0).second.contains("c2")) << m_posts->at(0).second.toStdString();
}
