/*
 * Tests how FailureSummary turns a long failure text into one line. The head, the text before the
 * first ": " on the first line, is kept. After it comes the last later line that names a cause,
 * with ffmpeg noise and component addresses removed. Texts longer than maxLength are cut with an
 * ellipsis. compose builds the full text that shortReason takes apart.
 */
#include "engine/FailureSummary.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

// The cases show several rules. The "[name @ 0x…]" prefix becomes "name: ". A file-path prefix
// before the cause is dropped, but a path in a single line is kept. Statistics, "Conversion
// failed!" and blank lines are skipped. A component-named line wins over ffmpeg's generic lines
// after it. If only noise follows, the head stands alone without its colon. With no head, the
// first line itself is joined to the last. The hls whitelist message is rewritten to name only
// that container.
TEST(FailureSummary, ShortReasonIsTheHeadAndTheLastLineThatSaysWhy) {
    const struct {
        const char* name;
        QString full;
        QString expected;
    } cases[] = {
        {"ffmpeg on a file that is no video",
         "ffmpeg exited 1: [mov,mp4,m4a,3gp,3g2,mj2 @ 0x55e65c0b4900] moov atom not found\n"
         "/tmp/scratch/job-7/input.mov: Invalid data found when processing input",
         "ffmpeg exited 1: Invalid data found when processing input"},
        {"closing line and statistics are skipped",
         "ffmpeg exited 1: Input #0, mov, from 'input.mov':\n"
         "[libx264 @ 0x5581d2] height not divisible by 2 (400x301)\n"
         "Error initializing output stream 0:0 -- Error while opening encoder\n"
         "frame=    0 fps=0.0 q=0.0 Lsize=       0kB time=00:00:00.00 bitrate=N/A\n"
         "video:0kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB\n"
         "Conversion failed!\n"
         "\n",
         "ffmpeg exited 1: libx264: height not divisible by 2 (400x301)"},
        {"the encoder's cause, not ffmpeg's generic lines after it",
         "ffmpeg exited 1: Stream mapping:\n"
         "  Stream #0:0 -> #0:0 (h264 (native) -> prores (prores_aw))\n"
         "[prores_aw @ 0x556b3bf13600] encoding with ProRes Proxy/LT/422/422 HQ (apco, apcs, "
         "apcn, ap4h) profile, need YUV422P10 input\n"
         "[prores_aw @ 0x556b3b9d61c0] ff_frame_thread_encoder_init failed\n"
         "Error initializing output stream 0:0 -- Error while opening encoder for output stream "
         "#0:0 - maybe incorrect parameters such as bit_rate, rate, width or height\n"
         "Conversion failed!",
         "ffmpeg exited 1: prores_aw: encoding with ProRes Proxy/LT/422/422 HQ (apco, apcs, apcn, "
         "ap4h) profile, need YUV422P10 input"},
        {"a generic line when nothing after the report names a cause",
         "ffmpeg exited 1: Input #0, mov, from 'input.mov':\n"
         "  Stream #0:0: Video: h264\n"
         "Error initializing output stream 0:0 -- Error while opening encoder\n"
         "Conversion failed!",
         "ffmpeg exited 1: Error initializing output stream 0:0 -- Error while opening encoder"},
        {"a component's address is dropped, its name kept",
         "ffmpeg exited 1: Stream mapping:\n[libx264 @ 0x5581d2] height not divisible by 2",
         "ffmpeg exited 1: libx264: height not divisible by 2"},
        {"only noise after the head", "ffmpeg exited 137: \nConversion failed!",
         "ffmpeg exited 137"},
        {"a single line stays as it is", "Server error (500): upstream down",
         "Server error (500): upstream down"},
        {"a single line with a path keeps it",
         "Cannot create folder: /srv/scratch/j1: mkdir failed",
         "Cannot create folder: /srv/scratch/j1: mkdir failed"},
        {"no head", "first line\nlast words", "first line: last words"},
        {"a container outside the accepted list names itself, not the whole list",
         "ffmpeg exited 1: [hls @ 0x5562c93bc940] Format not on whitelist "
         "'mov,matroska,avi,mpegts'\n"
         "/tmp/scratch/job-7/input.mov: Invalid argument",
         "ffmpeg exited 1: Source container hls is not accepted (it may name other files)"},
    };
    // SCOPED_TRACE names the failing case, since every case goes through the same EXPECT_EQ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FailureSummary::shortReason(c.full), c.expected);
    }
}

TEST(FailureSummary, LongReasonsAreCutWithAnEllipsis) {
    // The long last line is the cause that gets cut, while the head stays whole at the front.
    const QString longLine(500, QLatin1Char('x'));
    const QString reason = FailureSummary::shortReason("ffmpeg exited 1: a\n" + longLine);
    EXPECT_EQ(reason.size(), FailureSummary::maxLength);
    EXPECT_TRUE(reason.startsWith("ffmpeg exited 1: xxx"));
    // U+2026 is the single-character ellipsis, so the cut text plus the mark is exactly maxLength
    // characters.
    EXPECT_EQ(reason.back(), QChar(0x2026));
}

TEST(FailureSummary, ComposeIsWhatShortReasonTakesApart) {
    // compose joins head and detail with ": ", the separator that shortReason splits the head on.
    const QString full = FailureSummary::compose("ffmpeg exited 2", "line one\nline two");
    EXPECT_EQ(full, "ffmpeg exited 2: line one\nline two");
    // In the round trip, "line one" is dropped and only the last line that says why is kept after
    // the head.
    EXPECT_EQ(FailureSummary::shortReason(full), "ffmpeg exited 2: line two");
}
