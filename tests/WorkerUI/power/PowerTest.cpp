// The good-neighbour parts against python3-dbusmock's logind and UPower on a
// bus of the test's own: the sleep inhibitor held while jobs run, and claiming
// paused on battery with the real coordinator.
#include "MockedSystemBus.h"
#include "QtPrinters.h"
#include "RawHttpServer.h"
#include "RunTask.h"
#include "SampleJobs.h"
#include "api/APIClient.h"
#include "engine/ActiveJobsBroadcaster.h"
#include "engine/JobCoordinator.h"
#include "graph/AppDeps.h"
#include "logging/LogStore.h"
#include "media/FFmpegRunner.h"
#include "platform/PowerSource.h"
#include "platform/SleepInhibitor.h"
#include "power/BatteryPause.h"
#include "records/JobHistoryStore.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kUPower = QStringLiteral("org.freedesktop.UPower");

// "what|who|why|mode" of every inhibitor logind holds.
QStringList inhibitors(kwtest::MockedSystemBus& system) {
    // A blocking call, so no event loop runs while logind's answer is awaited.
    const QDBusMessage answer = system.call(QDBusMessage::createMethodCall(
        kLogind, QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors")));
    QStringList out;
    if (answer.type() != QDBusMessage::ReplyMessage) {
        ADD_FAILURE() << answer.errorMessage().toStdString();
        return out;
    }
    // The reply's first argument is an array of structures. Each is read as four strings plus uid
    // and pid, and only the strings are kept, since the ids change with who runs the test.
    const QDBusArgument list = answer.arguments().value(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        list.beginStructure();
        list >> what >> who >> why >> mode >> uid >> pid;
        list.endStructure();
        out << QStringList{what, who, why, mode}.join('|');
    }
    list.endArray();
    out.sort(); // the order of two requests' answers is not the test's business
    return out;
}

// Writes UPower's OnBattery through the standard Properties.Set. The value is wrapped in
// QDBusVariant because Set takes a variant.
void setOnBattery(kwtest::MockedSystemBus& system, bool onBattery) {
    QDBusMessage set = QDBusMessage::createMethodCall(
        kUPower, QStringLiteral("/org/freedesktop/UPower"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    set << kUPower << QStringLiteral("OnBattery") << QVariant::fromValue(QDBusVariant(onBattery));
    const QDBusMessage answer = system.call(set);
    // The ASSERT leaves only this helper on failure. The calling test still records the failure.
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
}

// Only the id is used by these tests, to upsert and remove jobs.
ActiveJob job(const QString& id) {
    return kwtest::encodingJob(id, 10);
}

} // namespace

// Fed from the active jobs as the application feeds it.
TEST(SleepInhibitorTest, HeldWhileJobsRunWithTheirCountAndReleasedAfter) {
    kwtest::MockedSystemBus system;
    ASSERT_TRUE(system.start("logind", kLogind));
    SleepInhibitor inhibitor(system.bus());
    ActiveJobsBroadcaster activeJobs;
    // Mirrors how the application feeds the inhibitor: each change in the active job list passes
    // its size as the job count.
    QObject::connect(&activeJobs, &ActiveJobsBroadcaster::jobsChanged, &inhibitor,
                     [&](const QList<ActiveJob>& jobs) { inhibitor.setJobsInFlight(jobs.size()); });
    int answers = 0;
    QObject::connect(&inhibitor, &SleepInhibitor::requestAnswered, [&] { ++answers; });

    activeJobs.upsert(job("a"));
    activeJobs.upsert(job("b"));
    // Inhibit requests are answered asynchronously, so the test polls. Two jobs take two locks, an
    // idle block and a sleep delay, both with the counted reason.
    ASSERT_TRUE(kwtest::waitUntil([&] {
        return inhibitors(system) == QStringList{"idle|Kestrel Worker|Transcoding 2 jobs|block",
                                                 "sleep|Kestrel Worker|Transcoding 2 jobs|delay"};
    })) << inhibitors(system).join(", ").toStdString();
    EXPECT_TRUE(inhibitor.isHeld());
    EXPECT_TRUE(inhibitor.lastError().isEmpty());

    // One left: renewed with the new count, the old one let go.
    activeJobs.remove("a");
    ASSERT_TRUE(kwtest::waitUntil([&] {
        return inhibitors(system) == QStringList{"idle|Kestrel Worker|Transcoding 1 job|block",
                                                 "sleep|Kestrel Worker|Transcoding 1 job|delay"};
    })) << inhibitors(system).join(", ").toStdString();
    EXPECT_TRUE(inhibitor.isHeld());

    activeJobs.remove("b");
    // isHeld turns false as soon as the count reaches zero, before logind's list is empty, so the
    // empty list is awaited separately.
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_TRUE(kwtest::waitUntil([&] { return inhibitors(system).isEmpty(); }))
        << inhibitors(system).join(", ").toStdString();
}

TEST(SleepInhibitorTest, WithoutLogindNothingIsHeldAndTheReasonIsKept) {
    kwtest::MockedSystemBus system; // no logind on it
    SleepInhibitor inhibitor(system.bus());
    bool answered = false;
    QObject::connect(&inhibitor, &SleepInhibitor::requestAnswered, [&] { answered = true; });
    inhibitor.setJobsInFlight(1);
    // With no logind on the bus, the request still gets an answer, which is a failure. That leaves
    // nothing held and a non-empty lastError.
    ASSERT_TRUE(kwtest::waitUntil([&] { return answered; }));
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_FALSE(inhibitor.lastError().isEmpty());
    inhibitor.setJobsInFlight(0);
    EXPECT_FALSE(inhibitor.isHeld());
}

TEST(SleepInhibitorTest, ReasonCountsTheJobs) {
    // The reason text uses the singular for one job and the plural otherwise.
    EXPECT_EQ(SleepInhibitor::reason(1), "Transcoding 1 job");
    EXPECT_EQ(SleepInhibitor::reason(2), "Transcoding 2 jobs");
}

TEST(PowerSourceTest, ReadsOnBatteryAndFollowsItsChanges) {
    kwtest::MockedSystemBus system;
    // The template's parameters start UPower with OnBattery set to true.
    ASSERT_TRUE(system.start("upower", kUPower, R"({"OnBattery": true})"));
    PowerSource power(system.bus());
    QList<bool> changes;
    QObject::connect(&power, &PowerSource::onBatteryChanged, [&](bool b) { changes << b; });
    // onBattery stays empty until the first read arrives, so the test waits for a value before
    // comparing.
    ASSERT_TRUE(kwtest::waitUntil([&] { return power.onBattery().has_value(); }));
    EXPECT_EQ(power.onBattery(), true);
    setOnBattery(system, false);
    ASSERT_TRUE(kwtest::waitUntil([&] { return power.onBattery() == false; }));
    setOnBattery(system, true);
    ASSERT_TRUE(kwtest::waitUntil([&] { return power.onBattery() == true; }));
    // The first entry is the initial read, so the signal fires when the value first becomes known
    // as well as on each later change.
    EXPECT_EQ(changes, (QList<bool>{true, false, true}));
}

TEST(PowerSourceTest, WithoutUPowerItStaysUnknown) {
    kwtest::MockedSystemBus system;
    PowerSource power(system.bus());
    // Nothing will come: give a wrong answer the chance to arrive first.
    bool settled = false;
    QObject context;
    // The timer is owned by context, so it cannot fire after this test's locals are gone.
    QTimer::singleShot(300, &context, [&] { settled = true; });
    ASSERT_TRUE(kwtest::waitUntil([&] { return settled; }));
    EXPECT_FALSE(power.onBattery().has_value());
}

// The real coordinator polling a loopback server that has no work. UPower
// starts after the power source is built, as it may at boot.
class BatteryPauseTest : public ::testing::Test {
protected:
    // Members, including the power source, are built before SetUp, so UPower appears after the
    // source exists. The server answers every poll with claimed false, so the coordinator never
    // gets work.
    void SetUp() override {
        server.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
            RawHttpServer::respond(socket, 200, R"({"claimed":false})");
        });
        ASSERT_TRUE(system.start("upower", kUPower, R"({"OnBattery": false})"));
        // Every test starts with a known mains state, so later changes are seen as changes.
        ASSERT_TRUE(kwtest::waitUntil([&] { return power.onBattery().has_value(); }));
    }

    // The coordinator is stopped and seen idle before the members it uses are destroyed.
    void TearDown() override {
        coordinator.stop();
        EXPECT_TRUE(kwtest::waitUntil([&] { return coordinator.isIdle(); }));
    }

    kwtest::MockedSystemBus system;
    PowerSource power{system.bus()};
    QTemporaryDir temp;
    RawHttpServer server;
    APIClient api{server.baseURL(), QString("token")};
    FFmpegRunner ffmpeg{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
    JobHistoryStore history{temp.filePath("history.sqlite")};
    LogStore log{temp.filePath("logs"), 100, 14};
    ActiveJobsBroadcaster activeJobs;
    AppDeps deps{api, ffmpeg, history, log, temp.filePath("scratch"), activeJobs};
    // Declared last, so deps and everything it references are built before the coordinator and
    // outlive it.
    JobCoordinator coordinator{deps, polling()};

    // A one-unit poll interval and no free-scratch minimum keep polling quick, with no disk check
    // holding it back.
    static Settings polling() {
        Settings settings = Settings::makeDefault();
        settings.pollInterval = 1;
        settings.minimumFreeScratchMB = 0;
        return settings;
    }
};

TEST_F(BatteryPauseTest, StopsClaimingOnBatteryAndClaimsAgainOnMains) {
    BatteryPause pause(coordinator, power, true);
    coordinator.start();
    setOnBattery(system, true);
    // Going onto battery pauses the running coordinator asynchronously, once PowerSource reports
    // the change.
    ASSERT_TRUE(kwtest::waitUntil([&] { return coordinator.status() == EngineStatus::paused(); }));
    EXPECT_TRUE(pause.isPausedOnBattery());
    setOnBattery(system, false);
    ASSERT_TRUE(kwtest::waitUntil(
        [&] { return coordinator.status().kind == EngineStatus::Kind::running; }));
    EXPECT_FALSE(pause.isPausedOnBattery());
}

TEST_F(BatteryPauseTest, PollingStartedOnBatteryIsPausedAtOnce) {
    setOnBattery(system, true);
    ASSERT_TRUE(kwtest::waitUntil([&] { return power.onBattery() == true; }));
    BatteryPause pause(coordinator, power, true);
    coordinator.start();
    // With battery already known when BatteryPause is built, the pause takes effect at start, with
    // no wait.
    EXPECT_EQ(coordinator.status(), EngineStatus::paused());
    EXPECT_TRUE(pause.isPausedOnBattery());
}

TEST_F(BatteryPauseTest, OffByDefaultAndTheOperatorsChoicesStand) {
    BatteryPause pause(coordinator, power, false);
    coordinator.start();
    setOnBattery(system, true);
    ASSERT_TRUE(kwtest::waitUntil([&] { return power.onBattery() == true; }));
    EXPECT_EQ(coordinator.status().kind, EngineStatus::Kind::running); // not opted in

    pause.setEnabled(true);
    // Opting in while already on battery pauses at once.
    EXPECT_EQ(coordinator.status(), EngineStatus::paused());
    // The operator resumes on battery: not overruled on this battery run.
    coordinator.resume();
    EXPECT_FALSE(pause.isPausedOnBattery());
    EXPECT_EQ(coordinator.status().kind, EngineStatus::Kind::running);

    // An operator's own pause is not lifted by going back to mains.
    coordinator.pause();
    setOnBattery(system, false);
    ASSERT_TRUE(kwtest::waitUntil([&] { return power.onBattery() == false; }));
    EXPECT_EQ(coordinator.status(), EngineStatus::paused());

    // A new battery run pauses again; turning the option off lifts it.
    coordinator.resume();
    setOnBattery(system, true);
    ASSERT_TRUE(kwtest::waitUntil([&] { return pause.isPausedOnBattery(); }));
    pause.setEnabled(false);
    // Turning the option off lifts only the battery pause, and it does so at once.
    EXPECT_FALSE(pause.isPausedOnBattery());
    EXPECT_EQ(coordinator.status().kind, EngineStatus::Kind::running);
}
