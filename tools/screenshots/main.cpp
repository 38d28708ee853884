// kestrel-screenshots OUTPUT_DIR — renders every window and tab of the desktop
// application to PNG files at their minimum sizes. History, Log and the job log
// sheet show a real run: the engine works four jobs (one of them a broken
// source) from an in-process development server with the ffmpeg on PATH, so
// every line and row is one the application really wrote. The Now tab and the
// tray show jobs in flight from a scripted engine, which holds still for a picture.
#include "DevServer.h"
#include "ScriptedEngine.h"
#include "app/AboutPanel.h"
#include "config/TokenStoring.h"
#include "graph/EngineGraph.h"
#include "history/HistoryTabViewModel.h"
#include "log/LogTabViewModel.h"
#include "logging/LogStore.h"
#include "now/NowTabViewModel.h"
#include "onboarding/ConnectionTester.h"
#include "onboarding/OnboardingViewModel.h"
#include "records/JobHistoryStore.h"
#include "settings/AccountPaneModel.h"
#include "settings/SettingsBinding.h"
#include "updates/UpdaterServicing.h"
#include "views/history/HistoryTabView.h"
#include "views/history/JobLogSheet.h"
#include "views/mainwindow/MainWindow.h"
#include "views/menubar/MenuBarPopoverView.h"
#include "views/menubar/MenuBarStatusIcon.h"
#include "views/onboarding/OnboardingWindow.h"
#include "views/settings/SettingsWindow.h"

#include <QApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace {

// Set once in main to an absolute path, and used by save and by the tray-icon picture.
QString outputDirectory;
// Any nonzero count makes the process exit with 1.
int failures = 0;

// Writes the widget's rendered contents to name.png in the output folder. A failed save is
// counted, and the remaining pictures are still taken.
void save(QWidget& widget, const QString& name) {
    const QString path = outputDirectory + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ++failures;
        return;
    }
    std::printf("%s (%dx%d)\n", qPrintable(path), widget.width(), widget.height());
}

// Lets queued work (deferred loads, layouts) settle before a picture is taken.
QCoro::Task<void> settle(int milliseconds = 50) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(milliseconds);
    co_await timer;
}

// The start time is now minus secondsAgo, so 95 gives a job that started 1 minute 35 seconds
// before the picture.
ActiveJob activeJob(const QString& id, const QString& file, JobRecord::JobType type,
                    JobRecord::State state, int percent, int secondsAgo) {
    ActiveJob job;
    job.id = id;
    job.fileName = file;
    job.jobType = type;
    job.state = state;
    job.percent = percent;
    job.startedAt = QDateTime::currentDateTimeUtc().addSecs(-secondsAgo);
    return job;
}

// A short test pattern with a tone, written by the ffmpeg on PATH.
bool makeClip(const QString& path) {
    QProcess ffmpeg;
    // Two generated inputs, a test pattern and a sine tone, are encoded to H.264 and AAC. -y
    // overwrites without asking, and -nostdin keeps ffmpeg from waiting on input.
    const QStringList arguments = {
        QStringLiteral("-nostdin"),  QStringLiteral("-y"),
        QStringLiteral("-loglevel"), QStringLiteral("error"),
        QStringLiteral("-f"),        QStringLiteral("lavfi"),
        QStringLiteral("-i"),        QStringLiteral("testsrc=size=640x360:rate=25:duration=3"),
        QStringLiteral("-f"),        QStringLiteral("lavfi"),
        QStringLiteral("-i"),        QStringLiteral("sine=frequency=440:duration=3"),
        QStringLiteral("-c:v"),      QStringLiteral("libx264"),
        QStringLiteral("-pix_fmt"),  QStringLiteral("yuv420p"),
        QStringLiteral("-c:a"),      QStringLiteral("aac"),
        QStringLiteral("-shortest"), path};
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    // A start failure, more than 60 seconds of running, or a nonzero exit all count as failure,
    // and ffmpeg's error output is printed.
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
        std::fprintf(stderr, "cannot make the sample clip: %s\n",
                     ffmpeg.readAllStandardError().constData());
        return false;
    }
    return true;
}

// The engine and the server of the real run, kept for the pictures.
struct RealRun {
    std::unique_ptr<DevServer> server;
    std::unique_ptr<EngineGraph> graph;
    QString completedJobID; // the job whose log sheet is shown
};

// Throws std::runtime_error on any failure; the caller in main reports it and counts it. On
// success, the server and the engine graph are handed back still alive so their history and logs
// can be shown.
QCoro::Task<RealRun> runRealJobs(const QString& folder) {
    RealRun run;
    const QString clip = folder + QStringLiteral("/clip.mp4");
    const QString broken = folder + QStringLiteral("/broken.mxf");
    if (!makeClip(clip)) {
        throw std::runtime_error("no sample clip");
    }
    QFile garbage(broken);
    // 64 KiB of one repeated byte stands in for a broken source, so the job that uses it fails.
    if (!garbage.open(QIODevice::WriteOnly) || garbage.write(QByteArray(64 * 1024, 'k')) < 0) {
        throw std::runtime_error("cannot write the broken source");
    }
    garbage.close();

    // The same token goes to the server and to the engine, so the engine's requests are accepted.
    const QString token = QStringLiteral("kst_live_2Qm9c4a81f0e");
    DevServer::Options serverOptions;
    serverOptions.token = token;
    serverOptions.outputDir = folder + QStringLiteral("/uploads");
    run.server = std::make_unique<DevServer>(serverOptions);
    if (!run.server->listen()) {
        throw std::runtime_error(run.server->errorString().toStdString());
    }
    const struct {
        const char* type;
        const char* fileName;
        bool broken;
    } jobs[] = {
        {"prores", "A001_C004_0312XK.mov", false},
        {"preview", "interview-cam-b.mp4", false},
        {"thumbnail", "drone_pass_03.mov", false},
        {"preview", "broken-upload.mxf", true},
    };
    // Every job uses the real clip except the broken one. Only the single prores job's id is kept,
    // for the log sheet.
    for (const auto& job : jobs) {
        DevServer::NewJob added;
        added.sourcePath = job.broken ? broken : clip;
        added.jobType = QString::fromLatin1(job.type);
        added.fileName = QString::fromLatin1(job.fileName);
        const QString id = run.server->addJob(added);
        if (added.jobType == QLatin1String("prores")) {
            run.completedJobID = id;
        }
    }

    EngineGraph::Options options;
    // The settings file, data, logs and scratch space all live in the temporary folder.
    options.settingsFile = folder + QStringLiteral("/KestrelWorker.conf");
    options.dataDirectory = folder + QStringLiteral("/data");
    options.logDirectory = folder + QStringLiteral("/logs");
    options.fixedToken = token;
    const QUrl serverURL = run.server->baseUrl();
    const QString scratch = folder + QStringLiteral("/scratch");
    // Applied to the engine's settings: the local server URL, frequent polling and two jobs at
    // once.
    options.overrideSettings = [serverURL, scratch](Settings& settings) {
        settings.serverURL = serverURL;
        settings.workerName = QStringLiteral("edit-bay-3");
        settings.pollInterval = 1;
        settings.maxConcurrency = 2;
        settings.scratchDirectory = scratch;
    };
    run.graph = co_await EngineGraph::bootstrap(options);
    JobCoordinator& coordinator = run.graph->coordinator();
    coordinator.start();
    // Polls every 200 ms for at most five minutes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!run.server->allJobsFinished() && std::chrono::steady_clock::now() < deadline) {
        co_await settle(200);
    }
    // Stopped and idle before anything is torn down.
    coordinator.stop();
    // Waits in 50 ms steps until the coordinator reports idle.
    while (!coordinator.isIdle()) {
        co_await settle(50);
    }
    // Checked only after stopping, so a timeout still stops the engine cleanly before throwing.
    if (!run.server->allJobsFinished()) {
        throw std::runtime_error("the sample jobs did not finish in time");
    }
    // Flushing makes every log line written so far visible to the History and Log tabs.
    co_await run.graph->logStore().flush();
    co_return run;
}

// The update mechanism as a default build has it: no feed built in.
class SampleUpdater : public UpdaterServicing {
public:
    bool canCheckForUpdates() const override { return false; }
    std::optional<QDateTime> lastUpdateCheckDate() const override { return std::nullopt; }
    std::optional<QUrl> feedURL() const override { return std::nullopt; }
    bool automaticChecksEnabled() const override { return m_checks; }
    void setAutomaticChecksEnabled(bool enabled) override { m_checks = enabled; }
    bool automaticDownloadsEnabled() const override { return m_downloads; }
    void setAutomaticDownloadsEnabled(bool enabled) override { m_downloads = enabled; }
    void checkForUpdates() override {}
    QString displayName() const override { return QStringLiteral("Update feed"); }

private:
    bool m_checks = true;
    bool m_downloads = false;
};

// Answers every connection test with "ok" without a server.
class OKClaimer : public ConnectionTester::Claiming {
public:
    // Returns a default ClaimedJob at once, so every connection test succeeds.
    QCoro::Task<ClaimedJob> claim(QUrl, QString) override { co_return ClaimedJob{}; }
};

// Keeps the token in memory: pictures must not touch the operator's keyring.
class MemoryTokenStore : public TokenStoring {
public:
    // Starts with the same token the server uses.
    std::optional<QString> token = QStringLiteral("kst_live_2Qm9c4a81f0e");
    QCoro::Task<std::optional<QString>> readToken() override { co_return token; }
    QCoro::Task<void> saveToken(QString value) override {
        token = value;
        co_return;
    }
    QCoro::Task<void> deleteToken() override {
        token.reset();
        co_return;
    }
};

// scratch is declared first, so it is destroyed last, and the engine graph inside run is destroyed
// before the temporary folder is removed.
QCoro::Task<void> render() {
    QTemporaryDir scratch;
    RealRun run = co_await runRealJobs(scratch.path());
    EngineGraph& graph = *run.graph;

    ScriptedEngine engine;
    // Fixed status and two jobs in flight, which feed the Now tab and the tray panel.
    engine.current = EngineStatus::running(2);
    engine.jobs = {activeJob("9D8C7B6A", "studio_wide_take2.mov", JobRecord::JobType::preview,
                             JobRecord::State::encoding, 47, 95),
                   activeJob("7A7A7A7A", "A002_C011_0313_long_camera_original_name_XK.mov",
                             JobRecord::JobType::prores, JobRecord::State::downloading, 10, 12)};
    NowTabViewModel nowVM(engine, 4);
    HistoryTabViewModel historyVM(graph.history());
    LogTabViewModel logVM(graph.logStore(), 1000);

    MainWindow window(nowVM, historyVM, logVM, graph.logDirectory, false);
    // Each window is sized to its minimum before it is shown, so the pictures show the smallest
    // layout.
    window.resize(window.minimumSize());
    window.show();
    co_await settle();
    save(window, QStringLiteral("main-now"));
    // The tabs are switched within the same window, with a pause before each picture.
    window.select(MainWindow::Tab::history);
    co_await settle();
    save(window, QStringLiteral("main-history"));
    window.select(MainWindow::Tab::log);
    co_await settle();
    save(window, QStringLiteral("main-log"));
    window.hide();

    JobLogSheet sheet(run.completedJobID, graph.logDirectory);
    sheet.resize(sheet.minimumSize());
    sheet.show();
    // Waits at most ten seconds for the log to load, then takes the picture either way.
    co_await qCoro(&sheet, &JobLogSheet::contentLoaded, std::chrono::seconds(10));
    co_await settle();
    save(sheet, QStringLiteral("job-log-sheet"));
    sheet.hide();

    // The tray panel, drawn directly (no tray exists offscreen), and the icons.
    MenuBarPopoverView panel(
        nowVM, [] {}, [] {});
    panel.rebuildIfStale();
    // The panel is sized to its content rather than to a minimum.
    panel.adjustSize();
    panel.show();
    co_await settle();
    save(panel, QStringLiteral("tray-panel"));
    panel.hide();
    {
        // On a dark panel and on a light one: the icon has to read on both.
        using State = MenuBarStatusIcon::State;
        const QList<State> states = {State::idle(0), State::working(0), State::working(3),
                                     State::errored()};
        const QColor panels[] = {QColor(0x30, 0x30, 0x34), QColor(0xec, 0xec, 0xec)};
        // Four icons in a row, 56 px apart, give a width of 4*56+8 = 232. The height of 128 holds
        // two 64 px bands, and each 48 px icon sits 12 px in and 8 px down from its cell.
        QPixmap pixmap(static_cast<int>(states.size()) * 56 + 8, 2 * 64);
        QPainter painter(&pixmap);
        for (int row = 0; row < 2; ++row) {
            // Each band is filled across the full width, so together they cover every pixel of the
            // pixmap.
            painter.fillRect(QRect(0, row * 64, pixmap.width(), 64), panels[row]);
            for (int i = 0; i < states.size(); ++i) {
                painter.drawPixmap(12 + i * 56, row * 64 + 8,
                                   MenuBarStatusIcon::render(states[i]).pixmap(48));
            }
        }
        // The painter must finish before the pixmap can be saved.
        painter.end();
        const QString path = outputDirectory + QStringLiteral("/tray-icons.png");
        if (pixmap.save(path)) {
            std::printf("%s\n", qPrintable(path));
        } else {
            ++failures;
        }
    }

    // Onboarding, one picture per step.
    MemoryTokenStore tokens;
    // Save callbacks that do nothing keep the onboarding and settings pictures from persisting
    // anything.
    Settings draft = Settings::makeDefault();
    draft.workerName = QStringLiteral("edit-bay-3");
    OnboardingViewModel onboardingVM(draft, tokens, ConnectionTester(std::make_shared<OKClaimer>()),
                                     [](Settings) -> QCoro::Task<void> { co_return; });
    OnboardingWindow onboarding(onboardingVM, [](bool) {});
    onboarding.show();
    // Walked through as an operator would, so each button shows its real state.
    for (const OnboardingViewModel::Step step : OnboardingViewModel::allSteps()) {
        if (step == OnboardingViewModel::Step::serverURL) {
            onboardingVM.setServerURLString(QStringLiteral("https://kestrel.example.com"));
        } else if (step == OnboardingViewModel::Step::token) {
            onboardingVM.setToken(QStringLiteral("kst_live_2Qm9c4a81f0e"));
            co_await onboardingVM.testConnection();
        }
        co_await settle();
        save(onboarding, QStringLiteral("onboarding-%1").arg(static_cast<int>(step) + 1));
        // A step that did not advance is counted as a failure, and the walk continues.
        if (onboardingVM.step() != step) {
            std::fprintf(stderr, "onboarding is not at the expected step\n");
            ++failures;
        }
        onboardingVM.next();
    }
    onboarding.hide();

    // Settings, one picture per tab.
    SettingsBinding binding(draft, [](Settings) -> QCoro::Task<void> { co_return; });
    // Uses the same in-memory token and the always-succeeding tester as onboarding.
    AccountPaneModel account(binding, tokens, ConnectionTester(std::make_shared<OKClaimer>()));
    SampleUpdater updater;
    SettingsWindow settings(binding, account, updater);
    settings.show();
    using Tab = SettingsWindow::Tab;
    const std::pair<Tab, const char*> tabs[] = {{Tab::general, "general"},
                                                {Tab::processing, "processing"},
                                                {Tab::account, "account"},
                                                {Tab::updates, "updates"}};
    for (const auto& [tab, name] : tabs) {
        settings.selectTab(tab);
        co_await settle(100);
        save(settings, QStringLiteral("settings-%1").arg(QLatin1String(name)));
    }
    settings.hide();

    // The About panel shows the ffmpeg path found by the real run's engine.
    QMessageBox* about = AboutPanel::show(graph.ffmpeg().ffmpegPath());
    co_await settle();
    save(*about, QStringLiteral("about"));
    about->close();
}

} // namespace

int main(int argc, char** argv) {
    // Uses the offscreen platform unless the caller chose one. This has to happen before
    // QApplication is constructed, because the platform is picked then.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // Checked after QApplication has removed the arguments it handles itself. A usage error exits
    // with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrel-screenshots OUTPUT_DIR\n");
        return 2;
    }
    outputDirectory = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    // A failure to create the folder is not checked here; each picture's save reports it instead.
    QDir().mkpath(outputDirectory);
    // An exception from render is printed and counted. The exit code is 0 only when no picture or
    // step failed.
    auto run = []() -> QCoro::Task<void> {
        try {
            co_await render();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "screenshots failed: %s\n", error.what());
            ++failures;
        }
        QCoreApplication::exit(failures == 0 ? 0 : 1);
    };
    // Starting from a zero-length timer runs the coroutine inside the event loop, and its exit
    // call ends app.exec.
    QTimer::singleShot(0, &app, [&] { run(); });
    return app.exec();
}
