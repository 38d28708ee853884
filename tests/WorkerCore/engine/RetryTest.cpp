// Transient faults ridden out: a job's requests are tried again after a short
// wait, a cut download resumes where it stopped, final answers stay final.
#include "FastRetryFixture.h"
#include "engine/JobRunner.h"

#include <QTcpSocket>
#include <QTimer>

namespace {

QStringList retryLines(const QList<LogEvent>& events) {
    QStringList lines;
    for (const LogEvent& event : events) {
        if (event.category == "job" && event.message.startsWith("Retrying")) {
            lines.append(event.message);
        }
    }
    return lines;
}

} // namespace

class RetryTest : public FastRetryFixture {};

// A download cut after a third of the body: the retry asks for the rest with
// the validator of the first answer, or starts over when the server ignores it.
TEST_F(RetryTest, CutDownloadResumesWithRangeOrStartsOver) {
    struct Case {
        const char* name;
        bool honoursRange;
    };
    const qsizetype cut = s_clip->size() / 3;
    for (const Case& row : {Case{"resumed", true}, Case{"range ignored", false}}) {
        SCOPED_TRACE(row.name);
        const QString id = QString::fromLatin1(row.honoursRange ? "resume" : "restart");
        QList<RecordedRequest> downloads;
        int cuts = 0;
        kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
            if (!request.target.endsWith("/download/")) {
                return false;
            }
            downloads.append(request);
            const QByteArray length = QByteArray::number(s_clip->size());
            // Two cuts: Qt itself may send a request again, once and silently,
            // when the connection drops.
            if (!request.hasHeader("Range") && cuts++ < 2) {
                socket->write("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " + length +
                              "\r\n\r\n" + s_clip->left(cut));
                socket->flush();
                socket->disconnectFromHost();
            } else if (row.honoursRange && request.hasHeader("Range")) {
                const QByteArray rest = s_clip->mid(cut);
                socket->write("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                              QByteArray::number(cut) + "-" +
                              QByteArray::number(s_clip->size() - 1) + "/" + length +
                              "\r\nContent-Length: " + QByteArray::number(rest.size()) +
                              "\r\n\r\n" + rest);
            } else {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" +
                              *s_clip);
            }
            return true;
        });
        ASSERT_TRUE(runJob(id)) << jobLogLines().join("\n").toStdString();
        const auto resumed = std::find_if(downloads.begin(), downloads.end(),
                                          [](const auto& r) { return r.hasHeader("Range"); });
        ASSERT_NE(resumed, downloads.end()) << "no retry asked for the rest";
        EXPECT_EQ(resumed->header("Range"), "bytes=" + QByteArray::number(cut) + "-");
        EXPECT_EQ(resumed->header("If-Range"), "\"v1\"");
        EXPECT_EQ(actions(kestrel.reports(id)).last(), "complete");
        EXPECT_EQ(history->record(id)->state, JobRecord::State::completed);
    }
    const QStringList retries = retryLines(events);
    ASSERT_FALSE(retries.isEmpty());
    EXPECT_TRUE(retries.first().startsWith(
        QStringLiteral("Retrying download in 0 s (attempt 2 of 5): Transport error: download "
                       "incomplete: received %1 of %2 bytes")
            .arg(cut)
            .arg(s_clip->size())))
        << retries.first().toStdString();
}

// A 503 with Retry-After waits what the server asked, then the job goes on.
TEST_F(RetryTest, ServiceUnavailableWithRetryAfterIsTriedAgain) {
    int progress = 0;
    kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target.endsWith("/progress/") && progress++ == 0) {
            RawHttpServer::respond(socket, 503, "busy", {{"Retry-After", "1"}});
            return true;
        }
        return false;
    });
    ASSERT_TRUE(runJob("busy")) << jobLogLines().join("\n").toStdString();
    EXPECT_EQ(retryLines(events),
              QStringList{"Retrying progress in 1 s (attempt 2 of 5): Server error 503: busy"});
    EXPECT_EQ(kestrel.progress("busy").first(), qMakePair(QString("downloading"), 10));
}

// An upload cut off is sent again whole, and /complete/ carries the key of the
// upload the server took.
TEST_F(RetryTest, CutUploadIsSentAgainAndCompleteCarriesItsKey) {
    int uploads = 0;
    QList<QByteArray> boundaries;
    kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (!request.target.endsWith("/upload/")) {
            return false;
        }
        ++uploads;
        boundaries.append(request.header("Content-Type"));
        if (uploads <= 2) { // Qt itself re-sends once on a dropped kept-alive connection
            socket->abort();
            return true;
        }
        RawHttpServer::respond(socket, 200,
                               R"({"s3_key":"outputs/second-try","file_size":)" +
                                   QByteArray::number(request.bodyLength) + "}");
        return true;
    });
    ASSERT_TRUE(runJob("up")) << jobLogLines().join("\n").toStdString();
    const QList<MiniKestrel::Report> reports = kestrel.reports("up");
    EXPECT_EQ(reports.last().action, "complete");
    EXPECT_EQ(reports.last().body.value("output_s3_key").toString(), "outputs/second-try");
    EXPECT_EQ(history->record("up")->outputS3Key, "outputs/second-try");
    ASSERT_GE(boundaries.size(), 3);
    EXPECT_NE(boundaries.first(), boundaries.last()) << "a fresh multipart body";
    ASSERT_FALSE(retryLines(events).isEmpty());
    EXPECT_TRUE(retryLines(events).first().startsWith("Retrying upload in 0 s (attempt 2 of 5): "
                                                      "Transport error: "));
}

// Final answers are final: no second try, the job fails with today's text.
TEST_F(RetryTest, NotFoundAndServerErrorAreNotRetried) {
    struct Case {
        int status;
        QString failure;
    };
    for (const Case& row : {Case{404, "Job not found (404)"}, Case{500, "Server error 500: "}}) {
        SCOPED_TRACE(row.status);
        const QString id = QString::number(row.status);
        int downloads = 0;
        kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
            if (request.target.endsWith("/download/")) {
                ++downloads;
                RawHttpServer::respond(socket, row.status, "no");
                return true;
            }
            return false;
        });
        EXPECT_FALSE(runJob(id));
        EXPECT_EQ(downloads, 1);
        EXPECT_EQ(history->record(id)->errorMessage, row.failure);
    }
    EXPECT_TRUE(retryLines(events).isEmpty()) << retryLines(events).join("\n").toStdString();
}

// Cancelling the job ends a wait between attempts at once.
TEST_F(RetryTest, CancelEndsTheWaitBetweenAttempts) {
    RetryPolicy slow;
    slow.firstWait = std::chrono::minutes(10);
    deps->setRetryPolicy(slow);
    kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target.endsWith("/download/")) {
            RawHttpServer::respond(socket, 502, "gateway");
            return true;
        }
        return false;
    });
    std::stop_source cancel;
    JobRunner runner(*deps);
    bool ended = false;
    // A named closure: the coroutine keeps referring to its captures.
    const JobInputs inputs{"waiting", JobRecord::JobType::thumbnail, "a.mov"};
    auto body = [&]() -> QCoro::Task<void> {
        try {
            // No temporaries inside co_await: g++ 12 destroys them twice.
            const std::stop_token token = cancel.get_token();
            co_await runner.run(inputs, token);
        } catch (...) {
        }
        ended = true;
    };
    auto job = body();
    ASSERT_TRUE(kwtest::waitUntil([&] { return !retryLines(events).isEmpty(); }));
    cancel.request_stop();
    ASSERT_TRUE(kwtest::waitUntil([&] { return ended; }));
    EXPECT_EQ(history->record("waiting")->state, JobRecord::State::failed);
    EXPECT_EQ(actions(kestrel.reports("waiting")).last(), "fail");
}
