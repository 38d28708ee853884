// The coordinator against a small real tmpfs as the scratch root: below the
// reserve it claims nothing, says why once, and claims again by itself once
// space is back.
#include "EngineFixture.h"
#include "TmpfsMount.h"
#include "engine/JobCoordinator.h"
#include "engine/JobRunner.h"

#include <QTcpSocket>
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

    void wouldNotFit(const QString& id, qint64 reserveMB, qint64 sourceMiB);

    QStringList allLines() const {
        QStringList lines;
        for (const LogEvent& event : events) {
            lines.append(event.jobID.value_or(QString()) + " " + event.category + " " +
                         event.message);
        }
        return lines;
    }

    // The test clip followed by zeros up to `bytes`: still a clip to ffmpeg.
    static QByteArray padded(qint64 bytes) {
        QByteArray source = *s_clip;
        source.append(QByteArray(bytes - source.size(), '\0'));
        return source;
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
// retried. Without a reserve, one larger than the free space fails the same way.
TEST_F(DiskReserve, ADownloadThatWouldNotFitFailsBeforeWriting) {
    struct Case {
        qint64 reserveMB;
        qint64 sourceMiB;
    };
    for (const Case& row : {Case{4, 14}, Case{0, 17}}) {
        SCOPED_TRACE(row.reserveMB);
        const QString id = QStringLiteral("big-%1").arg(row.reserveMB);
        wouldNotFit(id, row.reserveMB, row.sourceMiB);
    }
}

void DiskReserve::wouldNotFit(const QString& id, qint64 reserveMB, qint64 sourceMiB) {
    kestrel.enqueue(id, "thumbnail", "a.mov");
    int downloads = 0;
    kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (!request.target.endsWith("/download/")) {
            return false;
        }
        ++downloads;
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(sourceMiB * kMiB) +
                      "\r\n\r\n" + QByteArray(1000, 'b')); // and never the rest
        return true;
    });
    Settings settings = coordinatorSettings(1, 60);
    settings.minimumFreeScratchMB = reserveMB;
    JobCoordinator c(*deps, settings);
    c.start();
    ASSERT_TRUE(kwtest::waitUntil([&] {
        return history->record(id) && history->record(id)->state == JobRecord::State::failed;
    })) << jobLogLines().join("\n").toStdString();
    const QString message = history->record(id)->errorMessage.value_or(QString());
    EXPECT_TRUE(
        message.startsWith(QStringLiteral("Not enough disk space: needs %1.0 MB, ").arg(sourceMiB)))
        << message.toStdString();
    EXPECT_TRUE(message.endsWith(" free in " + scratchRoot() + "/" + id)) << message.toStdString();
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(actions(kestrel.reports(id)).last(), "fail");
    EXPECT_FALSE(QDir(scratchRoot() + "/" + id).exists());
    stopAll(c);
}

// A retry whose server sends the whole file again replaces the bytes the cut
// attempt left: those count as free, so a source that fits is not refused.
TEST_F(DiskReserve, TheJobsOwnPartialFileIsNotCountedAgainstIt) {
    const QByteArray source = padded(9 * kMiB);
    fillLeaving(12 * kMiB);
    kestrel.enqueue("again", "thumbnail", "clip.mp4");
    int downloads = 0;
    kestrel.setFault([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (!request.target.endsWith("/download/")) {
            return false;
        }
        const QByteArray head = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " +
                                QByteArray::number(source.size()) + "\r\n\r\n";
        if (downloads++ == 0) {
            socket->write(head + source.left(6 * kMiB)); // cut: 6 MiB stay for a resume
            socket->flush();
            socket->disconnectFromHost();
        } else {
            socket->write(head + source); // the Range is ignored: the whole file again
        }
        return true;
    });
    Settings settings = coordinatorSettings(1, 60);
    settings.minimumFreeScratchMB = 1;
    RetryPolicy fast;
    fast.firstWait = 50ms;
    deps->setRetryPolicy(fast);
    JobCoordinator c(*deps, settings);
    c.start();
    ASSERT_TRUE(kwtest::waitUntil([&] {
        return history->record("again") && JobRunner::hasEnded(history->record("again")->state);
    }));
    stopAll(c);
    EXPECT_EQ(history->record("again")->state, JobRecord::State::completed)
        << history->record("again")->errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(downloads, 2);
}

// Two sources that fit one at a time but not together: the second download
// waits (said once) until the first job has ended, instead of both starting
// and one dying of a full disk mid-write.
TEST_F(DiskReserve, DownloadsThatDoNotFitTogetherTakeTurns) {
    kestrel.setSource(padded(7 * kMiB));
    fillLeaving(12 * kMiB);
    kestrel.setDelay("download", 300); // both answers come together
    kestrel.enqueue("first", "thumbnail", "clip.mp4");
    kestrel.enqueue("second", "thumbnail", "clip.mp4");
    Settings settings = coordinatorSettings(2, 60);
    settings.minimumFreeScratchMB = 0; // the bookings alone decide
    JobCoordinator c(*deps, settings);
    c.start();
    ASSERT_TRUE(kwtest::waitUntil([&] {
        for (const QString id : {"first", "second"}) {
            if (!history->record(id) || !JobRunner::hasEnded(history->record(id)->state)) {
                return false;
            }
        }
        return c.activeRunners() == 0;
    })) << allLines().join("\n").toStdString();
    stopAll(c);
    for (const QString id : {"first", "second"}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_EQ(history->record(id)->state, JobRecord::State::completed)
            << history->record(id)->errorMessage.value_or(QString()).toStdString();
    }
    QStringList waits;
    for (const LogEvent& event : events) {
        if (event.category == "disk" && event.message.startsWith("Waiting for disk space: ")) {
            waits.append(event.jobID.value_or(QString()) + ": " + event.message);
        }
    }
    ASSERT_EQ(waits.size(), 1) << waits.join("\n").toStdString();
    EXPECT_TRUE(waits.first().contains(": Waiting for disk space: needs 7.0 MB, "))
        << waits.first().toStdString();
}
