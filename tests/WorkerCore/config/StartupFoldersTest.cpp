/*
 * Tests folder creation at start-up. Directories::makePath creates each missing level with mode
 * 0700, leaves existing levels unchanged, and can be called again without error. When it fails, it
 * throws a FileSystemError carrying the path and the system's error text. EngineGraph::bootstrap
 * is then run with a file placed where a parent folder should be, and the StartupError message
 * must name the folder and give the system's reason.
 */
#include "RunTask.h"
#include "async/FileSystemError.h"
#include "graph/EngineGraph.h"
#include "graph/StartupError.h"
#include "platform/Directories.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

bool writeFile(const QString& path) {
    QFile file(path);
    // Writes a non-empty regular file that stands where a folder is expected.
    return file.open(QIODevice::WriteOnly) && file.write("not a folder\n") > 0;
}

mode_t modeOf(const QString& path) {
    struct stat info {};
    // Keeps only the permission bits; 0 on a failed stat also fails any mode check.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(MakePathTest, CreatesMissingLevelsPrivateAndLeavesExistingOnesAlone) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString existing = dir.filePath(QStringLiteral("existing"));
    ASSERT_TRUE(QDir().mkdir(existing));
    // An explicit chmod makes the expected 0755 independent of the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(existing).constData(), 0755), 0);

    // The trailing slash must not stop the deepest level from being created.
    const QString deepest = existing + QStringLiteral("/new/deeper/");
    Directories::makePath(deepest);
    EXPECT_TRUE(QFileInfo(deepest).isDir());
    EXPECT_EQ(modeOf(existing), 0755u);
    EXPECT_EQ(modeOf(existing + QStringLiteral("/new")), 0700u);
    EXPECT_EQ(modeOf(existing + QStringLiteral("/new/deeper")), 0700u);

    // Again, now that every level exists.
    EXPECT_NO_THROW(Directories::makePath(deepest));
}

TEST(MakePathTest, AFailureCarriesTheSystemText) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("file"));
    ASSERT_TRUE(writeFile(file));
    const QString dangling = dir.filePath(QStringLiteral("dangling"));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere")), dangling));

    struct Case {
        const char* name;
        QString path;
        int error;
    };
    // A file as a parent or at the path gives ENOTDIR. A dangling link gives EEXIST, because the
    // link itself exists even though its target does not.
    const Case cases[] = {
        {"a file as a parent", file + QStringLiteral("/sub/deeper"), ENOTDIR},
        {"a file at the path", file, ENOTDIR},
        {"a dangling link at the path", dangling, EEXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Directories::makePath(c.path);
            ADD_FAILURE() << "created " << c.path.toStdString();
        } catch (const FileSystemError& error) {
            EXPECT_EQ(error.path().toStdString(), c.path.toStdString());
            EXPECT_EQ(error.platformText().toStdString(), std::strerror(c.error));
        }
    }
}

// Each folder start-up creates, with a regular file where a parent should be:
// that fails even for root, and the system's reason must reach the operator.
TEST(StartupFoldersTest, AnUncreatableFolderFailsTheStartWithTheSystemsReason) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString blocker = home.filePath(QStringLiteral("a-file"));
    ASSERT_TRUE(writeFile(blocker));
    const QString blocked = blocker + QStringLiteral("/KestrelWorker");

    struct Case {
        const char* folder;
        std::function<void(EngineGraph::Options&)> place;
    };
    // The scratch folder comes from Settings rather than Options, so it is placed through the
    // overrideSettings hook.
    const Case cases[] = {
        {"data folder", [&](EngineGraph::Options& o) { o.dataDirectory = blocked; }},
        {"log folder", [&](EngineGraph::Options& o) { o.logDirectory = blocked; }},
        {"scratch folder",
         [&](EngineGraph::Options& o) {
             o.overrideSettings = [&](Settings& s) { s.scratchDirectory = blocked; };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EngineGraph::Options options;
        // Every other path lies in the fresh home, so only the placed folder can fail.
        options.settingsFile = home.filePath(QStringLiteral("config/KestrelWorker.conf"));
        options.dataDirectory = home.filePath(QStringLiteral("data"));
        options.logDirectory = home.filePath(QStringLiteral("logs"));
        options.fixedToken = QStringLiteral("token"); // no keyring needed
        c.place(options);
        try {
            // runTask drives the bootstrap to completion, so an exception thrown inside it reaches
            // the catch.
            kwtest::runTask(EngineGraph::bootstrap(options));
            ADD_FAILURE() << "started with the " << c.folder << " under a file";
        } catch (const StartupError& error) {
            // The message must read "cannot create the <folder> <path>: <reason>", with the
            // strerror text for ENOTDIR as the reason.
            EXPECT_EQ(error.description().toStdString(),
                      QStringLiteral("cannot create the %1 %2: %3")
                          .arg(QLatin1String(c.folder), blocked,
                               QString::fromLocal8Bit(std::strerror(ENOTDIR)))
                          .toStdString());
        }
    }
}

} // namespace
