// The breaker's rules on an injected clock: three local failures in a row
// open it, the back-off doubles up to 30 min, one trial job at a time, and a
// success closes it. Which errors count as local.
#include "engine/CircuitBreaker.h"

#include "QtPrinters.h"
#include "api/APIError.h"
#include "api/DiskSpaceError.h"
#include "async/CancelledError.h"
#include "async/FileSystemError.h"
#include "async/ProcessLaunchError.h"
#include "media/FFmpegRunner.h"
#include "media/SourceRefusedError.h"
#include "media/ToolSandboxError.h"
#include "records/HistoryError.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace std::chrono_literals;
using Outcome = CircuitBreaker::Outcome;
using State = CircuitBreaker::State;

namespace {

// A clock that moves only when a test adds to `now`. Each test declares it before the breaker, so
// the breaker, which holds the lambda, is destroyed first.
struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    CircuitBreaker::Clock clock() {
        // This captures `this` rather than a copy of `now`, so every later `time.now += …` is seen
        // by the breaker.
        return [this] { return now; };
    }
};

} // namespace

TEST(CircuitBreakerTest, ThreeLocalFailuresInARowOpenIt) {
    struct Case {
        const char* name;
        QList<Outcome> outcomes;
        State expected;
    };
    const QList<Case> cases{
        {"three local",
         {Outcome::localFailure, Outcome::localFailure, Outcome::localFailure},
         State::open},
        {"two local", {Outcome::localFailure, Outcome::localFailure}, State::closed},
        {"a success between",
         {Outcome::localFailure, Outcome::localFailure, Outcome::completed, Outcome::localFailure},
         State::closed},
        {"other failures neither count nor break the run",
         {Outcome::localFailure, Outcome::otherFailure, Outcome::localFailure,
          Outcome::otherFailure, Outcome::localFailure},
         State::open},
        {"other failures only",
         {Outcome::otherFailure, Outcome::otherFailure, Outcome::otherFailure,
          Outcome::otherFailure},
         State::closed},
    };
    // Each case gets a fresh clock and breaker, so no failure count carries over from one case to
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock time;
        CircuitBreaker breaker(time.clock());
        int n = 0;
        for (const Outcome outcome : c.outcomes) {
            // The ids "1", "2", … are unique per job, so each jobEnded matches the jobClaimed just
            // before it.
            const QString id = QString::number(++n);
            // In every case the breaker can only open on the last outcome, so claims must be
            // allowed before each job. A case that opened earlier would stop here.
            ASSERT_TRUE(breaker.allowsClaim());
            breaker.jobClaimed(id);
            breaker.jobEnded(id, outcome, "Cannot create folder /s/" + id + ": Permission denied");
        }
        // Closed is the only state that allows claims and shows no hold text.
        EXPECT_EQ(breaker.state(), c.expected);
        EXPECT_EQ(breaker.allowsClaim(), c.expected == State::closed);
        EXPECT_EQ(breaker.holdText().has_value(), c.expected != State::closed);
    }
}

TEST(CircuitBreakerTest, BackOffDoublesToThirtyMinutesAndASuccessClosesIt) {
    FakeClock time;
    CircuitBreaker breaker(time.clock());
    // These three failures open the breaker with the first back-off.
    for (const char* id : {"a", "b", "c"}) {
        breaker.jobClaimed(id);
        breaker.jobEnded(id, Outcome::localFailure, "Could not start ffmpeg: No such file");
    }
    ASSERT_EQ(breaker.state(), State::open);
    EXPECT_EQ(breaker.holdText(),
              "Not claiming: 3 jobs in a row failed on this machine (last: Could not start "
              "ffmpeg: No such file); trying one again in 1 min");

    // The back-off doubles after each failed trial: 1, 2, 4, 8, 16. The next doubling, 32, is
    // capped at 30, and it stays there.
    const QList<int> expectedMinutes{1, 2, 4, 8, 16, 30, 30};
    for (qsizetype round = 0; round < expectedMinutes.size(); ++round) {
        SCOPED_TRACE(round);
        const auto backOff = std::chrono::minutes(expectedMinutes[round]);
        EXPECT_EQ(breaker.backOff(), backOff);
        // One second short of the back-off, refresh changes nothing and claims stay blocked. It
        // returns true only when the state actually moves.
        time.now += backOff - 1s;
        EXPECT_FALSE(breaker.refresh());
        EXPECT_FALSE(breaker.allowsClaim());
        time.now += 1s;
        EXPECT_TRUE(breaker.refresh());
        EXPECT_EQ(breaker.state(), State::halfOpen);
        // One trial at a time.
        ASSERT_TRUE(breaker.allowsClaim());
        const QString trial = QString("t%1").arg(round);
        breaker.jobClaimed(trial);
        EXPECT_FALSE(breaker.allowsClaim());
        // jobEnded returns true when the job's end changes the state; here a failed trial goes
        // from halfOpen back to open.
        EXPECT_TRUE(breaker.jobEnded(trial, Outcome::localFailure, "still broken"));
        EXPECT_EQ(breaker.state(), State::open);
    }
    // The initial trip plus one per failed trial: 1 + 7 = 8.
    EXPECT_EQ(breaker.trips(), 1 + int(expectedMinutes.size()));

    // A trial that ends for another reason leaves room for another trial.
    time.now += 30min;
    // After the seven rounds the back-off is the capped 30 min, so this refresh opens the way for
    // a trial.
    ASSERT_TRUE(breaker.refresh());
    breaker.jobClaimed("x");
    // A trial that ends in a non-local failure changes no state, so jobEnded returns false and the
    // trial slot is freed.
    EXPECT_FALSE(breaker.jobEnded("x", Outcome::otherFailure, "Job not found (404)"));
    EXPECT_EQ(breaker.state(), State::halfOpen);
    EXPECT_TRUE(breaker.allowsClaim());

    breaker.jobClaimed("y");
    EXPECT_TRUE(breaker.jobEnded("y", Outcome::completed, {}));
    EXPECT_EQ(breaker.state(), State::closed);
    EXPECT_EQ(breaker.failuresInARow(), 0);
    EXPECT_FALSE(breaker.holdText());
    // Closed again, it takes three more to open, with the first back-off.
    for (const char* id : {"d", "e", "f"}) {
        breaker.jobClaimed(id);
        breaker.jobEnded(id, Outcome::localFailure, "x");
    }
    // Closing resets the doubling: the next trip starts again at 1 min, not at 30.
    EXPECT_EQ(breaker.backOff(), 1min);
}

TEST(CircuitBreakerTest, JobsThatWereRunningWhenItOpenedDoNotMoveItOn) {
    FakeClock time;
    CircuitBreaker breaker(time.clock());
    // All five are claimed while the breaker is closed, before any of them ends.
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        breaker.jobClaimed(id); // five at once
    }
    for (const char* id : {"a", "b", "c"}) {
        breaker.jobEnded(id, Outcome::localFailure, "x");
    }
    ASSERT_EQ(breaker.state(), State::open);
    // d was claimed before the breaker opened, so its failure is not treated as a failed trial.
    // The state stays open and the back-off does not double.
    EXPECT_FALSE(breaker.jobEnded("d", Outcome::localFailure, "x"));
    EXPECT_EQ(breaker.backOff(), 1min);
    // But any success closes it.
    EXPECT_TRUE(breaker.jobEnded("e", Outcome::completed, {}));
    EXPECT_EQ(breaker.state(), State::closed);
}

TEST(CircuitBreakerTest, OnlyErrorsOfThisMachineAreLocal) {
    struct Case {
        const char* name;
        // isLocal and outcomeOf take a std::exception_ptr, so each case wraps its error with
        // make_exception_ptr.
        std::exception_ptr error;
        bool local;
    };
    // Two cases use the same error type with different details, and that decides the class.
    // ExecutionFailure with 137 is local and with 1 is not. HistoryError with SQLITE_IOERR_WRITE
    // is local and with a primary-key constraint is not.
    const QList<Case> cases{
        {"file system",
         std::make_exception_ptr(FileSystemError("Cannot create folder", "/s/1", "Read-only")),
         true},
        {"tool launch", std::make_exception_ptr(ProcessLaunchError("ffmpeg", "No such file")),
         true},
        {"disk space", std::make_exception_ptr(DiskSpaceError("Not enough disk space")), true},
        {"tool killed", std::make_exception_ptr(FFmpegRunner::ExecutionFailure(137, "tail", 9)),
         true},
        {"tool refused the source",
         std::make_exception_ptr(FFmpegRunner::ExecutionFailure(1, "Invalid data")), false},
        {"history I/O",
         std::make_exception_ptr(HistoryError(HistoryError::Kind::database, "insert",
                                              "disk I/O error", SQLITE_IOERR_WRITE)),
         true},
        {"job handed out twice",
         std::make_exception_ptr(HistoryError(HistoryError::Kind::database, "insert",
                                              "UNIQUE constraint failed",
                                              SQLITE_CONSTRAINT_PRIMARYKEY)),
         false},
        {"server", std::make_exception_ptr(APIError::notFound()), false},
        {"cancelled", std::make_exception_ptr(CancelledError()), false},
        {"stalled", std::make_exception_ptr(FFmpegRunner::StallFailure("ffmpeg", 300s)), false},
        {"sandbox cannot be set up",
         std::make_exception_ptr(ToolSandboxError("cannot open /srv/scratch/1: Permission denied")),
         true},
        {"tool limit too small",
         std::make_exception_ptr(FFmpegRunner::LimitFailure(
             "ffmpeg", FFmpegRunner::LimitFailure::Limit::memory, 1 << 20)),
         true},
        {"playlist posing as a video",
         std::make_exception_ptr(SourceRefusedError("playlist (hls)")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CircuitBreaker::isLocal(c.error), c.local);
        // outcomeOf maps a local error to localFailure and any other error to otherFailure.
        EXPECT_EQ(CircuitBreaker::outcomeOf(c.error),
                  c.local ? Outcome::localFailure : Outcome::otherFailure);
    }
    // A null exception pointer means the job raised nothing, so it counts as completed.
    EXPECT_EQ(CircuitBreaker::outcomeOf(nullptr), Outcome::completed);
}
