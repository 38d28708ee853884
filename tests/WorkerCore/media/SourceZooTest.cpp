// Sources people upload, made small with ffmpeg, through each recipe as the
// worker runs it (RecipeRun: the recipe's own list, adapted once ffprobe has
// spoken). Outputs are checked with ffprobe, pictures by their content, and
// previews by a real browser.
#include "HeadlessBrowser.h"
#include "MediaTools.h"
#include "RunTask.h"
#include "engine/FailureSummary.h"
#include "engine/JobRunner.h"
#include "media/FFmpegRunner.h"
#include "media/RecipeRun.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace {

using Inv = FFmpegInvocation;

// One generated source and what every recipe's output made from it must show.
struct ZooSource {
    const char* name;       // also the file name
    // Inserted between the common options and the output path, so any inputs, filters and encoder
    // options all go here.
    QStringList make;       // ffmpeg's arguments after the common ones, up to the file name
    // The expected upright, square-pixel size from which output sizes are computed; for example
    // 1440x1080 stored with pixel aspect 4:3 displays as 1920x1080.
    int displayWidth = 320; // upright, square pixels
    int displayHeight = 240;
    // The thumbnail must come from the last frame when this is 50 or fewer.
    int frames = 60;
    bool hdr = false;
    // Non-square pixels or interlaced: the thumbnail's list is adapted as well.
    bool reshaped = false;
    bool preserveAudio = false;
    bool redTopLeft = false;  // the upright picture has a red top-left corner
    // When non-empty the source is first written to "<name>.raw.mp4" and then stream-copied with
    // these options, so only tags change and the pixels stay as encoded.
    QStringList thenCopyWith; // a second pass (stream copy) adding these options
};

QStringList lavfi(const QString& graph) {
    return {"-f", "lavfi", "-i", graph};
}

// 2.4 s at 25 fps: 60 frames, so frame 50 exists.
QStringList pattern(const QString& size, const QString& extra = {}) {
    // testsrc2 at 25 fps cut to 2.4 s; extra is appended to the filter chain, for example
    // ",setfield=tff" or a pixel format.
    return lavfi("testsrc2=size=" + size + ":rate=25" + extra) + QStringList{"-t", "2.4"};
}

// 10-bit HEVC with x265's own logging cut to errors; tags are appended last, after the log level.
QStringList x265(const QStringList& tags = {}) {
    return QStringList{"-c:v",        "libx265",      "-pix_fmt",
                       "yuv420p10le", "-x265-params", "log-level=error"} +
           tags;
}

// The test pattern as HDR: its SDR picture carried into PQ or HLG (BT.2020),
// so a right tone mapping gives back much of its colour.
QStringList hdrPattern(const QString& transfer) {
    // The pattern is converted to float RGB so zscale can re-encode it from BT.709 into the given
    // transfer with BT.2020 primaries, at 10-bit.
    return lavfi("testsrc2=size=320x240:rate=25,format=gbrpf32le,zscale=tin=bt709:min=bt709:"
                 "pin=bt709:rin=full:t=" +
                 transfer + ":p=bt2020:m=bt2020nc:r=tv:npl=100,format=yuv420p10le") +
           QStringList{"-t", "2.4"};
}

// Built anew on each call. The control must stay first, because later sources' colour checks
// compare against the value measured on it.
std::vector<ZooSource> zoo() {
    const QStringList h264 = {"-c:v", "libx264", "-preset", "ultrafast"};
    const QStringList yuv420p = {"-pix_fmt", "yuv420p"};
    const QStringList bt2020 = {"-color_primaries", "bt2020", "-colorspace", "bt2020nc"};
    return {
        {.name = "control.mp4", .make = pattern("320x240") + h264 + yuv420p},
        {.name = "hevc-10bit.mp4", .make = pattern("320x240") + x265()},
        {.name = "hdr-pq.mp4",
         .make = hdrPattern("smpte2084") + x265(bt2020 + QStringList{"-color_trc", "smpte2084"}),
         .hdr = true},
        {.name = "hdr-hlg.mp4",
         .make =
             hdrPattern("arib-std-b67") + x265(bt2020 + QStringList{"-color_trc", "arib-std-b67"}),
         .hdr = true},
        {.name = "h264-444.mp4",
         .make = pattern("320x240") + h264 + QStringList{"-pix_fmt", "yuv444p"}},
        {.name = "png-rgb.mov",
         .make = pattern("320x240") + QStringList{"-c:v", "png", "-pix_fmt", "rgb24"}},
        {.name = "prores-4444-alpha.mov",
         .make = pattern("320x240", ",format=yuva444p10le") +
                 QStringList{"-c:v", "prores_ks", "-profile:v", "4444"}},
        {.name = "dnxhr-10bit-422.mxf",
         .make = pattern("320x240") + QStringList{"-c:v", "dnxhd", "-profile:v", "dnxhr_hqx",
                                                  "-pix_fmt", "yuv422p10le"}},
        {.name = "interlaced-mpeg2.ts",
         .make =
             pattern("720x576", ",setfield=tff") +
             QStringList{"-c:v", "mpeg2video", "-flags", "+ilme+ildct", "-top", "1", "-q:v", "4"},
         .displayWidth = 720,
         .displayHeight = 576,
         .reshaped = true},
        // Upright it is portrait with a red top-left corner; it is stored
        // turned a quarter clockwise and tagged to be turned back.
        {.name = "phone-rotated.mp4",
         .make = lavfi("color=c=gray:size=240x320:rate=25,drawbox=x=0:y=0:w=60:h=80:color=red:"
                       "t=fill,transpose=clock") +
                 QStringList{"-t", "2.4"} + h264 + yuv420p,
         .displayWidth = 240,
         .displayHeight = 320,
         .redTopLeft = true,
         .thenCopyWith = {"-metadata:s:v:0", "rotate=90"}},
        {.name = "anamorphic.mp4",
         .make = lavfi("testsrc2=size=1440x1080:rate=25,setsar=4/3") + QStringList{"-t", "1"} +
                 h264 + yuv420p,
         .displayWidth = 1920,
         .displayHeight = 1080,
         .frames = 25,
         .reshaped = true},
        {.name = "odd-853x479.mov",
         .make = pattern("853x479") + QStringList{"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"},
         .displayWidth = 853,
         .displayHeight = 479},
        {.name = "one-second.mp4",
         .make = lavfi("testsrc2=size=320x240:rate=25") + QStringList{"-t", "1"} + h264 + yuv420p,
         .frames = 25},
        {.name = "still-frame.mp4",
         .make = lavfi("testsrc2=size=320x240:rate=25") + QStringList{"-frames:v", "1"} + h264 +
                 yuv420p,
         .frames = 1},
        {.name = "surround-5.1.mov",
         .make = pattern("320x240") +
                 lavfi("sine=frequency=440:sample_rate=44100,aformat=channel_layouts=5.1") +
                 QStringList{"-t", "2.4"} + h264 + yuv420p + QStringList{"-c:a", "aac"},
         .preserveAudio = true},
    };
}

using kwtest::runTool;

// Probes once and returns the first video stream, or an empty object; with an empty object the
// field checks compare against empty strings and zero and fail. format is filled only when a
// pointer is given.
QJsonObject videoStream(const QString& file, QJsonObject* format = nullptr) {
    const QJsonObject probed =
        QJsonDocument::fromJson(runTool("ffprobe", {"-v", "error", "-show_streams", "-show_format",
                                                    "-of", "json", file}))
            .object();
    if (format) {
        *format = probed["format"].toObject();
    }
    for (const QJsonValue& stream : probed["streams"].toArray()) {
        if (stream["codec_type"].toString() == "video") {
            return stream.toObject();
        }
    }
    return {};
}

// Every audio stream in file order; an unprobeable file gives an empty list.
QList<QJsonObject> audioStreams(const QString& file) {
    QList<QJsonObject> found;
    const QJsonObject probed =
        QJsonDocument::fromJson(
            runTool("ffprobe", {"-v", "error", "-show_streams", "-of", "json", file}))
            .object();
    for (const QJsonValue& stream : probed["streams"].toArray()) {
        if (stream["codec_type"].toString() == "audio") {
            found << stream.toObject();
        }
    }
    return found;
}

// Width over height of one pixel; 1 when untagged. Fitting to whole pixels
// leaves a plain list's output a hair off square (800:801), which no one sees.
double pixelAspect(const QJsonObject& stream) {
    // "4:3" gives 4/3 ≈ 1.333. A missing tag splits to one part and "0:1" has a zero, so both
    // count as 1.0.
    const QStringList parts = stream["sample_aspect_ratio"].toString().split(u':');
    if (parts.size() != 2 || parts[0].toInt() <= 0 || parts[1].toInt() <= 0) {
        return 1.0;
    }
    return parts[0].toDouble() / parts[1].toDouble();
}

// A display matrix left on the output would turn the picture once more.
int rotation(const QJsonObject& stream) {
    // The first Display Matrix entry's rotation is used; a stream without one counts as 0.
    for (const QJsonValue& side : stream["side_data_list"].toArray()) {
        if (side["side_data_type"].toString() == "Display Matrix") {
            return side["rotation"].toInt();
        }
    }
    return 0;
}

// The first frame as displayed, in RGB.
struct Picture {
    int width = 0;
    int height = 0;
    // Packed rows of 3 bytes per pixel, top row first; width and height are what the caller
    // expected, not read from the data.
    QByteArray rgb;
    bool isRed(double fx, double fy) const {
        // fx and fy are fractions across and down. For a 300x400 preview, isRed(0.1, 0.1) reads
        // row 40, column 30, byte (40*300+30)*3 = 36090. An index past the data counts as not red
        // instead of reading out of range.
        const qsizetype at = (qsizetype(fy * height) * width + qsizetype(fx * width)) * 3;
        return at + 2 < rgb.size() && uchar(rgb[at]) > 150 && uchar(rgb[at + 1]) < 90 &&
               uchar(rgb[at + 2]) < 90;
    }
};

// How coloured the picture is: the mean spread between its strongest and
// weakest channel. HDR shown without tone mapping looks washed out: less
// than half the colour of the same pattern in SDR.
double colourfulness(const Picture& picture) {
    double sum = 0;
    const qsizetype pixels = picture.rgb.size() / 3;
    for (qsizetype i = 0; i < pixels; ++i) {
        const uchar r = uchar(picture.rgb[i * 3]);
        const uchar g = uchar(picture.rgb[i * 3 + 1]);
        const uchar b = uchar(picture.rgb[i * 3 + 2]);
        // uchar operands are promoted to int, and max is at least min, so the spread is always
        // 0–255.
        sum += std::max({r, g, b}) - std::min({r, g, b});
    }
    // An empty picture scores 0 rather than dividing by zero.
    return pixels > 0 ? sum / double(pixels) : 0;
}

Picture firstFrame(const QString& file, int width, int height) {
    // Decodes only the first frame to rgb24 on standard output; if the given size differs from the
    // real one the size check fails and isRed reads the wrong pixels.
    Picture picture{width, height,
                    runTool("ffmpeg", {"-v", "error", "-i", file, "-frames:v", "1", "-f",
                                       "rawvideo", "-pix_fmt", "rgb24", "-"})};
    EXPECT_EQ(picture.rgb.size(), qsizetype(width) * height * 3) << file.toStdString();
    return picture;
}

using kwtest::moovBeforeMdat;

// The ProRes masters are checked at this size; one of them at 4K.
constexpr int kMasterWidth = 640;
constexpr int kMasterHeight = 360;

// Builds every zoo source once for all tests; a generation failure is collected rather than
// thrown, so each test then fails in SetUp with the collected messages.
class SourceZoo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_ffmpeg = QStandardPaths::findExecutable("ffmpeg");
        s_ffprobe = QStandardPaths::findExecutable("ffprobe");
        s_dir = std::make_unique<QTemporaryDir>();
        for (const ZooSource& source : zoo()) {
            const QString path = s_dir->filePath(source.name);
            // -y lets reruns overwrite, -nostdin keeps ffmpeg off the test's standard input, and
            // the error log level keeps the captured text to real errors.
            const QStringList common = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
            QString error;
            if (source.thenCopyWith.isEmpty()) {
                runTool("ffmpeg", common + source.make + QStringList{path}, &error);
            } else {
                // Written beside the final file so the second, stream-copy pass can read it.
                const QString raw = path + ".raw.mp4";
                runTool("ffmpeg", common + source.make + QStringList{raw}, &error);
                runTool("ffmpeg",
                        common + QStringList{"-i", raw, "-c", "copy"} + source.thenCopyWith +
                            QStringList{path},
                        &error);
            }
            if (!error.isEmpty()) {
                s_setupError += QString(source.name) + ": " + error + "\n";
            }
        }
        // The audio-only source is not part of the zoo, so only the no-video test uses it.
        QString error;
        runTool("ffmpeg",
                {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:a", "aac",
                 s_dir->filePath("audio-only.m4a")},
                &error);
        s_setupError += error;
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    // Unlike the runner test, missing tools or a failed setup fail each test instead of skipping
    // it.
    void SetUp() override {
        ASSERT_FALSE(s_ffmpeg.isEmpty() || s_ffprobe.isEmpty()) << "ffmpeg is not installed";
        ASSERT_TRUE(s_setupError.isEmpty()) << s_setupError.toStdString();
    }

    static QString source(const ZooSource& s) { return s_dir->filePath(s.name); }
    static QString output(const ZooSource& s, const QString& suffix) {
        return s_dir->filePath(QString(s.name) + suffix);
    }

    static inline QString s_ffmpeg;
    static inline QString s_ffprobe;
    static inline QString s_setupError;
    static inline std::unique_ptr<QTemporaryDir> s_dir;
};

} // namespace

TEST_F(SourceZoo, PreviewsAreBrowserReadyH264AtFourHundredLines) {
    FFmpegRunner runner(s_ffmpeg, s_ffprobe);
    QStringList previews;
    double controlColour = 0; // the control comes first
    for (const ZooSource& s : zoo()) {
        SCOPED_TRACE(s.name);
        const QString out = output(s, ".preview.mp4");
        // Goes through RecipeRun so any adaptation happens as in the worker; outcome.adapted tells
        // whether the recipe's own list was changed.
        const RecipeRun::Outcome outcome =
            kwtest::runTask(RecipeRun::run(runner, Inv::PreviewProxy400p{source(s), out}, {}, {}));
        previews << out;
        const QJsonObject video = videoStream(out);
        EXPECT_EQ(video["codec_name"].toString(), "h264");
        EXPECT_TRUE(QStringList({"High", "Main", "Constrained Baseline", "Baseline"})
                        .contains(video["profile"].toString()))
            << video["profile"].toString().toStdString();
        // 8-bit 4:2:0; full range (from a JPEG-coded source) plays as well.
        EXPECT_TRUE(QStringList({"yuv420p", "yuvj420p"}).contains(video["pix_fmt"].toString()))
            << video["pix_fmt"].toString().toStdString();
        // ffprobe reports the H.264 level times ten, so 41 is level 4.1.
        EXPECT_LE(video["level"].toInt(), 41);
        EXPECT_EQ(video["height"].toInt(), 400);
        // Height 400 and width rounded to an even number: 320x240 gives 533.3, halved 266.7,
        // rounded 267, so 534; 1920x1080 gives 712; 240x320 gives 300.
        const int width = 2 * int(std::lround(400.0 * s.displayWidth / s.displayHeight / 2.0));
        EXPECT_EQ(video["width"].toInt(), width);
        EXPECT_NEAR(pixelAspect(video), 1.0, 0.01);
        EXPECT_EQ(rotation(video), 0);
        EXPECT_TRUE(audioStreams(out).isEmpty());
        EXPECT_TRUE(moovBeforeMdat(out));
        // Measured here and read by the HDR sources later in the loop, which works only because
        // the control comes first.
        if (s.name == QString("control.mp4")) {
            controlColour = colourfulness(firstFrame(out, width, 400));
        }
        if (s.hdr) {
            EXPECT_TRUE(outcome.adapted);
            EXPECT_EQ(video["color_transfer"].toString(), "bt709");
            EXPECT_EQ(video["color_primaries"].toString(), "bt709");
            EXPECT_EQ(video["color_space"].toString(), "bt709");
            // Less than half the control's colour would mean the HDR picture was not tone mapped.
            EXPECT_GT(colourfulness(firstFrame(out, width, 400)), controlColour / 2);
        }
        if (s.redTopLeft) {
            const Picture picture = firstFrame(out, width, 400);
            EXPECT_TRUE(picture.isRed(0.1, 0.1));
            EXPECT_FALSE(picture.isRed(0.1, 0.9));
            EXPECT_FALSE(picture.isRed(0.9, 0.1));
        }
    }

    // The browser is asked before the skip check, so all ffprobe and picture expectations above
    // are already recorded even when the skip happens.
    QString error;
    const QMap<QString, kwtest::HeadlessBrowser::Verdict> verdicts =
        kwtest::HeadlessBrowser::judgeVideos(previews, &error);
    if (kwtest::HeadlessBrowser::executable().isEmpty()) {
        GTEST_SKIP() << "chromium is not installed; `make test` installs it";
    }
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    for (const QString& preview : previews) {
        SCOPED_TRACE(preview.toStdString());
        // Every preview must have a verdict; a missing one ends the test.
        ASSERT_TRUE(verdicts.contains(preview));
        EXPECT_TRUE(verdicts[preview].playable) << verdicts[preview].detail.toStdString();
    }
}

TEST_F(SourceZoo, ThumbnailsAreUprightSquarePixelJpegsFromFrameFiftyOrTheLast) {
    FFmpegRunner runner(s_ffmpeg, s_ffprobe);
    double controlColour = 0; // the control comes first
    for (const ZooSource& s : zoo()) {
        SCOPED_TRACE(s.name);
        const QString out = output(s, ".thumbnail.jpg");
        const RecipeRun::Outcome outcome =
            kwtest::runTask(RecipeRun::run(runner, Inv::ThumbnailFrame50{source(s), out}, {}, {}));
        // Sources with 25 or 1 frames have no frame 50, so the last frame must be used; the
        // 60-frame sources must not use it.
        EXPECT_EQ(outcome.fromLastFrame, s.frames <= 50);
        // Only HDR and reshaped (non-square or interlaced) sources need the thumbnail list
        // adapted; every other source must go through the plain list.
        EXPECT_EQ(outcome.adapted, s.hdr || s.reshaped);
        const QJsonObject video = videoStream(out);
        EXPECT_EQ(video["codec_name"].toString(), "mjpeg");
        const bool wide = s.displayWidth >= s.displayHeight;
        // Fitted inside 400: 320x240 gives 400x300, 240x320 gives 300x400, 1920x1080 gives
        // 400x225, 853x479 gives 400x224.6, so 225.
        const int width = wide ? 400 : int(std::lround(400.0 * s.displayWidth / s.displayHeight));
        const int height = wide ? int(std::lround(400.0 * s.displayHeight / s.displayWidth)) : 400;
        // The plain list rounds down, the adapted one to the nearest pixel.
        EXPECT_NEAR(video["width"].toInt(), width, 1);
        EXPECT_NEAR(video["height"].toInt(), height, 1);
        EXPECT_NEAR(pixelAspect(video), 1.0, 0.01);
        // The probed size is used, not the computed one, since one pixel of difference is allowed.
        const Picture picture = firstFrame(out, video["width"].toInt(), video["height"].toInt());
        if (s.name == QString("control.mp4")) {
            controlColour = colourfulness(picture);
        }
        if (s.hdr) {
            EXPECT_GT(colourfulness(picture), controlColour / 2);
        }
        if (s.redTopLeft) {
            EXPECT_TRUE(picture.isRed(0.1, 0.1));
            EXPECT_FALSE(picture.isRed(0.1, 0.9));
            EXPECT_FALSE(picture.isRed(0.9, 0.1));
        }
    }
}

TEST_F(SourceZoo, ProresMastersAreProxy422TenBitFromAnyPixelFormat) {
    FFmpegRunner runner(s_ffmpeg, s_ffprobe);
    for (const ZooSource& s : zoo()) {
        SCOPED_TRACE(s.name);
        // The 4:4:4 source once at the full 4K frame.
        const bool full = s.name == QString("h264-444.mp4");
        Inv::ProresVideoToolbox op{source(s), output(s, ".master.mov"), s.preserveAudio};
        if (!full) {
            op.width = kMasterWidth;
            op.height = kMasterHeight;
        }
        kwtest::runTask(RecipeRun::run(runner, op, {}, {}));
        const QJsonObject video = videoStream(op.output);
        EXPECT_EQ(video["codec_name"].toString(), "prores");
        EXPECT_EQ(video["profile"].toString(), "Proxy");
        // apco is the QuickTime codec tag for ProRes Proxy.
        EXPECT_EQ(video["codec_tag_string"].toString(), "apco");
        EXPECT_EQ(video["pix_fmt"].toString(), "yuv422p10le");
        EXPECT_EQ(video["width"].toInt(), full ? 3840 : kMasterWidth);
        EXPECT_EQ(video["height"].toInt(), full ? 2160 : kMasterHeight);
        EXPECT_EQ(video["r_frame_rate"].toString(), "25/1");
        EXPECT_EQ(rotation(video), 0);
        const QList<QJsonObject> audio = audioStreams(op.output);
        if (s.preserveAudio) {
            ASSERT_EQ(audio.size(), 1);
            EXPECT_EQ(audio[0]["codec_name"].toString(), "pcm_s16le");
            EXPECT_EQ(audio[0]["sample_rate"].toString(), "48000");
            EXPECT_EQ(audio[0]["channels"].toInt(), 2);
        } else {
            EXPECT_TRUE(audio.isEmpty());
        }
        if (s.redTopLeft) {
            // Portrait, fitted in the frame's height and centred.
            const int contentWidth = kMasterHeight * s.displayWidth / s.displayHeight;
            const double left = double(kMasterWidth - contentWidth) / 2 / kMasterWidth;
            const Picture picture = firstFrame(op.output, kMasterWidth, kMasterHeight);
            const double across = double(contentWidth) / kMasterWidth;
            EXPECT_TRUE(picture.isRed(left + 0.1 * across, 0.1));
            EXPECT_FALSE(picture.isRed(left + 0.1 * across, 0.9));
            EXPECT_FALSE(picture.isRed(left + 0.9 * across, 0.1));
        }
    }
}

TEST_F(SourceZoo, ASourceWithoutVideoFailsWithThatReasonInEveryRecipe) {
    FFmpegRunner runner(s_ffmpeg, s_ffprobe);
    const QString audio = s_dir->filePath("audio-only.m4a");
    // All three recipes get the same audio-only input; each writes to its own path.
    const std::vector<Inv::Op> ops = {
        Inv::PreviewProxy400p{audio, s_dir->filePath("audio.mp4")},
        Inv::ThumbnailFrame50{audio, s_dir->filePath("audio.jpg")},
        Inv::ProresVideoToolbox{audio, s_dir->filePath("audio.mov"), true, kMasterWidth,
                                kMasterHeight},
    };
    for (const Inv::Op& op : ops) {
        // The variant's index tags each failure with the recipe.
        SCOPED_TRACE(op.index());
        try {
            kwtest::runTask(RecipeRun::run(runner, op, {}, {}));
            ADD_FAILURE() << "the run did not fail";
        } catch (const FFmpegRunner::NoVideoStreamFailure& failure) {
            // Any other exception type escapes the catch, and gtest reports it as an error.
            EXPECT_EQ(JobRunner::failureMessage(failure), "Source has no video stream");
        }
    }
}

// The recipe's own list on a 4:4:4 source: the failure's short reason is
// the encoder's line that says why, and the tail has no version banner.
TEST_F(SourceZoo, AFailedRunIsSummedUpByTheLineThatNamesTheCause) {
    // runner.run is called directly, bypassing RecipeRun, so the unadapted list reaches the
    // encoder with 4:4:4 input and must fail.
    FFmpegRunner runner(s_ffmpeg, s_ffprobe);
    const QString input = s_dir->filePath("h264-444.mp4");
    const Inv plain(Inv::ProresVideoToolbox{input, s_dir->filePath("plain.mov"), false,
                                            kMasterWidth, kMasterHeight});
    try {
        kwtest::runTask(runner.run(plain, std::nullopt, {}));
        ADD_FAILURE() << "the plain list did not fail on 4:4:4";
    } catch (const FFmpegRunner::ExecutionFailure& failure) {
        // The short reason is taken from the message that JobRunner builds from the failure.
        const QString reason = FailureSummary::shortReason(JobRunner::failureMessage(failure));
        EXPECT_TRUE(reason.startsWith("ffmpeg exited 1: prores_aw: ")) << reason.toStdString();
        EXPECT_TRUE(reason.endsWith("need YUV422P10 input")) << reason.toStdString();
        // The tail keeps ffmpeg's description of the input but not its version banner or build
        // configuration.
        EXPECT_FALSE(failure.stderrTail().contains("ffmpeg version"));
        EXPECT_FALSE(failure.stderrTail().contains("configuration:"));
        EXPECT_TRUE(failure.stderrTail().contains("Input #0"));
    }
}
