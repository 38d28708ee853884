// Rules every exchange with the server keeps, whatever sits between: a request
// is never sent twice by the HTTP layer, every request says who sends it, the
// JSON exchanges refuse redirects, and error bodies reach the log as one line.
#include "ApiTestFixture.h"
#include "api/APIError.h"
#include "api/RedirectRefusedError.h"

#include <QFile>
#include <QPointer>
#include <QTimer>

namespace {

const QUuid kWorker("{8A3F2C1E-0B4D-4E5F-9A6B-7C8D9E0F1A2B}");

} // namespace

// A claim the server took, whose connection then closed without an answer, is
// not sent again: the second arrival would hand out a second job.
TEST_F(ApiTestFixture, ClaimOnDroppedKeptAliveConnectionIsNeverResent) {
    int claims = 0;
    server.setHandler([&](const RecordedRequest&, QTcpSocket* socket) {
        if (++claims == 2) {
            socket->abort(); // acted on, answer lost
            return;
        }
        RawHttpServer::respond(socket, 200, R"({"claimed":false})");
    });
    const APIClient api = client();
    EXPECT_FALSE(kwtest::runTask(api.claimJob(kWorker, "w", "p")).claimed);
    try {
        kwtest::runTask(api.claimJob(kWorker, "w", "p"));
        FAIL() << "a claim with no answer succeeded";
    } catch (const APIError& error) {
        EXPECT_EQ(error.kind(), APIError::Kind::transport);
    }
    kwtest::waitUntil([] { return false; }, std::chrono::milliseconds(300)); // a late resend
    EXPECT_EQ(claims, 2);
}

// Every request names the worker and its version, the file transfers included.
TEST_F(ApiTestFixture, EveryRequestCarriesTheWorkersUserAgent) {
    server.setHandler([](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target.endsWith("/download/")) {
            RawHttpServer::respond(socket, 200, "source", {});
        } else if (request.target.endsWith("/upload/")) {
            RawHttpServer::respond(socket, 200, R"({"s3_key":"k","file_size":3})");
        } else {
            RawHttpServer::respond(socket, 200, R"({"claimed":false})");
        }
    });
    const APIClient api = client();
    const QString output = temp.filePath("out.bin");
    QFile file(output);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("abc");
    file.close();
    kwtest::runTask(api.claimJob(kWorker, "w", "p"));
    kwtest::runTask(api.reportProgress("j", 10, "downloading"));
    kwtest::runTask(api.downloadSource("j", temp.filePath("in.mov")));
    kwtest::runTask(api.uploadOutput("j", output));
    kwtest::runTask(api.completeJob("j", "k", 3, 1));
    kwtest::runTask(api.failJob("j", "x"));
    ASSERT_EQ(server.requests().size(), 6);
    for (const RecordedRequest& request : server.requests()) {
        EXPECT_EQ(request.header("User-Agent"), "KestrelWorker/" KW_VERSION " (Linux)")
            << request.target.toStdString();
    }
}

// A redirect on a JSON exchange (http to https, as a front proxy does) is not
// followed: a 301/302 would turn the POST into a GET, a 308 would drop the
// token. The error says which server URL to set instead.
TEST_F(ApiTestFixture, JsonExchangesRefuseRedirectsAndNameTheURLToSet) {
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        const int before = int(server.requests().size());
        QUrl target = server.baseURL();
        target.setScheme("https");
        target.setPath("/prefix/api/workers/claim-job/");
        server.setHandler([&](const RecordedRequest&, QTcpSocket* socket) {
            RawHttpServer::respond(socket, status, {}, {{"Location", target.toEncoded()}});
        });
        const APIClient api = client("tok-123", "/prefix");
        QUrl asked = server.baseURL();
        asked.setPath("/prefix/api/workers/claim-job/");
        QUrl suggested = target;
        suggested.setPath("/prefix");
        try {
            kwtest::runTask(api.claimJob(kWorker, "w", "p"));
            FAIL() << "redirected claim succeeded";
        } catch (const RedirectRefusedError& error) {
            EXPECT_EQ(error.description(),
                      QStringLiteral("Server redirects %1 to %2; set the server URL to %3")
                          .arg(asked.toString(), target.toString(), suggested.toString()));
        }
        EXPECT_EQ(server.requests().size(), before + 1);
    }
}

// An error page reaches the log and the server as its title, or as one line.
TEST_F(ApiTestFixture, ErrorBodiesAreReducedToOneReadableLine) {
    struct Case {
        const char* name;
        QByteArray body;
        QString text;
    };
    const QByteArray nginx =
        "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n"
        "<body>\r\n<center><h1>413 Request Entity Too Large</h1></center>\r\n"
        "<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n";
    for (const Case& row : {Case{"html", nginx, "Client error 413: 413 Request Entity Too Large"},
                            Case{"lines", "too\r\nlarge\n", "Client error 413: too large"},
                            Case{"plain", "too large", "Client error 413: too large"}}) {
        SCOPED_TRACE(row.name);
        answer(413, row.body, {{"Content-Type", "text/html"}});
        EXPECT_EQ(failureText(client().reportProgress("j", 10, "downloading")), row.text);
    }
}

// A proxy that buffers an upload answers only once the server has it all: once
// the body is out, the answer is waited for longer than the idle limit, and a
// missing answer says which phase stalled.
TEST_F(ApiTestFixture, UploadAnswerIsAwaitedLongerOnceTheBodyIsSent) {
    struct Case {
        const char* name;
        int answerAfterMs; // < 0: never
        QString failure;
    };
    const QString output = temp.filePath("output.mov");
    QFile file(output);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(256 * 1024, 'o'));
    file.close();
    APIClient::Options options;
    options.idleTimeout = std::chrono::milliseconds(500);
    options.uploadAnswerTimeout = std::chrono::seconds(2);
    const APIClient api(server.baseURL(), QString("t"), options);
    for (const Case& row :
         {Case{"late answer", 1200, "<no error>"},
          Case{"no answer", -1, "Transport error: no answer 2 s after the upload finished"}}) {
        SCOPED_TRACE(row.name);
        server.setHandler([&](const RecordedRequest&, QTcpSocket* socket) {
            if (row.answerAfterMs >= 0) {
                QPointer<QTcpSocket> guarded(socket);
                QTimer::singleShot(row.answerAfterMs, [guarded] {
                    if (guarded) {
                        RawHttpServer::respond(guarded, 200, R"({"s3_key":"k","file_size":1})");
                    }
                });
            }
        });
        EXPECT_EQ(failureText(api.uploadOutput("j", output)), row.failure);
    }
}
