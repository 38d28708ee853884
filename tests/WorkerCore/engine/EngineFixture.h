/*
 * Wires the real engine services into one AppDeps per test: a SQLite job history, a log store, an
 * API client pointed at a loopback MiniKestrel, an ffmpeg runner and an active-jobs broadcaster.
 * Each test gets its own temporary folder. The test clip is generated once per suite and served as
 * Kestrel's source. Every log event is collected in `events`, and the helpers filter it by
 * category and level. Tests that swap `api` or `history` build `deps` again, because AppDeps is
 * built from those objects.
 */
#pragma once

#include "MiniKestrel.h"
#include "QtPrinters.h"
#include "RunTask.h"
#include "TestClip.h"
#include "api/APIClient.h"
#include "config/Settings.h"
#include "engine/ActiveJobsBroadcaster.h"
#include "engine/JobCoordinator.h"
#include "graph/AppDeps.h"
#include "logging/LogStore.h"
#include "media/FFmpegRunner.h"
#include "records/JobHistoryStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

// Default settings with the coordinator's two limits set.
inline Settings coordinatorSettings(qint64 maxConcurrency, qint64 pollInterval = 1) {
    // Starting from the defaults means tests differ from production settings only in these two
    // limits and in whatever they set afterwards.
    Settings settings = Settings::makeDefault();
    settings.maxConcurrency = maxConcurrency;
    settings.pollInterval = pollInterval;
    return settings;
}

// The real engine services over a loopback Kestrel and real ffmpeg, each test
// in its own folder.
class EngineFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // These are heap pointers because the clip is shared by every test in the suite; they are
        // created once here and freed in TearDownTestSuite.
        s_media = new QTemporaryDir();
        const QString clip = s_media->filePath("clip.mp4");
        kwtest::TestClip withAudio;
        withAudio.audioSampleRate = 48000;
        kwtest::makeTestClip(clip, withAudio); // SetUp reports an empty clip
        QFile file(clip);
        file.open(QIODevice::ReadOnly);
        s_clip = new QByteArray(file.readAll());
    }
    static void TearDownTestSuite() {
        delete s_clip;
        delete s_media;
    }

    void SetUp() override {
        // A fatal assertion in SetUp makes gtest skip the test body, so no test runs against an
        // empty source.
        ASSERT_FALSE(s_clip->isEmpty()) << "test clip was not generated";
        kestrel.setSource(*s_clip);
        // The scratch root must exist before AppDeps receives it; DiskReserve mounts its tmpfs on
        // this folder after this SetUp returns.
        QDir().mkpath(scratchRoot());
        history = std::make_unique<JobHistoryStore>(temp.filePath("history.sqlite"));
        log = std::make_unique<LogStore>(temp.filePath("logs"), 1000, 14);
        // Events are appended in arrival order, and every helper below reads this list.
        log->subscribe(&context, [this](const LogEvent& event) { events.append(event); });
        APIClient::Options options;
        options.idleTimeout = std::chrono::seconds(5);
        api =
            std::make_unique<APIClient>(kestrel.server().baseURL(), QString("good-token"), options);
        // AppDeps is built last, from objects that already exist.
        deps = std::make_unique<AppDeps>(*api, ffmpeg, *history, *log, scratchRoot(), activeJobs);
    }

    QString scratchRoot() const { return temp.filePath("scratch"); }

    // "level: message" of every event in `category`.
    QStringList logLines(const QString& category) const {
        QStringList lines;
        for (const LogEvent& event : events) {
            if (event.category == category) {
                lines.append(LogEvent::toString(event.level) + ": " + event.message);
            }
        }
        return lines;
    }

    // Report actions are kept in the order the server recorded them, so `.last()` is the job's
    // final report.
    static QStringList actions(const QList<MiniKestrel::Report>& reports) {
        QStringList out;
        for (const MiniKestrel::Report& report : reports) {
            out.append(report.action);
        }
        return out;
    }

    // Ends polling and every job, and waits until nothing the coordinator
    // started is still running.
    static void stopAll(JobCoordinator& c) {
        // EXPECT rather than ASSERT, so a coordinator that never goes idle is reported and the
        // rest of the test still runs.
        c.stop();
        EXPECT_TRUE(kwtest::waitUntil([&] { return c.isIdle(); }));
    }

    // The "job" lines that tell of trouble (warn and error); a job's claim and
    // completion are logged at info and are in jobInfoLines().
    QStringList jobLogLines() const { return jobLines(LogEvent::Level::warn); }
    QStringList jobInfoLines() const {
        QStringList lines;
        for (const LogEvent& event : events) {
            if (event.category == "job" && event.level == LogEvent::Level::info) {
                lines.append(event.message);
            }
        }
        return lines;
    }
    // This relies on Level being ordered by severity, so warn and above means warn and error.
    QStringList jobLines(LogEvent::Level atLeast) const {
        QStringList lines;
        for (const LogEvent& event : events) {
            if (event.category == "job" && event.level >= atLeast) {
                lines.append(event.message);
            }
        }
        return lines;
    }

    static QTemporaryDir* s_media;
    static QByteArray* s_clip;

    // Declared first and so destroyed last, after the stores that keep files inside it are gone.
    QTemporaryDir temp;
    QObject context;
    MiniKestrel kestrel;
    FFmpegRunner ffmpeg{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
    ActiveJobsBroadcaster activeJobs;
    std::unique_ptr<JobHistoryStore> history;
    std::unique_ptr<LogStore> log;
    std::unique_ptr<APIClient> api;
    // Declared after everything it is built from, so it is destroyed before them.
    std::unique_ptr<AppDeps> deps;
    QList<LogEvent> events;
};
