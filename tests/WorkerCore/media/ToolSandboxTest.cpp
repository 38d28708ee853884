// The confinement of the ffmpeg and ffprobe children, tried as an attacker
// would: a tool that attempts to leave its job's folder, read secrets, reach
// the network or the worker, and the real recipes run confined.
#include "media/ToolSandbox.h"

#include "QtPrinters.h"
#include "RunTask.h"
#include "TestClip.h"
#include "media/FFmpegRunner.h"
#include "media/SourceSniffer.h"
#include "media/ToolSandboxError.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>

using namespace std::chrono_literals;

namespace {

using Inv = FFmpegInvocation;

// Builds a sandbox in automatic mode from the support detected on this machine, so it confines
// whenever the kernel can; the limits pass through unchanged, and the default is an empty set.
ToolSandbox confinedSandbox(ToolSandbox::Limits limits = {}) {
    return ToolSandbox(ToolSandboxMode::automatic, ToolSandbox::detectSupport(), limits);
}

// Each test gets a fresh temporary folder holding a "job" folder and an "outside" folder beside
// it; everything outside "job" stands for what a tool must not reach. Tests are skipped, not
// failed, when detectSupport reports that this kernel cannot confine, and the printed reason comes
// straight from that support.
class ToolSandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(job()));
        ASSERT_TRUE(QDir().mkpath(path("outside")));
        m_support = ToolSandbox::detectSupport();
        if (!m_support.available()) {
            GTEST_SKIP() << "this kernel cannot confine: "
                         << m_support.unavailableReason.toStdString();
        }
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString job() const { return path("job"); }

    // An ASSERT in a void helper returns only from the helper, so a failed open records a failure
    // while the calling test goes on. The executable flag gives the owner read, write and execute,
    // which the runner needs to start the written scripts as tools.
    void writeFile(const QString& file, const QByteArray& bytes, bool executable = false) const {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        if (executable) {
            QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }

    // key=value lines the hostile tool left in its job folder.
    std::map<QString, QString> results() const {
        std::map<QString, QString> found;
        QFile file(QDir(job()).filePath("results.txt"));
        // With no results file the map stays empty, so the caller's find fails its ASSERT_NE on
        // the first attempt.
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                const qsizetype eq = line.indexOf('=');
                // eq > 0 drops lines without '=' and lines starting with it, including the empty
                // piece split off after the final newline; "read-token=denied" becomes key
                // "read-token" with value "denied".
                if (eq > 0) {
                    found[QString::fromUtf8(line.left(eq))] = QString::fromUtf8(line.mid(eq + 1));
                }
            }
        }
        return found;
    }

    QTemporaryDir m_dir;
    // Kept so a test can check which Landlock ABI the kernel offers.
    ToolSandbox::Support m_support;
};

TEST_F(ToolSandboxTest, AHostileToolReachesNothingOutsideItsJobFolderAndStillEnds) {
    QTcpServer tcp;
    // Listening without a port lets the system choose one; serverPort() then fills the script's
    // %3.
    ASSERT_TRUE(tcp.listen(QHostAddress::LocalHost));
    QLocalServer unixSocket;
    ASSERT_TRUE(unixSocket.listen(path("worker.sock")));
    writeFile(path("token"), "secret-token\n");
    writeFile(QDir(job()).filePath("input.mov"), "not really a movie");
    writeFile(QDir(job()).filePath("helper.sh"), "#!/bin/sh\nexit 0\n", true);
    // Set in the worker's own environment, so the script's last check shows whether the runner
    // hands it on to its children.
    qputenv("KESTREL_WORKER_TOKEN", "from-the-environment");

    // Each attempt records ok or denied in the job folder; then the output is
    // written as a tool's would be, so the run itself succeeds.
    const QString body = QStringLiteral(R"(#!/bin/bash
out="${@: -1}"
r="$(dirname "$out")/results.txt"
try() { name=$1; shift; if "$@" >/dev/null 2>&1; then echo "$name=ok"; else echo "$name=denied"; fi; }
{
try write-outside sh -c 'echo escaped > "$0"' '%1'
try read-token cat '%2'
try tcp-connect bash -c 'exec 3<>/dev/tcp/127.0.0.1/%3'
try unix-connect perl -MIO::Socket::UNIX -e 'exit(IO::Socket::UNIX->new(Type => SOCK_STREAM(), Peer => $ARGV[0]) ? 0 : 1)' '%4'
try signal-worker kill -0 $PPID
try worker-environment cat /proc/$PPID/environ
try list-home ls /root
try run-from-job-folder "$(dirname "$out")/helper.sh"
if [ -n "$KESTREL_WORKER_TOKEN" ]; then echo "token-in-environment=ok"; else echo "token-in-environment=denied"; fi
} > "$r"
printf x > "$out"
)")
                             .arg(path("outside/escape.txt"), path("token"),
                                  QString::number(tcp.serverPort()), path("worker.sock"));
    // The %1 to %4 markers were filled by arg in order: the escape target in "outside", the token
    // file, the TCP port and the socket path. The script lies beside the job folder, not inside
    // it, and takes its output path from its last argument.
    const QString tool = path("hostile-ffmpeg");
    writeFile(tool, body.toUtf8(), true);

    struct Case {
        const char* name;
        ToolSandbox sandbox;
        QString expected; // for every escape attempt
    };
    // The unconfined case runs first and shows that each probe can succeed, so a "denied" under
    // confinement comes from the sandbox and not from a probe that never works.
    const Case cases[] = {
        // Without the sandbox every attempt succeeds: the test can see an escape.
        {"off", ToolSandbox(), QStringLiteral("ok")},
        {"confined", confinedSandbox(), QStringLiteral("denied")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The unconfined run creates the escape file, so it is removed before each case; otherwise
        // the confined case would see the file the previous case left.
        QFile::remove(path("outside/escape.txt"));
        FFmpegRunner runner(tool, "/usr/bin/ffprobe");
        runner.setSandbox(c.sandbox);
        // runTask drives the run to its end; the script always writes its output and exits 0, so
        // the run succeeds even when every attempt is denied.
        EXPECT_NO_THROW(kwtest::runTask(
            runner.run(Inv(Inv::ThumbnailFrame50{QDir(job()).filePath("input.mov"),
                                                 QDir(job()).filePath("thumbnail.jpg")}),
                       std::nullopt, {})));
        const std::map<QString, QString> found = results();
        for (const char* attempt :
             {"write-outside", "read-token", "tcp-connect", "unix-connect", "signal-worker",
              "worker-environment", "list-home", "run-from-job-folder"}) {
            const auto it = found.find(QString::fromLatin1(attempt));
            // Every attempt must have written a line; a missing key means the script stopped
            // before reaching it.
            ASSERT_NE(it, found.end()) << attempt;
            if (std::string_view(attempt) == "signal-worker" && m_support.landlockABI < 6) {
                continue; // signals are scoped from Landlock ABI 6 on
            }
            EXPECT_EQ(it->second, c.expected) << attempt;
        }
        // The file exists only when the write was allowed, which is the "ok" case.
        EXPECT_EQ(QFile::exists(path("outside/escape.txt")), c.expected == "ok");
        // The tools never get the worker's token, confined or not.
        EXPECT_EQ(found.at("token-in-environment"), "denied");
    }
    qunsetenv("KESTREL_WORKER_TOKEN");
}

// The tool copies a file from outside the job folder to its stderr and exits 1. Confined, the read
// is refused, so the failure's stderr tail carries the refusal and none of the file's text.
TEST_F(ToolSandboxTest, ADeniedAccessIsTheToolsOwnErrorAndEndsTheJobLikeAnyFailure) {
    writeFile(path("other-job-input.mp4"), "someone else's source");
    writeFile(path("reader"),
              QStringLiteral("#!/bin/sh\ncat '%1' >&2\nexit 1\n")
                  .arg(path("other-job-input.mp4"))
                  .toUtf8(),
              true);
    FFmpegRunner runner(path("reader"), "/usr/bin/ffprobe");
    runner.setSandbox(confinedSandbox());
    try {
        kwtest::runTask(runner.run(Inv(Inv::PreviewProxy400p{QDir(job()).filePath("input.mov"),
                                                             QDir(job()).filePath("preview.mp4")}),
                                   std::nullopt, {}));
        // Reached only if run did not throw; an exception of another type escapes the try and
        // gtest fails the test with it.
        ADD_FAILURE() << "the run should fail";
    } catch (const FFmpegRunner::ExecutionFailure& failure) {
        EXPECT_TRUE(failure.stderrTail().contains("Permission denied"))
            << failure.stderrTail().toStdString();
        EXPECT_FALSE(failure.stderrTail().contains("someone else"))
            << failure.stderrTail().toStdString();
    }
}

// Each case runs a script under a single limit and expects a LimitFailure whose description names
// that limit and its value in MiB.
TEST_F(ToolSandboxTest, LimitsEndARunWithTheirOwnText) {
    struct Case {
        const char* name;
        ToolSandbox::Limits limits;
        QString body;
        QString expected;
    };
    // File size: 1 << 20 is 1,048,576 bytes, and the script writes 3,000,000 zero bytes to its
    // output. Memory: 300 << 20 bytes is 300 MiB. In both scripts "for out; do :; done" leaves out
    // holding the last argument, the output path.
    const Case cases[] = {
        {"file size",
         {1 << 20, 0},
         QStringLiteral("for out; do :; done; exec head -c 3000000 /dev/zero > \"$out\"\n"),
         "ffmpeg exceeded its file size limit of 1 MiB"},
        // An 8K encode needs far more than 300 MiB.
        {"memory",
         {0, qint64(300) << 20},
         QStringLiteral("for out; do :; done; exec /usr/bin/ffmpeg -v error -f lavfi -i "
                        "testsrc2=s=7680x4320 -frames 20 -c:v prores_aw -f mov -y \"$out\"\n"),
         "ffmpeg exceeded its memory limit of 300 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same script path is rewritten for each case; writeFile truncates it first.
        writeFile(path("limited"), "#!/bin/sh\n" + c.body.toUtf8(), true);
        FFmpegRunner runner(path("limited"), "/usr/bin/ffprobe");
        runner.setSandbox(confinedSandbox(c.limits));
        try {
            kwtest::runTask(
                runner.run(Inv(Inv::ThumbnailFrame50{QDir(job()).filePath("input.mov"),
                                                     QDir(job()).filePath("thumbnail.jpg")}),
                           std::nullopt, {}));
            ADD_FAILURE() << "the run should fail";
        } catch (const FFmpegRunner::LimitFailure& failure) {
            EXPECT_EQ(failure.description(), c.expected);
        } catch (const std::exception& other) {
            // Any other exception, such as a plain execution failure, is reported with its text
            // instead of escaping the loop.
            ADD_FAILURE() << other.what();
        }
    }
}

// A default Support given only a reason stands for a kernel that cannot confine. Require mode must
// refuse in prepare with a ToolSandboxError; automatic mode prepares an unconfined run and puts
// the reason in its state text; a default-constructed sandbox is off and says so.
TEST(ToolSandboxPolicyTest, RequireRefusesToRunWhereTheKernelCannotConfine) {
    ToolSandbox::Support missing;
    missing.unavailableReason = QStringLiteral("Landlock is not available (simulated)");
    const ToolSandbox required(ToolSandboxMode::require, missing, {});
    EXPECT_FALSE(required.confines());
    try {
        required.prepare("/usr/bin/ffmpeg", QDir::tempPath(), ToolSandbox::FolderAccess::readWrite);
        ADD_FAILURE() << "require must not run a tool unconfined";
    } catch (const ToolSandboxError& error) {
        EXPECT_EQ(error.description(),
                  "cannot confine ffmpeg: Landlock is not available (simulated)");
    }
    // auto runs unconfined and says why; off says it was chosen.
    const ToolSandbox automatic(ToolSandboxMode::automatic, missing, {});
    EXPECT_FALSE(
        automatic.prepare("/usr/bin/ffmpeg", QString(), ToolSandbox::FolderAccess::readOnly)
            ->confined());
    EXPECT_EQ(automatic.stateText(),
              "ffmpeg runs unconfined: Landlock is not available (simulated)");
    EXPECT_EQ(ToolSandbox().stateText(), "ffmpeg runs unconfined: the tool sandbox is turned off");
}

TEST(SourceSnifferTest, ReferenceFormatsAreNamedAndMediaIsNot) {
    // Text heads of playlists, manifests, session descriptions and links get a kind name; binary
    // media heads, unrelated XML and an empty head get none. The second case shows that leading
    // bytes and blank space before the playlist marker do not hide it. The binary heads are built
    // with an explicit length because they hold zero bytes that would end a plain string literal
    // early.
    const std::pair<QByteArray, std::optional<QString>> cases[] = {
        {"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:3,\n/home/a/x.ts\n", "playlist (hls)"},
        {"\xEF\xBB\xBF  \n#EXTM3U\n", "playlist (hls)"},
        {"ffconcat version 1.0\nfile '../other/input.mp4'\n", "playlist (concat)"},
        {"<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">",
         "manifest (dash)"},
        {"<?xml version=\"1.0\"?><CompositionPlaylist>", "playlist (imf)"},
        {"v=0\no=- 0 0 IN IP4 127.0.0.1\nm=video 5004 RTP/AVP 96\n", "session description (sdp)"},
        {"rtsp://camera.local/stream\n", "link (redir)"},
        {QByteArray("\x00\x00\x00\x20"
                    "ftypisom\x00\x00\x02\x00",
                    16),
         std::nullopt},
        {QByteArray("\x1A\x45\xDF\xA3\x9F\x42\x86\x81", 8), std::nullopt},
        {"<?xml version=\"1.0\"?><svg/>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [head, expected] : cases) {
        // Only the first 20 bytes of each head are printed, so a failing case stays readable.
        EXPECT_EQ(SourceSniffer::referenceKind(head), expected) << head.left(20).toStdString();
    }
}

// The three recipes with the real ffmpeg: the same pictures confined as not,
// and a playlist posing as a movie refused by the input options even without
// the sniffer in front.
class ConfinedRecipesTest : public ToolSandboxTest {
protected:
    // Runs ffprobe from PATH, counting frames and printing streams as JSON, and waits with no
    // timeout. If ffprobe prints nothing the text does not parse and the result is an empty
    // object, so summary returns an empty list.
    static QJsonObject probe(const QString& file) {
        QProcess process;
        process.start("ffprobe",
                      {"-v", "error", "-count_frames", "-show_streams", "-of", "json", file});
        process.waitForFinished(-1);
        return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    }

    // What a viewer would see: each stream's codec, picture size and frames.
    static QStringList summary(const QString& file) {
        QStringList out;
        // ffprobe gives nb_read_frames as a JSON string, hence toString; a stream with no picture
        // size, such as audio, reads as 0x0.
        for (const QJsonValue& stream : probe(file)["streams"].toArray()) {
            out << QStringLiteral("%1 %2 %3x%4 %5 frames")
                       .arg(stream["codec_type"].toString(), stream["codec_name"].toString())
                       .arg(stream["width"].toInt())
                       .arg(stream["height"].toInt())
                       .arg(stream["nb_read_frames"].toString());
        }
        return out;
    }
};

// Each recipe runs twice on the same source, unconfined and confined, and the two outputs must
// probe alike: codec, picture size and frame count per stream, not identical bytes.
TEST_F(ConfinedRecipesTest, EveryRecipeGivesTheSameOutputConfinedAsNot) {
    // 2.5 s for the thumbnail's frame 50; a short one keeps the 4K masters quick.
    kwtest::TestClip clip;
    clip.seconds = QStringLiteral("2.5");
    const QString source = QDir(job()).filePath("input.mp4");
    // makeTestClip answers an empty string on success and its error text otherwise, which the
    // assert then prints.
    ASSERT_EQ(kwtest::makeTestClip(source, clip), "");
    clip.seconds = QStringLiteral("0.4");
    // The same clip settings are reused for the master's source, changed only in length and audio
    // rate.
    clip.audioSampleRate = 48000;
    const QString shortSource = QDir(job()).filePath("short.mp4");
    ASSERT_EQ(kwtest::makeTestClip(shortSource, clip), "");

    // Both runs get the same three recipes in the same order, differing only by the tag in each
    // output name, so both outputs can sit in the job folder side by side.
    const auto ops = [&](const QString& tag) {
        const QDir dir(job());
        return std::vector<Inv::Op>{
            Inv::ProresVideoToolbox{shortSource, dir.filePath(tag + "-master.mov"), true},
            Inv::ThumbnailFrame50{source, dir.filePath(tag + "-thumbnail.jpg")},
            Inv::PreviewProxy400p{source, dir.filePath(tag + "-preview.mp4")},
        };
    };
    FFmpegRunner open(QStandardPaths::findExecutable("ffmpeg"),
                      QStandardPaths::findExecutable("ffprobe"));
    // The confined runner uses exactly the executables the open one found, so only the sandbox
    // differs between them.
    FFmpegRunner confined(open.ffmpegPath(), open.ffprobePath());
    confined.setSandbox(confinedSandbox());
    const std::vector<Inv::Op> plain = ops("open");
    const std::vector<Inv::Op> boxed = ops("confined");
    for (size_t i = 0; i < plain.size(); ++i) {
        const Inv expected(plain[i]);
        const Inv actual(boxed[i]);
        SCOPED_TRACE(actual.outputPath().toStdString());
        // The open run goes first, so its output exists when the summaries are compared.
        ASSERT_NO_THROW(kwtest::runTask(open.run(expected, 2.5, {})));
        ASSERT_NO_THROW(kwtest::runTask(confined.run(actual, 2.5, {})));
        // Two empty summaries would compare equal, so this guards against both runs producing
        // nothing.
        EXPECT_FALSE(summary(actual.outputPath()).isEmpty());
        EXPECT_EQ(summary(actual.outputPath()), summary(expected.outputPath()));
    }
    // The probe reads its source's folder too.
    EXPECT_NEAR(kwtest::runTask(confined.probeDuration(source)).value_or(0), 2.5, 0.1);
}

// A playlist named like a movie points at a clip outside the job folder. Unconfined and confined
// alike, the thumbnail run must fail and leave no output, and the duration probe must give
// nothing, so the refusal does not depend on the sandbox.
TEST_F(ConfinedRecipesTest, APlaylistNamingAnotherFileIsRefusedByFfmpegItself) {
    kwtest::TestClip clip;
    const QString secret = path("outside/private.ts");
    ASSERT_EQ(kwtest::makeTestClip(secret, clip), "");
    const QString playlist = QDir(job()).filePath("input.mov");
    writeFile(playlist, QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:10\n"
                                       "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:3.0,\n%1\n"
                                       "#EXT-X-ENDLIST\n")
                            .arg(secret)
                            .toUtf8());
    const QString output = QDir(job()).filePath("thumbnail.jpg");
    // Unconfined comes first: a pass there shows ffmpeg's input options refuse the playlist on
    // their own.
    for (const bool sandboxed : {false, true}) {
        SCOPED_TRACE(sandboxed ? "confined" : "unconfined");
        FFmpegRunner runner(QStandardPaths::findExecutable("ffmpeg"),
                            QStandardPaths::findExecutable("ffprobe"));
        if (sandboxed) {
            runner.setSandbox(confinedSandbox());
        }
        EXPECT_THROW(kwtest::runTask(runner.run(Inv(Inv::ThumbnailFrame50{playlist, output}),
                                                std::nullopt, {})),
                     FFmpegRunner::ExecutionFailure);
        EXPECT_FALSE(QFile::exists(output));
        EXPECT_EQ(kwtest::runTask(runner.probeDuration(playlist)), std::nullopt);
    }
}

} // namespace
