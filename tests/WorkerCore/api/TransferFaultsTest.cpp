#include "ApiTestFixture.h"
#include "api/APIError.h"
#include "api/CurlExchange.h"

#include <QFile>
#include <QTcpServer>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/socket.h>

namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<absent>");
}

// Headers with a Content-Length, then the body trickled out by a timer.
void trickle(QTcpSocket* socket, QByteArray body, int chunk, int everyMs) {
    socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\n\r\n");
    auto* timer = new QTimer(socket);
    auto offset = std::make_shared<qsizetype>(0);
    QObject::connect(timer, &QTimer::timeout, socket, [=] {
        socket->write(body.mid(*offset, chunk));
        *offset += chunk;
        if (*offset >= body.size()) {
            timer->stop();
        }
    });
    timer->start(everyMs);
}

} // namespace

class DownloadTest : public ApiTestFixture {
protected:
    QString destination() const { return temp.filePath("input.mov"); }
};

TEST_F(DownloadTest, WritesBodyToDestinationAndSendsNoContentType) {
    const QByteArray content = QByteArray(300000, 'x') + "end";
    answer(200, content, {{"Content-Type", "application/octet-stream"}});
    kwtest::runTask(client().downloadSource("j1", destination()));
    EXPECT_EQ(readFile(destination()), content);
    EXPECT_EQ(filesIn(temp.path()), QStringList{"input.mov"});
    const RecordedRequest& r = server.requests().first();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/workers/jobs/j1/download/");
    EXPECT_FALSE(r.hasHeader("Content-Type"));
    EXPECT_EQ(r.header("Authorization"), "Worker tok-123");
}

TEST_F(DownloadTest, ReplacesAnExistingFile) {
    QFile old(destination());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old contents that are longer");
    old.close();
    answer(200, "new");
    kwtest::runTask(client().downloadSource("j1", destination()));
    EXPECT_EQ(readFile(destination()), "new");
}

TEST_F(DownloadTest, RejectedStatusLeavesExistingFileUntouched) {
    QFile old(destination());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("keep me");
    old.close();
    answer(404, "not here");
    EXPECT_EQ(failureText(client().downloadSource("j1", destination())), "Job not found (404)");
    EXPECT_EQ(readFile(destination()), "keep me");
    EXPECT_EQ(filesIn(temp.path()), QStringList{"input.mov"});
}

TEST_F(DownloadTest, StallAfterHeadersFailsOnIdleLimitLeavingNoFiles) {
    server.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    });
    const QString text = failureText(client().downloadSource("j1", destination()));
    EXPECT_EQ(text,
              "Transport error: download stalled: nothing received for 1 s (7 of 1000 bytes)");
    EXPECT_TRUE(filesIn(temp.path()).isEmpty()) << filesIn(temp.path()).join(",").toStdString();
}

TEST_F(DownloadTest, SlowSteadyBodyIsNotCutOff) {
    // 12 chunks 250 ms apart: three times the 1 s idle limit in total.
    const QByteArray content = QByteArray(12 * 100, 'z');
    server.setHandler(
        [&](const RecordedRequest&, QTcpSocket* socket) { trickle(socket, content, 100, 250); });
    kwtest::runTask(client().downloadSource("j1", destination()));
    EXPECT_EQ(readFile(destination()), content);
}

// A body cut short by the server closing the connection must never pass for a
// whole one, however the HTTP layer happens to see the close.
TEST_F(DownloadTest, BodyCutShortIsTransportErrorLeavingNoFiles) {
    struct Case {
        const char* name;
        QByteArray response;
        QString expected; // empty: any transport error
    };
    const QByteArray third(1000, 'a');
    const QList<Case> cases{
        {"length, closed", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + third,
         "Transport error: download incomplete: received 1000 of 3000 bytes"},
        {"length, closed, keep-alive asked",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3000\r\n\r\n" + third,
         "Transport error: download incomplete: received 1000 of 3000 bytes"},
        {"chunked, no last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + third + "\r\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler([&](const RecordedRequest&, QTcpSocket* socket) {
            socket->write(c.response);
            socket->flush();
            socket->disconnectFromHost();
        });
        const QString text = failureText(client().downloadSource("j1", destination()));
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(text.startsWith("Transport error: ")) << text.toStdString();
        } else {
            EXPECT_EQ(text, c.expected);
        }
        EXPECT_TRUE(filesIn(temp.path()).isEmpty()) << filesIn(temp.path()).join(",").toStdString();
    }
}

// A server that sends headers without end fails the download instead of
// filling the worker's memory. libcurl bounds them itself (300 KiB in Debian
// 12's build); an unpatched one would let this through.
TEST_F(DownloadTest, EndlessHeadersFailTheDownloadLeavingNoFiles) {
    server.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 200 OK\r\n");
        const QByteArray line = "X-Padding: " + QByteArray(1000, 'p') + "\r\n";
        for (int i = 0; i < 2048; ++i) { // 2 MiB
            socket->write(line);
        }
        socket->write("Content-Length: 3\r\n\r\nabc");
    });
    const QString text = failureText(client().downloadSource("j1", destination()));
    EXPECT_TRUE(text.startsWith("Transport error: ")) << text.toStdString();
    EXPECT_TRUE(filesIn(temp.path()).isEmpty()) << filesIn(temp.path()).join(",").toStdString();
}

// Qt opens 6 connections per host and starts a queued request's idle timer at
// once; a download that only waited for a connection must not time out.
TEST_F(DownloadTest, MoreDownloadsThanConnectionsNeverTimeOutWhileQueued) {
    const QByteArray content(8, 'd'); // a byte every 200 ms: 1.6 s each, limit 1 s
    server.setHandler(
        [&](const RecordedRequest&, QTcpSocket* socket) { trickle(socket, content, 1, 200); });
    APIClient api = client();
    std::vector<QCoro::Task<void>> downloads;
    QStringList outcomes(8);
    int done = 0;
    auto one = [&](int i) -> QCoro::Task<void> {
        try {
            co_await api.downloadSource(QStringLiteral("j%1").arg(i),
                                        temp.filePath(QStringLiteral("in%1").arg(i)));
            outcomes[i] = QStringLiteral("ok");
        } catch (const WorkerError& error) {
            outcomes[i] = error.description();
        }
        ++done;
    };
    for (int i = 0; i < 8; ++i) {
        downloads.push_back(one(i));
    }
    ASSERT_TRUE(kwtest::waitUntil([&] { return done == 8; }, std::chrono::seconds(20)));
    EXPECT_EQ(outcomes, QStringList(8, QStringLiteral("ok")));
    EXPECT_EQ(server.requests().size(), 8);
}

TEST_F(DownloadTest, CancellationEndsTheDownloadAtOnce) {
    const QByteArray content = QByteArray(100 * 1000, 'c');
    server.setHandler([&](const RecordedRequest&, QTcpSocket* socket) {
        trickle(socket, content, 1000, 100); // would take 10 s
    });
    std::stop_source stop;
    QTimer::singleShot(300, [&] { stop.request_stop(); });
    const auto begin = std::chrono::steady_clock::now();
    try {
        kwtest::runTask(client().downloadSource("j1", destination(), stop.get_token()));
        FAIL() << "cancelled download succeeded";
    } catch (const APIError& error) {
        EXPECT_EQ(error.kind(), APIError::Kind::transport);
        EXPECT_EQ(error.description(), "Transport error: cancelled");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(filesIn(temp.path()).isEmpty()) << filesIn(temp.path()).join(",").toStdString();
}

TEST_F(DownloadTest, StopRequestedBeforeStartFailsAsTransport) {
    answer(200, "data");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(failureText(client().downloadSource("j1", destination(), stop.get_token())),
              "Transport error: cancelled");
    EXPECT_FALSE(QFile::exists(destination()));
}

TEST_F(DownloadTest, RedirectToAnotherOriginDropsTheToken) {
    RawHttpServer storage;
    storage.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
        RawHttpServer::respond(socket, 200, "from storage", {});
    });
    const QByteArray location = storage.baseURL().toEncoded() + "/bucket/object?sig=1";
    answer(302, {}, {{"Location", location}});
    kwtest::runTask(client().downloadSource("j1", destination()));
    EXPECT_EQ(readFile(destination()), "from storage");
    ASSERT_EQ(storage.requests().size(), 1);
    EXPECT_EQ(storage.requests().first().target, "/bucket/object?sig=1");
    EXPECT_FALSE(storage.requests().first().hasHeader("Authorization"));
}

TEST_F(DownloadTest, RedirectWithinTheOriginKeepsTheToken) {
    server.setHandler([](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target.startsWith("/api/")) {
            RawHttpServer::respond(socket, 307, {}, {{"Location", "/files/j1"}});
        } else {
            RawHttpServer::respond(socket, 200, "same origin", {});
        }
    });
    kwtest::runTask(client().downloadSource("j1", destination()));
    EXPECT_EQ(readFile(destination()), "same origin");
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[1].header("Authorization"), "Worker tok-123");
}

TEST_F(ApiTestFixture, StalledClaimFailsOnIdleLimit) {
    server.setHandler([](const RecordedRequest&, QTcpSocket*) {});
    EXPECT_EQ(failureText(client().claimJob(QUuid::createUuid(), "w", "p")),
              "Transport error: The request timed out.");
}

// A full disk says why: the system's reason, never "Unknown error", and no
// partial file is left behind. Needs root for the small tmpfs.
TEST_F(DownloadTest, FullDiskFailsWithTheSystemsReasonLeavingNoFiles) {
    const QString mountPoint = temp.filePath("small");
    QDir().mkpath(mountPoint);
    const QByteArray target = QFile::encodeName(mountPoint);
    if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    }
    const std::shared_ptr<void> unmount(nullptr, [&](void*) { ::umount(target.constData()); });
    answer(200, QByteArray(1024 * 1024, 'f'), {{"Content-Type", "application/octet-stream"}});
    const QString destination = mountPoint + "/input.mov";
    const QString text = failureText(client().downloadSource("j1", destination));
    EXPECT_EQ(text, "Cannot write " + destination + ".part: No space left on device");
    EXPECT_TRUE(filesIn(mountPoint).isEmpty()) << filesIn(mountPoint).join(",").toStdString();
}

// Uploads run on their own transfer thread: a stop and the idle limit must
// reach them there, even while the socket is full and nothing moves.
class UploadFaultsTest : public ApiTestFixture {
protected:
    // A server that accepts and never reads: the upload fills the socket
    // buffers and then stalls.
    void stallUploads() {
        ASSERT_TRUE(deaf.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&deaf, &QTcpServer::newConnection, &deaf, [this] {
            while (QTcpSocket* socket = deaf.nextPendingConnection()) {
                socket->setParent(&deaf);
                socket->setReadBufferSize(1); // keep the kernel buffers full
            }
        });
    }
    APIClient deafClient(std::chrono::milliseconds idleTimeout) {
        APIClient::Options options;
        options.idleTimeout = idleTimeout;
        QUrl base;
        base.setScheme("http");
        base.setHost("127.0.0.1");
        base.setPort(deaf.serverPort());
        return APIClient(base, QStringLiteral("tok"), options);
    }
    // Sparse: large enough to outlast the loopback buffers, cheap to make.
    QString largeFile(qint64 bytes = qint64(256) << 20) {
        const QString path = temp.filePath("output.mov");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(file.resize(bytes));
        return path;
    }
    QTcpServer deaf;
};

TEST_F(UploadFaultsTest, AStalledUploadEndsOnTheIdleLimitOrAtOnceOnStop) {
    stallUploads();
    const QString file = largeFile();
    struct Case {
        const char* name;
        std::chrono::milliseconds idleTimeout;
        int stopAfterMs; // -1: never
        QString expected;
    };
    const QList<Case> cases{
        {"idle limit", std::chrono::milliseconds(1000), -1,
         "Transport error: upload stalled: nothing sent for 1 s ("},
        {"stop", std::chrono::seconds(60), 300, "Transport error: cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        if (c.stopAfterMs >= 0) {
            QTimer::singleShot(c.stopAfterMs, [&] { stop.request_stop(); });
        }
        const auto begin = std::chrono::steady_clock::now();
        const QString text =
            failureText(deafClient(c.idleTimeout).uploadOutput("j1", file, stop.get_token()));
        EXPECT_TRUE(text.startsWith(c.expected)) << text.toStdString();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    }
}

// A slow but steady uplink is no stall: libcurl sends a large buffer between
// two reads of the file, and the bytes leaving meanwhile must count.
TEST_F(UploadFaultsTest, ASlowSteadyUploadIsNotCutOff) {
    // The server takes about 1 MiB a second through a small window: what the
    // kernel has buffered for it takes longer than the 1 s idle limit to leave,
    // and meanwhile the client has nothing new to send.
    ASSERT_TRUE(deaf.listen(QHostAddress::LocalHost, 0));
    const int window = 64 * 1024;
    ::setsockopt(int(deaf.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    const qint64 fileBytes = qint64(3) << 20;
    QObject::connect(&deaf, &QTcpServer::newConnection, &deaf, [&] {
        QTcpSocket* socket = deaf.nextPendingConnection();
        socket->setParent(&deaf);
        socket->setReadBufferSize(window);
        auto* timer = new QTimer(socket);
        auto received = std::make_shared<qint64>(0);
        QObject::connect(timer, &QTimer::timeout, socket, [=] {
            *received += socket->read(window).size(); // up to 64 KiB every 62 ms
            if (*received >= fileBytes) {
                timer->stop();
                socket->readAll();
                socket->write(RawHttpServer::response(200, R"({"s3_key":"k","file_size":1})"));
            }
        });
        timer->start(62);
    });
    const QString path = largeFile(fileBytes);
    const UploadResult result =
        kwtest::runTask(deafClient(std::chrono::milliseconds(1000)).uploadOutput("j1", path));
    EXPECT_EQ(result.s3Key, "k");
}

// A transfer whose caller is gone (the event loop ended before the job could
// take its result) is still stopped, and its thread done with libcurl, before
// the process exits.
TEST_F(DownloadTest, TransfersLeftBehindAreStoppedAndJoinedBeforeExit) {
    server.setHandler([](const RecordedRequest&, QTcpSocket*) {}); // never answers
    APIClient::Options options;
    options.idleTimeout = std::chrono::seconds(60);
    const APIClient api(server.baseURL(), QString("t"), options);
    bool ended = false;
    auto abandoned = [&]() -> QCoro::Task<void> {
        try {
            co_await api.downloadSource("j", temp.filePath("in.mov"));
        } catch (...) {
            // Whatever it ends with, nobody is waiting for it.
        }
        ended = true;
    };
    { abandoned(); } // dropped at once, as a job's task is when the loop ends
    ASSERT_TRUE(kwtest::waitUntil([&] { return server.requests().size() == 1; }));
    EXPECT_EQ(CurlExchange::runningTransfers(), 1);
    EXPECT_TRUE(CurlExchange::stopAll(std::chrono::seconds(5)));
    EXPECT_EQ(CurlExchange::runningTransfers(), 0);
    EXPECT_TRUE(kwtest::waitUntil([&] { return ended; })); // not left to touch `api` later
}
