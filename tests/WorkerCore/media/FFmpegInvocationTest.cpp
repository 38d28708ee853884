/*
 * Tests pin the exact ffmpeg and ffprobe argument lists that FFmpegInvocation builds for its three
 * recipes: a ProRes master, a thumbnail of frame 50 and a 400-line H.264 preview. Expected lists
 * are assembled from shared pieces, kInputOptions and kProresHead, so each recipe is checked to
 * start with the input whitelist and end with "-y" and the output path. Other tests cover the
 * encoder chosen from ffmpeg's encoder names, the duration and source probes, the container
 * whitelist, and how SourceFacts add filters or options only where a source needs them.
 */
#include "media/FFmpegInvocation.h"

#include <gtest/gtest.h>

namespace {

// Spaces, both kinds of quote and a comma would break under any shell quoting or splitting; each
// expected list holds the path as one unchanged element.
const QString kInput = QStringLiteral("/scratch/job 7/input \"it's\",1.mov");
// Every recipe ends with "-y" and then this path, so the tests can check the last element.
const QString kOutput = QStringLiteral("/scratch/job 7/out, 'put'.mov");

// Before every input: the local file alone, as one of the accepted containers.
const QStringList kInputOptions = {"-protocol_whitelist", "file", "-format_whitelist",
                                   FFmpegInvocation::acceptedContainers()};

// Fourteen elements shared by every ProRes list: index 7 is the encoder after "-c:v" and index 11
// the scale-and-pad filter, both of which later cases overwrite by position. The filter fits the
// source inside 3840x2160 without stretching and pads the rest, centred.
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

// Sizes follow from kProresHead plus a tail: 14 + 6 audio options + 2 = 22 elements with audio,
// and 14 + "-an" + 2 = 17 without.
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
    // Index 7 is the value after "-c:v" (four whitelist elements, then "-i", the input and
    // "-c:v"), so only the encoder name differs from proresAudio.
    softwareAudio[7] = "prores_aw";
    // Passing "prores_videotoolbox" explicitly gives the same list as passing nothing, and the
    // thumbnail cases show that an encoder argument is ignored outside ProRes.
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

// Besides equality, each case checks that the input appears once, that the output comes last, and
// that a second call returns the same list, so arguments() must not alter the invocation it reads.
TEST(FFmpegInvocationTest, ArgumentListsElementByElement) {
    for (const ArgumentsCase& c : argumentCases()) {
        SCOPED_TRACE(c.name);
        // An empty optional calls the no-argument overload, which the cases show yields the
        // hardware encoder.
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

// Index 14 is the first element after the shared ProRes head: "-c:a" with audio, "-an" without.
// The thumbnail has 4 + 10 = 14 elements and the preview 4 + 15 = 19.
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

// Index 7 is the value after "-vf". The C++ literal "\\," is one backslash, which keeps ffmpeg's
// filtergraph parser from reading the comma inside eq() as a filter separator; 67 characters means
// exactly one, so a doubled escape would give 68.
TEST(FFmpegInvocationTest, ThumbnailFilterHasOneBackslashBeforeTheComma) {
    using Inv = FFmpegInvocation;
    const QString filter = Inv(Inv::ThumbnailFrame50{kInput, kOutput}).arguments()[7];
    EXPECT_EQ(filter.size(), 67);
    EXPECT_EQ(filter.count(u'\\'), 1);
    // "eq(n" is four characters long, so the backslash must sit right after it, and the next check
    // requires the comma to follow.
    EXPECT_EQ(filter.indexOf(u'\\'), filter.indexOf(QStringLiteral("eq(n")) + 4);
    EXPECT_EQ(filter[filter.indexOf(u'\\') + 1], u',');
}

// The hardware encoder is chosen only when its name is in the set; otherwise, an empty set
// included, the answer is "prores_aw", and "prores_ks" is never picked in these cases.
TEST(FFmpegInvocationTest, EncoderChoiceFollowsWhatFFmpegHas) {
    EXPECT_EQ(FFmpegInvocation::proresEncoderFor({"prores_videotoolbox", "prores_aw"}),
              "prores_videotoolbox");
    EXPECT_EQ(FFmpegInvocation::proresEncoderFor({"prores_aw", "prores_ks", "libx264"}),
              "prores_aw");
    EXPECT_EQ(FFmpegInvocation::proresEncoderFor({}), "prores_aw");
}

// ffprobe is asked for errors only and the format duration as a bare value, then gets the same
// whitelist as the encodes, with the source path last.
TEST(FFmpegInvocationTest, ProbeArgumentsEndWithTheSourcePath) {
    EXPECT_EQ(FFmpegInvocation::probeArguments(kInput),
              (QStringList{"-v", "error", "-show_entries", "format=duration", "-of",
                           "default=noprint_wrappers=1:nokey=1"} +
               kInputOptions + QStringList{kInput}));
}

TEST(FFmpegInvocationTest, AcceptedContainersAreMediaAndNeverListsOfOtherFiles) {
    // acceptedContainers() is one comma-joined string, the form "-format_whitelist" takes, so it
    // is split to test membership by name.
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

namespace {

// The defaults describe square pixels, progressive frames and no transfer characteristic, so
// unless a caller passes more, only the pixel format can make a source special.
SourceFacts facts(const QString& pixelFormat, const QString& transfer = {}, int sarNum = 1,
                  int sarDen = 1, const QString& fieldOrder = QStringLiteral("progressive")) {
    SourceFacts f;
    f.hasVideo = true;
    f.pixelFormat = pixelFormat;
    f.colorTransfer = transfer;
    f.sampleAspectNum = sarNum;
    f.sampleAspectDen = sarDen;
    f.fieldOrder = fieldOrder;
    return f;
}

} // namespace

// A plain source keeps each recipe's own list; other sources get only what
// they need added.
TEST(FFmpegInvocationTest, ListsAdaptToTheSourceOnlyWhereItNeedsIt) {
    using Inv = FFmpegInvocation;
    const Inv::ProresVideoToolbox prores{kInput, kOutput, false};
    const Inv::ThumbnailFrame50 thumbnail{kInput, kOutput};
    const Inv::PreviewProxy400p preview{kInput, kOutput};
    const QString sw = QStringLiteral("prores_aw");
    const QString hw = QStringLiteral("prores_videotoolbox");
    // Appended for HDR sources: zscale to linear light, float planar RGB, BT.709 primaries, a
    // mobius tone map, then BT.709 transfer and matrix in TV range.
    const QString toneMap = ",zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
                            "tonemap=tonemap=mobius:desat=0,zscale=t=bt709:m=bt709:r=tv";
    // Fits the display aspect in a 400x400 box and makes pixels square: dar 16/9 gives w 400 and h
    // round(400/1.778) = 225; below 1 the height is 400 instead.
    const QString fitted = "scale=w='if(gte(dar,1),400,round(400*dar))'"
                           ":h='if(gte(dar,1),round(400/dar),400)',setsar=1";
    // Height 400 and a width from the display aspect rounded to an even number: dar 16/9 gives
    // round(711.1/2)*2 = 712.
    const QString fourHundred = "scale=w='round(400*dar/2)*2':h=400,setsar=1";
    // A 4:4:4 source with the software encoder gets "-pix_fmt yuv422p10le" inserted at index 10,
    // right before "-vf", moving everything after it by two.
    QStringList prores444 = Inv(prores).arguments(sw);
    prores444.insert(10, "-pix_fmt");
    prores444.insert(11, "yuv422p10le");
    // Index 11 holds the frame-size filter; the width and height set on the recipe below turn
    // 3840x2160 into 640x360 in both scale and pad.
    QStringList smallMaster = Inv(prores).arguments(sw);
    smallMaster[11] = "scale=640:360:force_original_aspect_ratio=decrease,"
                      "pad=640:360:(ow-iw)/2:(oh-ih)/2";
    // lastFrame drops the frame-50 select and uses "-update 1" in place of "-vframes 1", as the
    // last two cases show.
    Inv::ThumbnailFrame50 last = thumbnail;
    last.lastFrame = true;
    Inv::ProresVideoToolbox small = prores;
    small.width = 640;
    small.height = 360;

    const struct {
        const char* name;
        Inv invocation;
        QString encoder;
        QStringList expected;
    } cases[] = {
        {"plain ProRes", Inv(prores, facts("yuv420p")), sw, Inv(prores).arguments(sw)},
        {"plain thumbnail", Inv(thumbnail, facts("yuvj420p")), sw, Inv(thumbnail).arguments()},
        {"plain preview", Inv(preview, facts("yuv420p")), sw, Inv(preview).arguments()},
        {"4:4:4 ProRes, software encoder", Inv(prores, facts("yuv444p")), sw, prores444},
        {"RGB ProRes, hardware encoder", Inv(prores, facts("rgb24")), hw, Inv(prores).arguments()},
        {"ProRes at a test's frame size", Inv(small), sw, smallMaster},
        {"10-bit thumbnail needs nothing", Inv(thumbnail, facts("yuv420p10le")), sw,
         Inv(thumbnail).arguments()},
        {"10-bit preview", Inv(preview, facts("yuv420p10le")), sw,
         kInputOptions + QStringList{"-i", kInput, "-vf", fourHundred + ",format=yuv420p", "-c:v",
                                     "libx264", "-preset", "fast", "-crf", "23", "-movflags",
                                     "+faststart", "-an", "-y", kOutput}},
        {"HDR preview", Inv(preview, facts("yuv420p10le", "smpte2084")), sw,
         kInputOptions + QStringList{"-i",
                                     kInput,
                                     "-vf",
                                     fourHundred + toneMap + ",format=yuv420p",
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "fast",
                                     "-crf",
                                     "23",
                                     "-colorspace",
                                     "bt709",
                                     "-color_primaries",
                                     "bt709",
                                     "-color_trc",
                                     "bt709",
                                     "-movflags",
                                     "+faststart",
                                     "-an",
                                     "-y",
                                     kOutput}},
        {"interlaced preview", Inv(preview, facts("yuv420p", {}, 1, 1, "tt")), sw,
         kInputOptions + QStringList{"-i", kInput, "-vf",
                                     "yadif=deint=interlaced," + fourHundred + ",format=yuv420p",
                                     "-c:v", "libx264", "-preset", "fast", "-crf", "23",
                                     "-movflags", "+faststart", "-an", "-y", kOutput}},
        {"anamorphic thumbnail", Inv(thumbnail, facts("yuv420p", {}, 4, 3)), sw,
         kInputOptions + QStringList{"-i", kInput, "-vf", "select=eq(n\\,50)," + fitted, "-vframes",
                                     "1", "-q:v", "2", "-y", kOutput}},
        {"HLG thumbnail of the last frame", Inv(last, facts("yuv420p10le", "arib-std-b67")), sw,
         kInputOptions + QStringList{"-i", kInput, "-vf", fitted + toneMap, "-update", "1", "-q:v",
                                     "2", "-y", kOutput}},
        {"plain thumbnail of the last frame", Inv(last, facts("yuv420p")), sw,
         kInputOptions + QStringList{"-i", kInput, "-vf",
                                     "scale=400:400:force_original_aspect_ratio=decrease",
                                     "-update", "1", "-q:v", "2", "-y", kOutput}},
    };
    // A 10-bit or HDR preview swaps "scale=-2:400" for the even-width scale and ends with
    // format=yuv420p; PQ ("smpte2084") and HLG ("arib-std-b67") add the tone map, and the HDR
    // preview also tags BT.709 after "-crf"; field order "tt" puts yadif first; a 4:3 sample
    // aspect switches the thumbnail to the fitted scale.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.invocation.arguments(c.encoder), c.expected);
    }
}

// The source probe must request "-of json" and name the path once, last.
TEST(FFmpegInvocationTest, SourceProbeAsksForJsonWithThePathLast) {
    const QStringList arguments = FFmpegInvocation::sourceProbeArguments(kInput);
    EXPECT_EQ(arguments.last(), kInput);
    EXPECT_EQ(arguments.count(kInput), 1);
    EXPECT_EQ(arguments[arguments.indexOf("-of") + 1], "json");
}
