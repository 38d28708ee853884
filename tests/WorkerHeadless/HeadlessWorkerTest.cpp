/*
 * Tests the headless worker both as a child process and through its option parser. The
 * HeadlessTest fixture gives each test a fresh temporary home with HOME and TMPDIR inside it. It
 * starts kestrel-devserver on a free port, reads the server's URL from its output, and runs
 * kestrel-workerd against it. stopServerAndReadJobs stops the server and reads the jobs from the
 * summary JSON. Other tests use an in-process MiniKestrel that records claims and reports.
 * HeadlessOptions::parse is called directly and must throw std::invalid_argument on refused input.
 * The drain test builds an EngineGraph in-process with a fake clock and exit hook.
 */
#include "HeadlessWorker.h"

#include "HeadlessOptions.h"
#include "MiniKestrel.h"
#include "RunTask.h"
#include "TestClip.h"
#include "graph/EngineGraph.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>

// kestrel-workerd as a child process against kestrel-devserver, each test in a
// home of its own.
class HeadlessTest : public ::testing::Test {
protected:
    // Runs before each test body. The QTemporaryDir member already exists at this point and is
    // removed with the fixture.
    void SetUp() override { QDir().mkpath(home()); }
    QString home() const { return temp.filePath("home"); }

    // The default "tok" matches the --token given to the dev server. Only a null QString, as in
    // QString(), means no token. An empty but non-null string would still be inserted as the
    // token.
    QProcessEnvironment environment(const QString& token = "tok") const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home());
        // With TMPDIR under the test's home, the worker's default scratch folder lands at
        // home/tmp/com.talmark.KestrelWorker. Several tests inspect that folder or plant files in
        // it.
        env.insert("TMPDIR", home() + "/tmp");
        QDir().mkpath(home() + "/tmp");
        // With the XDG variables removed, the standard locations fall back to HOME. The tests then
        // find the settings under ~/.config and the history under ~/.local/share inside their own
        // home.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
            env.remove(name);
        }
        if (token.isNull()) {
            env.remove("KESTREL_WORKER_TOKEN");
            // Points D-Bus at a socket that does not exist, so no session keyring can hand the
            // worker a token.
            env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"); // no keyring
        } else {
            env.insert("KESTREL_WORKER_TOKEN", token);
        }
        return env;
    }

    // Starts the dev server; returns its base URL.
    QString startServer(const QStringList& extra) {
        // Port 0 lets the system choose a free port. That is why the real URL has to be read back
        // from the server's output.
        server.setProgram(QStringLiteral(KW_BIN_DIR "/kestrel-devserver"));
        server.setArguments(QStringList{"--port", "0", "--token", "tok", "--output-dir",
                                        temp.filePath("uploads"), "--summary",
                                        temp.filePath("summary.json")} +
                            extra);
        // Merging the channels means the "listening on" line is found whichever stream the server
        // writes it to.
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start();
        QByteArray seen;
        // Output can arrive in pieces, so the reads are collected. The loop returns only once a
        // newline follows the marker. It ends when 30 s pass without output or when the server
        // exits.
        while (server.waitForReadyRead(30000)) {
            seen += server.readAll();
            const qsizetype at = seen.indexOf("listening on ");
            if (at >= 0 && seen.indexOf('\n', at) > 0) {
                const qsizetype end = seen.indexOf('\n', at);
                // 13 is the length of "listening on ". From "listening on X\n" this takes the text
                // between the marker and the newline, trimmed, which gives "X".
                return QString::fromUtf8(seen.mid(at + 13, end - at - 13)).trimmed();
            }
        }
        // The test fails but goes on with an empty URL. Later checks then fail on their own.
        ADD_FAILURE() << "dev server did not start: " << seen.toStdString();
        return {};
    }

    QJsonArray stopServerAndReadJobs() {
        // Sends SIGTERM, then waits up to 10 s, so the summary is read after the server has ended.
        server.terminate();
        server.waitForFinished(10000);
        QFile file(temp.filePath("summary.json"));
        // If the file cannot be opened, readAll yields nothing and the chain ends in an empty
        // array. Callers' size checks catch that.
        file.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(file.readAll()).object().value("jobs").toArray();
    }

    struct Outcome {
        int exitCode;
        QString stderrText;
    };
    // Blocks until the worker exits or the timeout passes. An exit caused by a signal is reported
    // as -1, so it can never match an expected status. Only stderr is kept.
    Outcome runWorker(const QStringList& arguments, const QProcessEnvironment& env,
                      int timeoutMs = 120000) {
        QProcess worker;
        worker.setProcessEnvironment(env);
        worker.start(QStringLiteral(KW_BIN_DIR "/kestrel-workerd"), arguments);
        EXPECT_TRUE(worker.waitForFinished(timeoutMs)) << "worker did not exit";
        return {worker.exitStatus() == QProcess::NormalExit ? worker.exitCode() : -1,
                QString::fromUtf8(worker.readAllStandardError())};
    }

    // A clip of the given length in the server's jobs folder; the file name's
    // prefix picks the job type.
    void makeJobClip(const QString& fileName, int seconds) {
        QDir().mkpath(jobsDir());
        kwtest::TestClip clip;
        clip.size = QStringLiteral("1280x720");
        clip.seconds = QString::number(seconds);
        const QString error = kwtest::makeTestClip(QDir(jobsDir()).filePath(fileName), clip);
        // An ASSERT inside a void helper returns from the helper alone. The calling test goes on
        // unless it checks HasFatalFailure itself.
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    QString jobsDir() const { return temp.filePath("jobs"); }

    // Starts a worker that keeps running; its progress lines are on stdout.
    void startWorker(QProcess& worker, const QStringList& arguments) {
        // Always uses the default "tok" environment, which matches the dev server.
        worker.setProcessEnvironment(environment());
        worker.start(QStringLiteral(KW_BIN_DIR "/kestrel-workerd"), arguments);
        ASSERT_TRUE(worker.waitForStarted());
    }

    // Reads the worker's stdout until a line contains `text`.
    static bool waitForOutput(QProcess& worker, const QByteArray& text, QByteArray& seen) {
        // The text may be split across reads, so the whole accumulated output is searched each
        // time. Returns false after 60 s with no new stdout.
        while (!seen.contains(text)) {
            if (!worker.waitForReadyRead(60000)) {
                return false;
            }
            seen += worker.readAllStandardOutput();
        }
        return true;
    }

    // Returns the first job whose "id" matches. On no match it records a failure and returns an
    // empty object, so later value() checks fail instead of crashing.
    static QJsonObject jobById(const QJsonArray& jobs, const QString& id) {
        for (const QJsonValue& job : jobs) {
            if (job.toObject().value("id").toString() == id) {
                return job.toObject();
            }
        }
        ADD_FAILURE() << "no job " << id.toStdString();
        return {};
    }

    // Covers tests that stop early at an ASSERT before stopServerAndReadJobs. It uses kill
    // (SIGKILL) with a short wait rather than terminate.
    ~HeadlessTest() override {
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished(5000);
        }
    }

    // Declared before server, so it is destroyed after it. The server's uploads and summary.json
    // live inside it.
    QTemporaryDir temp;
    QProcess server;
};

// Three generated jobs, one of each type, run with two at a time. --drain makes the worker exit 0
// once the queue is empty.
TEST_F(HeadlessTest, DrainRunCompletesOneJobOfEachTypeWithoutSavingFlags) {
    const QString url =
        startServer({"--generate", "3", "--generate-types", "prores,thumbnail,preview"});
    const Outcome outcome = runWorker({"--server", url, "--drain", "--concurrency", "2",
                                       "--poll-interval", "1", "--name", "flag-name"},
                                      environment());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.stderrText.toStdString();
    const QJsonArray jobs = stopServerAndReadJobs();
    ASSERT_EQ(jobs.size(), 3);
    for (const QJsonValue& job : jobs) {
        EXPECT_EQ(job.toObject().value("state").toString(), "completed")
            << QJsonDocument(job.toObject()).toJson().toStdString();
    }
    // The flags were for this run only.
    QFile settings(home() + "/.config/KestrelWorker/KestrelWorker.conf");
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QByteArray stored = settings.readAll();
    EXPECT_FALSE(stored.contains("flag-name"));
    EXPECT_FALSE(stored.contains(url.toUtf8()));
}

TEST_F(HeadlessTest, MalformedFlagValuesExitTwoWithOneLine) {
    // Each case breaks one rule: out-of-range numbers, non-numbers, a wrong size unit, a non-http
    // scheme, an unknown flag and an unknown priority word.
    const QList<QStringList> cases{
        {"--concurrency", "0"},      {"--concurrency", "65"},           {"--concurrency", "two"},
        {"--poll-interval", "0"},    {"--poll-interval", "3601"},       {"--stall-timeout", "29"},
        {"--min-free-space", "2GB"}, {"--server", "ftp://example.com"}, {"--bogus"},
        {"--priority", "idle"}};
    for (const QStringList& arguments : cases) {
        const Outcome outcome = runWorker(arguments, environment(), 10000);
        EXPECT_EQ(outcome.exitCode, 2) << arguments.join(" ").toStdString();
        // Exactly one newline means a single line of message, ending in its line break.
        EXPECT_EQ(outcome.stderrText.count('\n'), 1) << outcome.stderrText.toStdString();
    }
    // Checked after every bad run: none of them may have created the history database.
    EXPECT_FALSE(QFile::exists(home() + "/.local/share/KestrelWorker/history.sqlite"))
        << "nothing may be started on a bad command line";
}

// What a restart cannot mend ends with a status of its own, which the units
// keep from restarting for ever.
TEST_F(HeadlessTest, StartupRefusalsARestartCannotMendExitWithTheirOwnStatus) {
    struct Case {
        const char* name;
        QStringList arguments;
        QString token;
        QString message;
    };
    // The first case has a null token, so no token reaches the worker. The third names a token
    // file that does not exist in the temporary folder.
    const QList<Case> cases{
        {"no token", {"--server", "http://127.0.0.1:9"}, QString(), "no worker token"},
        {"no server URL", {}, "tok", "no server URL (--server or the settings)"},
        {"token file missing",
         {"--server", "http://127.0.0.1:9", "--token-file", temp.filePath("absent")},
         "tok",
         "cannot read the token file " + temp.filePath("absent")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = runWorker(c.arguments, environment(c.token), 30000);
        // Compared against the constant itself, so the test does not depend on its number.
        EXPECT_EQ(outcome.exitCode, HeadlessWorker::configurationExitStatus);
        EXPECT_TRUE(outcome.stderrText.startsWith("Failed to start: " + c.message))
            << outcome.stderrText.toStdString();
    }
}

TEST_F(HeadlessTest, StartupFailuresExitOneWithTheReason) {
    // A database file that is not a database.
    QDir().mkpath(home() + "/.local/share/KestrelWorker");
    QFile bad(home() + "/.local/share/KestrelWorker/history.sqlite");
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // 4096 bytes of 'x' have the right location but cannot be read as a database file.
    bad.write(QByteArray(4096, 'x'));
    bad.close();
    Outcome outcome = runWorker({"--server", "http://127.0.0.1:9"}, environment(), 30000);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(outcome.stderrText.startsWith("Failed to start: "))
        << outcome.stderrText.toStdString();
    // Removed, so the second case fails only because of the link.
    QFile::remove(bad.fileName());

    // The shared default scratch folder planted as a symbolic link.
    ASSERT_TRUE(QFile::link(temp.path(), home() + "/tmp/com.talmark.KestrelWorker"));
    outcome = runWorker({"--server", "http://127.0.0.1:9"}, environment(), 30000);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(outcome.stderrText.contains("Failed to start: ") &&
                outcome.stderrText.contains("symbolic link"))
        << outcome.stderrText.toStdString();
}

TEST_F(HeadlessTest, SigtermMidJobReportsItFailedAndExitsZero) {
    const QString url = startServer({"--generate", "1", "--generate-types", "prores"});
    QProcess worker;
    worker.setProcessEnvironment(environment());
    worker.start(QStringLiteral(KW_BIN_DIR "/kestrel-workerd"),
                 {"--server", url, "--poll-interval", "1"});
    QByteArray progress;
    // Collects stdout until the first "encoding" progress line, so the signal lands while the job
    // is running.
    while (!progress.contains("encoding") && worker.waitForReadyRead(30000)) {
        progress += worker.readAllStandardOutput();
    }
    ASSERT_TRUE(progress.contains("encoding")) << progress.toStdString();
    ::kill(pid_t(worker.processId()), SIGTERM);
    ASSERT_TRUE(worker.waitForFinished(30000));
    EXPECT_EQ(worker.exitCode(), 0);
    // Before exiting it ended ffmpeg and removed the job's folder: nothing is
    // left for systemd to kill, nor for the next start to sweep.
    const QString scratch = home() + "/tmp/com.talmark.KestrelWorker";
    EXPECT_EQ(QDir(scratch).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
    // Entries in /proc whose names begin with a digit are processes. cmdline holds every argument,
    // so any surviving ffmpeg that names the scratch path would match. Processes that vanish
    // before the open are skipped.
    for (const QString& pid : QDir("/proc").entryList({"[0-9]*"}, QDir::Dirs)) {
        QFile cmdline("/proc/" + pid + "/cmdline");
        if (cmdline.open(QIODevice::ReadOnly)) {
            EXPECT_FALSE(cmdline.readAll().contains(scratch.toUtf8()))
                << "still running: pid " << pid.toStdString();
        }
    }
    const QJsonArray jobs = stopServerAndReadJobs();
    ASSERT_EQ(jobs.size(), 1);
    // A SIGTERM mid-job must end in "failed" on the server, not leave the job claimed.
    EXPECT_EQ(jobs[0].toObject().value("state").toString(), "failed");
    EXPECT_EQ(jobs[0].toObject().value("error_message").toString(),
              "worker process exited unexpectedly");
}

TEST_F(HeadlessTest, SigquitMidJobLetsItFinishAndClaimsNoMore) {
    // A 4K prores encode of even a 3 s clip takes seconds: the signal lands mid-job.
    makeJobClip("prores-1.mp4", 3);
    makeJobClip("thumbnail-2.mp4", 3); // past frame 50
    const QString url = startServer({"--jobs-dir", jobsDir()});
    QProcess worker;
    // Concurrency 1 keeps job-2 waiting while job-1 runs. Any claim of job-2 would therefore have
    // to come after the signal.
    startWorker(worker, {"--server", url, "--concurrency", "1", "--poll-interval", "1"});
    QByteArray progress;
    ASSERT_TRUE(waitForOutput(worker, "job-1 prores encoding", progress)) << progress.toStdString();
    ::kill(pid_t(worker.processId()), SIGQUIT);
    ASSERT_TRUE(worker.waitForFinished(120000)) << "worker did not exit after its job";
    // Collects stdout written after the last wait, because the "completing" line may come just
    // before exit.
    progress += worker.readAllStandardOutput();
    EXPECT_EQ(worker.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(worker.exitCode(), 0) << worker.readAllStandardError().toStdString();
    EXPECT_TRUE(progress.contains("job-1 prores completing")) << progress.toStdString();

    const QJsonArray jobs = stopServerAndReadJobs();
    ASSERT_EQ(jobs.size(), 2);
    const QJsonObject first = jobById(jobs, "job-1");
    EXPECT_EQ(first.value("state").toString().toStdString(), "completed")
        << QJsonDocument(first).toJson().toStdString();
    EXPECT_TRUE(first.value("error_message").isNull());
    const QJsonObject second = jobById(jobs, "job-2");
    // Still "queued" proves that after SIGQUIT the worker finished its job but claimed nothing
    // more.
    EXPECT_EQ(second.value("state").toString().toStdString(), "queued") << "claimed after SIGQUIT";
}

TEST_F(HeadlessTest, SigkillMidJobThenRestartFailsTheStaleJob) {
    makeJobClip("prores-1.mp4", 5);
    makeJobClip("thumbnail-2.mp4", 3); // past frame 50
    const QString url = startServer({"--jobs-dir", jobsDir()});
    const QStringList arguments = {"--server", url, "--concurrency", "1", "--poll-interval", "1"};
    QProcess killed;
    startWorker(killed, arguments);
    QByteArray progress;
    ASSERT_TRUE(waitForOutput(killed, "job-1 prores encoding", progress)) << progress.toStdString();
    ::kill(pid_t(killed.processId()), SIGKILL);
    ASSERT_TRUE(killed.waitForFinished(30000));
    // CrashExit confirms that the process ended by the signal, with no chance to clean up or
    // report.
    EXPECT_EQ(killed.exitStatus(), QProcess::CrashExit);

    // The same home, so the same history database and worker identity.
    const Outcome restarted = runWorker(arguments + QStringList{"--drain"}, environment());
    EXPECT_EQ(restarted.exitCode, 0) << restarted.stderrText.toStdString();
    EXPECT_TRUE(restarted.stderrText.contains("Marked stale in-flight job as failed"))
        << restarted.stderrText.toStdString();
    // The start-up sweep runs before anyone listens; its line still reaches stderr.
    EXPECT_TRUE(restarted.stderrText.contains("Removed leftover scratch folder"))
        << restarted.stderrText.toStdString();

    const QJsonArray jobs = stopServerAndReadJobs();
    ASSERT_EQ(jobs.size(), 2);
    const QJsonObject first = jobById(jobs, "job-1");
    EXPECT_EQ(first.value("state").toString().toStdString(), "failed")
        << QJsonDocument(first).toJson().toStdString();
    EXPECT_EQ(first.value("error_message").toString().toStdString(),
              "worker process exited unexpectedly");
    const QJsonObject second = jobById(jobs, "job-2");
    EXPECT_EQ(second.value("state").toString().toStdString(), "completed")
        << "the restarted worker goes on with the queue: "
        << QJsonDocument(second).toJson().toStdString();
}

TEST_F(HeadlessTest, SecondInstanceExitsWithoutClaiming) {
    QProcess first;
    // Merged channels, so the "claim error" log line is seen whichever stream carries it.
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.setProcessEnvironment(environment());
    first.start(QStringLiteral(KW_BIN_DIR "/kestrel-workerd"),
                {"--server", "http://127.0.0.1:9", "--poll-interval", "60"});
    ASSERT_TRUE(first.waitForStarted());
    QByteArray firstErr;
    // Reaching "claim error" shows the first worker got past start-up and holds the instance lock.
    // The loop also ends after 20 s of silence.
    while (!firstErr.contains("claim error") && first.waitForReadyRead(20000)) {
        firstErr += first.readAll();
    }
    const Outcome second = runWorker({"--server", "http://127.0.0.1:9"}, environment(), 30000);
    EXPECT_EQ(second.exitCode, HeadlessWorker::configurationExitStatus);
    EXPECT_TRUE(second.stderrText.contains(
        "Failed to start: another Kestrel Worker is running for this user"));
    // The second instance must refuse before it ever polls, so no claim wording may appear in its
    // stderr.
    EXPECT_FALSE(second.stderrText.contains("claim")) << second.stderrText.toStdString();
    // SIGKILL gives the holder no chance to release anything. The third start shows the lock does
    // not outlive the process.
    first.kill();
    first.waitForFinished(5000);
    // A killed holder leaves the lock free (its first claim is logged at once).
    QProcess third;
    third.setProcessEnvironment(environment());
    third.setProcessChannelMode(QProcess::MergedChannels);
    third.start(QStringLiteral(KW_BIN_DIR "/kestrel-workerd"),
                {"--server", "http://127.0.0.1:9", "--poll-interval", "60"});
    QByteArray thirdErr;
    while (!thirdErr.contains("claim error") && third.waitForReadyRead(20000)) {
        thirdErr += third.readAll();
    }
    EXPECT_TRUE(thirdErr.contains("claim error")) << thirdErr.toStdString();
    third.kill();
    third.waitForFinished(5000);
}

TEST(HeadlessOptionsTest, TokenFileLosesOneTrailingLineBreakOnly) {
    // Only one trailing "\n" or "\r\n" is taken off. A second line break and surrounding spaces
    // are kept as part of the token.
    EXPECT_EQ(HeadlessOptions::tokenFromFileContent("abc\n"), "abc");
    EXPECT_EQ(HeadlessOptions::tokenFromFileContent("abc\r\n"), "abc");
    EXPECT_EQ(HeadlessOptions::tokenFromFileContent("abc\n\n"), "abc\n");
    EXPECT_EQ(HeadlessOptions::tokenFromFileContent(" abc "), " abc ");
    const HeadlessOptions options =
        HeadlessOptions::parse({"kestrel-workerd", "--concurrency=3", "--drain"});
    EXPECT_EQ(options.concurrency, 3);
    EXPECT_TRUE(options.drain);
}

TEST(HeadlessOptionsTest, PriorityTakesItsThreeWords) {
    // The words are case-sensitive: "Low" is refused. A number or an empty value is refused too.
    const std::pair<QString, std::optional<ProcessPriority>> cases[] = {
        {"normal", ProcessPriority::normal},
        {"low", ProcessPriority::low},
        {"background", ProcessPriority::background},
        {"Low", std::nullopt},
        {"10", std::nullopt},
        {"", std::nullopt}};
    for (const auto& [value, parsed] : cases) {
        SCOPED_TRACE(value.toStdString());
        const QStringList arguments{"kestrel-workerd", "--priority", value};
        if (!parsed) {
            EXPECT_THROW(HeadlessOptions::parse(arguments), std::invalid_argument);
            continue;
        }
        EXPECT_EQ(HeadlessOptions::parse(arguments).priority, parsed);
    }
    // Without the flag the priority stays unset rather than defaulting to normal.
    EXPECT_EQ(HeadlessOptions::parse({"kestrel-workerd"}).priority, std::nullopt);
}

TEST(HeadlessOptionsTest, ToolSandboxFlagsTakeTheirWordsAndSizes) {
    // "auto" maps to ToolSandboxMode::automatic. Capitalised words and other words are refused.
    const std::pair<QString, std::optional<ToolSandboxMode>> modes[] = {
        {"auto", ToolSandboxMode::automatic},
        {"require", ToolSandboxMode::require},
        {"off", ToolSandboxMode::off},
        {"Off", std::nullopt},
        {"no", std::nullopt},
        {"", std::nullopt}};
    for (const auto& [value, parsed] : modes) {
        SCOPED_TRACE(value.toStdString());
        const QStringList arguments{"kestrel-workerd", "--tool-sandbox", value};
        if (!parsed) {
            EXPECT_THROW(HeadlessOptions::parse(arguments), std::invalid_argument);
            continue;
        }
        EXPECT_EQ(HeadlessOptions::parse(arguments).toolSandbox, parsed);
    }
    const HeadlessOptions sized = HeadlessOptions::parse(
        {"kestrel-workerd", "--tool-memory-limit", "4G", "--tool-file-size-limit=0"});
    // Sizes are held in MB with binary units: "4G" is 4 × 1024 = 4096. An explicit 0 is accepted.
    // A "B" after the unit, as in "4GB", is refused.
    EXPECT_EQ(sized.toolMemoryLimitMB, 4096);
    EXPECT_EQ(sized.toolFileSizeLimitMB, 0);
    EXPECT_THROW(HeadlessOptions::parse({"kestrel-workerd", "--tool-memory-limit", "4GB"}),
                 std::invalid_argument);
    EXPECT_TRUE(HeadlessOptions::usage().contains("--tool-sandbox MODE"));
}

TEST(HeadlessOptionsTest, DrainTimeoutTakesADuration) {
    // A bare number means seconds. Only the lowercase suffixes s, m and h are accepted. The range
    // runs up to 168h, so "169h" is refused. Zero, fractions, inner spaces, uppercase units and
    // negatives are all refused.
    const std::pair<QString, std::optional<std::chrono::seconds>> cases[] = {
        {"90", std::chrono::seconds(90)},
        {"90s", std::chrono::seconds(90)},
        {"55m", std::chrono::minutes(55)},
        {"2h", std::chrono::hours(2)},
        {"168h", std::chrono::hours(168)},
        {"169h", std::nullopt},
        {"0", std::nullopt},
        {"1.5h", std::nullopt},
        {"55 m", std::nullopt},
        {"55M", std::nullopt},
        {"-5m", std::nullopt},
        {"", std::nullopt}};
    for (const auto& [value, parsed] : cases) {
        SCOPED_TRACE(value.toStdString());
        const QStringList arguments{"kestrel-workerd", "--drain-timeout", value};
        if (!parsed) {
            EXPECT_THROW(HeadlessOptions::parse(arguments), std::invalid_argument);
            continue;
        }
        EXPECT_EQ(HeadlessOptions::parse(arguments).drainTimeout, parsed);
    }
}

TEST(HeadlessOptionsTest, GuardFlagsTakeTheirUnitsAndRefuseTheRest) {
    struct Case {
        QString flag;
        QString value;
        std::optional<qint64> parsed; // none: refused
    };
    // Stall timeouts are 0 (off) or 30 to 86400 whole seconds. Free space is in MB with binary
    // units and rounds up: "1025k" is 1025/1024 MB, which becomes 2. "1t" is 1024 × 1024 =
    // 1048576. The cap is 1024T = 2^30 MB, so "1048577G", just over it, is refused. A bare number
    // other than 0 is refused.
    const Case cases[] = {
        {"--stall-timeout", "0", 0},
        {"--stall-timeout", "30", 30},
        {"--stall-timeout", "86400", 86400},
        {"--stall-timeout", "29", std::nullopt},
        {"--stall-timeout", "86401", std::nullopt},
        {"--stall-timeout", "-30", std::nullopt},
        {"--stall-timeout", "5m", std::nullopt},
        {"--min-free-space", "0", 0},
        {"--min-free-space", "1K", 1},
        {"--min-free-space", "1025k", 2},
        {"--min-free-space", "3M", 3},
        {"--min-free-space", "2G", 2048},
        {"--min-free-space", "1t", 1048576},
        {"--min-free-space", "1024T", qint64(1) << 30},
        {"--min-free-space", "1025T", std::nullopt},
        {"--min-free-space", "1048577G", std::nullopt},
        {"--min-free-space", "2", std::nullopt},
        {"--min-free-space", "2GB", std::nullopt},
        {"--min-free-space", "1.5G", std::nullopt},
        {"--min-free-space", "-1G", std::nullopt},
        {"--min-free-space", "G", std::nullopt},
        {"--min-free-space", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.flag + " " + c.value).toStdString());
        // Uses the --flag=value form. The exact-message checks below use the separate-argument
        // form.
        const QStringList arguments{"kestrel-workerd", c.flag + "=" + c.value};
        if (!c.parsed) {
            EXPECT_THROW(HeadlessOptions::parse(arguments), std::invalid_argument);
            continue;
        }
        const HeadlessOptions options = HeadlessOptions::parse(arguments);
        // One Case type serves both flags, so the field compared is chosen by the flag's name.
        EXPECT_EQ(c.flag == "--stall-timeout" ? options.stallTimeout : options.minFreeSpaceMB,
                  c.parsed);
    }
    try {
        HeadlessOptions::parse({"kestrel-workerd", "--stall-timeout", "10"});
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
        // The whole message is pinned, including the program-name prefix and the quoted value as
        // it was given.
        EXPECT_STREQ(error.what(), "kestrel-workerd: --stall-timeout must be 0 (off) or a whole "
                                   "number from 30 to 86400, not \"10\"");
    }
    try {
        HeadlessOptions::parse({"kestrel-workerd", "--min-free-space", "2GB"});
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "kestrel-workerd: --min-free-space must be 0 or a size with a "
                                   "K, M, G or T suffix (binary units, at most 1024T), not "
                                   "\"2GB\"");
    }
    EXPECT_TRUE(HeadlessOptions::usage().contains("--stall-timeout SECONDS"));
    EXPECT_TRUE(HeadlessOptions::usage().contains("--min-free-space SIZE"));
}

// Where the kernel (or a container's seccomp profile) refuses Landlock:
// "require" refuses to start, "auto" says so once at warn and works unconfined.
TEST_F(HeadlessTest, ToolSandboxModesWhereLandlockIsRefused) {
    // One server serves both modes, so the claim count at the end covers both runs.
    MiniKestrel kestrel;
    struct Case {
        const char* mode;
        int exitCode;
        QString expected;
    };
    const QString reason =
        "Landlock is not available (the kernel lacks it, or a container's seccomp profile "
        "refuses it)";
    const Case cases[] = {
        {"require", HeadlessWorker::configurationExitStatus,
         "Failed to start: cannot confine ffmpeg: " + reason + "\n"},
        {"auto", 0, "[WARN] sandbox: ffmpeg runs unconfined: " + reason + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        QProcess worker;
        worker.setProcessEnvironment(environment("good-token"));
        // The program named by KW_DENY_LANDLOCK is started with the worker's path as its first
        // argument, so the worker runs under it.
        worker.start(QStringLiteral(KW_DENY_LANDLOCK),
                     {QStringLiteral(KW_BIN_DIR "/kestrel-workerd"), "--server",
                      kestrel.server().baseURL().toString(), "--tool-sandbox", c.mode, "--drain"});
        ASSERT_TRUE(kwtest::waitUntil([&] { return worker.state() == QProcess::NotRunning; },
                                      std::chrono::seconds(60)));
        const QString err = QString::fromUtf8(worker.readAllStandardError());
        EXPECT_EQ(worker.exitCode(), c.exitCode) << err.toStdString();
        EXPECT_TRUE(err.contains(c.expected)) << err.toStdString();
        // Whatever the mode, the reason must be written only once.
        EXPECT_EQ(err.count("Landlock is not available"), 1) << err.toStdString(); // once
    }
    EXPECT_EQ(kestrel.claims(), 1); // only the draining worker asked for work
}

// A reserve larger than any disk: the worker claims nothing and says why, on
// stderr as a "disk" warning, never as a failed poll.
TEST_F(HeadlessTest, MinFreeSpaceFlagStopsClaimsAndSaysWhy) {
    MiniKestrel kestrel;
    // A job is waiting, so the zero claims below come from the reserve and not from an empty
    // queue.
    kestrel.enqueue("waiting", "thumbnail", "a.mov");
    QProcess worker;
    worker.setProcessEnvironment(environment("good-token"));
    worker.start(QStringLiteral(KW_BIN_DIR "/kestrel-workerd"),
                 {"--server", kestrel.server().baseURL().toString(), "--poll-interval", "1",
                  "--min-free-space", "1024T"});
    ASSERT_TRUE(worker.waitForStarted());
    QByteArray err;
    ASSERT_TRUE(kwtest::waitUntil([&] {
        // Each call reads only the new stderr, so it is appended before the search.
        err += worker.readAllStandardError();
        return err.contains("reserved\n");
    })) << err.toStdString();
    ::kill(pid_t(worker.processId()), SIGTERM);
    ASSERT_TRUE(kwtest::waitUntil([&] { return worker.state() == QProcess::NotRunning; }));
    err += worker.readAllStandardError();
    EXPECT_EQ(worker.exitCode(), 0);
    const QString scratch = home() + "/tmp/com.talmark.KestrelWorker";
    EXPECT_TRUE(err.contains("[WARN] disk: Not claiming: ")) << err.toStdString();
    // The 1024T reserve is shown as "1.0 PB". The free space comes before it, and the scratch path
    // names where it was measured.
    EXPECT_TRUE(err.contains(" free in " + scratch.toUtf8() + ", 1.0 PB reserved\n"))
        << err.toStdString();
    // The refusal must not be reported as a poll failure.
    EXPECT_FALSE(err.contains("] poll: ")) << err.toStdString();
    EXPECT_EQ(kestrel.claims(), 0);
}

// The stall limit given on the command line reaches the ffmpeg runs, and the
// server hears the stall as the job's failure.
TEST_F(HeadlessTest, StallTimeoutFlagStopsASilentFfmpeg) {
    const QString ffmpeg = temp.filePath("silent-ffmpeg");
    QFile script(ffmpeg);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The fake ffmpeg writes one progress line and then sleeps for 120 s without output. That
    // silence is what the 30 s stall limit must catch.
    script.write("#!/bin/sh\necho 'frame=1 time=00:00:00.04' >&2\nexec sleep 120\n");
    script.close();
    // Only the owner may run it, and the worker must be able to execute it.
    QFile::setPermissions(ffmpeg, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    MiniKestrel kestrel;
    kestrel.setSource("not a video: ffprobe finds no duration");
    kestrel.enqueue("hung", "thumbnail", "a.mov");
    QProcess worker;
    worker.setProcessEnvironment(environment("good-token"));
    worker.start(QStringLiteral(KW_BIN_DIR "/kestrel-workerd"),
                 {"--server", kestrel.server().baseURL().toString(), "--poll-interval", "1",
                  "--ffmpeg", ffmpeg, "--stall-timeout", "30"});
    ASSERT_TRUE(worker.waitForStarted());
    // Done only when the latest report for the job is a "fail".
    const auto failed = [&] {
        const QList<MiniKestrel::Report> reports = kestrel.reports("hung");
        return !reports.isEmpty() && reports.last().action == "fail";
    };
    // Allows 120 s, well over the 30 s limit plus the one-second poll and set-up.
    EXPECT_TRUE(kwtest::waitUntil(failed, std::chrono::seconds(120)));
    ::kill(pid_t(worker.processId()), SIGTERM);
    ASSERT_TRUE(kwtest::waitUntil([&] { return worker.state() == QProcess::NotRunning; }));
    // Checked again after the stop, so a report that came in late still counts.
    ASSERT_TRUE(failed()) << worker.readAllStandardError().toStdString();
    EXPECT_EQ(kestrel.reports("hung").last().body.value("error_message").toString().toStdString(),
              "ffmpeg stalled: no output for 30 s");
}

// SIGTERM while a claim is on the wire: the worker waits for its answer, and
// the job it hands out is reported failed before the exit instead of staying
// "claimed" on the server for ever.
TEST_F(HeadlessTest, TermDuringAClaimReportsTheJobItHandsOut) {
    MiniKestrel kestrel;
    kestrel.enqueue("late", "thumbnail", "a.mov");
    // The claim is answered 800 ms after it arrives, which leaves time to send SIGTERM while the
    // request is still open.
    kestrel.setDelay("claim-job", 800);
    // Download requests are held without an answer, so the claimed job can never get past fetching
    // its source.
    kestrel.setFault([](const RecordedRequest& request, QTcpSocket*) {
        return request.target.endsWith("/download/"); // never answered
    });
    bool claimSent = false;
    kestrel.onArrival(
        [&](const QString& action, const QString&) { claimSent |= action == "claim-job"; });
    QProcess worker;
    worker.setProcessEnvironment(environment("good-token"));
    worker.start(QStringLiteral(KW_BIN_DIR "/kestrel-workerd"),
                 {"--server", kestrel.server().baseURL().toString(), "--poll-interval", "1"});
    ASSERT_TRUE(worker.waitForStarted());
    // Waits only until the claim has reached the server, not until it has been answered.
    ASSERT_TRUE(kwtest::waitUntil([&] { return claimSent; }));
    ::kill(pid_t(worker.processId()), SIGTERM);
    ASSERT_TRUE(kwtest::waitUntil([&] { return worker.state() == QProcess::NotRunning; },
                                  std::chrono::seconds(30)));
    EXPECT_EQ(worker.exitCode(), 0) << worker.readAllStandardError().toStdString();
    QStringList seen;
    for (const MiniKestrel::Report& report : kestrel.reports("late")) {
        seen.append(report.action + ": " + report.body.value("error_message").toString());
    }
    EXPECT_TRUE(seen.contains("fail: worker process exited unexpectedly"))
        << seen.join("; ").toStdString();
    // Only one claim: after the signal the worker asks for nothing more.
    EXPECT_EQ(kestrel.claims(), 1);
}

// A platform's stop with --drain-timeout: a job that ends within the deadline
// completes; one that does not is reported failed before the worker exits.
TEST_F(HeadlessTest, DrainTimeoutLetsJobsFinishUntilItsDeadline) {
    struct Case {
        const char* id;
        const char* encode; // the fake ffmpeg's work
        const char* timeout;
        QString lastReport;
    };
    // "in-time" sleeps 2 s under a 60 s deadline and must complete. "cut-off" sleeps 60 s under a
    // 2 s deadline and must be reported failed.
    const Case cases[] = {
        {"in-time", "sleep 2", "60s", "complete: "},
        {"cut-off", "sleep 60", "2s", "fail: worker stopped before the job finished"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const QString ffmpeg = temp.filePath(QStringLiteral("ffmpeg-%1").arg(c.id));
        QFile script(ffmpeg);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // `for out; do :; done` leaves the script's last argument in $out, the output path. After
        // the case's work the script writes one byte there, so a finished run leaves an output
        // file.
        script.write(QByteArray("#!/bin/sh\nfor out; do :; done\necho 'frame=1 "
                                "time=00:00:00.04' >&2\n") +
                     c.encode + "\nprintf x > \"$out\"\n");
        script.close();
        QFile::setPermissions(ffmpeg, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        MiniKestrel kestrel;
        kestrel.setSource("not a video: ffprobe finds no duration");
        kestrel.enqueue(c.id, "thumbnail", "a.mov");
        // A second queued job shows that a draining worker claims nothing after the signal.
        kestrel.enqueue(QStringLiteral("%1-next").arg(c.id), "thumbnail", "b.mov");
        QProcess worker;
        worker.setProcessEnvironment(environment("good-token"));
        worker.start(QStringLiteral(KW_BIN_DIR "/kestrel-workerd"),
                     {"--server", kestrel.server().baseURL().toString(), "--poll-interval", "1",
                      "--ffmpeg", ffmpeg, "--drain-timeout", c.timeout});
        ASSERT_TRUE(worker.waitForStarted());
        // An "encoding" status report means the fake ffmpeg has started, so the signal lands
        // mid-job.
        const auto encoding = [&] {
            for (const MiniKestrel::Report& report : kestrel.reports(c.id)) {
                if (report.body.value("status").toString() == "encoding") {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(kwtest::waitUntil(encoding, std::chrono::seconds(60)));
        ::kill(pid_t(worker.processId()), SIGTERM);
        ASSERT_TRUE(kwtest::waitUntil([&] { return worker.state() == QProcess::NotRunning; },
                                      std::chrono::seconds(60)));
        const QString err = QString::fromUtf8(worker.readAllStandardError());
        EXPECT_EQ(worker.exitCode(), 0) << err.toStdString();
        const QList<MiniKestrel::Report> reports = kestrel.reports(c.id);
        ASSERT_FALSE(reports.isEmpty());
        EXPECT_EQ(reports.last().action + ": " +
                      reports.last().body.value("error_message").toString(),
                  c.lastReport)
            << err.toStdString();
        EXPECT_EQ(kestrel.claims(), 1) << "a draining worker claims no more";
        // The stop line must count the one job still running when the signal arrived.
        EXPECT_TRUE(err.contains("[INFO] stop: Stopping: no more claims; 1 job running"))
            << err.toStdString();
    }
}

// --drain against a server that is gone: after the unreachable threshold of
// failed claims with nothing in flight the run ends with status 3, instead of
// polling for ever. The clock is the test's.
TEST(HeadlessDrainTest, ServerGoneForTheThresholdEndsTheRunWithStatusThree) {
    // Builds the engine in-process against a refused address, so claims fail at once. The test's
    // own clock decides how long the server has been gone.
    QTemporaryDir home;
    EngineGraph::Options options;
    options.settingsFile = home.filePath("KestrelWorker.conf");
    options.dataDirectory = home.filePath("data");
    options.logDirectory = home.filePath("logs");
    options.fixedToken = QStringLiteral("tok");
    const QString scratch = home.filePath("scratch");
    options.overrideSettings = [scratch](Settings& s) {
        s.serverURL = QUrl("http://127.0.0.1:1"); // refused
        s.pollInterval = 1;
        s.scratchDirectory = scratch;
    };
    std::unique_ptr<EngineGraph> graph = kwtest::runTask(EngineGraph::bootstrap(options));
    EngineGraph* engine = graph.get();
    int failures = 0;
    QObject context;
    // Counts each warning in the "poll" category as one failed claim.
    engine->logStore().subscribe(&context, [&](const LogEvent& event) {
        failures += event.category == "poll" && event.level == LogEvent::Level::warn ? 1 : 0;
    });

    // The fixed start time of the fake clock. The expected message below prints it in UTC.
    QDateTime now(QDate(2026, 12, 12), QTime(3, 0), Qt::UTC);
    std::optional<int> exitStatus;
    HeadlessWorker::Hooks hooks;
    hooks.now = [&] { return now; };
    hooks.exit = [&](int status) { exitStatus = status; };
    // Started before the worker, so its start-up lines and the final drain message are captured.
    testing::internal::CaptureStderr();
    // The worker takes ownership of the graph. engine stays usable only as long as the worker
    // lives.
    HeadlessWorker worker(std::move(graph), /*drain=*/true, nullptr, hooks);
    worker.start();
    ASSERT_TRUE(kwtest::waitUntil([&] { return failures >= 1; }));
    // 299 s after the first failure is just short of the threshold. The second failure must come
    // without an exit.
    now = now.addSecs(299);
    ASSERT_TRUE(kwtest::waitUntil([&] { return failures >= 2; }));
    EXPECT_FALSE(exitStatus) << "ended before the threshold";
    // One more second makes 300 s since the first failure, so the next failed claim must end the
    // run with status 3.
    now = now.addSecs(1);
    ASSERT_TRUE(kwtest::waitUntil([&] { return exitStatus.has_value(); }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(*exitStatus, 3);
    EXPECT_NE(err.find("drain: server unreachable since 2026-12-12T03:00:00Z"), std::string::npos)
        << err;
    // Stops the coordinator before the worker and graph are destroyed at the end of the scope.
    engine->coordinator().stop();
}
