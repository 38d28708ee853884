#include "graph/EngineGraph.h"

#include "config/KeychainError.h"
#include "config/KeychainTokenStore.h"
#include "engine/ScratchLeftovers.h"
#include "graph/StartupError.h"
#include "media/ToolSandboxError.h"
#include "platform/Directories.h"
#include "platform/XdgPaths.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString makeDirectory(const QString& path, const char* what) {
    try {
        Directories::makePath(path);
    } catch (const FileSystemError& error) {
        throw StartupError(QStringLiteral("cannot create the %1 %2: %3")
                               .arg(QLatin1String(what), path, error.platformText()));
    }
    return QDir(path).absolutePath();
}

} // namespace

EngineGraph::~EngineGraph() = default;

void EngineGraph::prepareScratchRoot(const QString& path, bool isDefault) {
    if (!isDefault) {
        makeDirectory(path, "scratch folder");
        return;
    }
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        throw StartupError(QStringLiteral("cannot create the scratch folder %1: %2")
                               .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0) {
        throw StartupError(QStringLiteral("cannot inspect the scratch folder %1: %2")
                               .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
        throw StartupError(
            QStringLiteral(
                "the scratch folder %1 is not a plain folder (a symbolic link or a file)")
                .arg(path));
    }
    if (info.st_uid != ::getuid()) {
        throw StartupError(
            QStringLiteral("the scratch folder %1 belongs to another user").arg(path));
    }
    if ((info.st_mode & 0777) != 0700) {
        ::chmod(native.constData(), 0700);
    }
}

QCoro::Task<QString> EngineGraph::currentToken() {
    if (m_fixedToken) {
        co_return QString(*m_fixedToken); // a copy: QCoro moves from a non-const lvalue
    }
    try {
        const std::optional<QString> token = co_await m_tokenStore->readToken();
        co_return token.value_or(QString());
    } catch (const KeychainError& error) {
        if (error.errorCase() == KeychainError::Case::locked) {
            // An empty token would only earn "Token rejected"; the request
            // fails with "Keyring locked" instead and is never sent.
            throw;
        }
        co_return QString(); // unreadable: counts as no token; the server then says 401
    } catch (...) {
        co_return QString(); // as above
    }
}

QCoro::Task<std::unique_ptr<EngineGraph>> EngineGraph::bootstrap(Options options) {
    std::unique_ptr<EngineGraph> graph(new EngineGraph());
    EngineGraph& g = *graph;

    // Settings: load, then write straight back so a new worker id is kept.
    const QString settingsFile = options.settingsFile.isEmpty()
                                     ? XdgPaths::settingsFile(options.instance)
                                     : options.settingsFile;
    g.m_preferences = std::make_unique<QSettings>(settingsFile, QSettings::NativeFormat);
    g.m_settingsStore = std::make_unique<UserDefaultsSettingsStore>(*g.m_preferences);
    g.settings = g.m_settingsStore->load();
    // An unwritable preferences file does not stop the worker; it is logged
    // below, once the log exists.
    QString unsavedSettings;
    try {
        g.m_settingsStore->save(g.settings);
    } catch (const WorkerError& error) {
        unsavedSettings = error.description();
    }
    if (options.overrideSettings) {
        options.overrideSettings(g.settings);
    }
    if (options.requireServerURL && g.settings.serverURL == Settings::makeDefault().serverURL) {
        throw NoServerURLError();
    }

    g.m_fixedToken = options.fixedToken;
    g.m_tokenStore = options.tokenService.isEmpty()
                         ? std::make_unique<KeychainTokenStore>()
                         : std::make_unique<KeychainTokenStore>(options.tokenService);
    try {
        g.initialToken = co_await g.currentToken();
    } catch (const KeychainError&) {
        g.keyringLocked = true; // a token may well be stored: no onboarding for it
    }

    g.dataDirectory =
        makeDirectory(options.dataDirectory.isEmpty() ? XdgPaths::dataDirectory(options.instance)
                                                      : options.dataDirectory,
                      "data folder");
    g.logDirectory =
        makeDirectory(options.logDirectory.isEmpty() ? XdgPaths::logDirectory(options.instance)
                                                     : options.logDirectory,
                      "log folder");

    g.m_logStore =
        std::make_unique<LogStore>(g.logDirectory, options.logCapacity, options.logRetentionDays);
    if (g.keyringLocked) {
        g.m_logStore->log(LogEvent::Level::warn, QStringLiteral("settings"),
                          QStringLiteral("Keyring locked: the worker token cannot be read until "
                                         "the keyring is unlocked"));
    }
    if (!unsavedSettings.isEmpty()) {
        g.m_logStore->log(LogEvent::Level::warn, QStringLiteral("settings"),
                          QStringLiteral("Settings not saved: ") + unsavedSettings);
    }
    g.m_history =
        std::make_unique<JobHistoryStore>(g.dataDirectory + QStringLiteral("/history.sqlite"));
    g.m_activeJobs = std::make_unique<ActiveJobsBroadcaster>();
    EngineGraph* self = graph.get();
    APIClient::Options apiOptions;
    apiOptions.uploadAnswerTimeout = std::chrono::seconds(g.settings.uploadAnswerTimeout);
    g.m_api = std::make_unique<APIClient>(
        g.settings.serverURL, [self]() { return self->currentToken(); }, apiOptions);

    g.scratchRoot = g.settings.effectiveScratchDirectory();
    if (!g.settings.scratchDirectory && !options.instance.isEmpty()) {
        // Two instances sharing a root would sweep each other's jobs away at start.
        g.scratchRoot += QLatin1Char('-') + options.instance;
    }
    prepareScratchRoot(g.scratchRoot, !g.settings.scratchDirectory.has_value());
    // Nothing runs yet (one instance per user holds the lock), so whatever the
    // root holds was left by a worker that died mid-job.
    // Only folders named after a job of the history: the root may be a folder
    // the operator keeps other things in.
    JobHistoryStore& history = *g.m_history;
    ScratchLeftovers::removeAll(g.scratchRoot, *g.m_logStore, [&history](const QString& name) {
        try {
            return history.record(name).has_value();
        } catch (...) {
            return false; // unreadable history: keep the folder
        }
    });

    const QString ffmpeg = options.ffmpegPath.isEmpty()
                               ? XdgPaths::bundledOrSystemTool(QStringLiteral("ffmpeg"))
                               : options.ffmpegPath;
    const QString ffprobe = options.ffprobePath.isEmpty()
                                ? XdgPaths::bundledOrSystemTool(QStringLiteral("ffprobe"))
                                : options.ffprobePath;
    for (const auto& [name, path] : {std::pair{"ffmpeg", ffmpeg}, std::pair{"ffprobe", ffprobe}}) {
        const QFileInfo info(path);
        if (path.isEmpty() || !info.isFile() || !info.isExecutable()) {
            throw StartupError(
                path.isEmpty() ? QStringLiteral("%1 not found (install Debian's ffmpeg package)")
                                     .arg(QLatin1String(name))
                               : QStringLiteral("%1 is not an executable file: %2")
                                     .arg(QLatin1String(name), path));
        }
    }
    g.m_ffmpeg = std::make_unique<FFmpegRunner>(ffmpeg, ffprobe);
    // The coordinator sets the mode and limits from the settings; the kernel
    // is asked once.
    const ToolSandbox sandbox(g.settings.toolSandbox, ToolSandbox::detectSupport(), {});
    if (!sandbox.support().available()) {
        if (g.settings.toolSandbox == ToolSandboxMode::require) {
            throw ToolSandboxError(sandbox.support().unavailableReason);
        }
        if (g.settings.toolSandbox == ToolSandboxMode::automatic) {
            g.m_logStore->log(LogEvent::Level::warn, QStringLiteral("sandbox"),
                              sandbox.stateText());
        }
    }
    g.m_ffmpeg->setSandbox(sandbox);
    g.m_deps = std::make_unique<AppDeps>(*g.m_api, *g.m_ffmpeg, *g.m_history, *g.m_logStore,
                                         g.scratchRoot, *g.m_activeJobs);
    g.m_metrics = std::make_unique<EngineMetrics>();
    g.m_deps->setObserver(g.m_metrics.get());
    g.m_coordinator = std::make_unique<JobCoordinator>(*g.m_deps, g.settings);

    // Housekeeping: old day files at start and at each UTC day change, and
    // the history trimmed to the newest finished jobs once per start.
    g.m_history->pruneHistory(options.historyKept);
    co_await g.m_logStore->pruneOldLogs();
    g.scheduleDailyPrune();
    co_return graph;
}

void EngineGraph::scheduleDailyPrune() {
    if (!m_pruneTimer.isSingleShot()) {
        // Connected once; a lambda cannot be a unique connection.
        m_pruneTimer.setSingleShot(true);
        m_pruneTimer.setTimerType(Qt::VeryCoarseTimer);
        QObject::connect(&m_pruneTimer, &QTimer::timeout, m_logStore.get(), [this] {
            m_logStore->pruneOldLogs();
            scheduleDailyPrune();
        });
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime nextMidnight(now.date().addDays(1), QTime(0, 0, 5), Qt::UTC);
    m_pruneTimer.start(std::chrono::milliseconds(now.msecsTo(nextMidnight)));
}
