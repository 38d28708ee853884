/*
 * Tests how UserDefaultsSettingsStore loads and saves Settings through a QSettings file in a fresh
 * temporary directory, and checks the static defaults that Settings computes. The fixture opens a
 * new QSettings for every read and write, so each check sees what reached the file rather than one
 * object's in-memory values. Cases cover first-load defaults and the written worker ID, fallback
 * of unusable values, bounded guard limits, full round trips, key removal and a malformed line. A
 * second fixture mounts its own tmpfs to make saves fail on a read-only, full or immutable file,
 * and checks the FileSystemError and the recovery after repair.
 */
#include "async/FileSystemError.h"
#include "config/Settings.h"
#include "config/UserDefaultsSettingsStore.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Each test gets its own QTemporaryDir, so no settings file carries over from one test to the
// next.
class SettingsStoreTest : public ::testing::Test {
protected:
    // Without a valid directory, path() would name a file nowhere usable, so the test stops here.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString path() const { return m_dir.filePath(QStringLiteral("KestrelWorker.conf")); }

    // A fresh view of the file, as another process would see it.
    std::unique_ptr<QSettings> openFile() const {
        // On Unix, NativeFormat is the INI format, which is why storedWorkerName can read a copy
        // of the file back with IniFormat.
        return std::make_unique<QSettings>(path(), QSettings::NativeFormat);
    }

    Settings loadFresh() const {
        auto defaults = openFile();
        // A load may write back a worker ID, so calling this twice checks that what the first load
        // wrote is what the second one reads.
        return UserDefaultsSettingsStore(*defaults).load();
    }

    void store(const QString& key, const QVariant& value) const {
        auto defaults = openFile();
        defaults->setValue(key, value);
        // sync() pushes the value to the file now, before loadFresh opens its own QSettings on the
        // same path.
        defaults->sync();
    }

    QTemporaryDir m_dir;
};

TEST_F(SettingsStoreTest, FirstLoadGivesDefaultsAndWritesOnlyTheWorkerID) {
    const Settings loaded = loadFresh();

    Settings expected = Settings::makeDefault();
    // makeDefault draws a new ID on each call, so the loaded ID is copied in before the whole
    // struct is compared.
    expected.workerID = loaded.workerID;
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(loaded.serverURL, QUrl(QStringLiteral(KW_DEFAULT_SERVER_URL)));
    EXPECT_EQ(loaded.serverURL.scheme(), QStringLiteral("https"));
    EXPECT_EQ(loaded.pollInterval, 10);
    EXPECT_FALSE(loaded.workerID.isNull());
    EXPECT_EQ(loaded.workerID.version(), QUuid::Random);

    auto file = openFile();
    // Only the ID is persisted on a first load; every other field stays a default that is not
    // written.
    EXPECT_EQ(file->allKeys(), QStringList{QStringLiteral("workerID")});
    const QString text = file->value(QStringLiteral("workerID")).toString();
    EXPECT_EQ(text, loaded.workerID.toString(QUuid::WithoutBraces).toUpper());
    // 36 characters is 32 hex digits plus four hyphens, with no braces.
    EXPECT_EQ(text.size(), 36);

    // A second load must reuse the stored ID rather than draw another.
    EXPECT_EQ(loadFresh().workerID, loaded.workerID);
}

TEST_F(SettingsStoreTest, UnusableWorkerIDIsReplacedAndWrittenBack) {
    // Unparsable text, an empty value, the braced form, the nil UUID and an ID one hex digit short
    // are all rejected.
    const QStringList unusable{
        QStringLiteral("not-a-uuid"),
        QString(),
        QStringLiteral("{6F9619FF-8B86-D011-B42D-00CF4FC964FF}"),
        QStringLiteral("00000000-0000-0000-0000-000000000000"),
        QStringLiteral("6F9619FF-8B86-D011-B42D-00CF4FC964F"),
    };
    for (const QString& text : unusable) {
        SCOPED_TRACE(text.toStdString());
        // Each case overwrites the replacement written by the previous one, so every load starts
        // from a bad value.
        store(QStringLiteral("workerID"), text);

        const Settings loaded = loadFresh();
        EXPECT_FALSE(loaded.workerID.isNull());
        const QString written = openFile()->value(QStringLiteral("workerID")).toString();
        EXPECT_EQ(written, Settings::workerIDText(loaded.workerID));
        // Proves the replacement was actually written over the bad text.
        EXPECT_NE(written, text);
        EXPECT_EQ(loadFresh().workerID, loaded.workerID);
    }
}

TEST_F(SettingsStoreTest, LowerCaseWorkerIDLoadsAndSavesBackUpperCase) {
    const QString lower = QStringLiteral("6f9619ff-8b86-d011-b42d-00cf4fc964ff");
    // Lower-case text is accepted as usable on load, but the upper-case form appears only once
    // save is called.
    store(QStringLiteral("workerID"), lower);

    auto defaults = openFile();
    UserDefaultsSettingsStore store(*defaults);
    const Settings loaded = store.load();
    EXPECT_EQ(loaded.workerID, QUuid::fromString(lower));
    // Loading a usable ID leaves the stored text alone.
    EXPECT_EQ(openFile()->value(QStringLiteral("workerID")).toString(), lower);

    store.save(loaded);
    EXPECT_EQ(openFile()->value(QStringLiteral("workerID")).toString(),
              QStringLiteral("6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
}

TEST_F(SettingsStoreTest, TextFieldsFallBackWhenUnusable) {
    store(QStringLiteral("workerName"), QString());
    // A space inside the host makes this URL unusable, so the default URL is expected.
    store(QStringLiteral("serverURL"), QStringLiteral("http://exa mple.com/"));
    Settings loaded = loadFresh();
    EXPECT_EQ(loaded.workerName, Settings::defaultWorkerName());
    EXPECT_EQ(loaded.serverURL, QUrl(QStringLiteral(KW_DEFAULT_SERVER_URL)));

    // A comma, spaces and a digit are all valid in a name; only an empty one falls back.
    store(QStringLiteral("workerName"), QStringLiteral("Render Box, 2nd floor"));
    store(QStringLiteral("serverURL"), QStringLiteral("http://10.0.0.5:8000"));
    loaded = loadFresh();
    EXPECT_EQ(loaded.workerName, QStringLiteral("Render Box, 2nd floor"));
    EXPECT_EQ(loaded.serverURL, QUrl(QStringLiteral("http://10.0.0.5:8000")));
}

// Unlike the guard limits below, these two keys are taken unbounded, and a non-numeric value
// converts to 0 instead of keeping the default.
TEST_F(SettingsStoreTest, IntegersAreTakenAsStoredWhenPresent) {
    Settings loaded = loadFresh();
    EXPECT_EQ(loaded.pollInterval, 10);
    // The default depends on this machine's active cores, through the formula checked in
    // SettingsDefaults.
    EXPECT_EQ(loaded.maxConcurrency, Settings::defaultConcurrency(Settings::activeCoreCount()));

    store(QStringLiteral("pollInterval"), 0);
    store(QStringLiteral("maxConcurrency"), 1000);
    loaded = loadFresh();
    EXPECT_EQ(loaded.pollInterval, 0);
    EXPECT_EQ(loaded.maxConcurrency, 1000);

    store(QStringLiteral("pollInterval"), QStringLiteral("soon"));
    store(QStringLiteral("maxConcurrency"), QStringLiteral("ten"));
    loaded = loadFresh();
    EXPECT_EQ(loaded.pollInterval, 0);
    EXPECT_EQ(loaded.maxConcurrency, 0);
}

// Unlike the older integers, the guards' keys are bounded, and a value that is
// no number keeps the default rather than switching the guard off.
TEST_F(SettingsStoreTest, GuardLimitsAreBoundedAndUnreadableOnesKeepTheDefault) {
    Settings loaded = loadFresh();
    EXPECT_EQ(loaded.stallTimeout, 300);
    EXPECT_EQ(loaded.minimumFreeScratchMB, 2048);

    struct Case {
        QVariant stored;
        qint64 stallTimeout;
        qint64 minimumFreeScratchMB;
    };
    // Both keys get the same stored value and each applies its own rule. stallTimeout keeps 0 and
    // otherwise clamps to 30..86400, so 1 gives 30, 86401 gives 86400 and -1 gives 30.
    // minimumFreeScratchMB has no lower bound above 0, caps at 2^30 and resets a negative value to
    // 2048. A non-number keeps each default.
    const Case cases[] = {
        {0, 0, 0},
        {1, 30, 1},
        {29, 30, 29},
        {45, 45, 45},
        {86400, 86400, 86400},
        {86401, 86400, 86401},
        {-1, 30, 2048},
        {QStringLiteral("soon"), 300, 2048},
        {qint64(1) << 40, 86400, qint64(1) << 30},
    };
    for (const Case& c : cases) {
        // The trace names the stored value, so a failing row can be told apart from the others.
        SCOPED_TRACE(c.stored.toString().toStdString());
        store(QStringLiteral("stallTimeout"), c.stored);
        store(QStringLiteral("minimumFreeScratchMB"), c.stored);
        loaded = loadFresh();
        EXPECT_EQ(loaded.stallTimeout, c.stallTimeout);
        EXPECT_EQ(loaded.minimumFreeScratchMB, c.minimumFreeScratchMB);
    }
}

TEST_F(SettingsStoreTest, ProcessPriorityReadsItsThreeWordsAndOtherwiseStaysLow) {
    EXPECT_EQ(loadFresh().processPriority, ProcessPriority::low);
    // Only the three exact lower-case words are recognised; different case, another word or a
    // number all yield low.
    const std::pair<QVariant, ProcessPriority> cases[] = {
        {QStringLiteral("normal"), ProcessPriority::normal},
        {QStringLiteral("background"), ProcessPriority::background},
        {QStringLiteral("low"), ProcessPriority::low},
        {QStringLiteral("Background"), ProcessPriority::low},
        {QStringLiteral("idle"), ProcessPriority::low},
        {19, ProcessPriority::low},
    };
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored.toString().toStdString());
        store(QStringLiteral("processPriority"), stored);
        EXPECT_EQ(loadFresh().processPriority, expected);
    }
}

TEST_F(SettingsStoreTest, BooleansConvertAsStored) {
    // These strings go through QVariant's bool conversion, where "false" and "0" read as false and
    // "true" and "1" as true.
    store(QStringLiteral("autoStartPollingOnLaunch"), QStringLiteral("false"));
    store(QStringLiteral("launchAtLogin"), QStringLiteral("1"));
    store(QStringLiteral("hideDockIcon"), QStringLiteral("0"));
    store(QStringLiteral("pauseOnBattery"), QStringLiteral("true"));
    const Settings loaded = loadFresh();
    EXPECT_FALSE(loaded.autoStartPollingOnLaunch);
    EXPECT_TRUE(loaded.launchAtLogin);
    EXPECT_FALSE(loaded.hideDockIcon);
    EXPECT_TRUE(loaded.pauseOnBattery);
    // A default-constructed Settings leaves battery pausing off unless the user enables it.
    EXPECT_FALSE(Settings().pauseOnBattery); // opt-in
}

TEST_F(SettingsStoreTest, SaveThenLoadRoundTripsEveryField) {
    Settings settings;
    settings.serverURL = QUrl(QStringLiteral("https://media.example.org:8443/kestrel/"));
    // Quotes, an em dash and non-ASCII letters check that the INI escaping round-trips the text
    // exactly.
    settings.workerName = QStringLiteral("Grading Suite \"B\" — Øresund");
    settings.workerID = QUuid::createUuid();
    settings.pollInterval = 45;
    settings.maxConcurrency = 3;
    settings.scratchDirectory = QStringLiteral("/mnt/Other Volume/kestrel scratch");
    settings.autoStartPollingOnLaunch = false;
    settings.launchAtLogin = true;
    settings.hideDockIcon = true;
    settings.stallTimeout = 900;
    settings.minimumFreeScratchMB = 10240;
    settings.processPriority = ProcessPriority::background;
    settings.pauseOnBattery = true;
    settings.uploadAnswerTimeout = 120;

    {
        // The inner scope ends this QSettings before the file is reopened for checking.
        auto defaults = openFile();
        UserDefaultsSettingsStore(*defaults).save(settings);
    }
    auto file = openFile();
    // Pins the number of keys save writes; adding or dropping a persisted field changes this
    // count.
    EXPECT_EQ(file->allKeys().size(), 17);
    EXPECT_EQ(file->value(QStringLiteral("uploadAnswerTimeout")).toLongLong(), 120);
    EXPECT_TRUE(file->value(QStringLiteral("pauseOnBattery")).toBool());
    EXPECT_EQ(file->value(QStringLiteral("processPriority")).toString(),
              QStringLiteral("background"));
    EXPECT_EQ(file->value(QStringLiteral("stallTimeout")).toLongLong(), 900);
    EXPECT_EQ(file->value(QStringLiteral("minimumFreeScratchMB")).toLongLong(), 10240);
    EXPECT_EQ(file->value(QStringLiteral("scratchDirectory")).toString(),
              QStringLiteral("/mnt/Other Volume/kestrel scratch"));
    EXPECT_EQ(file->value(QStringLiteral("serverURL")).toString(),
              QStringLiteral("https://media.example.org:8443/kestrel/"));

    const Settings loaded = loadFresh();
    EXPECT_EQ(loaded, settings);
    // With a scratch directory chosen, the effective directory is exactly that path.
    EXPECT_EQ(loaded.effectiveScratchDirectory(),
              QStringLiteral("/mnt/Other Volume/kestrel scratch"));
}

// Resetting the optional must delete the key, not store an empty string that a later load would
// have to interpret.
TEST_F(SettingsStoreTest, AbsentScratchDirectoryRemovesTheKey) {
    auto defaults = openFile();
    UserDefaultsSettingsStore store(*defaults);
    Settings settings = store.load();
    settings.scratchDirectory = QStringLiteral("/srv/scratch");
    store.save(settings);
    ASSERT_TRUE(openFile()->contains(QStringLiteral("scratchDirectory")));

    settings.scratchDirectory.reset();
    store.save(settings);
    EXPECT_FALSE(openFile()->contains(QStringLiteral("scratchDirectory")));

    const Settings loaded = loadFresh();
    EXPECT_FALSE(loaded.scratchDirectory.has_value());
    EXPECT_EQ(loaded.effectiveScratchDirectory(),
              QDir::tempPath() + QStringLiteral("/com.talmark.KestrelWorker"));
}

TEST_F(SettingsStoreTest, EmptyScratchPathMeansNoChoice) {
    // An empty stored path is read back as no choice at all rather than as an empty path.
    store(QStringLiteral("scratchDirectory"), QString());
    EXPECT_FALSE(loadFresh().scratchDirectory.has_value());
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    // Returns an empty array when the file cannot be opened, so a missing file fails the contains
    // checks.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file as the next start will read it. A QSettings on the same path in
// this process could answer from Qt's cache of values not yet written.
QString storedWorkerName(const QString& path, QSettings::Status* status) {
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("copy.conf"));
    // A failed copy is reported as AccessError, so the caller's status check fails as well.
    if (!dir.isValid() || !QFile::copy(path, copy)) {
        *status = QSettings::AccessError;
        return QString();
    }
    QSettings stored(copy, QSettings::IniFormat);
    *status = stored.status();
    return stored.value(QStringLiteral("workerName")).toString();
}

std::string systemText(int error) {
    // Gives the same text as platformText is expected to carry for that errno.
    return std::strerror(error);
}

// The file starts with a line that is not key=value. Load must still read workerName, each save
// must succeed, and the rewrite must drop the bad line. Two saves check that the second rewrite
// also works.
TEST_F(SettingsStoreTest, AMalformedLineDoesNotFailTheSaveThatRewritesTheFile) {
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Raw bytes are written with QFile so that the bad line reaches the file as is.
        file.write("[General]\nworkerName=before\nthis line is not a setting\n");
    }
    auto defaults = openFile();
    UserDefaultsSettingsStore store(*defaults);
    Settings settings = store.load();
    EXPECT_EQ(settings.workerName, QStringLiteral("before"));

    for (const QString& name : {QStringLiteral("after"), QStringLiteral("after-again")}) {
        SCOPED_TRACE(name.toStdString());
        settings.workerName = name;
        EXPECT_NO_THROW(store.save(settings));
        QSettings::Status status = QSettings::NoError;
        EXPECT_EQ(storedWorkerName(path(), &status).toStdString(), name.toStdString());
        EXPECT_EQ(status, QSettings::NoError);
        // Confirms the save replaced the file's text instead of keeping the unparsed line.
        EXPECT_FALSE(fileBytes(path()).contains("this line is not a setting"));
    }
}

// A small tmpfs of the test's own, so that a read-only, full or locked-down
// settings file can be made on cue even for root.
class SettingsOnTmpfs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_mount = m_dir.filePath(QStringLiteral("fs"));
        ASSERT_TRUE(QDir().mkpath(m_mount));
        // Mounting needs root, so without it the test is skipped rather than failed. The 256k size
        // keeps fillDisk short.
        if (::mount("tmpfs", native(m_mount), "tmpfs", 0, "size=256k") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs (" << std::strerror(errno)
                         << "); this test needs root";
        }
        // Set only after a successful mount, so TearDown never unmounts after a skip.
        m_mounted = true;
    }

    void TearDown() override {
        if (m_mounted) {
            // The immutable flag is cleared first so the files can be released; its result is not
            // checked because m_file may not exist.
            setImmutable(false);
            // MNT_DETACH detaches the mount even while something still holds a file on it open.
            EXPECT_EQ(::umount2(native(m_mount), MNT_DETACH), 0) << std::strerror(errno);
        }
    }

    // Converts a path to the local 8-bit file-name encoding that the system calls take.
    static QByteArray native(const QString& path) { return QFile::encodeName(path); }

    bool remount(unsigned long flags) {
        // MS_REMOUNT changes only the given flags, so passing 0 makes the mount writable again.
        return ::mount(nullptr, native(m_mount), nullptr, MS_REMOUNT | flags, nullptr) == 0;
    }

    bool fillDisk() {
        const int fd = ::open(native(filler()), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        const QByteArray block(4096, 'x');
        int error = 0;
        // Keeps writing 4096-byte blocks until a write fails; only an ENOSPC failure means the
        // disk is truly full.
        while (error == 0) {
            if (::write(fd, block.constData(), block.size()) < 0) {
                error = errno;
            }
        }
        ::close(fd);
        return error == ENOSPC;
    }

    QString filler() const { return m_mount + QStringLiteral("/filler"); }

    // chattr +i / -i on the current settings file.
    bool setImmutable(bool on) {
        // A read-only descriptor is enough for the flag ioctls.
        const int fd = ::open(native(m_file), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        // Reads the current flags and changes only the immutable bit, keeping every other flag as
        // it was.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }

    QTemporaryDir m_dir;
    QString m_mount;
    // Set by each fault's run, since setImmutable acts on whichever file is current.
    QString m_file;
    bool m_mounted = false;
};

// For each fault, a first save succeeds, the fault is applied, and a second save must throw a
// FileSystemError with the file's path and matching errno text while leaving the first contents.
// After the repair, a third save must succeed.
TEST_F(SettingsOnTmpfs, AFailedSaveSaysWhyAndTheSaveAfterTheRepairSucceeds) {
    struct Fault {
        const char* name;
        int error;
        std::function<bool()> apply;
        std::function<bool()> repair;
    };
    const Fault faults[] = {
        {"read-only file system", EROFS, [this] { return remount(MS_RDONLY); },
         [this] { return remount(0); }},
        {"full disk", ENOSPC, [this] { return fillDisk(); },
         [this] { return QFile::remove(filler()); }},
        {"immutable file", EPERM, [this] { return setImmutable(true); },
         [this] { return setImmutable(false); }},
    };
    int index = 0;
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Each fault gets its own subfolder (0, 1, 2), so files from earlier faults stay out of
        // its way.
        m_file = m_mount + QStringLiteral("/%1/KestrelWorker.conf").arg(index++);
        QSettings defaults(m_file, QSettings::NativeFormat);
        UserDefaultsSettingsStore store(defaults);
        Settings settings = store.load();
        settings.workerName = QStringLiteral("first");
        // The first save creates the file, which the immutable-file fault needs in order to set a
        // flag on it.
        ASSERT_NO_THROW(store.save(settings));

        ASSERT_TRUE(fault.apply()) << std::strerror(errno);
        settings.workerName = QStringLiteral("second");
        try {
            store.save(settings);
            // Reached only if the faulted save did not throw.
            ADD_FAILURE() << "the save succeeded";
        } catch (const FileSystemError& error) {
            EXPECT_EQ(error.path().toStdString(), m_file.toStdString());
            // Printing the description on failure shows the full message next to the mismatching
            // reason.
            EXPECT_EQ(error.platformText().toStdString(), systemText(fault.error))
                << error.description().toStdString();
            EXPECT_TRUE(error.description().startsWith(
                QStringLiteral("cannot write the settings file ") + m_file));
        }
        // A failed save must leave the file's earlier contents intact.
        EXPECT_TRUE(fileBytes(m_file).contains("workerName=first"));

        ASSERT_TRUE(fault.repair()) << std::strerror(errno);
        settings.workerName = QStringLiteral("third");
        EXPECT_NO_THROW(store.save(settings));
        QSettings::Status status = QSettings::NoError;
        // Read from a copy, so Qt's cache in this process cannot answer in place of the file.
        EXPECT_EQ(storedWorkerName(m_file, &status).toStdString(), "third");
        EXPECT_EQ(status, QSettings::NoError);
    }
}

TEST(SettingsDefaults, ConcurrencyIsOnePerFourCoresBetweenOneAndEight) {
    // One worker per four cores, rounded down, with at least 1 and at most 8: 31 cores gives 7 and
    // 64 gives 8.
    const std::pair<int, qint64> table[] = {
        {1, 1}, {2, 1}, {3, 1}, {4, 1}, {8, 2}, {12, 3}, {31, 7}, {32, 8}, {64, 8},
    };
    for (const auto& [cores, expected] : table) {
        EXPECT_EQ(Settings::defaultConcurrency(cores), expected) << cores << " cores";
    }
}

TEST(SettingsDefaults, EachDefaultDrawsANewWorkerID) {
    EXPECT_NE(Settings::makeDefault().workerID, Settings::makeDefault().workerID);
}

TEST(SettingsDefaults, WorkerIDTextIsUpperCaseWithoutBraces) {
    EXPECT_EQ(Settings::workerIDText(
                  QUuid::fromString(QStringLiteral("{6f9619ff-8b86-d011-b42d-00cf4fc964ff}"))),
              QStringLiteral("6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
}

TEST(SettingsDefaults, WorkerNameComesFromPrettyHostName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("machine-info"));
    // Covers double, single and no quotes, other keys around the entry, escaped quotes and a last
    // line with no newline. An empty value or a missing key falls back to the machine host name.
    const std::pair<const char*, QString> table[] = {
        {"PRETTY_HOSTNAME=\"Ada's Workstation\"\n", QStringLiteral("Ada's Workstation")},
        {"PRETTY_HOSTNAME=Render-Box\n", QStringLiteral("Render-Box")},
        {"PRETTY_HOSTNAME='Edit Bay 3'\n", QStringLiteral("Edit Bay 3")},
        {"# set by hostnamectl\nCHASSIS=desktop\nPRETTY_HOSTNAME=\"Say \\\"cheese\\\"\"\n"
         "DEPLOYMENT=production\n",
         QStringLiteral("Say \"cheese\"")},
        {"PRETTY_HOSTNAME=\"Café Ünit\"", QStringLiteral("Café Ünit")},
        {"PRETTY_HOSTNAME=\"\"\n", QSysInfo::machineHostName()},
        {"CHASSIS=laptop\n", QSysInfo::machineHostName()},
    };
    for (const auto& [content, expected] : table) {
        SCOPED_TRACE(content);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        EXPECT_EQ(Settings::defaultWorkerName(path), expected);
    }
    // A file that does not exist falls back to the host name as well.
    EXPECT_EQ(Settings::defaultWorkerName(dir.filePath(QStringLiteral("missing"))),
              QSysInfo::machineHostName());
}

} // namespace
