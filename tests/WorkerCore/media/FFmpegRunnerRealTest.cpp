// The three recipes run by the real ffmpeg on small generated clips, checked
// with ffprobe.
#include "MediaTools.h"
#include "RunTask.h"
#include "TestClip.h"
#include "media/FFmpegRunner.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <memory>

namespace {

using Inv = FFmpegInvocation;

using kwtest::runTool;
using kwtest::topLevelBoxes;

// Fixture shared by every test here: the suite's setup finds both tools once and makes two clips
// in one temporary directory, and each test reads those clips and writes its own outputs beside
// them.
class FFmpegRunnerRealTest : public ::testing::Test {
protected:
    // Runs once before any test. If either tool is missing it returns before creating the
    // directory. A clip that fails to generate is reported with ADD_FAILURE but the directory
    // still exists, so the tests then run and fail on the missing input instead of skipping.
    static void SetUpTestSuite() {
        s_ffmpeg = QStandardPaths::findExecutable("ffmpeg");
        s_ffprobe = QStandardPaths::findExecutable("ffprobe");
        if (s_ffmpeg.isEmpty() || s_ffprobe.isEmpty()) {
            return;
        }
        // The directory exists only once both tools have been found, and SetUp relies on that.
        s_dir = std::make_unique<QTemporaryDir>();
        // 3 s for the thumbnail (frame 50) and the preview; 0.4 s keeps the 4K ProRes encodes
        // short.
        for (const auto& [name, seconds] : {std::pair{"source.mp4", "3"}, {"short.mp4", "0.4"}}) {
            // 44.1 kHz, so the ProRes recipe's resampling to 48 kHz shows.
            kwtest::TestClip clip;
            // 1280x720 is 16:9, so a thumbnail fitted inside 400 should come out about 400x225;
            // the ratio check in the thumbnail test depends on this size.
            clip.size = QStringLiteral("1280x720");
            clip.seconds = QString::fromLatin1(seconds);
            clip.audioSampleRate = 44100;
            // makeTestClip gives an empty string on success and a message otherwise.
            const QString error = kwtest::makeTestClip(s_dir->filePath(name), clip);
            if (!error.isEmpty()) {
                ADD_FAILURE() << error.toStdString();
            }
        }
    }

    // Resetting the pointer destroys the QTemporaryDir, which by default removes the directory and
    // every clip and output in it.
    static void TearDownTestSuite() { s_dir.reset(); }

    // A null directory means a tool was not found, so each test is skipped rather than failed.
    void SetUp() override {
        if (!s_dir) {
            GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
        }
    }

    static QString path(const QString& name) { return s_dir->filePath(name); }

    // ffprobe's JSON is parsed as one object. If the output is not valid JSON, as for a missing
    // file, the object is empty, so the stream lists below come out empty and the size assertions
    // fail.
    static QJsonObject probe(const QString& file) {
        return QJsonDocument::fromJson(runTool(s_ffprobe, {"-v", "error", "-show_streams",
                                                           "-show_format", "-of", "json", file}))
            .object();
    }

    // Keeps every stream of one codec_type ("video" or "audio") in ffprobe's order; a probe
    // without "streams" gives an empty list.
    static QList<QJsonObject> streams(const QJsonObject& probed, const QString& codecType) {
        QList<QJsonObject> found;
        for (const QJsonValue& stream : probed["streams"].toArray()) {
            if (stream["codec_type"].toString() == codecType) {
                found << stream.toObject();
            }
        }
        return found;
    }

    // ffmpeg's last time figure trails the end by a few frames (25 fps).
    static void expectRisingToTheEnd(const std::vector<double>& fractions,
                                     std::optional<double> duration) {
        // A fatal assertion here leaves only this helper; the calling test goes on, but the
        // failure is still recorded.
        ASSERT_TRUE(duration);
        ASSERT_FALSE(fractions.empty());
        EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
        EXPECT_GE(fractions.front(), 0.0);
        EXPECT_LE(fractions.back(), 1.0);
        // 0.16 s is four frames at 25 fps. For the 3 s source the last fraction must reach 1 -
        // 0.16/3 ≈ 0.947; for the 0.4 s clip it only has to reach 0.6.
        EXPECT_GE(fractions.back(), 1.0 - 0.16 / *duration);
    }

    // Tool paths and the clip directory are set once by SetUpTestSuite and read by all tests.
    static inline QString s_ffmpeg;
    static inline QString s_ffprobe;
    static inline std::unique_ptr<QTemporaryDir> s_dir;
};

} // namespace

TEST_F(FFmpegRunnerRealTest, ProbeGivesTheClipDuration) {
    FFmpegRunner runner(s_ffmpeg, s_ffprobe);
    const std::optional<double> seconds = kwtest::runTask(runner.probeDuration(path("source.mp4")));
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, 3.0, 0.1);
    // A missing file must give no duration rather than a throw or a zero.
    EXPECT_FALSE(kwtest::runTask(runner.probeDuration(path("no-such-file.mp4"))));
}

TEST_F(FFmpegRunnerRealTest, ThumbnailIsOneJpegFittedInside400) {
    FFmpegRunner runner(s_ffmpeg, s_ffprobe);
    const QString output = path("thumbnail.jpg");
    // The duration is passed as the known 3.0 and no progress callback is given; the test only
    // checks what was written.
    kwtest::runTask(runner.run(Inv(Inv::ThumbnailFrame50{path("source.mp4"), output}), 3.0, {}));
    const QList<QJsonObject> video = streams(probe(output), "video");
    ASSERT_EQ(video.size(), 1);
    EXPECT_EQ(video[0]["codec_name"].toString(), "mjpeg");
    const int width = video[0]["width"].toInt();
    const int height = video[0]["height"].toInt();
    // Fitting inside a 400 box makes the longer side exactly 400 and keeps the shorter one within
    // it.
    EXPECT_EQ(std::max(width, height), 400);
    EXPECT_LE(std::min(width, height), 400);
    EXPECT_NEAR(double(width) / height, 16.0 / 9.0, 0.02);
}

TEST_F(FFmpegRunnerRealTest, PreviewIsFastStartH264At400LinesWithoutAudio) {
    FFmpegRunner runner(s_ffmpeg, s_ffprobe);
    const QString output = path("preview.mp4");
    // The duration is probed first so that run can turn ffmpeg's time figures into the fractions
    // 0–1 that reach the callback.
    const std::optional<double> duration =
        kwtest::runTask(runner.probeDuration(path("source.mp4")));
    std::vector<double> fractions;
    kwtest::runTask(runner.run(Inv(Inv::PreviewProxy400p{path("source.mp4"), output}), duration,
                               [&](double f) { fractions.push_back(f); }));
    const QJsonObject probed = probe(output);
    const QList<QJsonObject> video = streams(probed, "video");
    ASSERT_EQ(video.size(), 1);
    EXPECT_EQ(video[0]["codec_name"].toString(), "h264");
    EXPECT_EQ(video[0]["height"].toInt(), 400);
    // Only evenness is checked, not the exact width; 4:2:0 H.264 needs even dimensions.
    EXPECT_EQ(video[0]["width"].toInt() % 2, 0);
    EXPECT_TRUE(streams(probed, "audio").isEmpty());
    // topLevelBoxes maps each top-level MP4 box name to its position. A moov ahead of mdat is what
    // lets a player start before the whole file has arrived.
    const auto boxes = topLevelBoxes(output);
    ASSERT_TRUE(boxes.count("moov"));
    ASSERT_TRUE(boxes.count("mdat"));
    EXPECT_LT(boxes.at("moov"), boxes.at("mdat"));
    expectRisingToTheEnd(fractions, duration);
}

TEST_F(FFmpegRunnerRealTest, ProresMasterIs4kAt25WithAudioOnlyWhenKept) {
    FFmpegRunner runner(s_ffmpeg, s_ffprobe);
    const std::optional<double> duration = kwtest::runTask(runner.probeDuration(path("short.mp4")));
    // Both settings run in one test; SCOPED_TRACE tags every failure with the flag, and each run
    // writes its own output file.
    for (const bool preserveAudio : {true, false}) {
        SCOPED_TRACE(preserveAudio);
        const QString output = path(preserveAudio ? "with-audio.mov" : "silent.mov");
        std::vector<double> fractions;
        kwtest::runTask(
            runner.run(Inv(Inv::ProresVideoToolbox{path("short.mp4"), output, preserveAudio}),
                       duration, [&](double f) { fractions.push_back(f); }));
        const QJsonObject probed = probe(output);
        const QList<QJsonObject> video = streams(probed, "video");
        ASSERT_EQ(video.size(), 1);
        EXPECT_EQ(video[0]["codec_name"].toString(), "prores");
        EXPECT_EQ(video[0]["profile"].toString(), "Proxy");
        EXPECT_EQ(video[0]["width"].toInt(), 3840);
        EXPECT_EQ(video[0]["height"].toInt(), 2160);
        EXPECT_EQ(video[0]["r_frame_rate"].toString(), "25/1");
        const QList<QJsonObject> audio = streams(probed, "audio");
        if (preserveAudio) {
            ASSERT_EQ(audio.size(), 1);
            EXPECT_EQ(audio[0]["codec_name"].toString(), "pcm_s16le");
            // The source is 44.1 kHz, so 48000 here shows the recipe resampled the audio rather
            // than copying it.
            EXPECT_EQ(audio[0]["sample_rate"].toString(), "48000");
            EXPECT_EQ(audio[0]["channels"].toInt(), 2);
        } else {
            EXPECT_TRUE(audio.isEmpty());
        }
        expectRisingToTheEnd(fractions, duration);
    }
}

TEST_F(FFmpegRunnerRealTest, EncodersIncludeWhatTheRecipesNeed) {
    FFmpegRunner runner(s_ffmpeg, s_ffprobe);
    // availableEncoders yields encoder names as ffmpeg lists them; the three checked are the ones
    // the recipes' lists use.
    const QSet<QString> encoders = kwtest::runTask(runner.availableEncoders());
    EXPECT_TRUE(encoders.contains("libx264"));
    EXPECT_TRUE(encoders.contains("prores_aw"));
    EXPECT_TRUE(encoders.contains("pcm_s16le"));
}

// With a missing input and no duration the run must throw ExecutionFailure. ADD_FAILURE is reached
// only if nothing was thrown; any other exception type escapes and gtest reports it as an error.
TEST_F(FFmpegRunnerRealTest, FailedRunCarriesFfmpegsOwnMessage) {
    FFmpegRunner runner(s_ffmpeg, s_ffprobe);
    const QString missing = path("missing.mov");
    try {
        kwtest::runTask(
            runner.run(Inv(Inv::PreviewProxy400p{missing, path("never.mp4")}), std::nullopt, {}));
        ADD_FAILURE() << "run did not fail";
    } catch (const FFmpegRunner::ExecutionFailure& failure) {
        EXPECT_NE(failure.exitCode(), 0);
        EXPECT_TRUE(failure.stderrTail().contains("No such file or directory"))
            << failure.stderrTail().toStdString();
        // The stored tail has its final newline trimmed.
        EXPECT_FALSE(failure.stderrTail().endsWith(u'\n'));
    }
}
