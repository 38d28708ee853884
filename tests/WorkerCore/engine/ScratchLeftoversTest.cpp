// The job folders a worker killed mid-job left in the scratch root go at start;
// the operator's things and links stay, and nothing outside the root is touched.
#include "engine/ScratchLeftovers.h"

#include "RunTask.h"
#include "TmpfsMount.h"
#include "graph/EngineGraph.h"
#include "logging/LogStore.h"
#include "records/JobHistoryStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <gtest/gtest.h>

namespace {

bool writeBytes(const QString& path, qint64 size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(QByteArray(size, 'k')) == size && file.flush();
}

std::string recoveryLines(const QList<LogEvent>& events) {
    QStringList lines;
    for (const LogEvent& event : events) {
        if (event.category == "recovery") {
            lines.append(LogEvent::toString(event.level) + ": " + event.message);
        }
    }
    lines.sort();
    return lines.join(u'\n').toStdString();
}

// A root as a killed worker leaves it, beside a folder of the operator's that
// links point into.
class ScratchLeftoversTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(QDir().mkpath(root()));
        // job-7: 3.5 MiB of source and partial output; its link adds nothing.
        ASSERT_TRUE(writeBytes(root() + "/job-7/input.mov", 3 * 1024 * 1024));
        ASSERT_TRUE(writeBytes(root() + "/job-7/part/output.mov", 512 * 1024));
        ASSERT_TRUE(writeBytes(outside() + "/kept.mov", 1000));
        ASSERT_TRUE(writeBytes(outside() + "/sub/also-kept.mov", 10));
        ASSERT_TRUE(QFile::link(outside() + "/kept.mov", root() + "/job-7/link-to-file"));
        ASSERT_TRUE(QFile::link(outside() + "/sub", root() + "/job-7/part/link-to-folder"));
        ASSERT_TRUE(writeBytes(root() + "/stray.part", 2048));
        ASSERT_TRUE(QDir().mkpath(root() + "/empty-job"));
        // The operator's own things in the same root, which no job owns.
        ASSERT_TRUE(writeBytes(root() + "/holiday/video.mov", 100));
        // The operator's links beside the folders, one of them dangling.
        ASSERT_TRUE(QFile::link(outside(), root() + "/link-beside"));
        ASSERT_TRUE(QFile::link(temp.filePath("nowhere"), root() + "/dangling"));
    }

    void expectSwept() const {
        EXPECT_EQ(QDir(root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                         QDir::NoDotAndDotDot),
                  (QStringList{"dangling", "holiday", "link-beside", "stray.part"}));
        EXPECT_EQ(QFileInfo(root() + "/holiday/video.mov").size(), 100);
        EXPECT_TRUE(QFileInfo(root() + "/link-beside").isSymLink());
        EXPECT_EQ(QFileInfo(root() + "/link-beside").symLinkTarget(), outside());
        EXPECT_TRUE(QFileInfo(root() + "/dangling").isSymLink());
        EXPECT_EQ(QFileInfo(outside() + "/kept.mov").size(), 1000);
        EXPECT_EQ(QFileInfo(outside() + "/sub/also-kept.mov").size(), 10);
    }

    static std::string expectedLines() {
        return "info: Removed leftover scratch folder empty-job (0 bytes)\n"
               "info: Removed leftover scratch folder job-7 (3.5 MB)";
    }

    QString root() const { return temp.filePath("scratch"); }
    QString outside() const { return temp.filePath("operator"); }

    QTemporaryDir temp;
};

} // namespace

TEST_F(ScratchLeftoversTest, OnlyJobFoldersAreRemovedWithTheirSizeLogged) {
    LogStore log(temp.filePath("logs"), 100, 14);
    const QStringList jobs{"job-7", "empty-job"};
    const auto isJobFolder = [&](const QString& name) { return jobs.contains(name); };
    EXPECT_EQ(ScratchLeftovers::removeAll(root(), log, isJobFolder), 2);
    expectSwept();
    EXPECT_EQ(recoveryLines(log.snapshot()), expectedLines());
}

TEST_F(ScratchLeftoversTest, StartUpSweepsTheRootBeforeAnythingRuns) {
    EngineGraph::Options options;
    options.settingsFile = temp.filePath("config/KestrelWorker.conf");
    options.dataDirectory = temp.filePath("data");
    options.logDirectory = temp.filePath("logs");
    options.fixedToken = QStringLiteral("token");
    const QString scratch = root();
    options.overrideSettings = [scratch](Settings& s) { s.scratchDirectory = scratch; };
    {
        // The jobs the killed worker had started are in its history.
        QDir().mkpath(temp.filePath("data"));
        JobHistoryStore history(temp.filePath("data/history.sqlite"));
        for (const QString id : {"job-7", "empty-job"}) {
            history.insert(JobRecord{id, JobRecord::JobType::preview, "a.mov",
                                     JobRecord::State::encoding, QDateTime::currentDateTimeUtc()});
        }
    }
    std::unique_ptr<EngineGraph> graph = kwtest::runTask(EngineGraph::bootstrap(options));
    expectSwept();
    EXPECT_EQ(recoveryLines(graph->logStore().snapshot()), expectedLines());
    EXPECT_FALSE(graph->coordinator().isPolling());
}

// A file system mounted inside a job's folder (a bind mount, NFS) is someone
// else's: the sweep does not cross into it, and says why it left the folder.
TEST_F(ScratchLeftoversTest, SweepDoesNotCrossIntoAnotherFileSystem) {
    const QString mountPoint = root() + "/job-7/mounted";
    kwtest::TmpfsMount mount(mountPoint, 1024 * 1024);
    if (!mount.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs (" << mount.error().toStdString() << ")";
    }
    ASSERT_TRUE(writeBytes(mountPoint + "/theirs.mov", 4096));
    LogStore log(temp.filePath("logs"), 100, 14);
    const QStringList jobs{"job-7", "empty-job"};
    const auto isJobFolder = [&](const QString& name) { return jobs.contains(name); };
    EXPECT_EQ(ScratchLeftovers::removeAll(root(), log, isJobFolder), 1);
    EXPECT_EQ(QFileInfo(mountPoint + "/theirs.mov").size(), 4096);
    EXPECT_EQ(recoveryLines(log.snapshot()),
              "info: Removed leftover scratch folder empty-job (0 bytes)\n"
              "warn: Could not remove leftover scratch folder job-7: " +
                  std::string(std::strerror(EXDEV)));
}
