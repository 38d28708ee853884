#pragma once

#include "async/WorkerError.h"
#include "media/FFmpegInvocation.h"
#include "media/ProcessPriority.h"
#include "media/SourceFacts.h"
#include "media/ToolSandbox.h"

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

// Runs ffprobe and ffmpeg as child processes: duration probes, and ffmpeg runs
// with progress, an error tail and cancellation. Several runs may go on at once,
// each with its own process and tail. Everything happens on the main thread's
// event loop (QProcess signals), so per-run state needs no locks.
class FFmpegRunner : public QObject {
    Q_OBJECT

public:
    // ffmpeg ended with a non-zero status (or was ended by a signal).
    class ExecutionFailure : public WorkerError {
    public:
        ExecutionFailure(int exitCode, QString stderrTail,
                         std::optional<int> terminatingSignal = std::nullopt)
            : m_exitCode(exitCode)
            , m_stderrTail(std::move(stderrTail))
            , m_terminatingSignal(terminatingSignal) {}

        // The exit status; 128 + the signal number for a child ended by a signal.
        int exitCode() const { return m_exitCode; }
        // The last (at most 50) stderr lines, oldest first, joined by "\n".
        const QString& stderrTail() const { return m_stderrTail; }
        std::optional<int> terminatingSignal() const { return m_terminatingSignal; }

        // ExecutionFailure(exitCode: 1, stderrTail: "...") with the tail escaped
        // onto one line; a signal adds ", killed by signal N" after the code.
        QString description() const override;

    private:
        int m_exitCode;
        QString m_stderrTail;
        std::optional<int> m_terminatingSignal;
    };

    // A confined tool run that went past one of its limits and was ended by it.
    class LimitFailure : public WorkerError {
    public:
        enum class Limit { fileSize, memory };

        LimitFailure(QString tool, Limit limit, qint64 bytes)
            : m_tool(std::move(tool))
            , m_limit(limit)
            , m_bytes(bytes) {}

        Limit limit() const { return m_limit; }
        qint64 bytes() const { return m_bytes; }

        // "ffmpeg exceeded its memory limit of 4 GiB".
        QString description() const override;

    private:
        QString m_tool;
        Limit m_limit;
        qint64 m_bytes;
    };

    // A tool run that wrote nothing for the stall limit, and was stopped.
    class StallFailure : public WorkerError {
    public:
        StallFailure(QString tool, std::chrono::milliseconds limit)
            : m_tool(std::move(tool))
            , m_limit(limit) {}

        // "ffmpeg" or "ffprobe".
        const QString& tool() const { return m_tool; }
        std::chrono::milliseconds limit() const { return m_limit; }

        // "ffmpeg stalled: no output for 300 s".
        QString description() const override;

    private:
        QString m_tool;
        std::chrono::milliseconds m_limit;
    };

    // ffmpeg exited 0 but its output file is missing or empty.
    class NoOutputFailure : public WorkerError {
    public:
        explicit NoOutputFailure(QString outputPath)
            : m_outputPath(std::move(outputPath)) {}

        const QString& outputPath() const { return m_outputPath; }

        QString description() const override { return QStringLiteral("ffmpeg produced no output"); }

    private:
        QString m_outputPath;
    };

    // ffprobe found no video stream in the source (an audio file, say).
    class NoVideoStreamFailure : public WorkerError {
    public:
        QString description() const override {
            return QStringLiteral("Source has no video stream");
        }
    };

    static constexpr qsizetype tailCapacity = 50;
    static constexpr std::chrono::milliseconds killDelay{2000};
    static constexpr std::chrono::milliseconds defaultStallLimit{std::chrono::seconds(300)};

    FFmpegRunner(QString ffmpegPath, QString ffprobePath, QObject* parent = nullptr);

    const QString& ffmpegPath() const { return m_ffmpegPath; }
    const QString& ffprobePath() const { return m_ffprobePath; }

    // How long a run may write nothing before it is stopped; zero: no limit.
    // Taken by each run as it starts.
    std::chrono::milliseconds stallLimit() const { return m_stallLimit; }
    void setStallLimit(std::chrono::milliseconds limit) { m_stallLimit = limit; }

    // The CPU and I/O priority of every child started from now on.
    ProcessPriority priority() const { return m_priority; }
    void setPriority(ProcessPriority priority) { m_priority = priority; }

    // How every child started from now on is confined; unconfined until set.
    const ToolSandbox& sandbox() const { return m_sandbox; }
    void setSandbox(ToolSandbox sandbox) { m_sandbox = std::move(sandbox); }

    // The source's container duration in seconds, or none when ffprobe gives no
    // number. Throws ProcessLaunchError when ffprobe cannot be started,
    // StallFailure when it printed nothing for the stall limit, and
    // CancelledError when stopped.
    QCoro::Task<std::optional<double>> probeDuration(QString sourcePath, std::stop_token stop = {});
    // The source's duration and video facts, or none when ffprobe gives no
    // readable answer; throws as probeDuration does.
    QCoro::Task<std::optional<SourceFacts>> probeSource(QString sourcePath,
                                                        std::stop_token stop = {});

    // Runs ffmpeg with the invocation's arguments. `progress` gets a fraction in
    // [0, 1] for every time line of ffmpeg's stderr, synchronously while output
    // is read; it must not throw. Throws ProcessLaunchError, ExecutionFailure
    // (its tail without ffmpeg's version banner), StallFailure when ffmpeg
    // wrote nothing to its error output for the stall limit, NoOutputFailure
    // when it exited 0 without a non-empty output file,
    // or CancelledError once `stop` is requested (whatever the exit status).
    // The invocation is taken by value: the coroutine outlives the caller's expression.
    QCoro::Task<void> run(FFmpegInvocation invocation, std::optional<double> sourceDurationSeconds,
                          std::function<void(double)> progress, std::stop_token stop = {});
    // As `run`, but `elapsed` gets the seconds of output each time line gives,
    // for a caller that learns the duration only while ffmpeg runs.
    QCoro::Task<void> runReportingTime(FFmpegInvocation invocation,
                                       std::function<void(double)> elapsed,
                                       std::stop_token stop = {});

    // The encoder names of this ffmpeg, found once per runner and then reused;
    // concurrent first callers share one detection. A detection that fails gives
    // an empty set.
    QCoro::Task<QSet<QString>> availableEncoders(std::stop_token stop = {});

    // Encoder names in the output of `ffmpeg -hide_banner -encoders`.
    static QSet<QString> parseEncoderList(QStringView text);

Q_SIGNALS:
    void encoderDetectionEnded();

private:
    QCoro::Task<QSet<QString>> detectEncoders(std::stop_token stop);
    // ffprobe's standard output as text; none when it is not UTF-8.
    QCoro::Task<std::optional<QString>> probeOutput(QStringList arguments, QString sourcePath,
                                                    std::stop_token stop);

    QString m_ffmpegPath;
    QString m_ffprobePath;
    std::chrono::milliseconds m_stallLimit = defaultStallLimit;
    ProcessPriority m_priority = ProcessPriority::low;
    ToolSandbox m_sandbox;
    std::optional<QSet<QString>> m_availableEncoders;
    bool m_encoderDetectionRunning = false;
};
