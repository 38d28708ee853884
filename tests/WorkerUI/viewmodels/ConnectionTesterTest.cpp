/*
 * Tests ConnectionTester, which sends one claim request for a server URL and token and turns what
 * comes back into a Result. The fixture pairs a tester over a real APIClientClaimer with a
 * loopback RawHttpServer, and each test installs the server's handler. test() runs the returned
 * coroutine task to completion, so every assertion sees a finished exchange. The tests cover how
 * status codes, bodies, a closed port and thrown errors map to Result kinds and texts, what the
 * claim request carries, and how a job handed to the test is reported failed at once. One test
 * uses a FakeClaimer instead, to throw chosen errors without any server.
 */
#include "onboarding/ConnectionTester.h"

#include "RawHttpServer.h"
#include "RunTask.h"
#include "ViewModelFakes.h"
#include "api/APIError.h"
#include "onboarding/APIClientClaimer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using Result = ConnectionTester::Result;

namespace {

// A port nothing listens on: bound once, then released.
quint16 closedPort() {
    QTcpServer probe;
    // Port 0 lets the system choose a free port; after close() nothing listens on it, so a connect
    // to it is refused.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

class ConnectionTesterTest : public ::testing::Test {
protected:
    // Blocks until the tester's task ends, so the handler has answered and the request is recorded
    // before this returns.
    Result test(const QUrl& url, const QString& token) {
        return kwtest::runTask(tester.test(url, token));
    }

    // The real claimer talks HTTP, so every test() call in the fixture's tests reaches the
    // fixture's server.
    ConnectionTester tester{std::make_shared<APIClientClaimer>()};
    RawHttpServer server;
};

} // namespace

// Each row sets the status and body the server answers with, and the Result they must become. For
// example, 500 with body boom becomes other with "Server error 500: boom", while 404 ignores its
// empty body and gets a fixed text of its own.
TEST_F(ConnectionTesterTest, ClassifiesTheServersAnswer) {
    const struct {
        const char* name;
        int status;
        QByteArray body;
        Result expected;
    } cases[] = {
        {"nothing to claim", 200, R"({"claimed":false})", Result::ok()},
        {"token rejected", 401, R"({"detail":"bad token"})", Result::tokenRejected()},
        {"server error", 500, "boom", Result::other("Server error 500: boom")},
        {"not found", 404, "", Result::other("Job not found (404)")},
        {"forbidden", 403, "no", Result::other("Client error 403: no")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler captures the row by reference; that holds because test() completes the
        // request before the loop moves to the next row.
        server.setHandler([&](const RecordedRequest&, QTcpSocket* socket) {
            RawHttpServer::respond(socket, c.status, c.body);
        });
        EXPECT_EQ(test(server.baseURL(), "tok"), c.expected);
    }

    // A body that is not the claim reply.
    server.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
        RawHttpServer::respond(socket, 200, "not json");
    });
    // A 200 whose body is not JSON is checked only by its prefix, because the parser's message
    // after the prefix is not pinned here.
    const Result malformed = test(server.baseURL(), "tok");
    EXPECT_EQ(malformed.kind(), Result::Kind::other);
    EXPECT_TRUE(malformed.otherText().startsWith("Malformed response: "))
        << malformed.otherText().toStdString();
}

TEST_F(ConnectionTesterTest, NoServerIsUnreachable) {
    // The connection itself fails here, with no HTTP status at all, and that must map to
    // serverUnreachable rather than to an error text.
    const QUrl url(QString("http://127.0.0.1:%1").arg(closedPort()));
    EXPECT_EQ(test(url, "tok"), Result::serverUnreachable());
}

TEST_F(ConnectionTesterTest, SendsOneRealClaimWithTheTypedToken) {
    server.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
        RawHttpServer::respond(socket, 200, R"({"claimed":false})");
    });
    // Two identical calls, so that the two recorded requests can show each call uses a different
    // worker id.
    ASSERT_EQ(test(server.baseURL(), "typed-token-1"), Result::ok());
    ASSERT_EQ(test(server.baseURL(), "typed-token-1"), Result::ok());
    // Exactly one request per call: when nothing is claimed there is no retry and no follow-up
    // request.
    ASSERT_EQ(server.requests().size(), 2);
    const RecordedRequest& request = server.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/workers/claim-job/");
    // The typed token goes into the Authorization header with the Worker scheme, unchanged.
    EXPECT_EQ(request.header("Authorization"), "Worker typed-token-1");
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    EXPECT_EQ(body.value("worker_name").toString(), "connection-test");
    EXPECT_EQ(body.value("worker_platform").toString(), APIClientClaimer::workerPlatform());
    // workerPlatform() itself carries the connection-test suffix, so the body is compared with it
    // rather than with a fixed string.
    EXPECT_TRUE(APIClientClaimer::workerPlatform().endsWith(" connection-test"));
    // A fresh random worker for every test.
    const QString first = body.value("worker_id").toString();
    const QString second = QJsonDocument::fromJson(server.requests().last().body)
                               .object()
                               .value("worker_id")
                               .toString();
    // fromString gives a null QUuid when parsing fails, so this proves the id is a well-formed
    // UUID.
    EXPECT_FALSE(QUuid::fromString(first).isNull());
    EXPECT_NE(first, second);
}

// The test's claim is a real one: a job it is handed is reported failed at
// once with the same URL and token, and the operator reads that it happened.
TEST_F(ConnectionTesterTest, AJobHandedToTheTestIsReportedFailedAtOnce) {
    // Each row is a claim reply that hands out a job, plus the status the fail endpoint answers
    // with. A non-200 report keeps the result OK but switches the text to say the job stays
    // claimed.
    const struct {
        const char* name;
        QByteArray claimReply;
        QString jobID;
        int failStatus;
        QString text;
    } cases[] = {
        {"whole job", R"({"claimed":true,"job_id":"j1","job_type":"preview","file_name":"a.mov"})",
         "j1", 200,
         "Connection OK. The test was handed job j1; it was reported back as not processed."},
        // Even an incomplete one: the server has assigned it all the same.
        {"no file name", R"({"claimed":true,"job_id":"j2","job_type":"preview"})", "j2", 200,
         "Connection OK. The test was handed job j2; it was reported back as not processed."},
        {"report refused",
         R"({"claimed":true,"job_id":"j3","job_type":"thumbnail",)"
         R"("file_name":"b.mov"})",
         "j3", 500,
         "Connection OK. The test was handed job j3 and could not report it back (Server error "
         "500: nope); it stays claimed on the server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This local server shadows the fixture's member, so the check for two requests below
        // counts this row's requests only.
        RawHttpServer server; // a fresh record of requests per case
        server.setHandler([&](const RecordedRequest& request, QTcpSocket* socket) {
            // Routes by target: the claim gets the row's reply, and any other request (the fail
            // report) gets failStatus, with an empty JSON object on 200 and plain text otherwise.
            if (request.target == "/api/workers/claim-job/") {
                RawHttpServer::respond(socket, 200, c.claimReply);
            } else {
                RawHttpServer::respond(socket, c.failStatus, c.failStatus == 200 ? "{}" : "nope");
            }
        });
        const Result result = test(server.baseURL(), "tok-9");
        // The result stays OK even when the report back fails, but its tone is orange rather than
        // ok's green, so the operator sees that a job was touched.
        EXPECT_TRUE(result.isOK());
        EXPECT_EQ(result.claimedJobID(), c.jobID);
        EXPECT_EQ(result.text(), c.text);
        EXPECT_EQ(result.tone(), Tone::orange);
        // The claim, then the fail report; both carry the same token, and the job id is taken from
        // the claim reply.
        ASSERT_EQ(server.requests().size(), 2);
        const RecordedRequest& fail = server.requests().last();
        EXPECT_EQ(fail.target, "/api/workers/jobs/" + c.jobID.toUtf8() + "/fail/");
        EXPECT_EQ(fail.header("Authorization"), "Worker tok-9");
        EXPECT_EQ(QJsonDocument::fromJson(fail.body).object().value("error_message").toString(),
                  "claimed by a connection test; not processed");
    }
}

// The fake claimer lets any exception be thrown where the claim would run, with no network
// involved.
TEST(ConnectionTesterClassification, AnyFailureBecomesAResult) {
    // Shared so the loop can change the outcome through the same object the tester holds.
    auto claimer = std::make_shared<vmtest::FakeClaimer>();
    const ConnectionTester tester(claimer);
    const QUrl url("https://kestrel.example.com");
    // Unauthorized maps to tokenRejected, a transport error to serverUnreachable, any other
    // APIError to other with that error's text, and a non-API exception to other with its what()
    // text.
    const struct {
        const char* name;
        std::function<ClaimedJob()> outcome;
        Result expected;
    } cases[] = {
        {"unauthorized", []() -> ClaimedJob { throw APIError::unauthorized(); },
         Result::tokenRejected()},
        {"transport",
         []() -> ClaimedJob {
             throw APIError::transport(TransportError::hostNotFound, "Host not found");
         },
         Result::serverUnreachable()},
        {"another API error", []() -> ClaimedJob { throw APIError::notFound(); },
         Result::other("Job not found (404)")},
        {"not an API error", []() -> ClaimedJob { throw std::runtime_error("disk on fire"); },
         Result::other("disk on fire")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Swapping the outcome between runs works because the tester calls the same shared claimer
        // each time.
        claimer->outcome = c.outcome;
        EXPECT_EQ(kwtest::runTask(tester.test(url, "t")), c.expected);
    }
}

// Result's own texts, tones and equality, independent of any claim.
TEST(ConnectionTesterResult, TextsAndTones) {
    EXPECT_EQ(Result::ok().text(), "Connection OK");
    EXPECT_EQ(Result::ok().tone(), Tone::green);
    EXPECT_EQ(Result::tokenRejected().text(), "Token rejected (401)");
    EXPECT_EQ(Result::serverUnreachable().text(), "Server unreachable");
    EXPECT_EQ(Result::other("invalid URL").text(), "Failed: invalid URL");
    // Every failure kind shares the red tone; only the ok kinds differ.
    for (const Result& failure :
         {Result::tokenRejected(), Result::serverUnreachable(), Result::other("x")}) {
        EXPECT_EQ(failure.tone(), Tone::red);
    }
    // Equality compares kind as well as text, so two results that differ in either one are
    // unequal.
    EXPECT_EQ(Result::other("a"), Result::other("a"));
    EXPECT_NE(Result::other("a"), Result::other("b"));
    EXPECT_NE(Result::ok(), Result::other(""));
}
