/*
 * Drives APIClient against a loopback server from ApiTestFixture and checks what goes on the wire
 * and what comes back. Parameterised suites map each HTTP status and each claim body to an exact
 * error text or ClaimedJob, using failureText and kwtest::runTask to run the coroutine to its end.
 * The single tests cover several request rules: the request line, headers and compact JSON body,
 * one token lookup per request, how the base path joins the endpoint, percent-encoding of job IDs,
 * and refusing empty or dot IDs before anything is sent. The last test replaces the raw server
 * with QHttpServer, so a separate HTTP stack parses the report bodies.
 */
#include "ApiTestFixture.h"
#include "api/APIError.h"
#include "api/InvalidJobIDError.h"

#include <QHttpServer>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>

namespace {
// The claim test expects this ID in upper case with no braces, so the worker_id field must be
// written in that form.
const QUuid kWorker = QUuid::fromString(QStringLiteral("0f8b6a9e-1c2d-4e5f-8a7b-123456789abc"));
}

using Exchange = std::function<QCoro::Task<void>(const APIClient&, const QString& dir)>;

// One row of the status table: name becomes the gtest case suffix, so each must be a unique
// identifier, and expected is the whole description text.
struct StatusCase {
    const char* name;
    int status;
    QByteArray body;
    Exchange exchange;
    QString expected;
};

static QCoro::Task<void> claim(const APIClient& c, const QString&) {
    co_await c.claimJob(kWorker, QStringLiteral("w"), QStringLiteral("p"));
}
static QCoro::Task<void> progress(const APIClient& c, const QString&) {
    co_await c.reportProgress(QStringLiteral("j1"), 10, QStringLiteral("downloading"));
}
// The destination sits inside the per-test temporary directory passed in as dir.
static QCoro::Task<void> download(const APIClient& c, const QString& dir) {
    co_await c.downloadSource(QStringLiteral("j1"), dir + QStringLiteral("/input.mov"));
}

class StatusMappingTest : public ApiTestFixture,
                          public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusMappingTest, MapsStatusToErrorText) {
    const StatusCase& c = GetParam();
    // Each row's body is served as text/plain, so the status mapping is checked with non-JSON
    // error bodies.
    answer(c.status, c.body, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(failureText(c.exchange(client(), temp.path())), c.expected);
}

// 401 and 404 give fixed texts that leave the body out, other 4xx give "Client error", and 5xx
// give "Server error". A 302 without Location is not followed and is reported like a server error
// with its body. The 410 download row and the 500 row expect nothing after the colon, although the
// server sent a body.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusMappingTest,
    ::testing::Values(
        StatusCase{"unauthorized", 401, "no", claim, "Token rejected (401)"},
        StatusCase{"forbiddenIsClientError", 403, "go away", claim, "Client error 403: go away"},
        StatusCase{"notFound", 404, "{}", progress, "Job not found (404)"},
        StatusCase{"goneDownloadHasEmptyBody", 410, "gone for good", download,
                   "Client error 410: "},
        StatusCase{"serverErrorNonUtf8Body", 500, QByteArray("\xff\xfe\x80", 3), claim,
                   "Server error 500: "},
        StatusCase{"serverErrorUtf8Body", 503, "busy", progress, "Server error 503: busy"},
        StatusCase{"redirectWithoutLocationIsNotFollowed", 302, "moved", claim,
                   "Server error 302: moved"}),
    [](const auto& info) { return std::string(info.param.name); });

// One POST to the endpoint with its trailing slash, the token after the "Worker" scheme, and a
// JSON body of exactly three keys.
TEST_F(ApiTestFixture, ClaimSendsExactlyTheWireRequest) {
    answer(200, R"({"claimed":false})");
    const ClaimedJob job = kwtest::runTask(client().claimJob(kWorker, QStringLiteral("Studio Mac"),
                                                             QStringLiteral("Linux Debian 12")));
    EXPECT_FALSE(job.claimed);
    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest& r = server.requests().first();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/workers/claim-job/");
    EXPECT_EQ(r.header("Authorization"), "Worker tok-123");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const QJsonObject body = QJsonDocument::fromJson(r.body).object();
    // Exactly three keys: any extra field in the claim body fails here.
    EXPECT_EQ(body.size(), 3);
    EXPECT_EQ(body.value("worker_id").toString(), "0F8B6A9E-1C2D-4E5F-8A7B-123456789ABC");
    EXPECT_EQ(body.value("worker_name").toString(), "Studio Mac");
    EXPECT_EQ(body.value("worker_platform").toString(), "Linux Debian 12");
    // Rejects indented or spaced JSON, which would put a space after colons or commas, or newlines
    // between members.
    EXPECT_FALSE(r.body.contains("\": ") || r.body.contains(", \"") || r.body.contains('\n'))
        << "compact JSON: " << r.body.toStdString();
}

// With expected set, the body must decode to that ClaimedJob. Without it, the call must fail with
// "Malformed response: " and a text containing malformedMentions.
struct ClaimBodyCase {
    const char* name;
    QByteArray body;
    std::optional<ClaimedJob> expected; // none: malformed
    QString malformedMentions;
};

class ClaimDecodingTest : public ApiTestFixture,
                          public ::testing::WithParamInterface<ClaimBodyCase> {};

TEST_P(ClaimDecodingTest, DecodesOrRejectsBody) {
    const ClaimBodyCase& c = GetParam();
    answer(200, c.body);
    if (c.expected) {
        // runTask returns the task's value, which is compared through ClaimedJob's equality.
        EXPECT_EQ(kwtest::runTask(client().claimJob(kWorker, "w", "p")), *c.expected);
    } else {
        const QString text = failureText(client().claimJob(kWorker, "w", "p"));
        EXPECT_TRUE(text.startsWith("Malformed response: ")) << text.toStdString();
        EXPECT_TRUE(text.contains(c.malformedMentions)) << text.toStdString();
    }
}

// Unknown keys are ignored, and a null optional decodes as if it were absent. A missing or
// non-boolean "claimed" is malformed and the text names that field; an empty body or a top-level
// array fails as well.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ClaimDecodingTest,
    ::testing::Values(
        ClaimBodyCase{"noJob", R"({"claimed":false})", ClaimedJob{false}, {}},
        ClaimBodyCase{
            "fullJobExtraKeysIgnored",
            R"({"claimed":true,"job_id":"j-9","job_type":"prores","file_name":"a.mxf","preserve_audio":true,"extra":1})",
            ClaimedJob{true, QString("j-9"), QString("prores"), QString("a.mxf"), true},
            {}},
        ClaimBodyCase{"nullOptionals", R"({"claimed":true,"job_id":null})", ClaimedJob{true}, {}},
        ClaimBodyCase{"missingClaimed", R"({"job_id":"x"})", std::nullopt, "claimed"},
        ClaimBodyCase{"nonBooleanClaimed", R"({"claimed":"yes"})", std::nullopt, "claimed"},
        ClaimBodyCase{"emptyBody", "", std::nullopt, ""},
        ClaimBodyCase{"notAnObject", "[true]", std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A null QString token still yields "Worker" and one space. The raw head is searched with its CRLF
// bounds so the trailing space is part of the match.
TEST_F(ApiTestFixture, EmptyTokenStillSendsWorkerWithItsSpace) {
    answer(200, R"({"claimed":false})");
    kwtest::runTask(client(QString()).claimJob(kWorker, "w", "p"));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests().first().head.contains("\r\nAuthorization: Worker \r\n"))
        << server.requests().first().head.toStdString();
}

// The provider coroutine runs once per request, not once per client, so each call gets a fresh
// value: t1 for the claim, then t2 for the progress report.
TEST_F(ApiTestFixture, TokenProviderIsAskedOncePerRequest) {
    answer(200, R"({"claimed":false})");
    int calls = 0;
    APIClient counting(server.baseURL(), [&calls]() -> QCoro::Task<QString> {
        ++calls;
        co_return QStringLiteral("t%1").arg(calls);
    });
    kwtest::runTask(counting.claimJob(kWorker, "w", "p"));
    kwtest::runTask(counting.reportProgress("j", 30, "encoding"));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Worker t1");
    EXPECT_EQ(server.requests().at(1).header("Authorization"), "Worker t2");
}

// A base path with or without a trailing slash gives the same target, with no doubled slash and no
// dropped prefix.
TEST_F(ApiTestFixture, BaseURLPathIsKeptInFrontOfEndpoint) {
    answer(200, R"({"claimed":false})");
    kwtest::runTask(client("t", "/kestrel").claimJob(kWorker, "w", "p"));
    kwtest::runTask(client("t", "/kestrel/").claimJob(kWorker, "w", "p"));
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests().at(0).target, "/kestrel/api/workers/claim-job/");
    EXPECT_EQ(server.requests().at(1).target, "/kestrel/api/workers/claim-job/");
}

// Each ID must stay one path segment: "/", "?", "#", space, "%" and non-ASCII are percent-encoded,
// so é becomes its two UTF-8 bytes. "..." passes as it stands, unlike the "." and ".." refused in
// the next test.
TEST_F(ApiTestFixture, JobIDIsOnePercentEncodedSegment) {
    // "{}" answers every progress call, and requests().last() is the one just sent.
    answer(200, "{}");
    const QList<QPair<QString, QByteArray>> cases{
        {"plain-42", "/api/workers/jobs/plain-42/progress/"},
        {"a/b", "/api/workers/jobs/a%2Fb/progress/"},
        {"x?y#z", "/api/workers/jobs/x%3Fy%23z/progress/"},
        {"sp ace", "/api/workers/jobs/sp%20ace/progress/"},
        {"...", "/api/workers/jobs/.../progress/"},
        {QString::fromUtf8("é"), "/api/workers/jobs/%C3%A9/progress/"},
        {"50%", "/api/workers/jobs/50%25/progress/"},
    };
    for (const auto& [id, target] : cases) {
        kwtest::runTask(client().reportProgress(id, 10, "downloading"));
        EXPECT_EQ(server.requests().last().target, target) << id.toStdString();
    }
}

// Both failJob and downloadSource throw InvalidJobIDError for each of the three IDs, and the
// server records no request at all.
TEST_F(ApiTestFixture, DotAndEmptyJobIDsAreRefusedBeforeSending) {
    for (const QString& id : {QString(), QString("."), QString("..")}) {
        EXPECT_THROW(kwtest::runTask(client().failJob(id, "x")), InvalidJobIDError);
        EXPECT_THROW(kwtest::runTask(client().downloadSource(id, temp.filePath("in"))),
                     InvalidJobIDError);
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ApiTestFixture, UnreachableServerIsTransportError) {
    // Binding port 0 and then closing leaves a local port nobody listens on, so the connection is
    // refused instead of timing out.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    APIClient unreachable(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), QString("t"));
    try {
        kwtest::runTask(unreachable.claimJob(kWorker, "w", "p"));
        FAIL() << "claim against a closed port succeeded";
    } catch (const APIError& error) {
        EXPECT_EQ(error.kind(), APIError::Kind::transport);
        EXPECT_TRUE(error.description().startsWith("Transport error: "));
        EXPECT_EQ(error.transportError(), TransportError::connectionRefused);
        // Which address refused: on a host with several, the one to look at.
        EXPECT_TRUE(error.description().contains(QStringLiteral("127.0.0.1 port %1").arg(port)))
            << error.description().toStdString();
    }
}

// The reporting endpoints against Qt's own HTTP server: the bodies the server
// framework parses are the ones the protocol defines.
TEST(APIClientHttpServerTest, ReportsCarryTheirJsonBodies) {
    QHttpServer http;
    QList<QPair<QString, QJsonObject>> seen;
    // The route captures job ID and action from the path; each matched POST records "id/action"
    // with its parsed body and gets "{}" back.
    http.route(
        "/api/workers/jobs/<arg>/<arg>/", QHttpServerRequest::Method::Post,
        [&seen](const QString& id, const QString& action, const QHttpServerRequest& request) {
            seen.append({id + "/" + action, QJsonDocument::fromJson(request.body()).object()});
            return QHttpServerResponse("application/json", "{}");
        });
    const quint16 port = http.listen(QHostAddress::LocalHost, 0);
    // listen returns 0 when it fails, which would leave nothing to connect to.
    ASSERT_NE(port, 0);
    APIClient c(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), QString("t"));

    kwtest::runTask(c.reportProgress("j1", 42, "encoding"));
    // A size of 5'000'000'000 does not fit in 32 bits; toInteger checks that it arrives whole.
    kwtest::runTask(c.completeJob("j1", "out/j1.mov", 5'000'000'000LL, 93));
    // The newline must come back as the same string after JSON escaping and parsing.
    kwtest::runTask(c.failJob("j2", "ffmpeg exited 1: bad\nworse"));

    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[0].first, "j1/progress");
    EXPECT_EQ(seen[0].second, (QJsonObject{{"progress", 42}, {"status", "encoding"}}));
    EXPECT_EQ(seen[1].first, "j1/complete");
    EXPECT_EQ(seen[1].second.value("output_s3_key").toString(), "out/j1.mov");
    EXPECT_EQ(seen[1].second.value("output_file_size").toInteger(), 5'000'000'000LL);
    EXPECT_EQ(seen[1].second.value("conversion_duration_seconds").toInteger(), 93);
    EXPECT_EQ(seen[2].first, "j2/fail");
    EXPECT_EQ(seen[2].second, (QJsonObject{{"error_message", "ffmpeg exited 1: bad\nworse"}}));
}
