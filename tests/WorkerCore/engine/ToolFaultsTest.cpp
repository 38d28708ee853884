// ffmpeg faults an exit status does not show, carried through the job to the
// server: a run that hangs, and a run that exits 0 without an output.
#include "EngineFixture.h"
#include "engine/JobCoordinator.h"
#include "engine/JobRunner.h"

#include <chrono>

using namespace std::chrono_literals;

// Shell scripts written here take the place of ffmpeg and ffprobe, so each test can script what
// the tools print, how long they take and whether they leave an output file.
class ToolFaults : public EngineFixture {
protected:
    // Writes "#!/bin/sh" and the body to a file named name in the temporary folder, makes it
    // executable by its owner only, and returns its path. An open failure is recorded without
    // stopping the test. Truncate means the same name rewrites the script.
    QString fakeFFmpeg(const QString& name, const QString& body) const {
        const QString path = temp.filePath(name);
        QFile script(path);
        EXPECT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write("#!/bin/sh\n" + body.toUtf8());
        script.close();
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
};

// Each case ends the job without a useful exit status. The stalled script prints one progress line
// and then sleeps 30 s, so only the 1 s stall limit can end it. The no-output script exits 0
// without writing a file. Both must fail the job with the case's message in the last report, the
// history record and the job log, and no upload report may be sent.
TEST_F(ToolFaults, TheServerGetsTheStallOrTheMissingOutputAsTheFailureMessage) {
    struct Case {
        const char* id;
        QString body;
        QString message;
    };
    const Case cases[] = {
        {"stalled", "echo 'frame=1 time=00:00:01.00' >&2\nexec sleep 30\n",
         "ffmpeg stalled: no output for 1 s"},
        {"no-output", "echo 'frame=1 time=00:00:01.00' >&2\nexit 0\n", "ffmpeg produced no output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Only this runner sees the fake; the API, history, log, scratch root and active jobs are
        // the fixture's own, so the reports and records checked below come from the shared fakes.
        FFmpegRunner fake(fakeFFmpeg(c.id, c.body), "/usr/bin/ffprobe");
        // One second instead of any default, so the stalled case fails after about a second
        // instead of waiting out the script's 30 s sleep.
        fake.setStallLimit(1s);
        const AppDeps fakeDeps(*api, fake, *history, *log, scratchRoot(), activeJobs);
        JobRunner runner(fakeDeps);
        // A failed run ends by throwing out of run(), so the assertions below look at what was
        // reported before the throw.
        EXPECT_ANY_THROW(kwtest::runTask(
            runner.run(JobInputs{c.id, JobRecord::JobType::thumbnail, "clip.mp4"})));

        const auto reports = kestrel.reports(c.id);
        ASSERT_FALSE(reports.isEmpty());
        EXPECT_EQ(reports.last().action, "fail");
        EXPECT_EQ(reports.last().body.value("error_message").toString(), c.message);
        for (const MiniKestrel::Report& report : reports) {
            EXPECT_NE(report.action, "upload") << "nothing may be uploaded";
        }
        EXPECT_EQ(history->record(c.id)->errorMessage, c.message);
        EXPECT_TRUE(jobLogLines().contains("Job failed: " + c.message))
            << jobLogLines().join("\n").toStdString();
    }
}

TEST_F(ToolFaults, TheCoordinatorHandsTheStallLimitToTheRunner) {
    // Building the coordinator already gives the fixture's ffmpeg runner the 45 s limit.
    // applySettings must then pass each later value through unchanged, 0 included.
    Settings settings = coordinatorSettings(0);
    settings.stallTimeout = 45;
    JobCoordinator coordinator(*deps, settings);
    EXPECT_EQ(ffmpeg.stallLimit(), 45s);
    for (const qint64 seconds : {0, 600}) {
        settings.stallTimeout = seconds;
        coordinator.applySettings(settings);
        EXPECT_EQ(ffmpeg.stallLimit(), std::chrono::seconds(seconds));
    }
}

// The duration probe runs alongside the encode, not before it: ffmpeg starts
// while ffprobe still works, and its time lines wait for the duration, so the
// newest one is reported with the right percent once ffprobe answers.
TEST_F(ToolFaults, TheDurationProbeRunsAlongsideTheEncodeAndItsAnswerSetsThePercent) {
    const QString marks = temp.filePath("marks");
    QDir().mkpath(marks);
    // The fake ffprobe takes one second, then leaves the "probed" mark and prints a 4 s duration.
    const QString ffprobe = fakeFFmpeg(
        "slow-ffprobe", "sleep 1\ntouch '" + marks +
                            "/probed'\necho '{\"format\":{\"duration\":\"4.000000\"},"
                            "\"streams\":[{\"codec_type\":\"video\",\"pix_fmt\":\"yuv420p\"}]}'\n");
    // The fake ffmpeg first records whether the probed mark existed yet. It then prints time lines
    // at 1 s and 2 s, and writes into its last argument, which the loop leaves in $last, so the
    // job finds an output.
    const QString ffmpegScript =
        fakeFFmpeg("quick-ffmpeg", "if [ -e '" + marks +
                                       "/probed' ]; then echo after; else echo during; fi > '" +
                                       marks + "/started'\n" +
                                       "echo 'frame=1 time=00:00:01.00' >&2\n"
                                       "echo 'frame=2 time=00:00:02.00' >&2\n"
                                       "for last; do :; done\necho jpeg > \"$last\"\n");
    FFmpegRunner fake(ffmpegScript, ffprobe);
    const AppDeps fakeDeps(*api, fake, *history, *log, scratchRoot(), activeJobs);
    JobRunner runner(fakeDeps);
    kwtest::runTask(runner.run(JobInputs{"together", JobRecord::JobType::thumbnail, "clip.mp4"}));

    QFile started(marks + "/started");
    ASSERT_TRUE(started.open(QIODevice::ReadOnly));
    // "during" means ffmpeg started before ffprobe had finished.
    EXPECT_EQ(started.readAll().trimmed(), "during");
    // The 1 s time line brings no report of its own. 35 × 2/4 = 17.5 on top of 30 gives 47.5, and
    // 47 shows that the fraction is dropped.
    QList<int> encoding;
    for (const auto& [status, percent] : kestrel.progress("together")) {
        if (status == "encoding") {
            encoding.append(percent);
        }
    }
    // 2 s of 4: 30 + half of the stage's 35.
    EXPECT_EQ(encoding, (QList<int>{30, 47}));
    EXPECT_EQ(history->record("together")->state, JobRecord::State::completed);
}
