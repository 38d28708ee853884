// The coordinator against a small real tmpfs as the scratch root: below the
// reserve it claims nothing, says why once, and claims again by itself once
// space is back.
#include "EngineFixture.h"
#include "TmpfsMount.h"
#include "engine/JobCoordinator.h"

#include <chrono>

using namespace std::chrono_literals;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

} // namespace

class DiskReserve : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        m_mount = std::make_unique<kwtest::TmpfsMount>(scratchRoot(), 16 * kMiB);
        if (!m_mount->mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs (" << m_mount->error().toStdString()
                         << "); this test needs root";
        }
    }

    void TearDown() override { m_mount.reset(); }

    // Leaves `free` bytes of the 16 MiB.
    void fillLeaving(qint64 free) {
        QFile filler(fillerPath());
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray block(kMiB, 'x');
        for (qint64 written = 0; written < 16 * kMiB - free; written += block.size()) {
            ASSERT_EQ(filler.write(block), block.size());
        }
        ASSERT_TRUE(filler.flush());
    }
    QString fillerPath() const { return scratchRoot() + "/filler"; }

    std::unique_ptr<JobCoordinator> coordinator(Settings settings) {
        auto c = std::make_unique<JobCoordinator>(*deps, std::move(settings), nullptr,
                                                  [this](JobInputs inputs,
                                                         const JobRunner::Dependencies&,
                                                         std::stop_token) -> QCoro::Task<void> {
                                                      started.append(inputs.id);
                                                      co_return;
                                                  });
        c->statusUpdates(&context, [this](const EngineStatus& s) { statuses.append(s); });
        return c;
    }

    std::unique_ptr<kwtest::TmpfsMount> m_mount;
    QStringList started;
    QList<EngineStatus> statuses;
};

TEST_F(DiskReserve, BelowTheReserveNothingIsClaimedUntilSpaceIsBack) {
    fillLeaving(4 * kMiB);
    kestrel.enqueue("d1", "thumbnail", "clip.mp4");
    Settings settings = coordinatorSettings(1, 1);
    settings.minimumFreeScratchMB = 8;
    auto c = coordinator(settings);
    c->start();

    const QString shortage = "Not claiming: 4.0 MB free in " + scratchRoot() + ", 8.0 MB reserved";
    ASSERT_TRUE(kwtest::waitUntil([&] { return statuses.contains(EngineStatus::error(shortage)); }))
        << (statuses.isEmpty() ? std::string() : statuses.last().errorText.toStdString());
    // A few poll intervals more: still nothing claimed, and said only once.
    kwtest::waitUntil([] { return false; }, 2500ms);
    EXPECT_EQ(kestrel.claims(), 0);
    EXPECT_EQ(c->status(), EngineStatus::error(shortage));
    EXPECT_EQ(logLines("disk"), QStringList{"warn: " + shortage});

    ASSERT_TRUE(QFile::remove(fillerPath()));
    ASSERT_TRUE(kwtest::waitUntil([&] { return started.contains("d1"); }));
    // Read before the stop, which cuts the next claim on the wire and logs that.
    const QStringList disk = logLines("disk");
    const QStringList poll = logLines("poll");
    stopAll(*c);

    EXPECT_EQ(disk, (QStringList{"warn: " + shortage, "info: Disk space available again"}));
    EXPECT_TRUE(poll.isEmpty()) << poll.join("\n").toStdString();
    // The error stands for the whole episode, and running follows it.
    const qsizetype first = statuses.indexOf(EngineStatus::error(shortage));
    const qsizetype last = statuses.lastIndexOf(EngineStatus::error(shortage));
    ASSERT_GE(first, 0);
    for (qsizetype i = first; i <= last; ++i) {
        EXPECT_EQ(statuses[i], EngineStatus::error(shortage)) << i;
    }
    EXPECT_TRUE(statuses.mid(last).contains(EngineStatus::running(1)));
}

TEST_F(DiskReserve, TheReserveDecidesWhetherToClaim) {
    struct Case {
        qint64 reserveMB;
        bool claims;
    };
    const Case cases[] = {{0, true}, {3, true}, {4, true}, {5, false}};
    fillLeaving(4 * kMiB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reserveMB);
        Settings settings = coordinatorSettings(1, 1);
        settings.minimumFreeScratchMB = c.reserveMB;
        const int claimsBefore = kestrel.claims();
        statuses.clear();
        auto coordinator = this->coordinator(settings);
        coordinator->start();
        if (c.claims) {
            EXPECT_TRUE(kwtest::waitUntil([&] { return kestrel.claims() > claimsBefore; }));
        } else {
            EXPECT_TRUE(kwtest::waitUntil(
                [&] { return coordinator->status().kind == EngineStatus::Kind::error; }));
            kwtest::waitUntil([] { return false; }, 1500ms);
            EXPECT_EQ(kestrel.claims(), claimsBefore);
        }
        stopAll(*coordinator);
    }
}

// A source whose announced length would not leave the reserve free fails the
// job at once, before it fills the disk under the other jobs; it is not
// retried.
TEST_F(DiskReserve, ADownloadThatWouldNotFitFailsBeforeWriting) {
    kestrel.enqueue("big", "thumbnail", "a.mov");
    int downloads = 0;
    kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (!request.target.endsWith("/download/")) {
            return false;
        }
        ++downloads;
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(14 * kMiB) +
                      "\r\n\r\n" + QByteArray(1000, 'b')); // and never the rest
        return true;
    });
    Settings settings = coordinatorSettings(1, 60);
    settings.minimumFreeScratchMB = 4;
    JobCoordinator c(*deps, settings);
    c.start();
    ASSERT_TRUE(kwtest::waitUntil([&] {
        return history->record("big") && history->record("big")->state == JobRecord::State::failed;
    })) << jobLogLines().join("\n").toStdString();
    const QString message = history->record("big")->errorMessage.value_or(QString());
    EXPECT_TRUE(message.startsWith("Not enough disk space: needs 14.0 MB, "))
        << message.toStdString();
    EXPECT_TRUE(message.endsWith(" free in " + scratchRoot() + "/big")) << message.toStdString();
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(actions(kestrel.reports("big")).last(), "fail");
    EXPECT_FALSE(QDir(scratchRoot() + "/big").exists());
    stopAll(c);
}
