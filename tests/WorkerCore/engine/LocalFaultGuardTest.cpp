// The coordinator holding claims for this machine's sake: a scratch root that
// cannot be written (a real read-only tmpfs: root writes a 0555 folder), and
// jobs that keep failing for a local reason (the breaker, on an injected
// clock). Either way nothing is claimed, the status says why, and claims
// resume by themselves.
#include "EngineFixture.h"
#include "TmpfsMount.h"
#include "async/FileSystemError.h"
#include "engine/JobCoordinator.h"
#include "engine/JobRunner.h"

#include <chrono>

using namespace std::chrono_literals;

class LocalFaultGuard : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        m_mount = std::make_unique<kwtest::TmpfsMount>(scratchRoot(), 16 * 1024 * 1024);
        if (!m_mount->mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs (" << m_mount->error().toStdString()
                         << "); this test needs root";
        }
    }
    void TearDown() override { m_mount.reset(); }

    // A coordinator whose jobs do what `job` says, timed by `now`.
    std::unique_ptr<JobCoordinator> coordinator(std::function<void(const QString&)> job =
                                                    [](const QString&) {}) {
        Settings settings = coordinatorSettings(1, 1);
        settings.minimumFreeScratchMB = 0; // the 16 MiB tmpfs is below the default reserve
        auto c = std::make_unique<JobCoordinator>(
            *deps, settings, nullptr,
            [this, job](JobInputs inputs, const JobRunner::Dependencies&,
                        std::stop_token) -> QCoro::Task<void> {
                started.append(inputs.id);
                job(inputs.id);
                co_return;
            },
            [this] { return now; });
        c->statusUpdates(&context, [this](const EngineStatus& s) { statuses.append(s); });
        return c;
    }

    std::unique_ptr<kwtest::TmpfsMount> m_mount;
    QStringList started;
    QList<EngineStatus> statuses;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

TEST_F(LocalFaultGuard, AnUnwritableScratchRootHoldsClaimsUntilItIsWritable) {
    ASSERT_TRUE(m_mount->setReadOnly(true)) << m_mount->error().toStdString();
    kestrel.enqueue("w1", "thumbnail", "clip.mp4");
    auto c = coordinator();
    c->start();

    const QString why = "Not claiming: cannot write " + scratchRoot() + ": Read-only file system";
    ASSERT_TRUE(kwtest::waitUntil([&] { return statuses.contains(EngineStatus::error(why)); }))
        << (statuses.isEmpty() ? std::string() : statuses.last().errorText.toStdString());
    // Checked again each poll (1 s): still nothing claimed, and said once.
    kwtest::waitUntil([] { return false; }, 2500ms);
    EXPECT_EQ(kestrel.claims(), 0);
    EXPECT_EQ(c->status(), EngineStatus::error(why));
    EXPECT_EQ(logLines("scratch"), QStringList{"error: " + why});

    ASSERT_TRUE(m_mount->setReadOnly(false)) << m_mount->error().toStdString();
    ASSERT_TRUE(kwtest::waitUntil([&] { return started.contains("w1"); }));
    const QStringList scratch = logLines("scratch");
    stopAll(*c);
    EXPECT_EQ(scratch, (QStringList{"error: " + why,
                                    "info: Scratch folder writable again: " + scratchRoot()}));
    EXPECT_TRUE(statuses.mid(statuses.lastIndexOf(EngineStatus::error(why)))
                    .contains(EngineStatus::running(1)));
    // The probe leaves nothing behind.
    EXPECT_EQ(QDir(scratchRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{});
}

// Three jobs failing for a reason of this machine stop the claims; after the
// back-off one job is tried, and its success opens the tap again.
TEST_F(LocalFaultGuard, LocalFailuresInARowStopClaimsUntilATrialSucceeds) {
    for (int i = 1; i <= 6; ++i) {
        kestrel.enqueue(QString("b%1").arg(i), "thumbnail", "clip.mp4");
    }
    bool broken = true;
    auto c = coordinator([&](const QString& id) {
        if (broken) {
            throw FileSystemError("Cannot create folder", scratchRoot() + "/" + id,
                                  "Permission denied");
        }
    });
    c->start();
    ASSERT_TRUE(
        kwtest::waitUntil([&] { return c->breaker().state() == CircuitBreaker::State::open; }));
    const QString held = "Not claiming: 3 jobs in a row failed on this machine (last: Cannot "
                         "create folder " +
                         scratchRoot() + "/b3: Permission denied); trying one again in 1 min";
    EXPECT_EQ(c->status(), EngineStatus::error(held));
    kwtest::waitUntil([] { return false; }, 2500ms);
    EXPECT_EQ(started, (QStringList{"b1", "b2", "b3"}));
    EXPECT_EQ(logLines("breaker"), QStringList{"error: " + held});

    // The back-off passes (on the coordinator's clock); the trial fails too.
    now += 1min;
    ASSERT_TRUE(kwtest::waitUntil([&] { return started.size() == 4; }));
    ASSERT_TRUE(
        kwtest::waitUntil([&] { return c->breaker().state() == CircuitBreaker::State::open; }));
    EXPECT_EQ(c->breaker().backOff(), 2min);
    kwtest::waitUntil([] { return false; }, 1500ms);
    EXPECT_EQ(started.size(), 4);

    broken = false;
    now += 2min;
    ASSERT_TRUE(kwtest::waitUntil([&] { return started.size() == 6; }));
    EXPECT_EQ(c->breaker().state(), CircuitBreaker::State::closed);
    const QStringList breaker = logLines("breaker");
    stopAll(*c);
    EXPECT_EQ(breaker.last(), "info: A job completed: claiming again");
    EXPECT_TRUE(breaker.contains("info: Trying one job again after 3 failed in a row"));
    EXPECT_EQ(statuses.last().kind, EngineStatus::Kind::stopped);
    EXPECT_TRUE(statuses.contains(EngineStatus::running(0)));
}

// The job's own folder: the failure carries the system's reason.
TEST_F(LocalFaultGuard, AJobFolderThatCannotBeMadeSaysWhy) {
    ASSERT_TRUE(m_mount->setReadOnly(true)) << m_mount->error().toStdString();
    JobRunner runner(*deps);
    EXPECT_THROW(kwtest::runTask(
                     runner.run(JobInputs{"r1", JobRecord::JobType::thumbnail, "clip.mp4", false})),
                 FileSystemError);
    const QList<MiniKestrel::Report> reports = kestrel.reports("r1");
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_EQ(reports.last().action, "fail");
    EXPECT_EQ(reports.last().body.value("error_message").toString(),
              "Cannot create folder " + scratchRoot() + "/r1: Read-only file system");
}
