// The signal handler runs between any two instructions of the code it
// interrupts: it must leave errno as it found it, even when its write fails.
#include "platform/SignalPipe.h"

#include "RunTask.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>

TEST(SignalPipeTest, HandlerLeavesErrnoAsItFoundItEvenWithThePipeFull) {
    SignalPipe pipe({SIGUSR2});
    int received = 0;
    QObject::connect(&pipe, &SignalPipe::received, [&](int number) {
        EXPECT_EQ(number, SIGUSR2);
        ++received;
    });
    // Unread, the pipe fills after some hundred signals; each later write fails.
    for (int i = 0; i < 20000; ++i) {
        errno = EDOM;
        ASSERT_EQ(::raise(SIGUSR2), 0);
        ASSERT_EQ(errno, EDOM) << "after signal " << i;
    }
    EXPECT_TRUE(kwtest::waitUntil([&] { return received > 0; }));
}
