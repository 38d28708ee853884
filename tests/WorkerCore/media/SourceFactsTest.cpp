/*
 * Table-driven check of SourceFacts::fromProbeJson: each case is an ffprobe-style JSON text with
 * the expected readability and derived flags. The cases show that plain needs a video stream that
 * is yuv420p, not HDR, not interlaced and has square or unknown pixel aspect. Unreadable cases (no
 * "format" object, or not JSON at all) only check that nothing is returned. Duration, parsed from
 * the format section's string, is checked after the loop.
 */
#include "media/SourceFacts.h"

#include <gtest/gtest.h>

TEST(SourceFacts, ReadFromFfprobesJson) {
    // readable is whether a value is returned at all; the other flags are compared only for
    // readable cases, so their values on unreadable rows are never looked at.
    const struct {
        const char* name;
        QByteArray json;
        bool readable;
        bool hasVideo;
        bool plain;
        bool hdr;
        bool square;
        bool interlaced;
    } cases[] = {
        {"plain H.264 with audio",
         R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","pix_fmt":"yuv420p",
             "sample_aspect_ratio":"1:1","field_order":"progressive"}],
             "format":{"duration":"2.400000"}})",
         true, true, true, false, true, false},
        {"HDR PQ 10-bit",
         R"({"streams":[{"codec_type":"video","pix_fmt":"yuv420p10le",
             "color_transfer":"smpte2084"}],"format":{"duration":"2.4"}})",
         true, true, false, true, true, false},
        {"HLG", R"({"streams":[{"codec_type":"video","pix_fmt":"yuv420p",
             "color_transfer":"arib-std-b67"}],"format":{}})",
         true, true, false, true, true, false},
        {"anamorphic", R"({"streams":[{"codec_type":"video","pix_fmt":"yuv420p",
             "sample_aspect_ratio":"4:3"}],"format":{}})",
         true, true, false, false, false, false},
        {"unknown aspect counts as square", R"({"streams":[{"codec_type":"video",
             "pix_fmt":"yuv420p","sample_aspect_ratio":"0:1"}],"format":{}})",
         true, true, true, false, true, false},
        {"interlaced", R"({"streams":[{"codec_type":"video","pix_fmt":"yuv420p",
             "field_order":"tt"}],"format":{}})",
         true, true, false, false, true, true},
        {"audio only", R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"1.0"}})", true,
         false, false, false, true, false},
        {"not media: no format section", R"({})", false, false, false, false, true, false},
        {"not JSON", "4.000000\n", false, false, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SourceFacts> facts = SourceFacts::fromProbeJson(c.json);
        // ASSERT_EQ ends the whole test at the first case whose readability is wrong, and the
        // trace names that case.
        ASSERT_EQ(facts.has_value(), c.readable);
        if (!facts) {
            continue;
        }
        EXPECT_EQ(facts->hasVideo, c.hasVideo);
        EXPECT_EQ(facts->isPlain(), c.plain);
        EXPECT_EQ(facts->isHdr(), c.hdr);
        EXPECT_EQ(facts->hasSquarePixels(), c.square);
        EXPECT_EQ(facts->isInterlaced(), c.interlaced);
    }
    // "2.400000" in the format section must parse to 2.4; the dereference relies on case 0 being
    // readable.
    EXPECT_DOUBLE_EQ(*SourceFacts::fromProbeJson(cases[0].json)->duration, 2.4);
    // cases[2] is the HLG one, whose format section has no duration, so duration must be empty
    // rather than zero.
    EXPECT_FALSE(SourceFacts::fromProbeJson(cases[2].json)->duration);
}
