/*
 * Tests the development job server against the worker protocol: authorization, claim order,
 * download and upload bytes, complete and fail bookkeeping, status codes for bad input or wrong
 * job state, keep-alive and pipelining, requests cut by TCP, injected faults, per-request log
 * lines and flat memory for large files. Each test gets a fresh server on a free port, temporary
 * source and output folders, and a TestHttpClient holding the token. Raw QTcpSocket tests write
 * bytes by hand and parse the answers with readResponse. Meanwhile pause and waitUntil run the
 * event loop so the server can read and answer.
 */
#include "DevServer.h"

#include "RunTask.h"
#include "TestHttpClient.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <gtest/gtest.h>

namespace {

// The fixture gives this token to both the server and the client; only "Worker " followed by it
// exactly is accepted.
const QByteArray token = "s3cret-token";

// Invalid JSON or a non-object gives an empty object, so comparisons fail instead of crashing.
QJsonObject jsonOf(const TestReply& reply) {
    return QJsonDocument::fromJson(reply.body).object();
}

QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    // A fixed seed: every call with the same size gives the same bytes, so a failing run repeats.
    QRandomGenerator generator(1234);
    for (char& c : bytes) {
        // Takes the low byte of each 32-bit draw.
        c = char(generator.generate() & 0xff);
    }
    return bytes;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    // Empty when the file cannot be opened, which never equals non-empty expected content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 residentKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            // "VmRSS:\t  81234 kB" becomes "81234 kB" after the prefix and trimming, and 81234
            // after the split.
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    // -1 when the line or /proc is missing; the memory test asserts a positive reading.
    return -1;
}

// Reads one HTTP response (head and Content-Length body) off a raw socket.
struct RawResponse {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

RawResponse readResponse(QTcpSocket& socket, QByteArray& buffer) {
    RawResponse response;
    // Keeps reading until the head and as many body bytes as Content-Length names are buffered; no
    // Content-Length counts as an empty body.
    kwtest::waitUntil([&] {
        buffer += socket.readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            return false;
        }
        const QByteArray head = buffer.left(end);
        qint64 length = 0;
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:")) {
                length = line.mid(15).trimmed().toLongLong();
            }
        }
        // A head ending at offset 40 with Content-Length 17 needs 40 + 4 + 17 = 61 bytes.
        return buffer.size() >= end + 4 + length;
    });
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        // If the wait ran out with no head, status stays 0 and the caller's expectation fails.
        return response;
    }
    response.head = buffer.left(end);
    // "HTTP/1.1 404 Not Found" has "404" at characters 9 to 11.
    response.status = response.head.mid(9, 3).toInt();
    qint64 length = 0;
    for (const QByteArray& line : response.head.split('\n')) {
        if (line.toLower().startsWith("content-length:")) {
            length = line.mid(15).trimmed().toLongLong();
        }
    }
    response.body = buffer.mid(end + 4, length);
    // Bytes past this response stay in buffer for the next call, which is how pipelined answers
    // are read one at a time.
    buffer.remove(0, end + 4 + length);
    return response;
}

// Runs the event loop for a while, so that the server reads what came so far.
void pause(std::chrono::milliseconds duration) {
    QEventLoop loop;
    // The timer is parented to the loop, so it cannot outlive it.
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// Where to cut a request in two: 0 (not at all), around every blank line (the
// end of the head, the header blocks of multipart parts) and a spread besides.
QList<qsizetype> cutPoints(const QByteArray& request) {
    // 0 stands for sending the request whole; 1 and size - 1 cut after the first byte and before
    // the last.
    QList<qsizetype> points{0, 1, request.size() - 1};
    // The step is an eighth of the size, at least 1: an 80-byte request adds 0, 10, ..., 70.
    for (qsizetype at = 0; at < request.size(); at += std::max<qsizetype>(1, request.size() / 8)) {
        points.append(at);
    }
    for (qsizetype blank = request.indexOf("\r\n\r\n"); blank >= 0;
         blank = request.indexOf("\r\n\r\n", blank + 1)) {
        // From one byte before each CRLFCRLF to five bytes after its start, so inside the blank
        // line and just past it.
        for (qsizetype at = blank - 1; at <= blank + 5; ++at) {
            points.append(at);
        }
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    // blank - 1 and blank + 5 can fall outside the request, so those points are dropped after
    // deduplication.
    points.removeIf([&](qsizetype at) { return at < 0 || at >= request.size(); });
    return points;
}

class DevServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_sources.isValid());
        // Port 0 takes a free port, so tests can run side by side.
        ASSERT_TRUE(m_server.listen(0)) << m_server.errorString().toStdString();
        m_client = std::make_unique<TestHttpClient>(m_server.baseUrl(), token);
    }

    QString source(const QString& name, const QByteArray& content) {
        // Writes the content to a file in the sources folder and returns its path for addJob.
        const QString path = QDir(m_sources.path()).filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        return path;
    }

    QString addJob(const QString& name, const QByteArray& content = "source bytes",
                   const QString& type = QStringLiteral("preview"), const QString& id = {}) {
        return m_server.addJob({.sourcePath = source(name, content), .jobType = type, .id = id});
    }

    static QByteArray jobPath(const QString& id, const QByteArray& action) {
        // Percent-encoding makes the whole id a single path segment, as the id test below checks.
        return "/api/workers/jobs/" + QUrl::toPercentEncoding(id) + "/" + action + "/";
    }

    TestReply upload(const QString& id, const QByteArray& fileName, const QByteArray& content) {
        const QByteArray boundary = TestHttpClient::newBoundary();
        return m_client->send("POST", jobPath(id, "upload"),
                              TestHttpClient::multipartBody(boundary, fileName, content),
                              {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    }

    TestReply complete(const QString& id, const QByteArray& key, qint64 size, int seconds = 4) {
        // The key is put into the JSON as it stands, so it must not hold quotes or backslashes.
        return m_client->postJson(
            jobPath(id, "complete"),
            R"({"output_s3_key":")" + key + R"(","output_file_size":)" + QByteArray::number(size) +
                R"(,"conversion_duration_seconds":)" + QByteArray::number(seconds) + "}");
    }

    QTemporaryDir m_sources;
    QTemporaryDir m_output;
    // Declared after m_output, so the output folder exists when the server is built from its path.
    DevServer m_server{{.token = QString::fromLatin1(token), .outputDir = m_output.path()}};
    std::unique_ptr<TestHttpClient> m_client;
};

TEST_F(DevServerTest, RefusesAnythingButTheExactTokenWith401) {
    const QString id = addJob("a.mp4");
    // Each case differs from "Worker <token>" in exactly one way: the token, the scheme, the case
    // of the scheme, one extra character, or no token.
    const QList<QPair<const char*, QByteArray>> cases = {
        {"wrong token", "Worker wrong"},
        {"other scheme", "Bearer " + token},
        {"lower-case scheme", "worker " + token},
        {"token with a suffix", "Worker " + token + "x"},
        {"empty token", "Worker "},
    };
    for (const auto& [name, authorization] : cases) {
        SCOPED_TRACE(name);
        const TestReply reply =
            m_client->send("POST", "/api/workers/claim-job/", R"({"worker_id":"a"})",
                           {{"Authorization", authorization}}, false);
        EXPECT_EQ(reply.status, 401);
    }
    EXPECT_EQ(m_client->send("GET", jobPath(id, "download"), {}, {}, false).status, 401);
    // None of the refused requests changed the job.
    EXPECT_EQ(m_server.job(id)->state, DevJob::State::queued);
}

TEST_F(DevServerTest, ClaimOnAnEmptyQueueAnswersClaimedFalseAlone) {
    const TestReply reply = m_client->claim();
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(jsonOf(reply), (QJsonObject{{"claimed", false}}));
}

TEST_F(DevServerTest, ConnectionTestClaimsGetNoJobAndLeaveTheQueueAlone) {
    const QString id = addJob("one.mov", "1", "preview");
    const QByteArray body = R"({"worker_id":"11111111-2222-3333-4444-555555555555",)"
                            R"("worker_name":"connection-test",)"
                            R"("worker_platform":"Linux Debian connection-test"})";
    // A claim from a worker named "connection-test" gets claimed false without taking the job.
    const TestReply test = m_client->postJson("/api/workers/claim-job/", body);
    ASSERT_EQ(test.status, 200);
    EXPECT_EQ(jsonOf(test), (QJsonObject{{"claimed", false}}));
    EXPECT_EQ(m_server.job(id)->state, DevJob::State::queued);
    // A real worker still gets it.
    EXPECT_EQ(jsonOf(m_client->claim()).value("job_id").toString(), id);
}

TEST_F(DevServerTest, ClaimHandsOutJobsInOrderAndNeverTwice) {
    const QString first = addJob("one.mov", "1", "prores");
    m_server.addJob({.sourcePath = source("two.mov", "2"),
                     .jobType = "prores",
                     .preserveAudio = true,
                     .fileName = "Two Name.mov"});
    addJob("three.mp4", "3", "thumbnail");

    QStringList handed;
    for (int i = 0; i < 3; ++i) {
        // The worker ids "0", "1" and "2" identify each claim; the first job's workerId shows "0".
        const QJsonObject claim = jsonOf(m_client->claim(QByteArray::number(i)));
        ASSERT_TRUE(claim.value("claimed").toBool());
        handed.append(claim.value("job_id").toString());
        if (i == 1) {
            EXPECT_EQ(claim.value("job_type").toString(), "prores");
            EXPECT_EQ(claim.value("file_name").toString(), "Two Name.mov");
            EXPECT_EQ(claim.value("preserve_audio"), QJsonValue(true));
        }
        if (i == 2) {
            EXPECT_EQ(claim.value("job_type").toString(), "thumbnail");
            EXPECT_EQ(claim.value("preserve_audio"), QJsonValue(false));
        }
    }
    EXPECT_EQ(jsonOf(m_client->claim()), (QJsonObject{{"claimed", false}}));
    QStringList queued;
    for (const DevJob& job : m_server.jobs()) {
        queued.append(job.id);
    }
    // Claims follow the order in which jobs were added, and jobs() lists the same order.
    EXPECT_EQ(handed, queued);
    const DevJob held = *m_server.job(first);
    EXPECT_EQ(held.state, DevJob::State::claimed);
    EXPECT_EQ(held.workerId, "0");
    EXPECT_EQ(held.workerName, "Test Box");
    EXPECT_EQ(held.workerPlatform, "Linux test");
    EXPECT_TRUE(held.claimedAt.has_value());
}

TEST_F(DevServerTest, MalformedClaimBodiesAre400AndClaimNothing) {
    const QString id = addJob("a.mp4");
    // Empty, unfinished JSON, an array, a numeric worker_id and a missing worker_id.
    for (const QByteArray& body :
         {QByteArray(), QByteArray("{"), QByteArray("[]"),
          QByteArray(R"({"worker_id":5,"worker_name":"n","worker_platform":"p"})"),
          QByteArray(R"({"worker_name":"n","worker_platform":"p"})")}) {
        SCOPED_TRACE(body.toStdString());
        EXPECT_EQ(m_client->postJson("/api/workers/claim-job/", body).status, 400);
    }
    EXPECT_EQ(m_server.job(id)->state, DevJob::State::queued);
}

TEST_F(DevServerTest, DownloadReturnsTheSourceBytesExactly) {
    // 3 MiB plus 17 bytes, so the size is not a whole number of blocks.
    const QByteArray content = randomBytes(3 * 1024 * 1024 + 17);
    const QString id = addJob("clip.mov", content);
    EXPECT_EQ(m_client->send("GET", jobPath(id, "download")).status, 409); // not claimed yet
    m_client->claim();
    const TestReply reply = m_client->send("GET", jobPath(id, "download"));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Length"), QByteArray::number(content.size()));
    EXPECT_TRUE(reply.body == content);
    EXPECT_EQ(m_server.job(id)->downloads, 1);
}

TEST_F(DevServerTest, UploadStoresTheFilePartByteExactAndAnswersKeyAndSize) {
    const QString id = addJob("clip.mov");
    m_client->claim();
    // The content ends in CRLF and dashes, like a multipart delimiter, and must still be stored
    // whole.
    const QByteArray content = randomBytes(700'001) + "\r\n--Boundary-";
    const TestReply reply = upload(id, "output.mov", content);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonObject answer = jsonOf(reply);
    EXPECT_EQ(answer.value("s3_key").toString(), "outputs/" + id + "/output.mov");
    EXPECT_EQ(answer.value("file_size").toInteger(), content.size());
    const QString stored = QDir(m_output.path()).filePath(id + "-output.mov");
    EXPECT_TRUE(readFile(stored) == content);
    const DevJob job = *m_server.job(id);
    EXPECT_EQ(job.outputPath, stored);
    EXPECT_EQ(job.outputSize, content.size());
}

TEST_F(DevServerTest, UploadOfAnEmptyFileStoresAnEmptyFile) {
    const QString id = addJob("clip.mov");
    m_client->claim();
    const TestReply reply = upload(id, "thumbnail.jpg", {});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(jsonOf(reply).value("file_size"), QJsonValue(0));
    EXPECT_TRUE(QFileInfo::exists(QDir(m_output.path()).filePath(id + "-thumbnail.jpg")));
}

TEST_F(DevServerTest, UploadWithAWrongDeclaredSizeOrNoMultipartIs400AndStoresNothing) {
    const QString id = addJob("clip.mov");
    m_client->claim();
    const QByteArray boundary = TestHttpClient::newBoundary();
    // The head declares 10 bytes but only 5 follow.
    const QByteArray lying = TestHttpClient::multipartHead(boundary, "preview.mp4", 10) + "12345" +
                             TestHttpClient::multipartTail(boundary);
    TestReply reply =
        m_client->send("POST", jobPath(id, "upload"), lying,
                       {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "file_size says 10 bytes but 5 arrived");
    reply = m_client->send("POST", jobPath(id, "upload"), "12345",
                           {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(reply.status, 400);
    // Hidden files count too, so neither refused upload leaves any file behind.
    EXPECT_TRUE(QDir(m_output.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_FALSE(m_server.job(id)->s3Key.has_value());
}

TEST_F(DevServerTest, CompleteAndFailEndTheJobInTheBookkeeping) {
    const QString done = addJob("a.mov");
    const QString broken = addJob("b.mov");
    QStringList finished;
    QObject::connect(&m_server, &DevServer::jobFinished,
                     [&](const QString& id) { finished.append(id); });
    // The two claims take done and broken in the order they were added.
    m_client->claim();
    m_client->claim();

    EXPECT_EQ(
        m_client->postJson(jobPath(done, "progress"), R"({"progress":10,"status":"downloading"})")
            .status,
        200);
    EXPECT_EQ(
        m_client->postJson(jobPath(done, "progress"), R"({"progress":30,"status":"encoding"})")
            .status,
        200);
    EXPECT_EQ(m_server.job(done)->state, DevJob::State::inProgress);
    const QJsonObject uploaded = jsonOf(upload(done, "output.mov", "movie"));
    // Quotes the key the upload returned and the 5 bytes of "movie", with a duration of 12
    // seconds.
    const TestReply completed = complete(done, uploaded.value("s3_key").toString().toUtf8(), 5, 12);
    EXPECT_EQ(completed.status, 200) << completed.body.toStdString();

    const TestReply failed = m_client->postJson(
        jobPath(broken, "fail"), R"({"error_message":"ffmpeg exited with status 1"})");
    EXPECT_EQ(failed.status, 200);

    const DevJob a = *m_server.job(done);
    EXPECT_EQ(a.state, DevJob::State::completed);
    EXPECT_EQ(a.conversionDurationSeconds, 12);
    EXPECT_TRUE(a.finishedAt.has_value());
    ASSERT_EQ(a.progressReports.size(), 2);
    EXPECT_EQ(a.progressReports[1].progress, 30);
    EXPECT_EQ(a.progressReports[1].status, "encoding");
    const DevJob b = *m_server.job(broken);
    EXPECT_EQ(b.state, DevJob::State::failed);
    EXPECT_EQ(b.errorMessage, "ffmpeg exited with status 1");
    EXPECT_TRUE(m_server.allJobsFinished());
    ASSERT_EQ(finished.size(), 2);
    // jobFinished fires once per job, in the order the jobs ended.
    EXPECT_EQ(finished, (QStringList{done, broken}));

    // The same facts through the endpoint scripts read.
    const QJsonArray listed =
        jsonOf(m_client->send("GET", "/dev/jobs", {}, {}, false)).value("jobs").toArray();
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[0].toObject().value("state").toString(), "completed");
    EXPECT_EQ(listed[0].toObject().value("s3_key").toString(), uploaded.value("s3_key").toString());
    EXPECT_EQ(listed[1].toObject().value("error_message").toString(),
              "ffmpeg exited with status 1");
}

TEST_F(DevServerTest, CompleteMustQuoteTheUploadItFollows) {
    const QString id = addJob("a.mov");
    m_client->claim();
    // Before any upload there is nothing to quote, so the answer is 409.
    EXPECT_EQ(complete(id, "outputs/x/output.mov", 5).status, 409); // nothing uploaded yet
    const QByteArray key =
        jsonOf(upload(id, "output.mov", "movie")).value("s3_key").toString().toUtf8();
    // A wrong key, a wrong size (6 for 5 bytes) and a missing duration are each refused with 400.
    EXPECT_EQ(complete(id, "outputs/other/output.mov", 5).status, 400);
    EXPECT_EQ(complete(id, key, 6).status, 400);
    EXPECT_EQ(m_client
                  ->postJson(jobPath(id, "complete"),
                             R"({"output_s3_key":")" + key + R"(","output_file_size":5})")
                  .status,
              400);
    // The refused completes leave the job claimed, so the correct one still succeeds.
    EXPECT_EQ(m_server.job(id)->state, DevJob::State::claimed);
    EXPECT_EQ(complete(id, key, 5).status, 200);
}

TEST_F(DevServerTest, ProgressBodiesOutsideTheProtocolAre400) {
    const QString id = addJob("a.mov");
    m_client->claim();
    // Each body breaks one rule: over 100, a fraction, a string, an unknown status, no status, not
    // JSON.
    for (const QByteArray& body : {QByteArray(R"({"progress":101,"status":"encoding"})"),
                                   QByteArray(R"({"progress":5.5,"status":"encoding"})"),
                                   QByteArray(R"({"progress":"5","status":"encoding"})"),
                                   QByteArray(R"({"progress":5,"status":"resting"})"),
                                   QByteArray(R"({"progress":5})"), QByteArray("not json")}) {
        SCOPED_TRACE(body.toStdString());
        EXPECT_EQ(m_client->postJson(jobPath(id, "progress"), body).status, 400);
    }
    EXPECT_TRUE(m_server.job(id)->progressReports.isEmpty());
}

TEST_F(DevServerTest, UnknownJobIdIs404OnEveryJobEndpoint) {
    addJob("a.mov");
    m_client->claim();
    const QList<QPair<QByteArray, QByteArray>> endpoints = {{"GET", "download"},
                                                            {"POST", "progress"},
                                                            {"POST", "upload"},
                                                            {"POST", "complete"},
                                                            {"POST", "fail"}};
    for (const auto& [method, action] : endpoints) {
        SCOPED_TRACE(action.toStdString());
        const TestReply reply = m_client->send(method, jobPath("no-such-job", action), "{}");
        EXPECT_EQ(reply.status, 404);
    }
    EXPECT_EQ(m_client->send("POST", "/api/workers/claim-job", "{}").status,
              404); // no trailing slash
    // A known path with the wrong method gives 405 rather than 404.
    EXPECT_EQ(m_client->send("GET", "/api/workers/claim-job/").status, 405);
}

TEST_F(DevServerTest, JobIdsArePercentDecodedPathSegments) {
    // A space, a slash, a non-ASCII letter, #, ?, % and + all need percent-encoding in a path
    // segment.
    const QString id = QStringLiteral("clip 1/ü#?%+");
    addJob("a.mov", "abc", "preview", id);
    const QJsonObject claim = jsonOf(m_client->claim());
    EXPECT_EQ(claim.value("job_id").toString(), id);
    EXPECT_EQ(jobPath(id, "download"), "/api/workers/jobs/clip%201%2F%C3%BC%23%3F%25%2B/download/");
    EXPECT_EQ(m_client->send("GET", jobPath(id, "download")).body, "abc");
    EXPECT_EQ(
        m_client->postJson(jobPath(id, "progress"), R"({"progress":10,"status":"downloading"})")
            .status,
        200);
    const TestReply uploaded = upload(id, "preview.mp4", "xyz");
    ASSERT_EQ(uploaded.status, 200) << uploaded.body.toStdString();
    // The id's slash cannot become a folder on disk.
    EXPECT_EQ(readFile(*m_server.job(id)->outputPath), "xyz");
    // The output file lands directly in the output folder.
    EXPECT_EQ(QFileInfo(*m_server.job(id)->outputPath).dir().absolutePath(),
              QDir(m_output.path()).absolutePath());
}

TEST_F(DevServerTest, CallsOnAJobThatIsNotHeldAre409) {
    const QString queued = addJob("q.mov");
    // Progress on a job still queued is 409, as it is not held.
    EXPECT_EQ(
        m_client->postJson(jobPath(queued, "progress"), R"({"progress":10,"status":"downloading"})")
            .status,
        409);
    m_client->claim();
    const QByteArray key =
        jsonOf(upload(queued, "output.mov", "m")).value("s3_key").toString().toUtf8();
    ASSERT_EQ(complete(queued, key, 1).status, 200);

    const TestReply late =
        m_client->postJson(jobPath(queued, "progress"), R"({"progress":90,"status":"completing"})");
    EXPECT_EQ(late.status, 409);
    // The body names the job and the state it is already in.
    EXPECT_EQ(late.body, "job " + queued.toUtf8() + " is already completed");
    EXPECT_EQ(m_client->postJson(jobPath(queued, "fail"), R"({"error_message":"x"})").status, 409);
    EXPECT_EQ(upload(queued, "output.mov", "again").status, 409);
    EXPECT_EQ(m_client->send("GET", jobPath(queued, "download")).status, 409);
    EXPECT_EQ(m_server.job(queued)->state, DevJob::State::completed);
}

TEST_F(DevServerTest, KeepsTheConnectionAliveAcrossRequestsAndPipelines) {
    addJob("a.mov");
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server.port());
    ASSERT_TRUE(
        kwtest::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    // Content-Length 2 covers the body "{}".
    const QByteArray claim =
        "POST /api/workers/claim-job/ HTTP/1.1\r\nHost: x\r\nAuthorization: Worker " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    const QByteArray list = "GET /dev/jobs HTTP/1.1\r\nHost: x\r\n\r\n";
    QByteArray buffer;

    socket.write(claim);
    // The 400 leaves the connection open, so the next request uses the same socket.
    EXPECT_EQ(readResponse(socket, buffer).status, 400); // {} lacks the worker fields
    socket.write(list);
    const RawResponse second = readResponse(socket, buffer);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(second.body).object().value("jobs").toArray().size(), 1);

    // Two requests in one write are answered in order.
    socket.write(list + "GET /api/workers/claim-job/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readResponse(socket, buffer).status, 200);
    EXPECT_EQ(readResponse(socket, buffer).status, 405);
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
    // Nothing arrived beyond the two answers.
    EXPECT_TRUE(buffer.isEmpty());
}

TEST_F(DevServerTest, ChunkedBodiesAreRefusedWith411AndTheConnectionClosed) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server.port());
    ASSERT_TRUE(
        kwtest::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write("POST /api/workers/claim-job/ HTTP/1.1\r\nHost: x\r\nAuthorization: Worker " +
                 token + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    QByteArray buffer;
    const RawResponse response = readResponse(socket, buffer);
    EXPECT_EQ(response.status, 411);
    // The server announces the close before closing the socket.
    EXPECT_TRUE(response.head.contains("Connection: close"));
    EXPECT_TRUE(
        kwtest::waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
}

// What the server decides must not depend on how TCP cuts the request: each one
// is sent whole, then in two writes cut at many places, on a fresh connection.
TEST_F(DevServerTest, RawRequestsGetTheSameAnswerAndLogLineWholeOrCutAnywhere) {
    // The id "up" lets the raw targets below name the job directly.
    addJob("a.mov", "abc", "preview", "up");
    m_client->claim();
    const QByteArray boundary = TestHttpClient::newBoundary();
    // The second part's delimiter is followed directly by a blank line, so that part has no header
    // lines.
    const QByteArray headerlessPart =
        TestHttpClient::multipartHead(boundary, "out.mp4", 5) + "12345\r\n--" + boundary +
        "\r\n\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello" +
        TestHttpClient::multipartTail(boundary);
    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    // Differing Content-Length duplicates are 400 whichever comes first, equal ones 200; a target
    // holding %1, %2 and %7 must appear unchanged; the part without headers is 400.
    const QList<Case> cases = {
        {"Content-Length 0 then 5",
         "GET /dev/jobs HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: "
         "5\r\n\r\nabcde",
         400},
        {"Content-Length 5 then 0",
         "GET /dev/jobs HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: "
         "0\r\n\r\nabcde",
         400},
        {"the same Content-Length twice",
         "GET /dev/jobs HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: "
         "5\r\n\r\nabcde",
         200},
        {"target holding placeholders", "GET /dev/jobs?a=%1&b=%2%7 HTTP/1.1\r\nHost: x\r\n\r\n",
         200},
        {"upload with a part without header lines",
         "POST /api/workers/jobs/up/upload/ HTTP/1.1\r\nHost: x\r\nAuthorization: Worker " + token +
             "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
             "\r\nContent-Length: " + QByteArray::number(headerlessPart.size()) + "\r\n\r\n" +
             headerlessPart,
         400},
    };
    QStringList lines;
    QObject::connect(&m_server, &DevServer::requestHandled,
                     [&](const QString& line) { lines.append(line); });
    // Time, method, path, status, bytes in, bytes out, and milliseconds.
    const QRegularExpression shape(
        R"(^\d\d:\d\d:\d\d\.\d{3} (\S+) (\S+) (\d+) in=(\d+) out=(\d+) \d+ms$)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second word of the request line: the raw target the log line must show.
        const QString target = QString::fromLatin1(c.request.split(' ').value(1));
        for (qsizetype at : cutPoints(c.request)) {
            SCOPED_TRACE(at);
            lines.clear();
            // A fresh connection for each cut, so no earlier bytes remain on it.
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_server.port());
            ASSERT_TRUE(kwtest::waitUntil(
                [&] { return socket.state() == QAbstractSocket::ConnectedState; }));
            if (at > 0) {
                socket.write(c.request.left(at));
                socket.flush();
                // 5 ms lets the server read the first piece alone before the rest arrives.
                pause(std::chrono::milliseconds(5));
            }
            socket.write(c.request.mid(at));
            socket.flush();
            QByteArray buffer;
            const int status = readResponse(socket, buffer).status;
            ASSERT_TRUE(kwtest::waitUntil([&] { return !lines.isEmpty(); }));
            const QRegularExpressionMatch line = shape.match(lines.first());
            // The status, the logged path and the logged status must all match what the whole
            // request gives.
            const bool alike = status == c.status && line.hasMatch() &&
                               line.captured(2) == target &&
                               line.captured(3) == QString::number(c.status);
            EXPECT_TRUE(alike) << "status " << status
                               << "; log line: " << lines.first().toStdString();
            if (!alike) {
                break; // one report per case is enough
            }
        }
    }
    // No cut of the headerless upload stored anything.
    EXPECT_FALSE(m_server.job("up")->s3Key.has_value());
}

TEST_F(DevServerTest, InjectedFaultsAnswerInsteadForTheirCount) {
    const QString id = addJob("a.mov", "abc");
    m_client->claim();
    // A count of 2 answers the next two progress calls with 401 and "nope"; the third reaches the
    // normal handling.
    m_server.setFault(DevServer::Endpoint::progress, {.status = 401, .body = "nope", .count = 2});
    // With no count given, download fails once, as the real bytes on the second download show.
    m_server.setFault(DevServer::Endpoint::download, {.status = 404});
    const QByteArray report = R"({"progress":10,"status":"downloading"})";

    EXPECT_EQ(m_client->postJson(jobPath(id, "progress"), report).status, 401);
    EXPECT_EQ(m_client->postJson(jobPath(id, "progress"), report).body, "nope");
    EXPECT_EQ(m_client->postJson(jobPath(id, "progress"), report).status, 200);
    EXPECT_EQ(m_client->send("GET", jobPath(id, "download")).status, 404);
    EXPECT_EQ(m_client->send("GET", jobPath(id, "download")).body, "abc");
    // Only the third progress call was recorded.
    EXPECT_EQ(m_server.job(id)->progressReports.size(), 1);

    // Qt sends a request again once when a reused connection closes on it, so
    // the drop has to hold for more than one request.
    m_server.setFault(DevServer::Endpoint::upload, {.dropConnection = true, .count = -1});
    EXPECT_EQ(upload(id, "output.mov", "x").error, QNetworkReply::RemoteHostClosedError);
    EXPECT_FALSE(m_server.job(id)->s3Key.has_value());
    m_server.clearFaults();

    m_server.setFault(DevServer::Endpoint::fail, {.delay = std::chrono::milliseconds(300)});
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(m_client->postJson(jobPath(id, "fail"), R"({"error_message":"late"})").status, 200);
    // The normal handling runs once the delay has passed.
    EXPECT_GE(clock.elapsed(), 300); // answered after the delay, and then for real
    EXPECT_EQ(m_server.job(id)->state, DevJob::State::failed);

    // clearFaults also removes a fault set with a count of -1.
    m_server.setFault(DevServer::Endpoint::claim, {.status = 503, .count = -1});
    m_server.clearFaults();
    EXPECT_EQ(m_client->claim().status, 200);
}

TEST_F(DevServerTest, EveryRequestGivesOneLineWithMethodPathStatusBytesAndTime) {
    QStringList lines;
    QObject::connect(&m_server, &DevServer::requestHandled,
                     [&](const QString& line) { lines.append(line); });
    m_client->claim();
    m_client->send("GET", jobPath("gone", "download"));
    // Both the 200 and the 404 each give one line.
    ASSERT_TRUE(kwtest::waitUntil([&] { return lines.size() == 2; }));
    const QRegularExpression shape(
        R"(^\d\d:\d\d:\d\d\.\d{3} (\S+) (\S+) (\d+) in=(\d+) out=(\d+) \d+ms$)");
    const QRegularExpressionMatch claim = shape.match(lines[0]);
    ASSERT_TRUE(claim.hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(claim.captured(1), "POST");
    EXPECT_EQ(claim.captured(2), "/api/workers/claim-job/");
    EXPECT_EQ(claim.captured(3), "200");
    EXPECT_EQ(claim.captured(5), "17"); // {"claimed":false}
    const QRegularExpressionMatch missing = shape.match(lines[1]);
    ASSERT_TRUE(missing.hasMatch());
    EXPECT_EQ(missing.captured(3), "404");
}

// Streaming, not speed: a 50 MB upload and download must not pass through memory.
TEST_F(DevServerTest, LargeUploadAndDownloadKeepMemoryFlat) {
    // 50 MiB, written as 50 copies of one 1 MiB block.
    constexpr qint64 size = 50 * 1024 * 1024;
    const QString sourcePath = QDir(m_sources.path()).filePath("big-source.bin");
    const QString bodyPath = QDir(m_sources.path()).filePath("upload-body.bin");
    const QByteArray boundary = TestHttpClient::newBoundary();
    {
        QFile sourceFile(sourcePath);
        QFile body(bodyPath);
        ASSERT_TRUE(sourceFile.open(QIODevice::WriteOnly) && body.open(QIODevice::WriteOnly));
        // The multipart head declares the full size ahead of the streamed bytes.
        body.write(TestHttpClient::multipartHead(boundary, "output.mov", size));
        const QByteArray block = randomBytes(1024 * 1024);
        for (qint64 written = 0; written < size; written += block.size()) {
            sourceFile.write(block);
            body.write(block);
        }
        body.write(TestHttpClient::multipartTail(boundary));
    }
    const QString id = m_server.addJob({.sourcePath = sourcePath});
    m_client->claim();

    // The baseline is taken after the files are written and before either transfer.
    const qint64 before = residentKiB();
    ASSERT_GT(before, 0);
    qint64 peak = before;
    // Called during both transfers to keep the highest resident size seen.
    auto sample = [&] { peak = std::max(peak, residentKiB()); };

    const QString downloaded = QDir(m_sources.path()).filePath("downloaded.bin");
    const TestReply download = m_client->download(jobPath(id, "download"), downloaded, sample);
    ASSERT_EQ(download.status, 200);
    EXPECT_EQ(QFileInfo(downloaded).size(), size);

    QFile body(bodyPath);
    ASSERT_TRUE(body.open(QIODevice::ReadOnly));
    QNetworkAccessManager nam;
    // QNetworkAccessManager reads the body from the open file, so the client does not hold it in
    // memory either.
    QNetworkRequest request(
        QUrl(m_server.baseUrl().toString() + QString::fromLatin1(jobPath(id, "upload"))));
    request.setRawHeader("Authorization", "Worker " + token);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      "multipart/form-data; boundary=" + boundary);
    // The length is given up front; the server refuses chunked bodies with 411, as tested above.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    QNetworkReply* reply = nam.post(request, &body);
    kwtest::waitUntil(
        [&] {
            sample();
            return reply->isFinished();
        },
        std::chrono::seconds(120));
    ASSERT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200)
        << reply->readAll().toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(reply->readAll()).object().value("file_size").toInteger(),
              size);
    reply->deleteLater();

    EXPECT_EQ(QFileInfo(*m_server.job(id)->outputPath).size(), size);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine: resident size says nothing here.
    (void)peak;
    (void)before;
#else
    // 40 MiB of growth stays below the 50 MiB file, so keeping a whole copy in memory would fail
    // this check.
    EXPECT_LT(peak - before, 40 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
#endif
}

} // namespace
