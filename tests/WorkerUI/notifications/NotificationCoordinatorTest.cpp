/*
 * Drives NotificationCoordinator with a hand-set clock and a notifier that records each post and
 * can hold it suspended or make it throw. Each event goes through notify at a chosen clock time,
 * and the tests read back the posted titles and bodies. Token-rejected and server-unreachable
 * events reach the notifier during notify and are limited per kind by the window. Job failures are
 * held for the gathering delay in real time and then posted as one, so those tests wait on the
 * event loop. The Gate keeps a post suspended, to show what a same-kind event does while a
 * delivery is still in flight.
 */
#include "notifications/NotificationCoordinator.h"

#include "RunTask.h"
#include "async/Sleep.h"

#include <QCoroSignal>
#include <QObject>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace {

const QDateTime origin = QDateTime(QDate(2024, 3, 1), QTime(12, 0), Qt::UTC);

// Time moves only when a test calls setSeconds, so window boundaries are hit exactly and real
// elapsed time cannot shift them.
class ManualClock final : public Clock {
public:
    QDateTime currentDate() const override { return now; }
    // Fractional seconds keep millisecond resolution, truncated toward zero by the cast, so a step
    // just under a boundary, such as 599.999, can be expressed.
    void setSeconds(double seconds) { now = origin.addMSecs(qint64(seconds * 1000.0)); }

    QDateTime now = origin;
};

// Lets a test hold a delivery open until it says so.
class Gate : public QObject {
    Q_OBJECT
public:
    // One emission resumes every post suspended on the gate at that moment; a post that starts
    // later waits for the next emission.
    void open() { Q_EMIT opened(); }
Q_SIGNALS:
    void opened();
};

struct Posted {
    QString title;
    QString body;
};

class RecordingNotifier final : public Notifier {
public:
    // The post is recorded before any wait or throw, so posted counts attempts, including ones
    // still suspended or failing. delivered counts only the posts that finish without throwing.
    QCoro::Task<void> post(QString title, QString body) override {
        posted.push_back({title, body});
        if (gate) {
            ++waiting;
            // Suspending here hands control back to notify's caller, which is how a test sees a
            // delivery in flight (waiting > 0, task not ready).
            co_await qCoro(gate, &Gate::opened);
            --waiting;
        }
        if (throws) {
            // Thrown after recording and before the delivered count, so a failed post shows in
            // posted but not in delivered.
            throw std::runtime_error("delivery broke");
        }
        ++delivered;
    }

    std::vector<Posted> posted;
    Gate* gate = nullptr;
    bool throws = false;
    int waiting = 0;
    int delivered = 0;
};

using Event = NotificationCoordinator::Event;

// Short enough for a quick test, long enough that events sent together are
// gathered on a loaded machine.
constexpr std::chrono::milliseconds kGathering{300};

// The coordinator keeps notifier and clock by reference. They are declared above it, so they are
// built before it and destroyed after it.
struct Fixture {
    ManualClock clock;
    RecordingNotifier notifier;
    NotificationCoordinator coordinator{notifier, clock, std::chrono::seconds(300), kGathering};

    // runTask drives notify to completion. For a job failure that does not mean it was posted,
    // because the gathered post comes after kGathering of real time.
    void notifyAt(double seconds, Event event) {
        clock.setSeconds(seconds);
        kwtest::runTask(coordinator.notify(std::move(event)));
    }
    std::vector<QString> bodies() const {
        std::vector<QString> result;
        for (const Posted& p : notifier.posted) {
            result.push_back(p.body);
        }
        return result;
    }
};

TEST(NotificationCoordinatorTest, FirstEventOfEachKindIsPostedWithItsTexts) {
    Fixture f;
    f.notifyAt(0, Event::jobFailed(QStringLiteral("J-7"), QStringLiteral("Job failed: disk full")));
    f.notifyAt(0, Event::tokenRejected());
    f.notifyAt(0, Event::serverUnreachable());
    // The failure waits for others to join it; the other kinds do not wait.
    ASSERT_EQ(f.notifier.posted.size(), 2u);
    // Only the job failure is still pending. waitUntil runs the event loop until the gathering
    // delay passes and it is posted third, after the two kinds that did not wait.
    ASSERT_TRUE(kwtest::waitUntil([&] { return f.notifier.posted.size() == 3u; }));

    EXPECT_EQ(f.notifier.posted[0].title, QStringLiteral("Token rejected"));
    EXPECT_EQ(f.notifier.posted[0].body,
              QString::fromUtf8("The Kestrel server rejected this worker's token. Re-enter it in "
                                "Settings \xE2\x86\x92 Account."));
    EXPECT_EQ(f.notifier.posted[1].title, QStringLiteral("Server unreachable"));
    EXPECT_EQ(f.notifier.posted[1].body,
              QStringLiteral("The Kestrel server has been unreachable for over 5 minutes."));
    EXPECT_EQ(f.notifier.posted[2].title, QStringLiteral("Job failed"));
    EXPECT_EQ(f.notifier.posted[2].body, QStringLiteral("Job J-7: Job failed: disk full"));
    EXPECT_EQ(f.notifier.delivered, 3);
}

// The job id and message never enter the key. Two failures with different texts both map to
// "jobFailed".
TEST(NotificationCoordinatorTest, KeyDependsOnlyOnTheKind) {
    EXPECT_EQ(NotificationCoordinator::eventKey(Event::jobFailed("a", "x")), "jobFailed");
    EXPECT_EQ(NotificationCoordinator::eventKey(Event::jobFailed("b", "y")), "jobFailed");
    EXPECT_EQ(NotificationCoordinator::eventKey(Event::tokenRejected()), "tokenRejected");
    EXPECT_EQ(NotificationCoordinator::eventKey(Event::serverUnreachable()), "serverUnreachable");
}

struct Timed {
    double atSeconds;
    Event event;
};

struct WindowCase {
    const char* name;
    double windowSeconds;
    std::vector<Timed> events;
    std::vector<QString> expectedBodies;
};

// GoogleTest prints a parameter through this, so failure messages show the case name instead of
// raw bytes.
void PrintTo(const WindowCase& c, std::ostream* out) {
    *out << c.name;
}

class NotificationWindow : public testing::TestWithParam<WindowCase> {};

// The coordinator uses its default gathering delay. The table holds no job failures, so every post
// happens inside notify and the bodies can be read at once, with no waiting.
TEST_P(NotificationWindow, PostsExactlyTheExpected) {
    const WindowCase& c = GetParam();
    ManualClock clock;
    RecordingNotifier notifier;
    NotificationCoordinator coordinator(notifier, clock,
                                        std::chrono::duration<double>(c.windowSeconds));
    for (const Timed& timed : c.events) {
        clock.setSeconds(timed.atSeconds);
        kwtest::runTask(coordinator.notify(timed.event));
    }
    std::vector<QString> bodies;
    for (const Posted& p : notifier.posted) {
        bodies.push_back(p.body);
    }
    EXPECT_EQ(bodies, c.expectedBodies);
}

const QString unreachableBody =
    QStringLiteral("The Kestrel server has been unreachable for over 5 minutes.");
const QString tokenBody = QString::fromUtf8("The Kestrel server rejected this worker's token. "
                                            "Re-enter it in Settings \xE2\x86\x92 Account.");

// The first case traces like this: 0 is posted and stamps the time; 200 and 299 fall within 300 of
// it and are dropped without moving the stamp; 300 is posted; 599.999 is dropped; 600 is posted,
// so there are three bodies. With a 300.9 window, events at 0 and 300 are both still posted, so
// the fraction has no effect. At 400 the token and unreachable events both post because their keys
// differ, and the token event at 401 is dropped. In the last case, 20 and 30 are dropped, each
// within 300 of its own kind's post.
INSTANTIATE_TEST_SUITE_P(
    Table, NotificationWindow,
    testing::Values(
        // Dropped events do not move the window: 299 is dropped, 300 is not.
        WindowCase{"droppedEventsDoNotExtendTheWindow",
                   300,
                   {{0, Event::serverUnreachable()},
                    {200, Event::serverUnreachable()},
                    {299, Event::serverUnreachable()},
                    {300, Event::serverUnreachable()},
                    {599.999, Event::serverUnreachable()},
                    {600, Event::serverUnreachable()}},
                   {unreachableBody, unreachableBody, unreachableBody}},
        WindowCase{"exactlyTheWindowApartBothPosted",
                   300,
                   {{0, Event::serverUnreachable()}, {300, Event::serverUnreachable()}},
                   {unreachableBody, unreachableBody}},
        WindowCase{"subSecondWindowIgnored",
                   300.9,
                   {{0, Event::serverUnreachable()}, {300, Event::serverUnreachable()}},
                   {unreachableBody, unreachableBody}},
        // One poll failure raises both; different keys.
        WindowCase{"tokenRejectedAndUnreachableTogether",
                   300,
                   {{400, Event::tokenRejected()},
                    {400, Event::serverUnreachable()},
                    {401, Event::tokenRejected()}},
                   {tokenBody, unreachableBody}},
        WindowCase{"kindsDoNotBlockEachOther",
                   300,
                   {{0, Event::serverUnreachable()},
                    {10, Event::tokenRejected()},
                    {20, Event::serverUnreachable()},
                    {30, Event::tokenRejected()}},
                   {unreachableBody, tokenBody}}),
    [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST(NotificationCoordinatorTest, SecondEventDuringDeliveryIsDropped) {
    Fixture f;
    Gate gate;
    f.notifier.gate = &gate;

    f.clock.setSeconds(0);
    // The first notify stops inside the gated post, so this task stays pending and waiting is 1.
    QCoro::Task<void> first = f.coordinator.notify(Event::serverUnreachable());
    ASSERT_EQ(f.notifier.waiting, 1); // still delivering

    // Same key while the first is in the notifier's hands: dropped at once.
    f.clock.setSeconds(1);
    QCoro::Task<void> second = f.coordinator.notify(Event::serverUnreachable());
    // The second task is ready at once: the coordinator returned without reaching the notifier, so
    // posted stays at 1.
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(f.notifier.posted.size(), 1u);

    // Another key is not held up by the delivery in flight.
    QCoro::Task<void> other = f.coordinator.notify(Event::tokenRejected());
    // Token-rejected reaches the notifier while the unreachable post is still suspended, so both
    // now wait on the same gate.
    EXPECT_EQ(f.notifier.posted.size(), 2u);
    EXPECT_EQ(f.notifier.waiting, 2);

    // A single emission releases both suspended posts. runTask then finishes each coroutine.
    gate.open();
    kwtest::runTask(std::move(first));
    kwtest::runTask(std::move(other));
    EXPECT_EQ(f.notifier.delivered, 2);
    EXPECT_EQ(f.bodies(), (std::vector<QString>{unreachableBody, tokenBody}));
}

struct Burst {
    std::vector<const char*> jobs; // failing together
    QString title;
    QString body;
};

struct GatherCase {
    const char* name;
    std::vector<Burst> bursts; // each told before the next begins
};

void PrintTo(const GatherCase& c, std::ostream* out) {
    *out << c.name;
}

class FailureGathering : public testing::TestWithParam<GatherCase> {};

// Every failure is told: close together as one notification with their
// count, a later one on its own, however soon after the last notification.
TEST_P(FailureGathering, EveryFailureIsToldAndCloseOnesTogether) {
    Fixture f;
    size_t told = 0;
    for (const Burst& burst : GetParam().bursts) {
        for (const char* job : burst.jobs) {
            // Every failure is sent at clock time 0. Gathering is timed in real time by
            // kGathering, not by the manual clock.
            f.notifyAt(0, Event::jobFailed(job, QStringLiteral("ffmpeg exited 1")));
        }
        // Right after the burst nothing new is posted, because the failures are still being
        // gathered.
        EXPECT_EQ(f.notifier.posted.size(), told); // gathering, not told yet
        ASSERT_TRUE(kwtest::waitUntil([&] { return f.notifier.posted.size() > told; }));
        EXPECT_EQ(f.notifier.posted[told].title, burst.title);
        EXPECT_EQ(f.notifier.posted[told].body, burst.body);
        ++told;
    }
    // Nothing else follows.
    kwtest::runTask(sleepFor(kGathering * 2, {}));
    // After twice the gathering delay, no extra or repeated notification has appeared.
    EXPECT_EQ(f.notifier.posted.size(), told);
}

// The title carries the count. The body lists at most three jobs, one per line, and counts the
// rest, so five failures become three lines plus "and 2 more".
INSTANTIATE_TEST_SUITE_P(
    Table, FailureGathering,
    testing::Values(
        GatherCase{"oneAlone", {{{"A"}, "Job failed", "Job A: ffmpeg exited 1"}}},
        GatherCase{"threeTogetherThenOneLater",
                   {{{"A", "B", "C"},
                     "3 jobs failed",
                     "Job A: ffmpeg exited 1\nJob B: ffmpeg exited 1\nJob C: ffmpeg exited 1"},
                    {{"D"}, "Job failed", "Job D: ffmpeg exited 1"}}},
        GatherCase{"fiveTogetherListThreeAndCountTheRest",
                   {{{"A", "B", "C", "D", "E"},
                     "5 jobs failed",
                     "Job A: ffmpeg exited 1\nJob B: ffmpeg exited 1\nJob C: ffmpeg exited "
                     "1\nand 2 more"}}}),
    [](const testing::TestParamInfo<GatherCase>& info) { return std::string(info.param.name); });

// The throwing post is swallowed by notify, yet its time is still stamped. The event at 100 is
// dropped, the one at 300 is posted, and delivered is 1 because only that post completed.
TEST(NotificationCoordinatorTest, FailedDeliveryStillStampsAndDoesNotThrow) {
    Fixture f;
    f.notifier.throws = true;
    EXPECT_NO_THROW(f.notifyAt(0, Event::serverUnreachable()));
    f.notifier.throws = false;
    f.notifyAt(100, Event::serverUnreachable());
    EXPECT_EQ(f.notifier.posted.size(), 1u);
    f.notifyAt(300, Event::serverUnreachable());
    EXPECT_EQ(f.notifier.posted.size(), 2u);
    EXPECT_EQ(f.notifier.delivered, 1);
}

} // namespace

#include "NotificationCoordinatorTest.moc"
