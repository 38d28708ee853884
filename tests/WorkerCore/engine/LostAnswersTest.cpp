// Endings that survive answers lost on the wire: a server that acted on a
// report and then lost its answer, a job the server requeues under the same
// id, and stage reports during an outage.
#include "FastRetryFixture.h"
#include "engine/JobCoordinator.h"
#include "engine/JobRunner.h"
#include "metrics/EngineMetrics.h"

#include <QTcpSocket>

namespace {

const QString kAlreadyHad = QStringLiteral("Server already had the completion (its first answer "
                                           "was lost)");
const QString kRanAgain =
    QStringLiteral("Server handed out this job again after it ended here; running it again");

int countOf(const QStringList& actions, const QString& action) {
    return int(actions.count(action));
}

} // namespace

class LostAnswers : public FastRetryFixture {};

// The server applies a /complete/ and its answer is lost (the connection reset,
// or a proxy's 502): the repeat is answered 409, which confirms the completion.
// A 409 to the very first /complete/ is still a failure.
TEST_F(LostAnswers, RepeatedCompletionAnswered409MeansCompleted) {
    enum class First { reset, badGateway, conflict };
    struct Case {
        const char* name;
        First first;
        bool completed;
    };
    for (const Case& row : {Case{"reset after commit", First::reset, true},
                            Case{"502 after commit", First::badGateway, true},
                            Case{"409 to the first", First::conflict, false}}) {
        SCOPED_TRACE(row.name);
        const QString id = QString::fromLatin1(row.name).replace(' ', '-');
        events.clear();
        int completes = 0;
        kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
            if (!request.target.endsWith("/complete/")) {
                return false;
            }
            if (completes++ > 0 || row.first == First::conflict) {
                RawHttpServer::respond(socket, 409, R"({"detail":"already completed"})");
            } else if (row.first == First::reset) {
                socket->abort();
            } else {
                RawHttpServer::respond(socket, 502, "Bad Gateway",
                                       {{"Content-Type", "text/plain"}});
            }
            return true;
        });
        EXPECT_EQ(runJob(id), row.completed) << jobLogLines().join("\n").toStdString();
        const QStringList sent = actions(kestrel.reports(id));
        EXPECT_EQ(countOf(sent, "fail"), row.completed ? 0 : 1) << sent.join(",").toStdString();
        EXPECT_EQ(history->record(id)->state,
                  row.completed ? JobRecord::State::completed : JobRecord::State::failed);
        const QStringList info = jobInfoLines();
        EXPECT_EQ(info.contains(kAlreadyHad), row.completed) << info.join("\n").toStdString();
        EXPECT_EQ(completes, row.completed ? 2 : 1);
    }
}

// A /fail/ the server applied but whose answer was lost: the repeat, answered
// 404 or 409, ends the job; nothing more is sent.
TEST_F(LostAnswers, RepeatedFailAnsweredNotFoundOrConflictEndsTheJob) {
    for (int repeatStatus : {404, 409}) {
        SCOPED_TRACE(repeatStatus);
        const QString id = QStringLiteral("fail-%1").arg(repeatStatus);
        int fails = 0;
        kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
            if (request.target.endsWith("/download/")) {
                RawHttpServer::respond(socket, 410, "gone");
                return true;
            }
            if (!request.target.endsWith("/fail/")) {
                return false;
            }
            if (fails++ == 0) {
                socket->abort(); // applied, answer lost
            } else {
                RawHttpServer::respond(socket, repeatStatus, "already failed");
            }
            return true;
        });
        EXPECT_FALSE(runJob(id));
        EXPECT_EQ(fails, 2);
        EXPECT_EQ(history->record(id)->state, JobRecord::State::failed);
        EXPECT_EQ(history->record(id)->errorMessage, "Client error 410: ");
    }
}

// A job the server requeues after its run here ended (completed, or failed) is
// run again as a new run, with one warning; its history row is the new run's.
TEST_F(LostAnswers, JobOfferedAgainAfterItEndedIsRunAgain) {
    struct Case {
        const char* id;
        bool firstFails;
    };
    auto c = std::make_unique<JobCoordinator>(*deps, coordinatorSettings(1, 1));
    for (const Case& row : {Case{"requeued-done", false}, Case{"requeued-failed", true}}) {
        SCOPED_TRACE(row.id);
        const QString id = QString::fromLatin1(row.id);
        bool failDownload = row.firstFails;
        kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
            if (failDownload && request.target.endsWith("/download/")) {
                failDownload = false;
                RawHttpServer::respond(socket, 410, "gone");
                return true;
            }
            return false;
        });
        kestrel.enqueue(id, "thumbnail", "a.mov");
        c->start();
        const JobRecord::State firstEnd =
            row.firstFails ? JobRecord::State::failed : JobRecord::State::completed;
        ASSERT_TRUE(kwtest::waitUntil([&] {
            const std::optional<JobRecord> record = history->record(id);
            return record && record->state == firstEnd && c->activeRunners() == 0;
        }));
        const QDateTime firstStart = history->record(id)->startedAt;

        kestrel.enqueue(id, "thumbnail", "a.mov");
        ASSERT_TRUE(kwtest::waitUntil([&] {
            return countOf(actions(kestrel.reports(id)), "complete") == (row.firstFails ? 1 : 2) &&
                   c->activeRunners() == 0 &&
                   history->record(id)->state == JobRecord::State::completed;
        })) << actions(kestrel.reports(id)).join(",").toStdString();
        stopAll(*c);
        const JobRecord record = *history->record(id);
        EXPECT_GE(record.startedAt, firstStart);
        EXPECT_FALSE(record.errorMessage.has_value()) << "the new run's row";
        int warnings = 0;
        for (const LogEvent& event : events) {
            if (event.jobID == id && event.level == LogEvent::Level::warn &&
                event.category == "job") {
                EXPECT_EQ(event.message, kRanAgain);
                ++warnings;
            }
        }
        EXPECT_EQ(warnings, 1);
    }
}

// An outage that outlasts every retry of a stage report does not end the job:
// the upload and /complete/ go on. A final answer to it still ends the job.
TEST_F(LostAnswers, StageReportOutageDoesNotEndTheJob) {
    struct Case {
        const char* id;
        int status;
        bool completed;
    };
    for (const Case& row : {Case{"outage", 503, true}, Case{"gone", 404, false}}) {
        SCOPED_TRACE(row.id);
        const QString id = QString::fromLatin1(row.id);
        kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
            if (request.target.endsWith("/progress/") && request.body.contains("uploading")) {
                RawHttpServer::respond(socket, row.status, "down");
                return true;
            }
            return false;
        });
        EXPECT_EQ(runJob(id), row.completed) << jobLogLines().join("\n").toStdString();
        const QStringList sent = actions(kestrel.reports(id));
        EXPECT_EQ(sent.contains("upload"), row.completed) << sent.join(",").toStdString();
        EXPECT_EQ(history->record(id)->state,
                  row.completed ? JobRecord::State::completed : JobRecord::State::failed);
    }
}

// A claim the server took whose answer never came is said to be lost and
// counted; one refused before it was sent is an ordinary claim error.
TEST_F(LostAnswers, LostClaimAnswerIsLoggedAndCounted) {
    EngineMetrics metrics;
    deps->setObserver(&metrics);
    int claims = 0;
    kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target.endsWith("/claim-job/")) {
            ++claims;
            socket->abort();
            return true;
        }
        return false;
    });
    auto c = std::make_unique<JobCoordinator>(*deps, coordinatorSettings(1, 1));
    c->start();
    ASSERT_TRUE(kwtest::waitUntil(
        [&] { return metrics.claims(EngineObserver::ClaimResult::answerLost) >= 1; }));
    stopAll(*c);
    EXPECT_TRUE(logLines("poll").contains("warn: Claim answer lost: the server may hold a job for "
                                          "this worker until it expires"))
        << logLines("poll").join("\n").toStdString();
    // Each claim sent once and each loss counted; the last may have been cut
    // by the stop instead.
    const qint64 lost = metrics.claims(EngineObserver::ClaimResult::answerLost);
    EXPECT_LE(lost, claims);
    EXPECT_GE(lost, claims - 1);
}
