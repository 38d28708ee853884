#pragma once

#include "LogLinePrinter.h"
#include "media/ProcessPriority.h"
#include "media/ToolSandboxMode.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

// The command line of kestrel-workerd. Every flag overrides its setting for
// this run only.
struct HeadlessOptions {
    std::optional<QString> server;
    std::optional<QString> tokenFile;
    std::optional<QString> name;
    std::optional<qint64> concurrency;
    std::optional<qint64> pollInterval;
    std::optional<QString> scratch;
    // Seconds; 0: no limit.
    std::optional<qint64> stallTimeout;
    // Whole MiB, rounded up; 0: no reserve.
    std::optional<qint64> minFreeSpaceMB;
    std::optional<ProcessPriority> priority;
    std::optional<ToolSandboxMode> toolSandbox;
    // Whole MiB, rounded up; 0: no limit.
    std::optional<qint64> toolMemoryLimitMB;
    std::optional<qint64> toolFileSizeLimitMB;
    // SIGTERM/SIGINT let the jobs in flight finish for at most this long,
    // then report the rest failed; none: they are reported failed at once.
    std::optional<std::chrono::seconds> drainTimeout;
    QString ffmpeg;
    QString ffprobe;
    struct Listen {
        QHostAddress address;
        quint16 port = 0; // 0: a free one
    };
    // Where /metrics and /healthz are served; none: nowhere.
    std::optional<Listen> listen;
    // Empty: the default folders.
    QString instance;
    LogLinePrinter::Format logFormat = LogLinePrinter::Format::text;
    bool drain = false;
    bool version = false;
    bool help = false;

    // Throws std::invalid_argument with the one-line message for stderr.
    static HeadlessOptions parse(const QStringList& arguments);
    static QString usage();
    // "--min-free-space" text ("512M", "2G", "0") in whole MiB, rounded up;
    // none when it is not such a size.
    static std::optional<qint64> parseSizeMB(const QString& text);
    // "--drain-timeout" text: seconds, or a number with s, m or h ("55m");
    // none when it is not such a duration.
    static std::optional<std::chrono::seconds> parseDuration(const QString& text);
    // "--listen" text: "PORT" (on 127.0.0.1), "ADDR:PORT" or "[IPv6]:PORT";
    // none when it is not such an address.
    static std::optional<Listen> parseListen(const QString& text);
    // The token-file content with one trailing "\n" or "\r\n" removed.
    static QString tokenFromFileContent(const QByteArray& content);
};
