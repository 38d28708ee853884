// A source that is a playlist naming other files: another customer's source
// on this worker, or any video the worker's user can read. The job must fail
// with a text that says so and upload nothing, whatever the tools are.
#include "EngineFixture.h"
#include "engine/JobRunner.h"

class HostileSource : public EngineFixture {};

TEST_F(HostileSource, APlaylistNamingOtherFilesFailsTheJobAndUploadsNothing) {
    // MPEG-TS, which an HLS playlist plays as its segment.
    const QString privateVideo = temp.filePath("private.ts");
    ASSERT_EQ(kwtest::makeTestClip(privateVideo), "");
    ASSERT_TRUE(QDir().mkpath(scratchRoot() + "/other-job"));
    ASSERT_TRUE(QFile::copy(privateVideo, scratchRoot() + "/other-job/input.ts"));

    struct Case {
        const char* id;
        const char* type;
        QString named;
    };
    const Case cases[] = {
        {"absolute", "thumbnail", privateVideo},
        {"sibling", "preview", QStringLiteral("../other-job/input.ts")},
        {"sibling-master", "prores", QStringLiteral("../other-job/input.ts")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        kestrel.setSource(QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:10\n"
                                         "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:3.0,\n%1\n"
                                         "#EXT-X-ENDLIST\n")
                              .arg(c.named)
                              .toUtf8());
        JobRunner runner(*deps);
        EXPECT_ANY_THROW(kwtest::runTask(
            runner.run(JobInputs{c.id, JobRecord::jobTypeFromString(c.type).value(), "clip.mov"})));

        const QString message = QStringLiteral("Source is a playlist (hls), not a media file");
        const auto reports = kestrel.reports(c.id);
        ASSERT_FALSE(reports.isEmpty());
        EXPECT_EQ(reports.last().action, "fail");
        EXPECT_EQ(reports.last().body.value("error_message").toString(), message);
        EXPECT_EQ(kestrel.uploadedBytes(c.id), 0);
        for (const MiniKestrel::Report& report : reports) {
            EXPECT_NE(report.action, "upload");
        }
        EXPECT_EQ(history->record(c.id)->errorMessage, message);
    }
}
