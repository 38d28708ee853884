// The worker's cost beyond ffmpeg, in interleaved rounds against baselines in
// the same run:
// - one preview job through the worker against the same steps by hand (curl
//   and the bare ffmpeg command), on an idle machine and with both cores kept
//   busy by encodes at the worker's ffmpeg priority;
// - batches of thumbnail jobs on 1 s clips through the whole engine at
//   concurrency 2 against the bare transfers and tool runs of the same jobs in
//   two lanes: the difference per job is the worker's fixed cost.
// Prints `name: value` lines on stdout; everything else goes to stderr.
#include "BenchFigures.h"
#include "CpuLoad.h"
#include "api/APIClient.h"
#include "api/ClaimedJob.h"
#include "api/UploadResult.h"
#include "async/Sleep.h"
#include "config/Settings.h"
#include "engine/ActiveJobsBroadcaster.h"
#include "engine/JobCoordinator.h"
#include "engine/JobRunner.h"
#include "graph/AppDeps.h"
#include "logging/LogStore.h"
#include "media/FFmpegInvocation.h"
#include "media/FFmpegRunner.h"
#include "records/JobHistoryStore.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

const QString kToken = QStringLiteral("bench-token");
const QString kFFmpeg = QStringLiteral("/usr/bin/ffmpeg");
const QString kFFprobe = QStringLiteral("/usr/bin/ffprobe");
constexpr int kThumbnailsPerRound = 40;
constexpr int kConcurrency = 2;

[[noreturn]] void fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

double secondsSince(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e9;
}

// Runs a child to its end; gives its standard output, throws on a launch
// failure or a non-zero exit.
QCoro::Task<QByteArray> runChild(QString program, QStringList arguments) {
    QProcess child;
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.setStandardInputFile(QProcess::nullDevice());
    if (program == kFFmpeg) {
        // The priority the worker gives its own ffmpeg children.
        child.setChildProcessModifier([] { applyProcessPriority(ProcessPriority::low); });
    }
    bool launchFailed = false;
    QObject::connect(&child, &QProcess::errorOccurred, &child, [&](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            launchFailed = true;
            // No finished() follows a failed launch; end the wait here instead.
            QMetaObject::invokeMethod(
                &child, [&child] { emit child.finished(-1, QProcess::CrashExit); },
                Qt::QueuedConnection);
        }
    });
    child.start(program, arguments);
    co_await qCoro(&child, &QProcess::finished);
    if (launchFailed) {
        fail(QStringLiteral("cannot start %1: %2").arg(program, child.errorString()));
    }
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        fail(QStringLiteral("%1 %2 exited with %3: %4")
                 .arg(program, arguments.value(0))
                 .arg(child.exitCode())
                 .arg(QString::fromUtf8(child.readAllStandardError().trimmed())));
    }
    co_return child.readAllStandardOutput();
}

QCoro::Task<void> generateClip(QString path, QString seconds, QString size, QString rate) {
    const QStringList arguments = {
        "-hide_banner", "-nostdin", "-loglevel", "error",
        "-f",           "lavfi",    "-i",        "testsrc2=size=" + size + ":rate=" + rate,
        "-f",           "lavfi",    "-i",        "sine=frequency=440:sample_rate=48000",
        "-t",           seconds,    "-pix_fmt",  "yuv420p",
        "-c:v",         "libx264",  "-c:a",      "aac",
        "-shortest",    "-y",       path};
    co_await runChild(kFFmpeg, arguments);
}

// curl's common options: quiet, failing on HTTP errors with the body shown.
QStringList curlArguments(QStringList rest) {
    QStringList arguments = {"-sS", "--fail-with-body", "-H", "Authorization: Worker " + kToken};
    arguments += rest;
    return arguments;
}

QCoro::Task<QByteArray> curlJSON(QString url, QByteArray json) {
    const QStringList arguments =
        curlArguments({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                       QString::fromUtf8(json), url});
    co_return co_await runChild(QStringLiteral("curl"), arguments);
}

QByteArray claimBody(const QUuid& workerID) {
    return QJsonDocument(
               QJsonObject{{"worker_id", workerID.toString(QUuid::WithoutBraces).toUpper()},
                           {"worker_name", "bench-by-hand"},
                           {"worker_platform", JobCoordinator::workerPlatform()}})
        .toJson(QJsonDocument::Compact);
}

QStringList downloadArguments(const QString& destination, const QString& url) {
    return curlArguments({"-o", destination, url});
}

QStringList curlUploadArguments(const QString& file, qint64 size, const QString& url) {
    return curlArguments(
        {"-F", QStringLiteral("file_size=%1").arg(size), "-F", "file=@" + file, url});
}

QStringList previewArguments(const QString& input, const QString& output) {
    return FFmpegInvocation(FFmpegInvocation::PreviewProxy400p{input, output}).arguments();
}

QByteArray completeBody(const UploadResult& uploaded, qint64 seconds) {
    return QJsonDocument(QJsonObject{{"output_s3_key", uploaded.s3Key},
                                     {"output_file_size", uploaded.fileSize},
                                     {"conversion_duration_seconds", seconds}})
        .toJson(QJsonDocument::Compact);
}

// The same exchanges and the same ffmpeg command the worker runs, done with
// curl and a bare ffmpeg. Gives the seconds from the claim to the completion.
QCoro::Task<double> byHand(QString base, QString workDir) {
    QElapsedTimer timer;
    timer.start();
    const QString claimURL = base + "/api/workers/claim-job/";
    const QByteArray claimResponse = co_await curlJSON(claimURL, claimBody(QUuid::createUuid()));
    const ClaimedJob claimed = ClaimedJob::fromJson(claimResponse);
    const std::optional<JobInputs> inputs = JobCoordinator::jobInputs(claimed);
    if (!inputs || inputs->type != JobRecord::JobType::preview) {
        fail("by-hand claim gave no preview job: " + QString::fromUtf8(claimResponse));
    }
    const QString jobURL = base + "/api/workers/jobs/" + inputs->id + "/";
    const QString input = QDir(workDir).filePath(JobRunner::sourceFileName(inputs->fileName));
    const QString output = QDir(workDir).filePath(QStringLiteral("preview.mp4"));

    const QStringList download = downloadArguments(input, jobURL + "download/");
    co_await runChild(QStringLiteral("curl"), download);

    const QStringList ffmpegArguments = previewArguments(input, output);
    co_await runChild(kFFmpeg, ffmpegArguments);

    const qint64 size = QFileInfo(output).size();
    const QStringList uploadArguments = curlUploadArguments(output, size, jobURL + "upload/");
    const QByteArray uploadResponse = co_await runChild(QStringLiteral("curl"), uploadArguments);
    const UploadResult uploaded = UploadResult::fromJson(uploadResponse);

    const QByteArray complete = completeBody(uploaded, qint64(secondsSince(timer)));
    const QString completeURL = jobURL + "complete/";
    co_await curlJSON(completeURL, complete);
    const double seconds = secondsSince(timer);

    QFile::remove(input);
    QFile::remove(output);
    co_return seconds;
}

// The worker's own path: its client's claim, the claim's mapping, one runner.
QCoro::Task<double> throughWorker(const AppDeps& deps) {
    QElapsedTimer timer;
    timer.start();
    const ClaimedJob claimed = co_await deps.api().claimJob(
        QUuid::createUuid(), QStringLiteral("bench-worker"), JobCoordinator::workerPlatform());
    const std::optional<JobInputs> inputs = JobCoordinator::jobInputs(claimed);
    if (!inputs || inputs->type != JobRecord::JobType::preview) {
        fail(QStringLiteral("worker claim gave no preview job"));
    }
    JobRunner runner(deps);
    co_await runner.run(*inputs);
    co_return secondsSince(timer);
}

// Every job must have ended completed on the server, as its summary says.
void checkSummary(const QString& path, int expected) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail("no server summary at " + path);
    }
    const QJsonObject summary = QJsonDocument::fromJson(file.readAll()).object();
    for (const QJsonValue& job : summary.value("jobs").toArray()) {
        const QJsonObject fields = job.toObject();
        if (fields.value("state").toString() != u"completed") {
            fail(QStringLiteral("server job %1 ended %2: %3")
                     .arg(fields.value("id").toString(), fields.value("state").toString(),
                          fields.value("error_message").toString()));
        }
    }
    const int completed = summary.value("counts").toObject().value("completed").toInt();
    if (completed != expected) {
        fail(QStringLiteral("server completed %1 jobs, expected %2").arg(completed).arg(expected));
    }
}

// A development server on its own queue; stopped (and its summary checked)
// when the bench is done with it.
class DevServer {
public:
    DevServer(QString jobsDir, QString workDir)
        : m_jobsDir(std::move(jobsDir))
        , m_workDir(std::move(workDir)) {}

    QCoro::Task<QString> start() {
        QDir().mkpath(m_workDir + "/uploads");
        m_process.setReadChannel(QProcess::StandardOutput);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(KW_DEVSERVER),
                        {"--port", "0", "--token", kToken, "--jobs-dir", m_jobsDir, "--output-dir",
                         m_workDir + "/uploads", "--summary", summaryPath()});
        while (!m_process.canReadLine()) {
            if (m_process.state() == QProcess::NotRunning) {
                fail("kestrel-devserver did not start: " + m_process.errorString());
            }
            m_process.waitForReadyRead(10000); // start-up only, never measured
        }
        const QByteArray first = m_process.readLine().trimmed();
        const QByteArray prefix = "listening on ";
        if (!first.startsWith(prefix)) {
            fail("kestrel-devserver said: " + QString::fromUtf8(first));
        }
        co_return QString::fromUtf8(first.mid(prefix.size()));
    }

    // Every job must have ended completed on the server.
    void finish(int expected) {
        m_process.terminate();
        m_process.waitForFinished(10000);
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            fail(QStringLiteral("kestrel-devserver did not stop"));
        }
        checkSummary(summaryPath(), expected);
        QDir(m_workDir + "/uploads").removeRecursively();
    }

private:
    QString summaryPath() const { return m_workDir + "/summary.json"; }

    QString m_jobsDir;
    QString m_workDir;
    QProcess m_process;
};

// The services one worker needs, against one server.
struct Worker {
    Worker(const QString& base, const QString& dir)
        : made(QDir().mkpath(dir + "/scratch"))
        , api(QUrl(base), kToken)
        , ffmpeg(kFFmpeg, kFFprobe)
        , history(dir + "/history.sqlite")
        , log(dir + "/logs", 1000, 14)
        , deps(api, ffmpeg, history, log, dir + "/scratch", activeJobs) {
        // As the application runs its tools: confined where the kernel allows.
        ffmpeg.setSandbox(ToolSandbox(ToolSandboxMode::automatic, ToolSandbox::detectSupport(),
                                      ToolSandbox::Limits{}));
    }

    bool made; // first: the folders exist before the history opens
    APIClient api;
    FFmpegRunner ffmpeg;
    JobHistoryStore history;
    LogStore log;
    ActiveJobsBroadcaster activeJobs;
    AppDeps deps;
};

// Seconds for the whole engine to take every job of the server's queue at
// the bench's concurrency, from the start of polling to the last job's end.
QCoro::Task<double> engineBatch(QString base, QString dir) {
    Worker worker(base, dir);
    Settings settings = Settings::makeDefault();
    settings.serverURL = QUrl(base);
    settings.workerName = QStringLiteral("bench-engine");
    settings.maxConcurrency = kConcurrency;
    settings.pollInterval = 1;
    settings.minimumFreeScratchMB = 0;
    JobCoordinator coordinator(worker.deps, settings);
    bool drained = false;
    QObject::connect(&coordinator, &JobCoordinator::claimAnsweredNoJob, &coordinator,
                     [&drained] { drained = true; });
    QElapsedTimer timer;
    timer.start();
    coordinator.start();
    // Polled: an awaited signal with a timeout, re-armed in a loop, has been
    // seen to fire into a finished wait.
    while (!drained || coordinator.activeRunners() > 0) {
        co_await sleepFor(std::chrono::milliseconds(1), {});
    }
    const double seconds = secondsSince(timer);
    coordinator.stop();
    while (!coordinator.isIdle()) {
        co_await sleepFor(std::chrono::milliseconds(10), {});
    }
    co_return seconds;
}

// The bare work of the same jobs: claimed and completed untimed; timed, the
// download, the source probe, the ffmpeg run and the upload of each, in
// as many lanes as the engine has slots.
QCoro::Task<double> bareBatch(QString base, QString dir, int jobs) {
    Worker worker(base, dir);
    QList<JobInputs> claimed;
    for (int i = 0; i < jobs; ++i) {
        const ClaimedJob answer = co_await worker.api.claimJob(
            QUuid::createUuid(), QStringLiteral("bench-bare"), JobCoordinator::workerPlatform());
        const std::optional<JobInputs> inputs = JobCoordinator::jobInputs(answer);
        if (!inputs) {
            fail("bare claim gave no job");
        }
        claimed.append(*inputs);
    }
    QList<UploadResult> uploads(jobs);
    auto lane = [&](int first) -> QCoro::Task<void> {
        for (int i = first; i < jobs; i += kConcurrency) {
            const JobInputs& inputs = claimed[i];
            const QString source = dir + QStringLiteral("/scratch/in-%1.mp4").arg(i);
            const QString output = dir + QStringLiteral("/scratch/out-%1.jpg").arg(i);
            co_await worker.api.downloadSource(inputs.id, source);
            // The probe the worker runs: duration and the source's facts.
            const std::optional<SourceFacts> facts = co_await worker.ffmpeg.probeSource(source);
            const std::optional<double> duration = facts ? facts->duration : std::nullopt;
            const FFmpegInvocation thumbnail(FFmpegInvocation::ThumbnailFrame50{source, output});
            const std::function<void(double)> ignore = [](double) {};
            co_await worker.ffmpeg.run(thumbnail, duration, ignore);
            uploads[i] = co_await worker.api.uploadOutput(inputs.id, output);
            QFile::remove(source);
            QFile::remove(output);
        }
    };
    QElapsedTimer timer;
    timer.start();
    std::vector<QCoro::Task<void>> running;
    for (int first = 0; first < kConcurrency; ++first) {
        running.push_back(lane(first));
    }
    for (QCoro::Task<void>& task : running) {
        co_await task;
    }
    const double seconds = secondsSince(timer);
    for (int i = 0; i < jobs; ++i) {
        co_await worker.api.completeJob(claimed[i].id, uploads[i].s3Key, uploads[i].fileSize, 1);
    }
    co_return seconds;
}

QCoro::Task<void> previewRounds(const QString& temp, BenchFigures& figures) {
    const QString jobsDir = temp + "/preview-jobs";
    const QString handDir = temp + "/by-hand";
    QDir().mkpath(jobsDir);
    QDir().mkpath(handDir);
    std::fprintf(stderr, "generating the 10 s 1080p clip\n");
    const QString clip = temp + "/clip.mp4";
    co_await generateClip(clip, QStringLiteral("10"), QStringLiteral("1920x1080"),
                          QStringLiteral("25"));
    const int rounds = BenchFigures::rounds();
    // One job per measured run, each claimed from the same queue.
    const int jobs = 2 * 2 * rounds;
    for (int i = 0; i < jobs; ++i) {
        const QString name = QStringLiteral("preview-%1.mp4").arg(i + 1, 3, 10, QLatin1Char('0'));
        if (!QFile::copy(clip, QDir(jobsDir).filePath(name))) {
            fail("cannot copy the clip to " + name);
        }
    }
    DevServer server(jobsDir, temp + "/preview-server");
    const QString base = co_await server.start();
    Worker worker(base, temp + "/preview-worker");
    CpuLoad load;
    for (const bool loaded : {false, true}) {
        const QString condition = loaded ? QStringLiteral("loaded") : QStringLiteral("idle");
        if (loaded) {
            load.start(2, ProcessPriority::low);
        }
        for (int round = 0; round < rounds; ++round) {
            double w = 0;
            double h = 0;
            if (round % 2 == 0) {
                w = co_await throughWorker(worker.deps);
                h = co_await byHand(base, handDir);
            } else {
                h = co_await byHand(base, handDir);
                w = co_await throughWorker(worker.deps);
            }
            std::fprintf(stderr, "preview %s round %d: worker %.3f s, by hand %.3f s\n",
                         qPrintable(condition), round + 1, w, h);
            figures.add("job.preview." + condition + ".worker_seconds", w);
            figures.add("job.preview." + condition + ".by_hand_seconds", h);
            figures.add("job.preview." + condition + ".overhead_ratio", w / h);
        }
        load.stop();
    }
    server.finish(jobs);
}

QCoro::Task<void> thumbnailRounds(const QString& temp, BenchFigures& figures) {
    const QString jobsDir = temp + "/thumbnail-jobs";
    QDir().mkpath(jobsDir);
    std::fprintf(stderr, "generating the 1 s clip\n");
    const QString clip = temp + "/short.mp4";
    // 60 frames a second, since a thumbnail is frame 50; a small picture, so
    // the tool runs are short and the worker's own cost stands out of their noise.
    co_await generateClip(clip, QStringLiteral("1"), QStringLiteral("640x360"),
                          QStringLiteral("60"));
    for (int i = 0; i < kThumbnailsPerRound; ++i) {
        const QString name = QStringLiteral("thumbnail-%1.mp4").arg(i + 1, 3, 10, QLatin1Char('0'));
        if (!QFile::copy(clip, QDir(jobsDir).filePath(name))) {
            fail("cannot copy the clip to " + name);
        }
    }
    const int rounds = BenchFigures::rounds();
    for (int round = 0; round < rounds; ++round) {
        double engine = 0;
        double bare = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const QString dir = temp + QStringLiteral("/thumbnails-%1-%2").arg(round).arg(turn);
            DevServer server(jobsDir, dir + "/server");
            const QString base = co_await server.start();
            if ((turn == 0) == (round % 2 == 0)) {
                engine = co_await engineBatch(base, dir + "/engine");
            } else {
                bare = co_await bareBatch(base, dir + "/bare", kThumbnailsPerRound);
            }
            server.finish(kThumbnailsPerRound);
            QDir(dir).removeRecursively();
        }
        // Lane time per job: each slot ran jobs / concurrency of them.
        const double fixedCostMs =
            (engine - bare) * 1000.0 * kConcurrency / double(kThumbnailsPerRound);
        std::fprintf(stderr, "thumbnails round %d: engine %.3f s, bare %.3f s\n", round + 1, engine,
                     bare);
        figures.add("job.thumbnail.engine_seconds", engine);
        figures.add("job.thumbnail.bare_seconds", bare);
        figures.add("job.fixed_cost_ms", fixedCostMs);
    }
}

QCoro::Task<void> runBench() {
    QTemporaryDir temp;
    if (!temp.isValid()) {
        fail("cannot create a temporary folder: " + temp.errorString());
    }
    BenchFigures figures;
    const QString only = qEnvironmentVariable("KW_BENCH_JOB");
    if (only.isEmpty() || only == u"preview") {
        co_await previewRounds(temp.path(), figures);
        for (const QString& condition : {QStringLiteral("idle"), QStringLiteral("loaded")}) {
            figures.print("job.preview." + condition + ".worker_seconds", 3);
            figures.print("job.preview." + condition + ".by_hand_seconds", 3);
            figures.print("job.preview." + condition + ".overhead_ratio", 3);
        }
    }
    if (only.isEmpty() || only == u"thumbnail") {
        co_await thumbnailRounds(temp.path(), figures);
        BenchFigures::printValue("job.thumbnail.jobs", kThumbnailsPerRound * BenchFigures::rounds(),
                                 0);
        figures.print("job.thumbnail.engine_seconds", 3);
        figures.print("job.thumbnail.bare_seconds", 3);
        figures.print("job.fixed_cost_ms", 1);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto run = []() -> QCoro::Task<void> {
        int status = 0;
        try {
            co_await runBench();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "job bench failed: %s\n", error.what());
            status = 1;
        } catch (...) {
            std::fprintf(stderr, "job bench failed\n");
            status = 1;
        }
        QCoreApplication::exit(status);
    };
    QTimer::singleShot(0, &app, [&] { run(); });
    return app.exec();
}
