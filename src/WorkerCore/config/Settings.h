#pragma once

#include "media/ProcessPriority.h"
#include "media/ToolSandboxMode.h"

#include <QString>
#include <QUrl>
#include <QUuid>
#include <optional>

// The operator's configuration of the agent. A plain value: copied freely,
// compared field by field, and never validated here (editors bound the values).
struct Settings {
    QUrl serverURL;
    QString workerName;
    QUuid workerID;
    qint64 pollInterval = 10;
    qint64 maxConcurrency = 1;
    // A file-system path; absent means the default root under the temporary directory.
    std::optional<QString> scratchDirectory;
    bool autoStartPollingOnLaunch = true;
    bool launchAtLogin = false;
    bool hideDockIcon = false;
    // Seconds an ffmpeg or ffprobe run may write nothing before it is stopped; 0: no limit.
    qint64 stallTimeout = defaultStallTimeout;
    // Free space (MiB) the scratch root's file system keeps: below it no job is
    // claimed. 0: no reserve.
    qint64 minimumFreeScratchMB = defaultMinimumFreeScratchMB;
    // The CPU and I/O priority of ffmpeg and ffprobe children.
    ProcessPriority processPriority = ProcessPriority::low;
    // On battery the engine claims no new job (running jobs finish); opt-in.
    bool pauseOnBattery = false;
    // Whether ffmpeg and ffprobe are confined to their job's folder.
    ToolSandboxMode toolSandbox = ToolSandboxMode::automatic;
    // Largest file (MiB) a tool may write; 0: no limit.
    qint64 toolFileSizeLimitMB = defaultToolFileSizeLimitMB;
    // Address space (MiB) a tool may use; 0: no limit.
    qint64 toolMemoryLimitMB = 0;
    // Seconds to wait for the server's answer once an upload's body has gone
    // out (a buffering proxy answers only after the server has it all).
    qint64 uploadAnswerTimeout = defaultUploadAnswerTimeout;

    static constexpr qint64 defaultStallTimeout = 300;
    static constexpr qint64 minStallTimeout = 30;
    static constexpr qint64 maxStallTimeout = 86400;
    static constexpr qint64 defaultMinimumFreeScratchMB = 2048;
    static constexpr qint64 defaultToolFileSizeLimitMB = 64 * 1024;
    static constexpr qint64 defaultUploadAnswerTimeout = 300;

    bool operator==(const Settings&) const = default;

    // 0 stays 0 (off); any other value is brought into minStallTimeout..maxStallTimeout.
    static qint64 boundedStallTimeout(qint64 seconds);

    // Draws a fresh worker ID and reads the core count and host names each time.
    static Settings makeDefault();

    // The scratch root in use; not created here.
    QString effectiveScratchDirectory() const;
    static QString defaultScratchDirectory();

    // One job per four cores, at least 1 and at most 8.
    static qint64 defaultConcurrency(int activeCores);
    static int activeCoreCount();

    // The pretty host name from /etc/machine-info, else the network host name.
    static QString defaultWorkerName();
    static QString defaultWorkerName(const QString& machineInfoPath);

    // 36 characters, upper-case hexadecimal, hyphenated, no braces: the form used
    // in the preferences and on the wire.
    static QString workerIDText(const QUuid& id);
};
