#include "media/FFmpegRunner.h"

#include "async/AwaitProcess.h"
#include "async/CancelledError.h"
#include "async/ProcessLaunchError.h"
#include "async/StallWatchdog.h"
#include "logging/RingBuffer.h"
#include "media/FFmpegBannerFilter.h"
#include "media/FFmpegOutputLines.h"
#include "media/FFmpegProgressParser.h"
#include "media/ToolSandboxError.h"

#include <QCoroSignal>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/prctl.h>

namespace {

// The tools get what they need to run and format text, never the worker's
// token, credentials folder or service sockets.
QProcessEnvironment toolEnvironment() {
    static const QStringList kept = {QStringLiteral("PATH"), QStringLiteral("HOME"),
                                     QStringLiteral("LANG"), QStringLiteral("LANGUAGE"),
                                     QStringLiteral("TZ"),   QStringLiteral("TMPDIR")};
    const QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment environment;
    for (const QString& name : all.keys()) {
        if (kept.contains(name) || name.startsWith(QLatin1String("LC_"))) {
            environment.insert(name, all.value(name));
        }
    }
    return environment;
}

// "64 GiB", "512 MiB".
QString binarySize(qint64 bytes) {
    constexpr qint64 gib = qint64(1) << 30;
    if (bytes % gib == 0) {
        return QStringLiteral("%1 GiB").arg(bytes / gib);
    }
    return QStringLiteral("%1 MiB").arg(double(bytes) / double(1 << 20), 0, 'f', 0);
}

// A tool that ran out of the address space it was given dies of a failed
// allocation: by a signal, or reporting the system's own text for it.
bool ranOutOfMemory(const ProcessOutcome& outcome, const QString& tail) {
    if (outcome.terminatingSignal) {
        return *outcome.terminatingSignal == SIGSEGV || *outcome.terminatingSignal == SIGABRT ||
               *outcome.terminatingSignal == SIGBUS || *outcome.terminatingSignal == SIGKILL;
    }
    return tail.contains(QString::fromLocal8Bit(std::strerror(ENOMEM)));
}

// A tool run must not outlive the worker: if the worker dies (even by
// SIGKILL), the kernel kills the child too instead of leaving it encoding.
// The confinement comes last, once nothing else needs the worker's rights.
void prepareChild(QProcess& process, ProcessPriority priority, const ToolSandbox::Child& sandbox) {
    process.setProcessEnvironment(toolEnvironment());
    const ToolSandbox::Child* confinement = &sandbox;
    process.setChildProcessModifier([priority, confinement] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        applyProcessPriority(priority);
        confinement->applyInChild();
    });
}

// Swift-style quoting: the tail stays on one line in logs.
QString quoted(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (const QChar ch : text) {
        switch (ch.unicode()) {
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '"':
            out += QStringLiteral("\\\"");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        default:
            out += ch;
        }
    }
    out += u'"';
    return out;
}

// Text that is not valid UTF-8 (including a character cut at the end) gives none.
std::optional<QString> decodeUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

} // namespace

QString FFmpegRunner::ExecutionFailure::description() const {
    const QString signal = m_terminatingSignal
                               ? QStringLiteral(", killed by signal %1").arg(*m_terminatingSignal)
                               : QString();
    return QStringLiteral("ExecutionFailure(exitCode: %1%2, stderrTail: %3)")
        .arg(QString::number(m_exitCode), signal, quoted(m_stderrTail));
}

QString FFmpegRunner::LimitFailure::description() const {
    return QStringLiteral("%1 exceeded its %2 limit of %3")
        .arg(m_tool,
             m_limit == Limit::memory ? QStringLiteral("memory") : QStringLiteral("file size"),
             binarySize(m_bytes));
}

QString FFmpegRunner::StallFailure::description() const {
    return QStringLiteral("%1 stalled: no output for %2 s")
        .arg(m_tool, QString::number(double(m_limit.count()) / 1000.0));
}

FFmpegRunner::FFmpegRunner(QString ffmpegPath, QString ffprobePath, QObject* parent)
    : QObject(parent)
    , m_ffmpegPath(std::move(ffmpegPath))
    , m_ffprobePath(std::move(ffprobePath)) {}

QCoro::Task<std::optional<QString>>
FFmpegRunner::probeOutput(QStringList arguments, QString sourcePath, std::stop_token stop) {
    if (stop.stop_requested()) {
        throw CancelledError();
    }
    QProcess process;
    process.setProgram(m_ffprobePath);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const std::unique_ptr<ToolSandbox::Child> sandbox = m_sandbox.prepare(
        m_ffprobePath, QFileInfo(sourcePath).absolutePath(), ToolSandbox::FolderAccess::readOnly);
    prepareChild(process, m_priority, *sandbox);
    process.start();
    co_await awaitProcessStarted(process);
    // Its output comes at the end, so the limit bounds the whole probe.
    const std::chrono::milliseconds stallLimit = m_stallLimit;
    StallWatchdog watchdog(process, stallLimit, killDelay);
    // The exit status does not matter: no answer just means no facts.
    co_await awaitProcessFinished(process, stop, killDelay);
    if (stop.stop_requested()) {
        throw CancelledError();
    }
    if (watchdog.tripped()) {
        throw StallFailure(QStringLiteral("ffprobe"), stallLimit);
    }
    co_return decodeUtf8(process.readAllStandardOutput());
}

QCoro::Task<std::optional<double>> FFmpegRunner::probeDuration(QString sourcePath,
                                                               std::stop_token stop) {
    const QStringList arguments = FFmpegInvocation::probeArguments(sourcePath);
    const std::optional<QString> text = co_await probeOutput(arguments, sourcePath, stop);
    if (!text) {
        co_return std::nullopt;
    }
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double seconds = c.toDouble(text->trimmed(), &ok);
    if (!ok || !std::isfinite(seconds)) {
        co_return std::nullopt;
    }
    co_return seconds;
}

QCoro::Task<std::optional<SourceFacts>> FFmpegRunner::probeSource(QString sourcePath,
                                                                  std::stop_token stop) {
    const QStringList arguments = FFmpegInvocation::sourceProbeArguments(sourcePath);
    const std::optional<QString> text = co_await probeOutput(arguments, sourcePath, stop);
    if (!text) {
        co_return std::nullopt;
    }
    co_return SourceFacts::fromProbeJson(text->toUtf8());
}

QCoro::Task<void> FFmpegRunner::run(FFmpegInvocation invocation,
                                    std::optional<double> sourceDurationSeconds,
                                    std::function<void(double)> progress, std::stop_token stop) {
    std::function<void(double)> elapsed;
    if (progress) {
        elapsed = [sourceDurationSeconds, progress](double seconds) {
            progress(FFmpegProgressParser::fractionDone(seconds, sourceDurationSeconds));
        };
    }
    co_await runReportingTime(std::move(invocation), std::move(elapsed), stop);
}

QCoro::Task<void> FFmpegRunner::runReportingTime(FFmpegInvocation invocation,
                                                 std::function<void(double)> progress,
                                                 std::stop_token stop) {
    if (stop.stop_requested()) {
        throw CancelledError();
    }
    QString proresEncoder = FFmpegInvocation::hardwareProresEncoder();
    if (invocation.usesProresEncoder()) {
        proresEncoder = FFmpegInvocation::proresEncoderFor(co_await availableEncoders(stop));
    }

    QProcess process;
    process.setProgram(m_ffmpegPath);
    process.setArguments(invocation.arguments(proresEncoder));
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());

    RingBuffer<QString> tail(tailCapacity);
    FFmpegOutputLines splitter;
    FFmpegBannerFilter banner;
    const auto take = [&](const QStringList& lines) {
        for (const QString& line : lines) {
            const std::optional<double> seconds = FFmpegProgressParser::parseSeconds(line);
            if (!banner.isBanner(line)) {
                tail.append(line);
            }
            if (seconds && progress) {
                progress(*seconds);
            }
        }
    };
    const auto reading = connect(&process, &QProcess::readyReadStandardError, &process,
                                 [&] { take(splitter.feed(process.readAllStandardError())); });

    const std::unique_ptr<ToolSandbox::Child> sandbox =
        m_sandbox.prepare(m_ffmpegPath, QFileInfo(invocation.outputPath()).absolutePath(),
                          ToolSandbox::FolderAccess::readWrite);
    prepareChild(process, m_priority, *sandbox);
    process.start();
    co_await awaitProcessStarted(process);
    // ffmpeg prints progress lines all along: a long silence means it hangs
    // (a stuck input, a dead network mount) and would hold its slot for ever.
    const std::chrono::milliseconds stallLimit = m_stallLimit;
    StallWatchdog watchdog(process, stallLimit, killDelay);
    const ProcessOutcome outcome = co_await awaitProcessFinished(process, stop, killDelay);
    disconnect(reading);
    if (!stop.stop_requested()) {
        // What came after the last read, and a last line without its line end.
        take(splitter.feed(process.readAllStandardError()));
        take(splitter.finish());
    }

    if (stop.stop_requested()) {
        throw CancelledError();
    }
    // A trip that raced the child's own exit 0 stopped nothing: the run ended
    // by itself, and its output decides.
    if (watchdog.tripped() && !outcome.succeeded()) {
        throw StallFailure(QStringLiteral("ffmpeg"), stallLimit);
    }
    if (outcome.succeeded()) {
        // An exit status of 0 is no proof: uploading an empty file would pass
        // a broken result off as done.
        const QFileInfo output(invocation.outputPath());
        if (!output.isFile() || output.size() <= 0) {
            throw NoOutputFailure(invocation.outputPath());
        }
        co_return;
    }
    const QString tailText = tail.orderedElements().join(u'\n');
    if (outcome.terminatingSignal == SIGXFSZ && m_sandbox.limits().fileSizeBytes > 0) {
        throw LimitFailure(QStringLiteral("ffmpeg"), LimitFailure::Limit::fileSize,
                           m_sandbox.limits().fileSizeBytes);
    }
    if (sandbox->limitsMemory() && ranOutOfMemory(outcome, tailText)) {
        throw LimitFailure(QStringLiteral("ffmpeg"), LimitFailure::Limit::memory,
                           m_sandbox.limits().memoryBytes);
    }
    throw ExecutionFailure(outcome.exitCode, tailText, outcome.terminatingSignal);
}

QCoro::Task<QSet<QString>> FFmpegRunner::availableEncoders(std::stop_token stop) {
    while (!m_availableEncoders) {
        if (m_encoderDetectionRunning) {
            co_await qCoro(this, &FFmpegRunner::encoderDetectionEnded);
            if (stop.stop_requested()) {
                throw CancelledError();
            }
            continue;
        }
        m_encoderDetectionRunning = true;
        std::optional<QSet<QString>> found;
        std::exception_ptr error;
        try {
            found = co_await detectEncoders(stop);
        } catch (...) {
            error = std::current_exception();
        }
        // A cancelled detection leaves nothing cached; a waiter then starts anew.
        m_availableEncoders = found;
        m_encoderDetectionRunning = false;
        Q_EMIT encoderDetectionEnded();
        if (error) {
            std::rethrow_exception(error);
        }
    }
    // A copy: QCoro 0.8's co_return moves from a non-const lvalue.
    co_return QSet<QString>(*m_availableEncoders);
}

QCoro::Task<QSet<QString>> FFmpegRunner::detectEncoders(std::stop_token stop) {
    QProcess process;
    process.setProgram(m_ffmpegPath);
    process.setArguments({QStringLiteral("-hide_banner"), QStringLiteral("-encoders")});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    std::unique_ptr<ToolSandbox::Child> sandbox;
    try {
        sandbox = m_sandbox.prepare(m_ffmpegPath, QString(), ToolSandbox::FolderAccess::readOnly);
    } catch (const ToolSandboxError&) {
        co_return QSet<QString>(); // the run's own preparation reports the same error
    }
    prepareChild(process, m_priority, *sandbox);
    process.start();
    try {
        co_await awaitProcessStarted(process);
    } catch (const ProcessLaunchError&) {
        // Not fatal here: the run's own launch reports the same error.
        co_return QSet<QString>();
    }
    const std::chrono::milliseconds stallLimit = m_stallLimit;
    StallWatchdog watchdog(process, stallLimit, killDelay);
    co_await awaitProcessFinished(process, stop, killDelay);
    if (stop.stop_requested()) {
        throw CancelledError();
    }
    if (watchdog.tripped()) {
        throw StallFailure(QStringLiteral("ffmpeg"), stallLimit);
    }
    const std::optional<QString> text = decodeUtf8(process.readAllStandardOutput());
    co_return text ? parseEncoderList(*text) : QSet<QString>();
}

QSet<QString> FFmpegRunner::parseEncoderList(QStringView text) {
    // After the " ------" rule each line is "<6 flag chars> <name> <description>".
    QSet<QString> names;
    bool inList = false;
    for (QStringView line : text.split(u'\n')) {
        line = line.trimmed();
        if (!inList) {
            inList = line.startsWith(QStringLiteral("------"));
            continue;
        }
        const QList<QStringView> fields = line.split(u' ', Qt::SkipEmptyParts);
        if (fields.size() >= 2 && fields[0].size() == 6 &&
            QStringLiteral("VAS").contains(fields[0].front())) {
            names.insert(fields[1].toString());
        }
    }
    return names;
}
