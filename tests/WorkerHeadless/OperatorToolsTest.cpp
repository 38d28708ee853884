/*
 * Runs the worker binary as child processes, each inside a private home under a temporary folder,
 * and checks what an operator's tools observe. These tools are the HTTP metrics, health and probe
 * endpoints, systemd notify datagrams, per-name folders and lock refusal, and the text, JSON and
 * journal-prefixed log lines. The fixture builds each child's environment and starts, watches and
 * stops children. The free helpers send HTTP requests to the worker's listener, parse and validate
 * each metrics scrape, and poll until a series reaches a value. The remaining tests call the log
 * printer, the journal field builder and the option parser directly, with no process involved.
 */
#include "HeadlessOptions.h"
#include "JournalWriter.h"
#include "LogLinePrinter.h"
#include "MiniKestrel.h"
#include "RunTask.h"
#include "TestClip.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// What an operator's tools see of kestrel-workerd: the metrics and health
// endpoint, systemd's notifications, named instances and the log line forms.
// Each test runs real worker children in a home of its own.
class OperatorToolsTest : public ::testing::Test {
protected:
    // TMPDIR points at home()/tmp, so the folder must exist before any child starts; the
    // per-instance scratch folders checked later are created inside it.
    void SetUp() override { QDir().mkpath(home() + "/tmp"); }
    // Everything the worker writes lands under this subfolder of the temporary directory, so it is
    // removed together with the fixture.
    QString home() const { return m_temp.filePath("home"); }

    // Starts from the test's own environment but moves HOME and TMPDIR into home(), so every
    // config, data, state and log path the worker derives falls inside the temporary folder. The
    // first test checks that the token value passed here never appears in a scrape or health body.
    QProcessEnvironment environment(const QString& token = "good-token") const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home());
        env.insert("TMPDIR", home() + "/tmp");
        // Inherited values would redirect paths out of home(), or make the worker notify and
        // prefix lines for a real systemd when the suite itself runs under one. Tests that need
        // these variables insert their own values afterwards.
        for (const char* name :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "NOTIFY_SOCKET",
              "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"}) {
            env.remove(name);
        }
        env.insert("KESTREL_WORKER_TOKEN", token);
        return env;
    }

    // The binary path comes from the KW_BIN_DIR compile definition. A fatal assertion inside this
    // void helper returns only from the helper, so a caller keeps running after a failed start.
    void start(QProcess& worker, const QStringList& arguments, const QProcessEnvironment& env) {
        worker.setProcessEnvironment(env);
        worker.start(QStringLiteral(KW_BIN_DIR "/kestrel-workerd"), arguments);
        ASSERT_TRUE(worker.waitForStarted());
    }

    // Collects the worker's stderr until it holds `text`.
    static bool waitForErr(QProcess& worker, QByteArray& seen, const QByteArray& text,
                           std::chrono::seconds timeout = std::chrono::seconds(60)) {
        // Stderr is appended to `seen` on every poll, so text split across two reads still
        // matches. The caller keeps the whole output, which the first test uses to extract the
        // listening port.
        return kwtest::waitUntil(
            [&] {
                seen += worker.readAllStandardError();
                return seen.contains(text);
            },
            timeout);
    }

    // Does nothing for a child that has already exited. Otherwise it sends the chosen signal by
    // pid and waits up to a minute for the exit, so exitCode() is meaningful afterwards.
    static void terminate(QProcess& worker, int signal = SIGTERM) {
        if (worker.state() == QProcess::NotRunning) {
            return;
        }
        ::kill(pid_t(worker.processId()), signal);
        EXPECT_TRUE(kwtest::waitUntil([&] { return worker.state() == QProcess::NotRunning; },
                                      std::chrono::seconds(60)));
    }

    // Owns the whole test home; it is deleted when the fixture is destroyed.
    QTemporaryDir m_temp;
};

namespace {

// One HTTP exchange as the tests see it. status stays 0 when no HTTP status attribute arrived, for
// example if the request never finished.
struct Answer {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
    qint64 contentLength = -1;
};

// Uses a fresh network manager for each call and waits for the reply. A timeout is only an EXPECT,
// so the fields are still read from whatever the reply holds and the test reports the URL.
Answer httpRequest(const QByteArray& method, const QString& url) {
    QNetworkAccessManager network;
    // A custom "HEAD" would wait for the body its Content-Length announces.
    QNetworkReply* reply = method == "HEAD"
                               ? network.head(QNetworkRequest(QUrl(url)))
                               : network.sendCustomRequest(QNetworkRequest(QUrl(url)), method);
    // The URL streamed into the failure message shows which endpoint hung.
    EXPECT_TRUE(kwtest::waitUntil([&] { return reply->isFinished(); })) << url.toStdString();
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    answer.body = reply->readAll();
    // The announced Content-Length is kept separately from the body, which lets the HEAD checks
    // confirm the headers describe a body that was not sent.
    answer.contentLength = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    // The reply is deleted while its manager still exists, before the manager goes out of scope at
    // return.
    delete reply;
    return answer;
}

Answer httpGet(const QString& url) {
    return httpRequest("GET", url);
}

// The samples of a scrape by series ("name{labels}" as written), after checking
// the text's form: every sample belongs to a family announced by a TYPE line,
// and no series appears twice.
QHash<QString, double> parseMetrics(const QByteArray& text) {
    // Accepts a metric name, an optional label set whose quoted values may contain backslash
    // escapes, one space and a value token, and nothing after it, so a trailing timestamp fails
    // the match. For `kestrel_worker_claims_total{result="job"} 1` the captures are the name,
    // `{result="job"}` and `1`.
    static const QRegularExpression sampleLine(
        QStringLiteral(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*")"
                       R"((?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*")*\})? (\S+)$)"));
    QHash<QString, double> samples;
    QSet<QString> families;
    // SkipEmptyParts drops the empty piece after the final newline, so a scrape ending in a
    // newline does not count as a malformed line.
    for (const QString& line : QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith("# TYPE ")) {
            // Takes the third space-separated word, so `# TYPE kestrel_worker_job_slots gauge`
            // registers `kestrel_worker_job_slots` as a family.
            families.insert(line.section(' ', 2, 2));
            continue;
        }
        // HELP and TYPE are the only comment lines accepted; any other line starting with # goes
        // to the sample pattern and is reported as malformed.
        if (line.startsWith("# HELP ")) {
            continue;
        }
        const QRegularExpressionMatch match = sampleLine.match(line);
        EXPECT_TRUE(match.hasMatch()) << "malformed line: " << line.toStdString();
        if (!match.hasMatch()) {
            continue;
        }
        const QString name = match.captured(1);
        // Cuts off a histogram suffix to find the family name, so
        // `kestrel_worker_job_duration_seconds_bucket` is checked against
        // `kestrel_worker_job_duration_seconds`. A name without such a suffix comes back whole.
        const QString family = name.section(QRegularExpression("_(bucket|sum|count)$"), 0, 0);
        EXPECT_TRUE(families.contains(name) || families.contains(family))
            << "no TYPE for " << name.toStdString();
        // The key is the name plus the labels exactly as written. Lookups must therefore repeat
        // the worker's label order and quoting, for example
        // `{type="thumbnail",result="completed"}`.
        const QString series = name + match.captured(2);
        // Reports a repeated series; the later value then overwrites the earlier one in the hash.
        EXPECT_FALSE(samples.contains(series)) << "twice: " << series.toStdString();
        // A `+Inf` value maps to infinity directly; every other value must parse as a double, or
        // the line is reported.
        double value = qInf();
        if (match.captured(3) != "+Inf") {
            bool ok = false;
            value = match.captured(3).toDouble(&ok);
            EXPECT_TRUE(ok) << line.toStdString();
        }
        samples.insert(series, value);
    }
    return samples;
}

// Pauses the test while the event loop (and so the in-process server) runs.
void pauseBriefly() {
    // The predicate is never true, so each call runs its full 100 ms timeout and the result is
    // ignored.
    kwtest::waitUntil([] { return false; }, std::chrono::milliseconds(100));
}

// Scrapes `base`/metrics until `series` satisfies `predicate`; false after a minute.
bool waitForSample(const QString& base, const QString& series,
                   const std::function<bool(double)>& predicate) {
    // Makes 600 attempts with at least a 100 ms pause each, giving the one-minute bound. A series
    // missing from the scrape yields NaN, which fails every comparison such as `v == 1` or `v >=
    // 1`, so absence counts as not yet reached.
    for (int i = 0; i < 600; ++i) {
        if (predicate(parseMetrics(httpGet(base + "/metrics").body).value(series, qQNaN()))) {
            return true;
        }
        pauseBriefly();
    }
    return false;
}

// Writes a test clip to `path` and returns its bytes, so a test can both serve them and compare
// the download byte counter with their size. Failures are EXPECTs, so the result may be empty.
QByteArray makeClipBytes(const QString& path) {
    const QString error = kwtest::makeTestClip(path);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

} // namespace

// A scrape through one story: a completed job (with one progress report tried
// again), the server rejecting the token, then SIGQUIT with a job still
// completing. The figures move as the engine does.
TEST_F(OperatorToolsTest, MetricsAndHealthFollowAJobATokenRejectionAndAStop) {
    // These bytes are every job's source. At the first full scrape only job-one has downloaded
    // them, so the download counter must equal their size exactly.
    const QByteArray source = makeClipBytes(m_temp.filePath("clip.mp4"));
    MiniKestrel kestrel;
    kestrel.setSource(source);
    kestrel.enqueue("job-one", "thumbnail", "first.mov");
    // The test switches the mode between phases. The fault hook captures it by reference and reads
    // its current value on every request.
    enum class Mode { normal, rejectToken };
    Mode mode = Mode::normal;
    bool progressRefused = false;
    // QPointer turns null if the held connection's socket is destroyed, so the later waits and the
    // final answer never touch a dangling socket.
    QPointer<QTcpSocket> heldComplete;
    // Returning true marks the request as taken by the hook, whether it answered or withheld it.
    // Returning false leaves the request to the server's normal handling.
    kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (mode == Mode::rejectToken && request.target.endsWith("/claim-job/")) {
            RawHttpServer::respond(socket, 401, "bad token");
            return true;
        }
        // The flag makes the 503 happen exactly once, which is why the progress retry counter is
        // expected to read 1 and the job still completes.
        if (!progressRefused && request.target.endsWith("/job-one/progress/")) {
            progressRefused = true; // once: the runner tries it again
            RawHttpServer::respond(socket, 503, "busy");
            return true;
        }
        // The completion of job-two stays unanswered, so that job is still in flight when SIGQUIT
        // arrives.
        if (request.target.endsWith("/job-two/complete/")) {
            heldComplete = socket; // answered by the test, after the stop
            return true;
        }
        return false;
    });

    // Recorded before the child starts, so the last-successful-claim timestamp can be bounded from
    // below. The one-second slack covers rounding to whole seconds.
    const double startedAt = double(QDateTime::currentSecsSinceEpoch());
    QProcess worker;
    start(worker,
          {"--server", kestrel.server().baseURL().toString(), "--poll-interval", "1",
           "--concurrency", "2", "--listen", "0"},
          environment());
    QByteArray err;
    // The port is only known from this start-up line, so every endpoint check waits for it.
    ASSERT_TRUE(waitForErr(worker, err, "Serving /metrics and /healthz on http://"))
        << err.toStdString();
    const QRegularExpressionMatch where =
        QRegularExpression("on http://(127\\.0\\.0\\.1:[0-9]+)\\n").match(QString::fromUtf8(err));
    ASSERT_TRUE(where.hasMatch()) << "a port alone binds 127.0.0.1: " << err.toStdString();
    const QString base = "http://" + where.captured(1);
    // Each call performs a new scrape, so values read after a phase change are current.
    const auto metrics = [&] { return parseMetrics(httpGet(base + "/metrics").body); };
    // Joins the HTTP status with the JSON status and reason fields, giving strings like "503
    // unhealthy token rejected" that the waits compare whole.
    const auto healthReason = [&] {
        const Answer health = httpGet(base + "/healthz");
        const QJsonObject body = QJsonDocument::fromJson(health.body).object();
        return QString::number(health.status) + " " + body.value("status").toString() + " " +
               body.value("reason").toString();
    };
    const QString completedThumbnails =
        R"(kestrel_worker_jobs_total{type="thumbnail",result="completed"})";

    // The completed job, and the empty claim that follows it.
    ASSERT_TRUE(waitForSample(base, completedThumbnails, [](double v) { return v == 1; }))
        << (err + worker.readAllStandardError()).toStdString();
    // A no_job claim after the completion shows the worker polled again, so the job counters have
    // settled before the full scrape below.
    ASSERT_TRUE(waitForSample(base, R"(kestrel_worker_claims_total{result="no_job"})",
                              [](double v) { return v >= 1; }));
    // The raw scrape is kept to check its content type and to search its body for secrets.
    const Answer scrape = httpGet(base + "/metrics");
    EXPECT_EQ(scrape.status, 200);
    EXPECT_EQ(scrape.contentType, "text/plain; version=0.0.4; charset=utf-8");
    QHash<QString, double> m = parseMetrics(scrape.body);
    // The version label comes from the KW_VERSION compile definition.
    EXPECT_EQ(m.value(QStringLiteral(R"(kestrel_worker_build_info{version="%1"})").arg(KW_VERSION)),
              1);
    // The 503 on a progress report must not count as a claim error; it shows up only as a progress
    // retry.
    EXPECT_EQ(m.value(R"(kestrel_worker_claims_total{result="job"})"), 1);
    EXPECT_EQ(m.value(R"(kestrel_worker_claims_total{result="error"})"), 0);
    EXPECT_EQ(m.value(R"(kestrel_worker_jobs_total{type="thumbnail",result="failed"})"), 0);
    // QHash::value returns 0 for a missing key, so these zero checks pass whether the series is
    // absent or present at 0. The -1 defaults further down are what require presence.
    EXPECT_EQ(m.value(R"(kestrel_worker_jobs_total{type="prores",result="completed"})"), 0);
    EXPECT_EQ(m.value(R"(kestrel_worker_job_duration_seconds_count{type="thumbnail"})"), 1);
    EXPECT_EQ(m.value(R"(kestrel_worker_job_duration_seconds_bucket{type="thumbnail",le="+Inf"})"),
              1);
    EXPECT_GT(m.value(R"(kestrel_worker_job_duration_seconds_sum{type="thumbnail"})"), 0);
    EXPECT_EQ(m.value(R"(kestrel_worker_job_duration_seconds_count{type="preview"})"), 0);
    EXPECT_EQ(m.value(R"(kestrel_worker_retries_total{operation="progress"})"), 1);
    EXPECT_EQ(m.value(R"(kestrel_worker_retries_total{operation="upload"})"), 0);
    // One job downloaded the source once, so the counter equals its byte count. The upload counter
    // must match what the server recorded for job-one.
    EXPECT_EQ(m.value(R"(kestrel_worker_transfer_bytes_total{direction="download"})"),
              double(source.size()));
    EXPECT_EQ(m.value(R"(kestrel_worker_transfer_bytes_total{direction="upload"})"),
              double(kestrel.uploadedBytes("job-one")));
    EXPECT_GT(m.value("kestrel_worker_ffmpeg_cpu_seconds_total"), 0);
    EXPECT_EQ(m.value("kestrel_worker_jobs_in_flight"), 0);
    EXPECT_EQ(m.value("kestrel_worker_job_slots"), 2);
    EXPECT_GT(m.value("kestrel_worker_scratch_free_bytes"), 0);
    // The timestamp must lie between the child's start and now, each with one second of slack.
    EXPECT_GE(m.value("kestrel_worker_last_successful_claim_timestamp_seconds"), startedAt - 1);
    EXPECT_LE(m.value("kestrel_worker_last_successful_claim_timestamp_seconds"),
              double(QDateTime::currentSecsSinceEpoch()) + 1);
    EXPECT_EQ(m.value(R"(kestrel_worker_engine_status{status="running"})"), 1);
    EXPECT_EQ(m.value(R"(kestrel_worker_engine_status{status="error"})"), 0);
    // This kernel confines the tools (Landlock ABI 7 here).
    EXPECT_EQ(m.value(R"(kestrel_worker_tool_sandbox{state="confined"})"), 1);
    // The sandbox gauge has one series per state, and exactly one of them reads 1.
    EXPECT_EQ(m.value(R"(kestrel_worker_tool_sandbox{state="unconfined"})"), 0);
    // The health body is JSON; its status, sandbox state and detail text are compared below.
    const Answer health = httpGet(base + "/healthz");
    EXPECT_EQ(health.status, 200) << health.body.toStdString();
    const QJsonObject healthBody = QJsonDocument::fromJson(health.body).object();
    EXPECT_EQ(healthBody.value("status").toString(), "ok");
    EXPECT_EQ(healthBody.value("tool_sandbox").toString(), "confined");
    EXPECT_EQ(healthBody.value("tool_sandbox_detail").toString(),
              "ffmpeg is confined to each job's folder");
    // A scheduler's probes: one line each.
    const Answer live = httpGet(base + "/livez");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, "ok: the event loop answers\n");
    const Answer ready = httpGet(base + "/readyz");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "ready\n");
    // Neither the scrape nor the health body may leak the token, a job id or an output name.
    for (const QByteArray& secret :
         {QByteArray("good-token"), QByteArray("job-one"), QByteArray("first.mov")}) {
        EXPECT_FALSE(scrape.body.contains(secret)) << secret.toStdString();
        EXPECT_FALSE(health.body.contains(secret)) << secret.toStdString();
    }
    // Only exact paths are served. Near misses, the root and a path shaped like the server's own
    // API all answer 404.
    for (const char* path : {"/", "/metrics/extra", "/health", "/api/workers/claim-job/"}) {
        EXPECT_EQ(httpGet(base + QLatin1String(path)).status, 404) << path;
    }
    // HEAD answers like GET without the body; other methods are not allowed.
    for (const char* path : {"/healthz", "/metrics", "/livez", "/readyz"}) {
        SCOPED_TRACE(path);
        // httpRequest sends HEAD through the manager's head() call, so the reply finishes without
        // waiting for the announced body.
        const Answer head = httpRequest("HEAD", base + QLatin1String(path));
        EXPECT_EQ(head.status, 200);
        EXPECT_TRUE(head.body.isEmpty());
        // A positive Content-Length on an empty HEAD reply shows the headers announce the body a
        // GET would carry.
        EXPECT_GT(head.contentLength, 0);
        for (const char* method : {"POST", "PUT", "DELETE"}) {
            EXPECT_EQ(httpRequest(method, base + QLatin1String(path)).status, 405) << method;
        }
    }
    // The -1 default separates a missing series from a zero one: each held-claim reason must be
    // exported even while nothing is held.
    for (const char* reason : {"scratch_unwritable", "disk_space", "local_failures"}) {
        EXPECT_EQ(
            m.value(QStringLiteral(R"(kestrel_worker_claims_held{reason="%1"})").arg(reason), -1),
            0)
            << reason;
    }
    EXPECT_EQ(m.value("kestrel_worker_local_failures_in_a_row", -1), 0);

    // The server turns the token down: the status says so, the claims count it.
    mode = Mode::rejectToken;
    // Once a claim receives the 401, health turns to 503 with the token reason; the wait allows a
    // minute of polling.
    ASSERT_TRUE(kwtest::waitUntil([&] { return healthReason() == "503 unhealthy token rejected"; },
                                  std::chrono::seconds(60)))
        << healthReason().toStdString();
    m = metrics();
    EXPECT_EQ(m.value(R"(kestrel_worker_engine_status{status="error"})"), 1);
    EXPECT_EQ(m.value(R"(kestrel_worker_engine_status{status="running"})"), 0);
    EXPECT_GE(m.value(R"(kestrel_worker_claims_total{result="error"})"), 1);
    // The rejection phase leaves the earlier job count unchanged.
    EXPECT_EQ(m.value(completedThumbnails), 1);

    // Accepted again, a second job runs; SIGQUIT while its completion is held:
    // polling has stopped, the job is still in flight.
    kestrel.enqueue("job-two", "thumbnail", "second.mov");
    // The job is queued before the token is accepted again, so the first accepted claim receives
    // job-two.
    mode = Mode::normal;
    ASSERT_TRUE(
        kwtest::waitUntil([&] { return !heldComplete.isNull(); }, std::chrono::seconds(120)))
        << (err + worker.readAllStandardError()).toStdString();
    ::kill(pid_t(worker.processId()), SIGQUIT);
    // After SIGQUIT the health check reports "stopped" while the held job keeps the process alive.
    ASSERT_TRUE(kwtest::waitUntil([&] { return healthReason() == "503 unhealthy stopped"; }))
        << healthReason().toStdString();
    m = metrics();
    EXPECT_EQ(m.value(R"(kestrel_worker_engine_status{status="stopped"})"), 1);
    // The job is still counted in flight because its completion request has not been answered.
    EXPECT_EQ(m.value("kestrel_worker_jobs_in_flight"), 1);
    EXPECT_EQ(m.value(completedThumbnails), 1);
    // Two successful claims, one per job; the rejected claims counted as errors earlier do not add
    // to this series.
    EXPECT_EQ(m.value(R"(kestrel_worker_claims_total{result="job"})"), 2);

    // If the worker had closed the held connection, there would be no socket left to answer on.
    ASSERT_FALSE(heldComplete.isNull());
    // Answering the completion lets the last job end. The worker then exits on its own after the
    // SIGQUIT, with no further signal, and must exit with status 0.
    RawHttpServer::respond(heldComplete, 200, "{}");
    ASSERT_TRUE(kwtest::waitUntil([&] { return worker.state() == QProcess::NotRunning; },
                                  std::chrono::seconds(60)));
    EXPECT_EQ(worker.exitCode(), 0) << worker.readAllStandardError().toStdString();
}

// A port another program holds ends the start-up with the reason, before the
// worker claims anything.
TEST_F(OperatorToolsTest, PortInUseFailsStartUp) {
    // Port 0 lets the OS choose a free loopback port, which this server then keeps occupied for
    // both worker runs.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(holder.serverPort());
    MiniKestrel kestrel;
    kestrel.enqueue("untouched", "thumbnail", "a.mov");
    for (const QString& listen : {port, "127.0.0.1:" + port}) {
        SCOPED_TRACE(listen.toStdString());
        QProcess worker;
        start(worker, {"--server", kestrel.server().baseURL().toString(), "--listen", listen},
              environment());
        ASSERT_TRUE(kwtest::waitUntil([&] { return worker.state() == QProcess::NotRunning; }));
        const QString err = QString::fromUtf8(worker.readAllStandardError());
        // Exit status 1 together with the "Failed to start" prefix and the address that could not
        // be bound.
        EXPECT_EQ(worker.exitCode(), 1);
        EXPECT_TRUE(err.startsWith("Failed to start: cannot listen on 127.0.0.1:" + port + ": "))
            << err.toStdString();
    }
    // The queued job was never claimed by either run, so the listener fails before polling begins.
    EXPECT_EQ(kestrel.claims(), 0);
}

// systemd's side of Type=notify, played by a datagram socket of the test's own.
TEST_F(OperatorToolsTest, SystemdHearsReadyStatusWatchdogAndStopping) {
    const QString socketPath = m_temp.filePath("notify");
    // The socket is non-blocking, so receive() drains every queued datagram and stops when recv
    // returns -1 on an empty queue instead of blocking the test.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(socketPath);
    // The path must fit with room for a terminating NUL, which the zero-initialised address
    // supplies, so its size must be strictly smaller than the field.
    ASSERT_LT(std::size_t(native.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
    // Binding creates the socket file at socketPath, which the worker reaches through
    // NOTIFY_SOCKET.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    QStringList messages;
    // Keeps each datagram as one message; a single datagram may carry several newline-separated
    // assignments.
    const auto receive = [&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            messages.append(QString::fromUtf8(buffer, n));
        }
    };
    // Splits every message received so far into lines, so an assignment is found even when it
    // shares a datagram with others, as READY and STATUS do.
    const auto heard = [&](const QString& line) {
        receive();
        for (const QString& message : messages) {
            if (message.split('\n').contains(line)) {
                return true;
            }
        }
        return false;
    };

    // A rejected token, so the status line has something to say.
    MiniKestrel kestrel;
    // The wrong token gives the status line an error to report.
    QProcessEnvironment env = environment("wrong-token");
    env.insert("NOTIFY_SOCKET", socketPath);
    // The watchdog interval is set in microseconds, here 0.4 s. The worker must keep sending
    // keep-alive pings within that interval.
    env.insert("WATCHDOG_USEC", "400000");
    QProcess worker;
    start(worker, {"--server", kestrel.server().baseURL().toString(), "--poll-interval", "1"}, env);
    EXPECT_TRUE(kwtest::waitUntil([&] { return heard("READY=1"); }));
    EXPECT_TRUE(kwtest::waitUntil([&] { return heard("STATUS=Error: Token rejected"); }));
    EXPECT_TRUE(kwtest::waitUntil([&] {
        receive();
        // count() matches whole messages only, so each keep-alive ping must arrive as a datagram
        // of its own.
        return messages.count("WATCHDOG=1") >= 3; // kept up, not a single one
    }));
    // STOPPING must not be sent before a stop is requested.
    EXPECT_FALSE(heard("STOPPING=1"));
    terminate(worker);
    EXPECT_TRUE(heard("STOPPING=1")) << messages.join(" | ").toStdString();
    EXPECT_EQ(worker.exitCode(), 0);
    // READY comes first and carries the status at that moment.
    ASSERT_FALSE(messages.isEmpty());
    // The first datagram must be READY=1 followed directly by a STATUS line.
    EXPECT_TRUE(messages.first().startsWith("READY=1\nSTATUS=")) << messages.first().toStdString();
    ::close(fd);
}

// Two names side by side, each in folders of its own; a third with a name in
// use is refused; names outside the rule are refused before anything starts.
TEST_F(OperatorToolsTest, NamedInstancesRunSideBySideAndATakenNameIsRefused) {
    // Points every instance at a loopback address where the tests wait for a "claim error". The
    // long poll interval keeps retries rare during the test.
    const QStringList common{"--server", "http://127.0.0.1:9", "--poll-interval", "60"};
    QProcess gpu0;
    QProcess cpu;
    QByteArray gpu0Err;
    QByteArray cpuErr;
    start(gpu0, common + QStringList{"--instance", "gpu0"}, environment());
    start(cpu, common + QStringList{"--instance", "cpu_preview-1"}, environment());
    // A claim error shows each instance is past start-up and polling, so both hold their names
    // before the third child starts.
    ASSERT_TRUE(waitForErr(gpu0, gpu0Err, "claim error")) << gpu0Err.toStdString();
    ASSERT_TRUE(waitForErr(cpu, cpuErr, "claim error")) << cpuErr.toStdString();

    QProcess third;
    // Reuses a name that is already running, which must be refused at start-up.
    start(third, common + QStringList{"--instance", "gpu0"}, environment());
    ASSERT_TRUE(kwtest::waitUntil([&] { return third.state() == QProcess::NotRunning; }));
    const QString thirdErr = QString::fromUtf8(third.readAllStandardError());
    EXPECT_EQ(third.exitCode(), 78); // EX_CONFIG: a restart cannot mend it
    EXPECT_EQ(thirdErr, "Failed to start: another Kestrel Worker named \"gpu0\" (--instance gpu0) "
                        "is running for this user\n");
    // The refused start must leave the running instance untouched.
    EXPECT_EQ(gpu0.state(), QProcess::Running);

    QStringList workerIDs;
    // Each name gets its own config file, data folder with history database and lock file, and
    // scratch folder under TMPDIR.
    for (const QString name : {"gpu0", "cpu_preview-1"}) {
        SCOPED_TRACE(name.toStdString());
        const QString folder = "KestrelWorker-" + name;
        const QString conf = home() + "/.config/" + folder + "/KestrelWorker.conf";
        ASSERT_TRUE(QFile::exists(conf));
        // Each instance stores its own workerID in its config; the two must differ and must not be
        // empty.
        workerIDs.append(QSettings(conf, QSettings::NativeFormat).value("workerID").toString());
        EXPECT_TRUE(QFile::exists(home() + "/.local/share/" + folder + "/history.sqlite"));
        EXPECT_TRUE(QFile::exists(home() + "/.local/share/" + folder + "/.singleton-lock"));
        EXPECT_TRUE(QFileInfo(home() + "/tmp/com.talmark.KestrelWorker-" + name).isDir());
    }
    EXPECT_NE(workerIDs[0], workerIDs[1]);
    EXPECT_FALSE(workerIDs[0].isEmpty());
    // Both children are stopped before checking their logs, because the day file is written when
    // the worker quits.
    terminate(gpu0);
    terminate(cpu);
    // Written by then: a quit flushes the log.
    for (const QString name : {"gpu0", "cpu_preview-1"}) {
        const QString logs = home() + "/.local/state/KestrelWorker-" + name + "/logs";
        EXPECT_FALSE(QDir(logs).entryList({"worker-*.log"}).isEmpty()) << logs.toStdString();
    }
    // Running only named instances must create nothing in the unnamed worker's folders.
    EXPECT_FALSE(QFile::exists(home() + "/.local/share/KestrelWorker/history.sqlite"))
        << "the unnamed worker's folders stay untouched";

    // Covers an empty name, a slash, a space, a non-ASCII letter, 33 characters and "..". Every
    // one must fail the argument check with exit 2 before anything starts.
    for (const QString& bad : {QString(), QString("a/b"), QString("gpu 0"), QString("ü"),
                               QString(33, 'a'), QString("..")}) {
        SCOPED_TRACE(bad.toStdString());
        QProcess refused;
        start(refused, common + QStringList{"--instance", bad}, environment());
        ASSERT_TRUE(kwtest::waitUntil([&] { return refused.state() == QProcess::NotRunning; }));
        EXPECT_EQ(refused.exitCode(), 2);
        EXPECT_TRUE(refused.readAllStandardError().startsWith("kestrel-workerd: --instance must "));
    }
    // A 32-character name parses, so together with the 33-character refusal this fixes the length
    // limit at 32.
    EXPECT_TRUE(HeadlessOptions::parse({"kestrel-workerd", "--instance", QString(32, 'Z')})
                    .instance.size() == 32);
}

// --log-format json: one object per line with the fields a shipper indexes,
// the same time text and message as the day file's line.
TEST_F(OperatorToolsTest, JsonLogLinesParseAndMatchTheDayFile) {
    MiniKestrel kestrel;
    // A source that is not a video makes the thumbnail job fail, producing an error line tied to
    // the job.
    kestrel.setSource("not a video");
    kestrel.enqueue("broken", "thumbnail", "a.mov");
    QProcess worker;
    start(worker,
          {"--server", kestrel.server().baseURL().toString(), "--poll-interval", "1",
           "--log-format", "json", "--listen", "0"},
          environment());
    // Collects every JSON stderr line; the same buffer is parsed line by line at the end.
    QByteArray err;
    // Keys come sorted; the job's last line is its failure.
    ASSERT_TRUE(
        waitForErr(worker, err, R"("job":"broken","level":"error","message":"Job failed: )"))
        << err.toStdString();
    // The failed job counts once its task has ended.
    const QRegularExpressionMatch where =
        QRegularExpression("on http://(127\\.0\\.0\\.1:[0-9]+)").match(QString::fromUtf8(err));
    // The port line must be present even though it is written as a JSON message.
    ASSERT_TRUE(where.hasMatch()) << err.toStdString();
    const QString base = "http://" + where.captured(1);
    // Waits for the failed counter, because the metrics are updated only after the job's task has
    // ended.
    EXPECT_TRUE(waitForSample(base,
                              R"(kestrel_worker_jobs_total{type="thumbnail",result="failed"})",
                              [](double v) { return v == 1; }));
    const QHash<QString, double> m = parseMetrics(httpGet(base + "/metrics").body);
    EXPECT_EQ(m.value(R"(kestrel_worker_jobs_total{type="thumbnail",result="completed"})"), 0);
    // A failed job still adds one duration sample.
    EXPECT_EQ(m.value(R"(kestrel_worker_job_duration_seconds_count{type="thumbnail"})"), 1);
    // The job failed after its download, so the download counter equals the 11 bytes of the source
    // and nothing was uploaded.
    EXPECT_EQ(m.value(R"(kestrel_worker_transfer_bytes_total{direction="download"})"),
              double(QByteArray("not a video").size()));
    EXPECT_EQ(m.value(R"(kestrel_worker_transfer_bytes_total{direction="upload"})"), 0);
    // Stopping first and then appending the remaining stderr ensures the shutdown lines are parsed
    // too, after the quit has flushed the day file.
    terminate(worker);
    err += worker.readAllStandardError();

    QString fileText; // a message may span lines there
    // Concatenates every day file of the unnamed instance, so a line matches no matter which day
    // file received it.
    for (const QString& name :
         QDir(home() + "/.local/state/KestrelWorker/logs").entryList({"worker-*.log"})) {
        QFile file(home() + "/.local/state/KestrelWorker/logs/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        fileText += QString::fromUtf8(file.readAll());
    }
    bool sawJobLine = false;
    int lines = 0;
    // Every non-empty stderr line must be exactly one JSON object.
    for (const QByteArray& line : err.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        ++lines;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        const QJsonObject object = document.object();
        for (const char* key : {"time", "level", "category", "message"}) {
            EXPECT_TRUE(object.value(key).isString()) << key << " in " << line.toStdString();
        }
        // Times are UTC with exactly three millisecond digits and a trailing Z.
        EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")
                        .match(object.value("time").toString())
                        .hasMatch())
            << line.toStdString();
        EXPECT_TRUE(LogEvent::levelFromString(object.value("level").toString()).has_value());
        // Rebuilds the day file's form: time, [LEVEL], category, an optional job=ID, then ": " and
        // the message, for example "… [ERROR] job job=broken: Job failed: …". The appended newline
        // makes a match cover the full remainder of a line.
        QString expected = object.value("time").toString() + " [" +
                           object.value("level").toString().toUpper() + "] " +
                           object.value("category").toString();
        if (object.contains("job")) {
            sawJobLine |= object.value("job").toString() == "broken" &&
                          object.value("level").toString() == "error" &&
                          object.value("message").toString().startsWith("Job failed: ");
            expected += " job=" + object.value("job").toString();
        }
        expected += ": " + object.value("message").toString();
        EXPECT_TRUE(fileText.contains(expected + "\n"))
            << "not in the day file: " << expected.toStdString();
    }
    EXPECT_TRUE(sawJobLine) << err.toStdString();
    // Three lines is the minimum: the port line, the failure and at least one more.
    EXPECT_GE(lines, 3);
}

// Text lines carry the syslog priority exactly when stderr is the stream the
// journal announced; a JOURNAL_STREAM inherited for another file changes nothing.
TEST_F(OperatorToolsTest, TextLinesCarryThePriorityOnlyWhenStderrIsTheJournal) {
    struct Case {
        const char* name;
        bool matching;
    };
    // The matching case names the stderr file's own device and inode. The inherited case shifts
    // the inode by one, so it names a different file.
    for (const Case& c : {Case{"journal", true}, Case{"inherited", false}}) {
        SCOPED_TRACE(c.name);
        const QString errPath = m_temp.filePath(QString::fromLatin1(c.name) + ".err");
        // Creates the empty file first so stat can read its device and inode before the child
        // starts.
        ASSERT_TRUE(QFile(errPath).open(QIODevice::WriteOnly));
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(errPath).constData(), &info), 0);
        QProcessEnvironment env = environment();
        // JOURNAL_STREAM takes the "device:inode" form, which the worker compares against its own
        // stderr.
        env.insert("JOURNAL_STREAM", QStringLiteral("%1:%2")
                                         .arg(qulonglong(info.st_dev))
                                         .arg(qulonglong(info.st_ino) + (c.matching ? 0 : 1)));
        QProcess worker;
        // Append mode keeps the file the worker writes to the same file whose inode was stated.
        worker.setStandardErrorFile(errPath, QIODevice::Append);
        start(worker,
              {"--server", "http://127.0.0.1:9", "--poll-interval", "60", "--instance",
               QString::fromLatin1(c.name)},
              env);
        QFile err(errPath);
        // Reopens the file on each poll so newly appended lines become visible.
        ASSERT_TRUE(kwtest::waitUntil([&] {
            err.open(QIODevice::ReadOnly);
            const bool claimed = err.readAll().contains("claim error");
            err.close();
            return claimed;
        })) << "no claim error line";
        terminate(worker);
        ASSERT_TRUE(err.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = err.readAll().split('\n');
        // Points into `lines`, which outlives its use below.
        const QByteArray* warnLine = nullptr;
        for (const QByteArray& line : lines) {
            if (line.contains("claim error")) {
                warnLine = &line;
                break;
            }
        }
        ASSERT_NE(warnLine, nullptr);
        // A warning carries the prefix <4> only in the matching case; otherwise the line begins
        // with the plain text form.
        EXPECT_EQ(warnLine->startsWith("<4>"), c.matching) << warnLine->toStdString();
        EXPECT_TRUE(warnLine->contains(" [WARN] poll: claim error: ")) << warnLine->toStdString();
    }
}

// Start-up refusals reach the journal at priority 3 (`journalctl -p warning`
// shows why a unit failed), and a worker given no server URL refuses to start
// rather than poll the compiled-in example host with the real token.
TEST_F(OperatorToolsTest, StartupErrorsReachTheJournalAsErrors) {
    struct Case {
        const char* name;
        QStringList arguments;
        QByteArray line;
        int exitCode;
    };
    // The no-server case checks the full message and exit 78. The bad-flag case checks only the
    // error prefix, since the parser's text may vary, and exit 2.
    const QList<Case> cases{
        {"no-server", {}, "<3>Failed to start: no server URL (--server or the settings)", 78},
        {"bad-flag", {"--concurrency", "0"}, "<3>", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString errPath = m_temp.filePath(QString::fromLatin1(c.name) + ".err");
        ASSERT_TRUE(QFile(errPath).open(QIODevice::WriteOnly));
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(errPath).constData(), &info), 0);
        QProcessEnvironment env = environment();
        env.insert(
            "JOURNAL_STREAM",
            QStringLiteral("%1:%2").arg(qulonglong(info.st_dev)).arg(qulonglong(info.st_ino)));
        QProcess worker;
        worker.setStandardErrorFile(errPath, QIODevice::Append);
        start(worker, c.arguments, env);
        // These refusals happen at start-up, so the child must finish by itself within 30 seconds.
        ASSERT_TRUE(worker.waitForFinished(30000));
        EXPECT_EQ(worker.exitCode(), c.exitCode);
        QFile err(errPath);
        ASSERT_TRUE(err.open(QIODevice::ReadOnly));
        const QByteArray text = err.readAll();
        EXPECT_TRUE(text.startsWith(c.line)) << text.toStdString();
        // A refusal is a single line, so `journalctl` shows it as one entry.
        EXPECT_EQ(text.count('\n'), 1) << text.toStdString();
    }
}

TEST(LogLinePrinterTest, JournalPrefixByLevelOnEveryLineOfAMessage) {
    LogEvent event;
    event.timestamp = QDateTime(QDate(2025, 3, 7), QTime(9, 0, 0, 500), Qt::UTC);
    event.category = "job";
    event.jobID = "j1";
    event.message = "first\nsecond";
    // A text printer in journal mode, the mode the worker uses when stderr is the journal stream.
    const LogLinePrinter journal(LogLinePrinter::Format::text, true);
    const struct {
        LogEvent::Level level;
        const char* prefix;
    } cases[] = {{LogEvent::Level::error, "<3>"},
                 {LogEvent::Level::warn, "<4>"},
                 {LogEvent::Level::info, "<6>"},
                 {LogEvent::Level::debug, "<7>"}};
    for (const auto& c : cases) {
        event.level = c.level;
        const QString p = QString::fromLatin1(c.prefix);
        // The priority prefix goes at the start and after every newline, so each line of
        // "first\nsecond" reaches the journal with the same priority.
        EXPECT_EQ(journal.line(event), p + event.formattedLine().replace("\n", "\n" + p));
    }
    // A default-constructed printer adds no prefix and prints the event's formatted line
    // unchanged.
    EXPECT_EQ(LogLinePrinter().line(event), event.formattedLine());
    // JSON lines keep their priority too (no line feed inside: it is escaped).
    const QString jsonLine = LogLinePrinter(LogLinePrinter::Format::json, true).line(event);
    EXPECT_TRUE(jsonLine.startsWith("<7>{")) << jsonLine.toStdString();
    EXPECT_FALSE(jsonLine.contains('\n'));
    // Drops the three-character prefix so the rest parses as JSON.
    const QJsonObject json = QJsonDocument::fromJson(jsonLine.mid(3).toUtf8()).object();
    EXPECT_EQ(json.value("time").toString(), "2025-03-07T09:00:00.500Z");
    EXPECT_EQ(json.value("level").toString(), "debug");
    EXPECT_EQ(json.value("job").toString(), "j1");
    EXPECT_EQ(json.value("message").toString(), "first\nsecond");
    // Without a job id, the JSON object has no "job" key at all rather than an empty one.
    event.jobID.reset();
    EXPECT_FALSE(QJsonDocument::fromJson(
                     LogLinePrinter(LogLinePrinter::Format::json, false).line(event).toUtf8())
                     .object()
                     .contains("job"));
}

// An entry of the journal's native protocol: the priority by level, the job's
// id only on a job's lines (`journalctl JOB_ID=…` must show one job's life and
// nothing else), a multi-line message whole in one field.
TEST(JournalWriterTest, FieldsByLevelAndJob) {
    struct Case {
        LogEvent::Level level;
        QString category;
        std::optional<QString> jobID;
        QByteArrayList expected;
    };
    // The message arrives already formatted, and the MESSAGE field carries it whole, newline
    // included.
    const QString message = "2025-03-07T09:00:00.500Z [ERROR] job job=job-7: first\nsecond";
    const QByteArray messageField = "MESSAGE=" + message.toUtf8();
    const QByteArray identifier = "SYSLOG_IDENTIFIER=kestrel-workerd";
    // Fields come in the fixed order message, priority, identifier, category, job id. An empty
    // category or empty job id is left out entirely, and a non-ASCII id is written as UTF-8 bytes.
    const Case cases[] = {
        {LogEvent::Level::error,
         "job",
         QString("job-7"),
         {messageField, "PRIORITY=3", identifier, "KESTREL_CATEGORY=job", "JOB_ID=job-7"}},
        {LogEvent::Level::warn,
         "poll",
         std::nullopt,
         {messageField, "PRIORITY=4", identifier, "KESTREL_CATEGORY=poll"}},
        {LogEvent::Level::info,
         "job",
         QString("Ü-1"),
         {messageField, "PRIORITY=6", identifier, "KESTREL_CATEGORY=job",
          QByteArray("JOB_ID=\xc3\x9c-1")}},
        {LogEvent::Level::debug, "", QString(""), {messageField, "PRIORITY=7", identifier}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.join(' ').toStdString());
        // The field list must match in content and in order.
        EXPECT_EQ(JournalWriter::fields(message, c.level, c.category, c.jobID), c.expected);
    }
}

TEST(HeadlessOptionsTest, ListenTakesAPortOrANumericAddress) {
    struct Case {
        QString text;
        QString address; // empty: refused
        int port;
    };
    const Case cases[] = {
        {"9464", "127.0.0.1", 9464},
        {"0", "127.0.0.1", 0},
        {"0.0.0.0:9464", "0.0.0.0", 9464},
        {"10.1.2.3:80", "10.1.2.3", 80},
        {"[::1]:9464", "::1", 9464},
        {"[::]:1", "::", 1},
        {"65535", "127.0.0.1", 65535},
        {"65536", "", 0},
        {"localhost:9464", "", 0},
        {"::1:9464", "", 0},
        {"[10.0.0.1]:9464", "", 0},
        {"10.0.0.256:9464", "", 0},
        {"9464:", "", 0},
        {"", "", 0},
        {"-1", "", 0},
        {"[::1]", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const std::optional<HeadlessOptions::Listen> listen = HeadlessOptions::parseListen(c.text);
        if (c.address.isEmpty()) {
            EXPECT_FALSE(listen.has_value());
            continue;
        }
        ASSERT_TRUE(listen.has_value());
        EXPECT_EQ(listen->address, QHostAddress(c.address));
        EXPECT_EQ(listen->port, c.port);
    }
    // Invalid values passed to parse() raise std::invalid_argument, where parseListen() returns an
    // empty optional instead.
    EXPECT_THROW(HeadlessOptions::parse({"kestrel-workerd", "--listen", "localhost:1"}),
                 std::invalid_argument);
    EXPECT_THROW(HeadlessOptions::parse({"kestrel-workerd", "--log-format", "xml"}),
                 std::invalid_argument);
    // The "--flag=value" spelling is accepted as well as the separate-argument form.
    EXPECT_EQ(HeadlessOptions::parse({"kestrel-workerd", "--log-format=json"}).logFormat,
              LogLinePrinter::Format::json);
    // The usage text must document each of these options.
    for (const char* flag : {"--listen [ADDR:]PORT", "--instance NAME", "--log-format"}) {
        EXPECT_TRUE(HeadlessOptions::usage().contains(QLatin1String(flag))) << flag;
    }
}
