#include "async/StallWatchdog.h"

#include "RunTask.h"
#include "async/AwaitProcess.h"

#include <QProcess>
#include <gtest/gtest.h>
#include <thread>

// A tool that exits just as its silence reaches the limit: the timer and the
// child's end are both due when the event loop next looks. Whichever it takes
// first, the run ended by itself and is not a stall.
TEST(StallWatchdogTest, AnExitThatRacedTheLimitIsNotAStall) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        QProcess process;
        process.start(QStringLiteral("/bin/true"));
        ASSERT_TRUE(process.waitForStarted());
        StallWatchdog watchdog(process, std::chrono::milliseconds(20), std::chrono::seconds(2));
        // Not an event loop: the child ends and the limit passes unseen.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const ProcessOutcome outcome = kwtest::runTask(
            awaitProcessFinished(process, std::stop_token(), std::chrono::seconds(2)));
        kwtest::waitUntil([] { return false; }, std::chrono::milliseconds(50)); // any late trip
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_FALSE(watchdog.tripped());
    }
}

// A child that stays silent past the limit is stopped, and says so.
TEST(StallWatchdogTest, ASilentChildIsStopped) {
    QProcess process;
    process.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(process.waitForStarted());
    StallWatchdog watchdog(process, std::chrono::milliseconds(200), std::chrono::seconds(2));
    const ProcessOutcome outcome =
        kwtest::runTask(awaitProcessFinished(process, std::stop_token(), std::chrono::seconds(2)),
                        std::chrono::seconds(10));
    EXPECT_TRUE(watchdog.tripped());
    EXPECT_NE(outcome.exitCode, 0);
}
