#include "config/UserDefaultsSettingsStore.h"

#include "async/FileSystemError.h"

#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kServerURL = QStringLiteral("serverURL");
const QString kWorkerName = QStringLiteral("workerName");
const QString kWorkerID = QStringLiteral("workerID");
const QString kPollInterval = QStringLiteral("pollInterval");
const QString kMaxConcurrency = QStringLiteral("maxConcurrency");
const QString kScratchDirectory = QStringLiteral("scratchDirectory");
const QString kAutoStart = QStringLiteral("autoStartPollingOnLaunch");
const QString kLaunchAtLogin = QStringLiteral("launchAtLogin");
const QString kHideDockIcon = QStringLiteral("hideDockIcon");
const QString kStallTimeout = QStringLiteral("stallTimeout");
const QString kUploadAnswerTimeout = QStringLiteral("uploadAnswerTimeout");
const QString kMinimumFreeScratchMB = QStringLiteral("minimumFreeScratchMB");
const QString kProcessPriority = QStringLiteral("processPriority");
const QString kPauseOnBattery = QStringLiteral("pauseOnBattery");
const QString kToolSandbox = QStringLiteral("toolSandbox");
const QString kToolFileSizeLimit = QStringLiteral("toolFileSizeLimit");
const QString kToolMemoryLimit = QStringLiteral("toolMemoryLimit");
// Far above any disk, and small enough that the reserve in bytes fits in 64 bits.
constexpr qint64 kLargestReserveMB = qint64(1) << 30;

// The stored value as text, if the key holds something that reads as text.
// A hand-edited INI value with commas comes back as a list, which is not text.
std::optional<QString> textValue(const QSettings& defaults, const QString& key) {
    if (!defaults.contains(key)) {
        return std::nullopt;
    }
    const QVariant value = defaults.value(key);
    if (value.typeId() == QMetaType::QStringList || !value.canConvert<QString>()) {
        return std::nullopt;
    }
    return value.toString();
}

std::optional<qint64> integerValue(const QSettings& defaults, const QString& key) {
    if (!defaults.contains(key)) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 number = defaults.value(key).toLongLong(&ok);
    return ok ? number : 0;
}

// Unlike the older keys, a value that is no integer keeps the default: reading
// it as 0 would quietly switch the guard off.
std::optional<qint64> strictIntegerValue(const QSettings& defaults, const QString& key) {
    if (!defaults.contains(key)) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 number = defaults.value(key).toLongLong(&ok);
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

std::optional<bool> booleanValue(const QSettings& defaults, const QString& key) {
    if (!defaults.contains(key)) {
        return std::nullopt;
    }
    return defaults.value(key).toBool();
}

// Only the 36-character hyphenated form, either letter case. The nil UUID is
// refused: it is what every failed parse yields, never a drawn identity.
std::optional<QUuid> parseWorkerID(const QString& text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    const QUuid id = QUuid::fromString(text);
    if (id.isNull()) {
        return std::nullopt;
    }
    return id;
}

// Whether the file holds `written` and not `removed`, judged by a QSettings of
// its own: it shares this process's cache of the file, so its opening sync
// retries whatever the store's could not write and its status is about now.
bool fileHolds(const QSettings& defaults, const QList<std::pair<QString, QVariant>>& written,
               const QStringList& removed) {
    const QSettings stored(defaults.fileName(), defaults.format());
    if (stored.status() != QSettings::NoError) {
        return false;
    }
    for (const auto& [key, value] : written) {
        if (!stored.contains(key) || stored.value(key).toString() != value.toString()) {
            return false;
        }
    }
    for (const QString& key : removed) {
        if (stored.contains(key)) {
            return false;
        }
    }
    return true;
}

QString systemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// QSettings keeps no system error, so repeat what its write needs: a new file
// with some content beside the settings file, and the file itself writable.
std::optional<QString> writeFailureReason(const QString& path) {
    const QFileInfo info(path);
    QByteArray probe = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") +
                                         info.fileName() + QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        return systemText(errno);
    }
    // A short write to a regular file means the disk filled up.
    const QByteArray block(4096, '\n');
    const ssize_t count = ::write(fd, block.constData(), block.size());
    const int error = count < 0 ? errno : (count < block.size() ? ENOSPC : 0);
    ::close(fd);
    ::unlink(probe.constData());
    if (error != 0) {
        return systemText(error);
    }
    if (info.exists()) {
        const int file =
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (file < 0) {
            return systemText(errno);
        }
        ::close(file);
    }
    return std::nullopt;
}

} // namespace

UserDefaultsSettingsStore::UserDefaultsSettingsStore(QSettings& defaults)
    : m_defaults(defaults) {}

Settings UserDefaultsSettingsStore::load() {
    Settings settings = Settings::makeDefault();

    if (const auto text = textValue(m_defaults, kServerURL); text && !text->isEmpty()) {
        const QUrl url(*text, QUrl::StrictMode);
        if (url.isValid()) {
            settings.serverURL = url;
        }
    }

    if (const auto name = textValue(m_defaults, kWorkerName); name && !name->isEmpty()) {
        settings.workerName = *name;
    }

    std::optional<QUuid> storedID;
    if (const auto text = textValue(m_defaults, kWorkerID)) {
        storedID = parseWorkerID(*text);
    }
    if (storedID) {
        settings.workerID = *storedID;
    } else {
        m_defaults.setValue(kWorkerID, Settings::workerIDText(settings.workerID));
        m_defaults.sync();
    }

    if (const auto value = integerValue(m_defaults, kPollInterval)) {
        settings.pollInterval = *value;
    }
    if (const auto value = integerValue(m_defaults, kMaxConcurrency)) {
        settings.maxConcurrency = *value;
    }

    // An empty path would make the working directory the scratch root, whose
    // per-job folders get deleted; treat it as no choice at all.
    if (const auto path = textValue(m_defaults, kScratchDirectory); path && !path->isEmpty()) {
        settings.scratchDirectory = *path;
    }

    if (const auto value = booleanValue(m_defaults, kAutoStart)) {
        settings.autoStartPollingOnLaunch = *value;
    }
    if (const auto value = booleanValue(m_defaults, kLaunchAtLogin)) {
        settings.launchAtLogin = *value;
    }
    if (const auto value = booleanValue(m_defaults, kHideDockIcon)) {
        settings.hideDockIcon = *value;
    }
    if (const auto value = strictIntegerValue(m_defaults, kStallTimeout)) {
        settings.stallTimeout = Settings::boundedStallTimeout(*value);
    }
    if (const auto value = strictIntegerValue(m_defaults, kUploadAnswerTimeout);
        value && *value > 0) {
        settings.uploadAnswerTimeout = *value;
    }
    if (const auto value = strictIntegerValue(m_defaults, kMinimumFreeScratchMB);
        value && *value >= 0) {
        settings.minimumFreeScratchMB = std::min(*value, kLargestReserveMB);
    }
    if (const auto value = booleanValue(m_defaults, kPauseOnBattery)) {
        settings.pauseOnBattery = *value;
    }
    if (const auto text = textValue(m_defaults, kProcessPriority)) {
        if (const auto priority = processPriorityFromString(*text)) {
            settings.processPriority = *priority;
        }
    }
    if (const auto text = textValue(m_defaults, kToolSandbox)) {
        if (const auto mode = toolSandboxModeFromString(*text)) {
            settings.toolSandbox = *mode;
        }
    }
    if (const auto value = strictIntegerValue(m_defaults, kToolFileSizeLimit);
        value && *value >= 0) {
        settings.toolFileSizeLimitMB = std::min(*value, kLargestReserveMB);
    }
    if (const auto value = strictIntegerValue(m_defaults, kToolMemoryLimit); value && *value >= 0) {
        settings.toolMemoryLimitMB = std::min(*value, kLargestReserveMB);
    }
    return settings;
}

void UserDefaultsSettingsStore::save(const Settings& settings) {
    QList<std::pair<QString, QVariant>> written{
        {kServerURL, settings.serverURL.toString(QUrl::FullyEncoded)},
        {kWorkerName, settings.workerName},
        {kWorkerID, Settings::workerIDText(settings.workerID)},
        {kPollInterval, static_cast<qlonglong>(settings.pollInterval)},
        {kMaxConcurrency, static_cast<qlonglong>(settings.maxConcurrency)},
        {kAutoStart, settings.autoStartPollingOnLaunch},
        {kLaunchAtLogin, settings.launchAtLogin},
        {kHideDockIcon, settings.hideDockIcon},
        {kStallTimeout, static_cast<qlonglong>(settings.stallTimeout)},
        {kUploadAnswerTimeout, static_cast<qlonglong>(settings.uploadAnswerTimeout)},
        {kMinimumFreeScratchMB, static_cast<qlonglong>(settings.minimumFreeScratchMB)},
        {kProcessPriority, toString(settings.processPriority)},
        {kPauseOnBattery, settings.pauseOnBattery},
        {kToolSandbox, toString(settings.toolSandbox)},
        {kToolFileSizeLimit, static_cast<qlonglong>(settings.toolFileSizeLimitMB)},
        {kToolMemoryLimit, static_cast<qlonglong>(settings.toolMemoryLimitMB)},
    };
    QStringList removed;
    if (settings.scratchDirectory) {
        written.append({kScratchDirectory, *settings.scratchDirectory});
    } else {
        removed.append(kScratchDirectory);
    }
    for (const auto& [key, value] : written) {
        m_defaults.setValue(key, value);
    }
    for (const QString& key : removed) {
        m_defaults.remove(key);
    }
    m_defaults.sync();
    // Not m_defaults.status(): it keeps the first error of the object's life,
    // and a malformed line it read past counts as one even once rewritten.
    if (!fileHolds(m_defaults, written, removed)) {
        const QString path = m_defaults.fileName();
        throw FileSystemError(QStringLiteral("cannot write the settings file"), path,
                              writeFailureReason(path).value_or(
                                  QStringLiteral("the file does not read back as written")));
    }
}
