// ffmpeg and ffprobe replaced by small shell scripts, for what the real tools
// cannot be made to do on cue: exact stderr chunks, ignored SIGTERM, outside
// kills, chosen exit codes, chosen probe output.
#include "QtPrinters.h"
#include "RunTask.h"
#include "async/CancelledError.h"
#include "async/ProcessLaunchError.h"
#include "media/FFmpegRunner.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

using namespace std::chrono_literals;

namespace {

using Inv = FFmpegInvocation;

// Shell lines that write one byte to the run's output file, its last
// argument: a run that exits 0 must leave an output behind.
const QString kWriteOutput = QStringLiteral("for out; do :; done; printf x > \"$out\"\n");

// Each test gets a fresh temporary folder holding its fake tools, inputs, outputs and the files
// the scripts write to report what they saw.
class FFmpegRunnerFakeToolTest : public ::testing::Test {
protected:
    // Every helper builds paths inside m_dir, so a folder that could not be created stops the test
    // here.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString file(const QString& name) const { return m_dir.filePath(name); }

    void writeFile(const QString& name, const QByteArray& bytes) const {
        QFile f(file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // Writes a /bin/sh script executable by its owner only and returns its path; writing the same
    // name again replaces the earlier script, which the loops rely on.
    QString script(const QString& name, const QString& body) const {
        const QString path = file(name);
        writeFile(name, "#!/bin/sh\n" + body.toUtf8());
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // `cat` puts the file's bytes on stderr in one write.
    QString stderrChunkScript(const QByteArray& chunk, int exitCode) const {
        // The chunk passes through a file rather than the script text, so CRs, quotes and
        // backslashes reach stderr byte for byte with no shell quoting; the script then writes the
        // output and exits with the given code.
        writeFile("chunk.bin", chunk);
        return script("ffmpeg", QStringLiteral("cat '%1' >&2\n").arg(file("chunk.bin")) +
                                    kWriteOutput + QStringLiteral("exit %1\n").arg(exitCode));
    }

    Inv thumbnail() const { return Inv(Inv::ThumbnailFrame50{file("in.mov"), file("out.jpg")}); }

    QString readText(const QString& name) const {
        QFile f(file(name));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Gives 0 while the file is missing or holds no number yet, since readText returns an empty
    // string and toLongLong yields 0, so waiting for a value above 0 waits until the script has
    // written its pid.
    qint64 readPid(const QString& name) const { return readText(name).trimmed().toLongLong(); }

    // Signal 0 delivers nothing and only checks that the pid exists; ESRCH means no such process.
    static bool processGone(qint64 pid) { return ::kill(pid_t(pid), 0) == -1 && errno == ESRCH; }

    // Runs to the end and hands back the failure, or none when it succeeded.
    static std::optional<FFmpegRunner::ExecutionFailure> runForFailure(QCoro::Task<void> task) {
        try {
            kwtest::runTask(std::move(task));
        } catch (const FFmpegRunner::ExecutionFailure& failure) {
            return failure;
        }
        return std::nullopt;
    }

    QTemporaryDir m_dir;
};

// "line first" through "line last" joined by newlines with none at the end, the shape stderrTail()
// has.
QString numberedLines(int first, int last) {
    QStringList lines;
    for (int i = first; i <= last; ++i) {
        lines << QStringLiteral("line %1").arg(i);
    }
    return lines.join(u'\n');
}

} // namespace

TEST_F(FFmpegRunnerFakeToolTest, TailKeepsTheLastFiftyLinesOfAFailure) {
    for (const int exitCode : {1, 0}) {
        SCOPED_TRACE(exitCode);
        const QString ffmpeg =
            script("ffmpeg", QStringLiteral("i=1\nwhile [ $i -le 200 ]; do echo \"line $i\" >&2; "
                                            "i=$((i+1)); done\n") +
                                 kWriteOutput + QStringLiteral("exit %1\n").arg(exitCode));
        // The ffprobe path cannot start, so a run that launched ffprobe would end in a launch
        // error instead.
        FFmpegRunner runner(ffmpeg, "/nonexistent/ffprobe");
        const auto failure = runForFailure(runner.run(thumbnail(), 10.0, {}));
        if (exitCode == 0) {
            EXPECT_FALSE(failure);
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->exitCode(), 1);
        EXPECT_FALSE(failure->terminatingSignal());
        EXPECT_EQ(failure->stderrTail(), numberedLines(151, 200));
        // In the description the tail sits in double quotes, with each newline shown as
        // backslash-n.
        EXPECT_TRUE(failure->description().startsWith(
            "ExecutionFailure(exitCode: 1, stderrTail: \"line 151\\nline 152\\n"))
            << failure->description().toStdString();
        EXPECT_TRUE(failure->description().endsWith("line 200\")"));
    }
}

// LF, CR and CRLF each end a line, empty lines are dropped, and quotes and backslashes stay raw in
// the tail.
TEST_F(FFmpegRunnerFakeToolTest, OneChunkSplitsAtEveryLineEnd) {
    struct Case {
        QByteArray chunk;
        QString tail;
    };
    const Case cases[] = {
        {"a\nb\n\nc", "a\nb\nc"},
        {"frame=1 time=00:00:01.00\rframe=2 time=00:00:02.00\r",
         "frame=1 time=00:00:01.00\nframe=2 time=00:00:02.00"},
        {"x\ry\n", "x\ny"},
        {"p\r\nq\r\n", "p\nq"},
        {"\n\n\n", ""},
        {"quote \" and backslash \\\n", "quote \" and backslash \\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk.toStdString());
        FFmpegRunner runner(stderrChunkScript(c.chunk, 1), "/nonexistent/ffprobe");
        const auto failure = runForFailure(runner.run(thumbnail(), 10.0, {}));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->stderrTail(), c.tail);
    }
}

// ffmpeg writes a message's prefix and its text in separate writes, and a read
// may end inside a figure or a UTF-8 character: the tail and the progress must
// come out the same however the pipe cuts the output.
TEST_F(FFmpegRunnerFakeToolTest, LinesAreWholeHoweverThePipeCutsThem) {
    // The sleeps make each pair of printf calls arrive in separate reads: a message prefix, a time
    // figure cut after "00:00:0", and a UTF-8 é cut between its two bytes. The invalid byte must
    // become U+FFFD, and "last words", with no line end, still counts as a line when the child
    // exits.
    const QString body = QStringLiteral(
        R"(printf '[mov @ 0x55d0] ' >&2; sleep 0.3; printf 'moov atom not found\n' >&2
printf 'frame=1 time=00:00:0' >&2; sleep 0.3; printf '3.00 speed=1x\r' >&2
printf 'caf\303' >&2; sleep 0.3; printf '\251 ok\n' >&2
printf 'bad \377 byte time=00:00:05.00\n' >&2
printf 'last words' >&2
exit 1
)");
    const QString expected = QStringLiteral("[mov @ 0x55d0] moov atom not found\n"
                                            "frame=1 time=00:00:03.00 speed=1x\n"
                                            "caf\u00e9 ok\n"
                                            "bad \ufffd byte time=00:00:05.00\n"
                                            "last words");
    QStringList tails;
    for (int run = 0; run < 2; ++run) { // the same broken input twice: the same text
        FFmpegRunner runner(script("ffmpeg", body), "/nonexistent/ffprobe");
        std::vector<double> fractions;
        const auto failure =
            runForFailure(runner.run(thumbnail(), 10.0, [&](double f) { fractions.push_back(f); }));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->stderrTail(), expected);
        // Progress is time over the 10 s duration: 3.00 s gives 0.3 and 5.00 s gives 0.5, so the
        // cut figure must be joined before it is read.
        EXPECT_EQ(fractions, (std::vector<double>{0.3, 0.5}));
        tails.append(failure->stderrTail());
    }
    EXPECT_EQ(tails[0], tails[1]);
}

// Each stderr line with a time reports time divided by duration, capped at 1, while the "Input #0"
// line reports nothing. For 125 s, 62.5 s gives 0.5 and 300 s gives 2.4, capped to 1.0; for 1000 s
// they give 0.0625 and 0.3. With no duration, or one of 0 or less, each time line still reports,
// as 0.
TEST_F(FFmpegRunnerFakeToolTest, EveryTimeLineReportsAFraction) {
    struct Case {
        std::optional<double> duration;
        std::vector<double> fractions;
    };
    const Case cases[] = {
        {125.0, {0.5, 1.0}}, {1000.0, {0.0625, 0.3}}, {std::nullopt, {0.0, 0.0}},
        {0.0, {0.0, 0.0}},   {-4.0, {0.0, 0.0}},
    };
    const QString ffmpeg = stderrChunkScript(
        "Input #0, mov\nframe= 1 time=00:01:02.50 speed=1x\nframe= 2 time=00:05:00.00 speed=1x\n",
        0);
    for (const Case& c : cases) {
        // value_or(-1) only labels the trace.
        SCOPED_TRACE(c.duration.value_or(-1));
        FFmpegRunner runner(ffmpeg, "/nonexistent/ffprobe");
        std::vector<double> fractions;
        kwtest::runTask(
            runner.run(thumbnail(), c.duration, [&](double f) { fractions.push_back(f); }));
        EXPECT_EQ(fractions, c.fractions);
    }
}

// A child that exits before printing anything ends the run at once: exit 0 with its output written
// succeeds, exit 3 fails with an empty tail and no signal part in the description.
TEST_F(FFmpegRunnerFakeToolTest, ChildExitingAtOnceEndsTheWait) {
    for (const int exitCode : {0, 3}) {
        SCOPED_TRACE(exitCode);
        FFmpegRunner runner(
            script("ffmpeg", kWriteOutput + QStringLiteral("exit %1\n").arg(exitCode)),
            "/nonexistent/ffprobe");
        const auto failure = runForFailure(runner.run(thumbnail(), std::nullopt, {}));
        if (exitCode == 0) {
            EXPECT_FALSE(failure);
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->exitCode(), 3);
            EXPECT_EQ(failure->stderrTail(), "");
            EXPECT_EQ(failure->description(), "ExecutionFailure(exitCode: 3, stderrTail: \"\")");
        }
    }
}

// The fake answers "-hide_banner -encoders" with the case's list and exit code, and otherwise
// writes each argument it got on its own line to args.txt. The run must pass "prores_videotoolbox"
// only when it is listed, and "prores_aw" when only that is listed or the listing fails.
TEST_F(FFmpegRunnerFakeToolTest, ArgumentsReachTheChildUnchangedWithTheEncoderFfmpegHas) {
    struct Case {
        const char* name;
        QByteArray encoderList;
        int listExitCode;
        QString expectedEncoder;
    };
    const Case cases[] = {
        {"hardware present",
         "Encoders:\n V..... = Video\n ------\n V....D prores_videotoolbox  VideoToolbox ProRes\n"
         " VF.... prores_aw            Apple ProRes (codec prores)\n",
         0, "prores_videotoolbox"},
        {"software only",
         "Encoders:\n V..... = Video\n ------\n VF.... prores_aw            Apple ProRes\n", 0,
         "prores_aw"},
        {"encoder probe fails", "", 1, "prores_aw"},
    };
    // A space, both kinds of quote and a comma in each path; args.txt shows whether they arrive as
    // single, unchanged arguments.
    const QString input = file("in put \"it's\",1.mov");
    const QString output = file("out, 'put'.mov");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("list.txt", c.encoderList);
        const QString ffmpeg =
            script("ffmpeg", QStringLiteral("if [ \"$1\" = -hide_banner ] && [ \"$2\" = -encoders "
                                            "]; then cat '%1'; exit %2; fi\n"
                                            "printf '%s\\n' \"$@\" > '%3'\n")
                                     .arg(file("list.txt"))
                                     .arg(c.listExitCode)
                                     .arg(file("args.txt")) +
                                 kWriteOutput);
        FFmpegRunner runner(ffmpeg, "/nonexistent/ffprobe");
        const Inv invocation(Inv::ProresVideoToolbox{input, output, true});
        kwtest::runTask(runner.run(invocation, 1.0, {}));
        QStringList expected = invocation.arguments();
        // Only the value after "-c:v" differs from the default list: the encoder chosen from the
        // listing.
        expected[expected.indexOf(QStringLiteral("-c:v")) + 1] = c.expectedEncoder;
        // printf '%s\n' ends every argument with a newline, hence the join plus one trailing
        // newline.
        EXPECT_EQ(readText("args.txt"), expected.join(u'\n') + u'\n');
    }
}

// The probe appends a line to count.txt and sleeps 0.2 s, so two runs begun together overlap it; a
// single line after three runs means they share one detection and its cached result.
TEST_F(FFmpegRunnerFakeToolTest, EncodersAreDetectedOncePerRunner) {
    const QString ffmpeg =
        script("ffmpeg", QStringLiteral("if [ \"$2\" = -encoders ]; then echo probe >> '%1'; "
                                        "sleep 0.2; echo ' ------'; echo ' VF.... prores_aw  x'; "
                                        "exit 0; fi\n")
                                 .arg(file("count.txt")) +
                             kWriteOutput);
    const Inv invocation(Inv::ProresVideoToolbox{file("in.mov"), file("out.mov"), false});
    // Outputs of their own: one run's check for its output must not catch the
    // other's write in the middle.
    const Inv concurrent(Inv::ProresVideoToolbox{file("in.mov"), file("out2.mov"), false});
    FFmpegRunner runner(ffmpeg, "/nonexistent/ffprobe");
    // Both tasks exist before either is awaited, so the second asks for the encoders while the
    // first one's probe may still be running.
    auto first = runner.run(invocation, 1.0, {});
    auto second = runner.run(concurrent, 1.0, {});
    kwtest::runTask(std::move(first));
    kwtest::runTask(std::move(second));
    kwtest::runTask(runner.run(invocation, 1.0, {}));
    // Answered from the cache, adding no line to count.txt.
    EXPECT_EQ(kwtest::runTask(runner.availableEncoders()), QSet<QString>{"prores_aw"});
    EXPECT_EQ(readText("count.txt"), "probe\n");

    // Another runner finds out for itself.
    FFmpegRunner other(ffmpeg, "/nonexistent/ffprobe");
    kwtest::runTask(other.run(invocation, 1.0, {}));
    EXPECT_EQ(readText("count.txt"), "probe\nprobe\n");
}

// The trap ignores SIGTERM, and exec keeps the pid while sleep inherits the ignored signal, so
// only a kill after the grace period can end it: cancelling must take at least 1.5 s yet well
// under 10 s.
TEST_F(FFmpegRunnerFakeToolTest, CancellingKillsAChildThatIgnoresTerm) {
    const QString ffmpeg = script(
        "ffmpeg", QStringLiteral("trap '' TERM\necho $$ > '%1'\nexec sleep 30\n").arg(file("pid")));
    FFmpegRunner runner(ffmpeg, "/nonexistent/ffprobe");
    std::stop_source stop;
    auto task = runner.run(thumbnail(), 10.0, {}, stop.get_token());
    // The pid is written only after the trap is set, so the cancel cannot arrive before SIGTERM is
    // ignored.
    ASSERT_TRUE(kwtest::waitUntil([&] { return readPid("pid") > 0; }));
    const qint64 pid = readPid("pid");
    const auto begin = std::chrono::steady_clock::now();
    stop.request_stop();
    EXPECT_THROW(kwtest::runTask(std::move(task)), CancelledError);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(elapsed, 10s);
    // SIGTERM was ignored, so only the kill after the grace period ended it.
    EXPECT_GE(elapsed, 1500ms);
    // A child still running after the cancel returned would show up here.
    EXPECT_TRUE(processGone(pid));
}

// On SIGTERM the script creates the "terminated" file, kills its sleep and exits 0; the run must
// still end in CancelledError, and the file proves SIGTERM was sent.
TEST_F(FFmpegRunnerFakeToolTest, CancellingIsACancellationEvenWhenTheChildExitsZero) {
    const QString ffmpeg = script(
        "ffmpeg", QStringLiteral("trap 'touch \"%2\"; kill $child 2>/dev/null; exit 0' TERM\n"
                                 "echo $$ > '%1'\nsleep 30 2>/dev/null &\nchild=$!\nwait\n")
                      .arg(file("pid"), file("terminated")));
    FFmpegRunner runner(ffmpeg, "/nonexistent/ffprobe");
    std::stop_source stop;
    auto task = runner.run(thumbnail(), 10.0, {}, stop.get_token());
    ASSERT_TRUE(kwtest::waitUntil([&] { return readPid("pid") > 0; }));
    stop.request_stop();
    EXPECT_THROW(kwtest::runTask(std::move(task)), CancelledError);
    EXPECT_TRUE(QFile::exists(file("terminated")));
}

// With the stop already requested, run() and probeDuration() both throw CancelledError up front;
// no "started" file means the script never ran.
TEST_F(FFmpegRunnerFakeToolTest, AlreadyStoppedRunFailsWithoutStartingTheChild) {
    FFmpegRunner runner(
        script("ffmpeg", QStringLiteral("touch '%1'\nexit 0\n").arg(file("started"))),
        "/nonexistent/ffprobe");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(kwtest::runTask(runner.run(thumbnail(), 10.0, {}, stop.get_token())),
                 CancelledError);
    EXPECT_THROW(kwtest::runTask(runner.probeDuration(file("in.mov"), stop.get_token())),
                 CancelledError);
    EXPECT_FALSE(QFile::exists(file("started")));
}

// After an outside SIGKILL the exit code is reported as 128 + 9 = 137, the signal is named on its
// own, and the stderr line written before the kill stays in the tail.
TEST_F(FFmpegRunnerFakeToolTest, ChildKilledFromOutsideReportsSignalExitCode) {
    const QString ffmpeg =
        script("ffmpeg",
               QStringLiteral("echo before >&2\necho $$ > '%1'\nexec sleep 30\n").arg(file("pid")));
    FFmpegRunner runner(ffmpeg, "/nonexistent/ffprobe");
    auto task = runner.run(thumbnail(), 10.0, {});
    ASSERT_TRUE(kwtest::waitUntil([&] { return readPid("pid") > 0; }));
    ASSERT_EQ(::kill(pid_t(readPid("pid")), SIGKILL), 0);
    const auto failure = runForFailure(std::move(task));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->exitCode(), 128 + SIGKILL);
    EXPECT_EQ(failure->terminatingSignal(), SIGKILL);
    EXPECT_EQ(failure->stderrTail(), "before");
    EXPECT_EQ(failure->description(),
              "ExecutionFailure(exitCode: 137, killed by signal 9, stderrTail: \"before\")");
}

// One path does not exist and the other lacks the execute bit; both must throw ProcessLaunchError
// carrying the program and the system's message at once.
TEST_F(FFmpegRunnerFakeToolTest, ExecutableThatCannotStartFailsAtOnce) {
    writeFile("not-executable", "#!/bin/sh\nexit 0\n");
    const QString paths[] = {file("missing/ffmpeg"), file("not-executable")};
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        // The same path for both tools, so probeDuration() fails to launch too.
        FFmpegRunner runner(path, path);
        const auto begin = std::chrono::steady_clock::now();
        try {
            // The ProRes recipe also runs the encoder detection first.
            kwtest::runTask(runner.run(
                Inv(Inv::ProresVideoToolbox{file("in.mov"), file("out.mov"), false}), 1.0, {}));
            // Reached only when run() returned without throwing.
            ADD_FAILURE() << "run did not fail";
        } catch (const ProcessLaunchError& error) {
            EXPECT_EQ(error.program(), path);
            EXPECT_FALSE(error.platformText().isEmpty());
            EXPECT_TRUE(error.description().contains(error.platformText()));
        }
        EXPECT_THROW(kwtest::runTask(runner.probeDuration(file("in.mov"))), ProcessLaunchError);
        // Far below QCoro's 30 s start timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    }
}

// Under a German default locale Qt's decimal point is a comma, yet the probe must still read only
// a lone number written with a dot.
TEST_F(FFmpegRunnerFakeToolTest, ProbeReadsABareNumberWhateverTheLocale) {
    struct GermanLocale {
        QLocale previous;
        GermanLocale() {
            QLocale::setDefault(QLocale(QLocale::German));
            // Only where the machine has it; Qt's default locale is German regardless.
            std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
        }
        // Sets LC_NUMERIC back to "C" and restores the earlier Qt default, so later tests see the
        // usual decimal point.
        ~GermanLocale() {
            std::setlocale(LC_NUMERIC, "C");
            QLocale::setDefault(previous);
        }
    } german;
    // Without a comma decimal point the cases would say nothing about locale handling.
    ASSERT_EQ(QLocale().decimalPoint(), ",");

    struct Case {
        QByteArray output;
        int exitCode;
        std::optional<double> seconds;
    };
    // Surrounding spaces and blank lines are allowed and a number still counts with exit code 1;
    // empty output, N/A, a comma decimal, a thousands separator, trailing words, two numbers or a
    // byte that is not UTF-8 give no duration.
    const Case cases[] = {
        {"12.345000\n", 0, 12.345},
        {"  7.5 \n\n", 0, 7.5},
        {"4.5\n", 1, 4.5},
        {"", 0, std::nullopt},
        {"N/A\n", 0, std::nullopt},
        {"12,345\n", 0, std::nullopt},
        {"1,234.5\n", 0, std::nullopt},
        {"3.0 seconds\n", 0, std::nullopt},
        {"3.0\n4.0\n", 0, std::nullopt},
        {"\xff\n", 0, std::nullopt},
    };
    const QString source = file("source, \"clip\".mov");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.toStdString());
        writeFile("probe.out", c.output);
        // The fake ffprobe records its arguments one per line, prints the case's output and exits
        // with its code.
        const QString ffprobe =
            script("ffprobe", QStringLiteral("printf '%s\\n' \"$@\" > '%1'\ncat '%2'\nexit %3\n")
                                  .arg(file("probe-args.txt"), file("probe.out"))
                                  .arg(c.exitCode));
        FFmpegRunner runner("/nonexistent/ffmpeg", ffprobe);
        const std::optional<double> seconds = kwtest::runTask(runner.probeDuration(source));
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
        if (seconds) {
            EXPECT_DOUBLE_EQ(*seconds, *c.seconds);
        }
        // ffprobe must receive exactly probeArguments(source), with the path's comma and quotes
        // unchanged.
        EXPECT_EQ(readText("probe-args.txt"),
                  FFmpegInvocation::probeArguments(source).join(u'\n') + u'\n');
    }
}

// Silence for the stall limit stops the run however the child takes SIGTERM;
// output that keeps coming restarts the count, and a zero limit is no limit.
TEST_F(FFmpegRunnerFakeToolTest, SilenceForTheStallLimitStopsTheRun) {
    struct Case {
        const char* name;
        QString body;
        std::chrono::milliseconds limit;
        bool stalls;
    };
    // With a 1 s limit, lines every 0.2 s for 2 s never leave a full second of silence, so that
    // run is no stall; with a zero limit, 1.5 s of silence passes.
    const Case cases[] = {
        {"one line, then silence", "echo 'frame=1 time=00:00:01.00' >&2\nexec sleep 30\n", 1000ms,
         true},
        {"silent from the start", "exec sleep 30\n", 1000ms, true},
        {"ignores SIGTERM", "trap '' TERM\necho line >&2\nexec sleep 30\n", 1000ms, true},
        {"a line every 0.2 s for 2 s",
         "i=0\nwhile [ $i -lt 10 ]; do echo \"line $i\" >&2; sleep 0.2; i=$((i+1)); done\n" +
             kWriteOutput,
         1000ms, false},
        {"no limit", "sleep 1.5\n" + kWriteOutput, 0ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pid file left by the previous case would make processGone() check the wrong process.
        QFile::remove(file("pid"));
        FFmpegRunner runner(
            script("ffmpeg", QStringLiteral("echo $$ > '%1'\n").arg(file("pid")) + c.body),
            "/nonexistent/ffprobe");
        runner.setStallLimit(c.limit);
        bool stalled = false;
        try {
            kwtest::runTask(runner.run(thumbnail(), 10.0, {}));
        } catch (const FFmpegRunner::StallFailure& failure) {
            stalled = true;
            EXPECT_EQ(failure.tool(), "ffmpeg");
            // The limit is stated in seconds: 1000 ms reads "1 s", and the 500 ms below reads "0.5
            // s".
            EXPECT_EQ(failure.description(), "ffmpeg stalled: no output for 1 s");
        }
        EXPECT_EQ(stalled, c.stalls);
        if (stalled) {
            // A stalled child must be gone afterwards, including the one that ignores SIGTERM.
            EXPECT_TRUE(processGone(readPid("pid")));
        }
    }
}

// The stall limit also covers ffprobe's duration probe and the encoder listing a ProRes run begins
// with, and each failure names the tool that fell silent.
TEST_F(FFmpegRunnerFakeToolTest, SilentProbeAndEncoderDetectionAreStoppedToo) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>(FFmpegRunner&)> call;
        QString description;
    };
    const Case cases[] = {
        {"probe",
         [this](FFmpegRunner& runner) -> QCoro::Task<void> {
             auto probe = runner.probeDuration(file("in.mov"));
             co_await std::move(probe);
         },
         "ffprobe stalled: no output for 0.5 s"},
        {"encoder detection before a ProRes run",
         [this](FFmpegRunner& runner) -> QCoro::Task<void> {
             const Inv prores(Inv::ProresVideoToolbox{file("in.mov"), file("out.mov"), false});
             auto run = runner.run(prores, 1.0, {});
             co_await std::move(run);
         },
         "ffmpeg stalled: no output for 0.5 s"},
    };
    // The fake ffmpeg hangs only when its second argument is "-encoders", so only the detection
    // can stall, while ffprobe always hangs.
    const QString ffmpeg =
        script("ffmpeg", "if [ \"$2\" = -encoders ]; then exec sleep 30; fi\n" + kWriteOutput);
    const QString ffprobe = script("ffprobe", "exec sleep 30\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FFmpegRunner runner(ffmpeg, ffprobe);
        runner.setStallLimit(500ms);
        try {
            kwtest::runTask(c.call(runner));
            ADD_FAILURE() << "no stall";
        } catch (const FFmpegRunner::StallFailure& failure) {
            EXPECT_EQ(failure.description(), c.description);
        }
    }
}

// Exit 0 counts only when the output path holds a regular file of at least one byte; no file, an
// empty file and a folder each give NoOutputFailure naming that path.
TEST_F(FFmpegRunnerFakeToolTest, ExitZeroWithoutAnOutputFileFails) {
    struct Case {
        const char* name;
        QString body;
        bool fails;
    };
    const Case cases[] = {
        {"nothing written", "exit 0\n", true},
        {"an empty file", "for out; do :; done; : > \"$out\"\nexit 0\n", true},
        {"a folder", "for out; do :; done; mkdir \"$out\"\nexit 0\n", true},
        {"one byte", kWriteOutput + "exit 0\n", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate output per case, so a file left by one case cannot satisfy the next.
        const QString output = file(QStringLiteral("out-%1.jpg").arg(index++));
        FFmpegRunner runner(script("ffmpeg", c.body), "/nonexistent/ffprobe");
        bool failed = false;
        try {
            kwtest::runTask(
                runner.run(Inv(Inv::ThumbnailFrame50{file("in.mov"), output}), 1.0, {}));
        } catch (const FFmpegRunner::NoOutputFailure& failure) {
            failed = true;
            EXPECT_EQ(failure.description(), "ffmpeg produced no output");
            EXPECT_EQ(failure.outputPath(), output);
        }
        EXPECT_EQ(failed, c.fails);
    }
}

// Each tool records the niceness and I/O class it was started with.
TEST_F(FFmpegRunnerFakeToolTest, ChildrenRunAtThePriorityOfTheirStart) {
    // nice prints the niceness and ionice the I/O class of the script's own process.
    const QString record = QStringLiteral("{ nice; ionice -p $$; } > '%1'\n");
    const QString ffmpeg = script("ffmpeg", record.arg(file("ffmpeg-priority.txt")) + kWriteOutput);
    const QString ffprobe =
        script("ffprobe", record.arg(file("ffprobe-priority.txt")) + "echo 1.0\n");
    // getpriority() may return -1 as a valid niceness, so errno is cleared before the call and
    // checked after it.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    // The low level means niceness 10, which could not be told apart from the test's own if that
    // were already 10 or more.
    ASSERT_LT(own, 10) << "the test itself runs too nice to tell the levels apart";

    struct Case {
        ProcessPriority priority;
        QString expected;
    };
    // low means niceness 10 with best-effort I/O at level 7, background means 19 with the idle
    // class, and normal keeps the test's own niceness.
    const Case cases[] = {
        {ProcessPriority::low, QStringLiteral("10\nbest-effort: prio 7\n")},
        {ProcessPriority::background, QStringLiteral("19\nidle\n")},
        {ProcessPriority::normal, QStringLiteral("%1\n").arg(own)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toString(c.priority).toStdString());
        FFmpegRunner runner(ffmpeg, ffprobe);
        runner.setPriority(c.priority);
        // The fake ffprobe prints 1.0, so the probe must read a duration of 1.0.
        EXPECT_EQ(kwtest::runTask(runner.probeDuration(file("in.mov"))), 1.0);
        kwtest::runTask(runner.run(thumbnail(), 1.0, {}));
        for (const QString& tool : {QStringLiteral("ffmpeg"), QStringLiteral("ffprobe")}) {
            const QString seen = readText(tool + "-priority.txt");
            if (c.priority == ProcessPriority::normal) {
                // The I/O class is whatever the test was given; only the niceness is known.
                EXPECT_TRUE(seen.startsWith(c.expected))
                    << tool.toStdString() << ": " << seen.toStdString();
            } else {
                EXPECT_EQ(seen, c.expected) << tool.toStdString();
            }
        }
    }
    // A new runner starts its children low.
    EXPECT_EQ(FFmpegRunner(ffmpeg, ffprobe).priority(), ProcessPriority::low);
}

// Names come from the second column of each line after the " ------" rule; the legend above it and
// the blank last line add nothing, and text with no rule gives an empty set.
TEST(FFmpegRunnerEncoderListTest, ReadsNamesAfterTheRule) {
    const QString text = QStringLiteral("Encoders:\n"
                                        " V..... = Video\n"
                                        " A..... = Audio\n"
                                        " ------\n"
                                        " V....D a64multi             Multicolor charset\n"
                                        " VF.... prores_aw            Apple ProRes (codec prores)\n"
                                        " A....D pcm_s16le            PCM signed 16-bit\n"
                                        " S..... ass                  ASS subtitle\n"
                                        "\n");
    EXPECT_EQ(FFmpegRunner::parseEncoderList(text),
              (QSet<QString>{"a64multi", "prores_aw", "pcm_s16le", "ass"}));
    EXPECT_TRUE(FFmpegRunner::parseEncoderList(QStringLiteral("Unknown option\n")).isEmpty());
}
