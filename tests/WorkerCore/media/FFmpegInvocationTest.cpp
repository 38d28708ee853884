#include "media/FFmpegInvocation.h"

#include <gtest/gtest.h>

namespace {

const QString kInput = QStringLiteral("/scratch/job 7/input \"it's\",1.mov");
const QString kOutput = QStringLiteral("/scratch/job 7/out, 'put'.mov");

// Before every input: the local file alone, as one of the accepted containers.
const QStringList kInputOptions = {"-protocol_whitelist", "file", "-format_whitelist",
                                   FFmpegInvocation::acceptedContainers()};

const QStringList kProresHead =
    kInputOptions +
    QStringList{
        "-i",
        kInput,
        "-c:v",
        "prores_videotoolbox",
        "-profile:v",
        "0",
        "-vf",
        "scale=3840:2160:force_original_aspect_ratio=decrease,pad=3840:2160:(ow-iw)/2:(oh-ih)/2",
        "-r",
        "25"};

struct ArgumentsCase {
    const char* name;
    FFmpegInvocation invocation;
    std::optional<QString> proresEncoder; // none: the default list
    QStringList expected;
};

std::vector<ArgumentsCase> argumentCases() {
    using Inv = FFmpegInvocation;
    QStringList proresAudio = kProresHead;
    proresAudio << "-c:a"
                << "pcm_s16le"
                << "-ar"
                << "48000"
                << "-ac"
                << "2"
                << "-y" << kOutput;
    QStringList proresSilent = kProresHead;
    proresSilent << "-an"
                 << "-y" << kOutput;
    QStringList softwareAudio = proresAudio;
    softwareAudio[7] = "prores_aw";
    return {
        {"ProresWithAudio", Inv(Inv::ProresVideoToolbox{kInput, kOutput, true}), {}, proresAudio},
        {"ProresWithoutAudio",
         Inv(Inv::ProresVideoToolbox{kInput, kOutput, false}),
         {},
         proresSilent},
        {"ProresHardwareEncoderExplicit", Inv(Inv::ProresVideoToolbox{kInput, kOutput, false}),
         QStringLiteral("prores_videotoolbox"), proresSilent},
        {"ProresSoftwareFallback", Inv(Inv::ProresVideoToolbox{kInput, kOutput, true}),
         QStringLiteral("prores_aw"), softwareAudio},
        {"Thumbnail",
         Inv(Inv::ThumbnailFrame50{kInput, kOutput}),
         {},
         kInputOptions +
             QStringList{"-i", kInput, "-vf",
                         "select=eq(n\\,50),scale=400:400:force_original_aspect_ratio=decrease",
                         "-vframes", "1", "-q:v", "2", "-y", kOutput}},
        {"ThumbnailIgnoresProresEncoder", Inv(Inv::ThumbnailFrame50{kInput, kOutput}),
         QStringLiteral("prores_aw"),
         kInputOptions +
             QStringList{"-i", kInput, "-vf",
                         "select=eq(n\\,50),scale=400:400:force_original_aspect_ratio=decrease",
                         "-vframes", "1", "-q:v", "2", "-y", kOutput}},
        {"Preview",
         Inv(Inv::PreviewProxy400p{kInput, kOutput}),
         {},
         kInputOptions + QStringList{"-i", kInput, "-vf", "scale=-2:400", "-c:v", "libx264",
                                     "-preset", "fast", "-crf", "23", "-movflags", "+faststart",
                                     "-an", "-y", kOutput}},
    };
}

} // namespace

TEST(FFmpegInvocationTest, ArgumentListsElementByElement) {
    for (const ArgumentsCase& c : argumentCases()) {
        SCOPED_TRACE(c.name);
        const QStringList actual =
            c.proresEncoder ? c.invocation.arguments(*c.proresEncoder) : c.invocation.arguments();
        EXPECT_EQ(actual, c.expected);
        // Paths with spaces, quotes and commas stay single, untouched elements.
        EXPECT_EQ(actual.count(kInput), 1);
        EXPECT_EQ(actual.last(), kOutput);
        // Each reading gives the same list.
        EXPECT_EQ(actual, c.proresEncoder ? c.invocation.arguments(*c.proresEncoder)
                                          : c.invocation.arguments());
    }
}

TEST(FFmpegInvocationTest, ProresAudioElementsAndLengths) {
    using Inv = FFmpegInvocation;
    const QStringList withAudio = Inv(Inv::ProresVideoToolbox{kInput, kOutput, true}).arguments();
    ASSERT_EQ(withAudio.size(), 22);
    EXPECT_EQ(withAudio[14], "-c:a");
    EXPECT_EQ(withAudio[21], kOutput);
    const QStringList silent = Inv(Inv::ProresVideoToolbox{kInput, kOutput, false}).arguments();
    ASSERT_EQ(silent.size(), 17);
    EXPECT_EQ(silent[14], "-an");
    EXPECT_EQ(silent[16], kOutput);
    EXPECT_EQ(Inv(Inv::ThumbnailFrame50{kInput, kOutput}).arguments().size(), 14);
    EXPECT_EQ(Inv(Inv::PreviewProxy400p{kInput, kOutput}).arguments().size(), 19);
}

TEST(FFmpegInvocationTest, ThumbnailFilterHasOneBackslashBeforeTheComma) {
    using Inv = FFmpegInvocation;
    const QString filter = Inv(Inv::ThumbnailFrame50{kInput, kOutput}).arguments()[7];
    EXPECT_EQ(filter.size(), 67);
    EXPECT_EQ(filter.count(u'\\'), 1);
    EXPECT_EQ(filter.indexOf(u'\\'), filter.indexOf(QStringLiteral("eq(n")) + 4);
    EXPECT_EQ(filter[filter.indexOf(u'\\') + 1], u',');
}

TEST(FFmpegInvocationTest, EncoderChoiceFollowsWhatFFmpegHas) {
    EXPECT_EQ(FFmpegInvocation::proresEncoderFor({"prores_videotoolbox", "prores_aw"}),
              "prores_videotoolbox");
    EXPECT_EQ(FFmpegInvocation::proresEncoderFor({"prores_aw", "prores_ks", "libx264"}),
              "prores_aw");
    EXPECT_EQ(FFmpegInvocation::proresEncoderFor({}), "prores_aw");
}

TEST(FFmpegInvocationTest, ProbeArgumentsEndWithTheSourcePath) {
    EXPECT_EQ(FFmpegInvocation::probeArguments(kInput),
              (QStringList{"-v", "error", "-show_entries", "format=duration", "-of",
                           "default=noprint_wrappers=1:nokey=1"} +
               kInputOptions + QStringList{kInput}));
}

TEST(FFmpegInvocationTest, AcceptedContainersAreMediaAndNeverListsOfOtherFiles) {
    const QStringList accepted = FFmpegInvocation::acceptedContainers().split(u',');
    for (const char* media : {"mov", "matroska", "avi", "mpegts", "mpeg", "mxf", "dv", "wav", "flv",
                              "ogg", "png_pipe", "jpeg_pipe"}) {
        EXPECT_TRUE(accepted.contains(QLatin1String(media))) << media;
    }
    // ffmpeg would open the files or addresses these name, or generate input.
    for (const char* reference :
         {"hls", "dash", "concat", "imf", "webm_dash_manifest", "image2", "sdp", "rtsp", "rtp",
          "lavfi", "svg_pipe", "tee", "data", "ffmetadata"}) {
        EXPECT_FALSE(accepted.contains(QLatin1String(reference))) << reference;
    }
}
