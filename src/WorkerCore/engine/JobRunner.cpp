#include "engine/JobRunner.h"

#include "api/APIClient.h"
#include "api/APIError.h"
#include "api/DiskSpaceError.h"
#include "api/DownloadResume.h"
#include "api/InvalidJobIDError.h"
#include "async/CancelledError.h"
#include "async/Sleep.h"
#include "engine/ActiveJob.h"
#include "engine/ActiveJobsBroadcaster.h"
#include "engine/EncodingReporter.h"
#include "engine/EngineObserver.h"
#include "engine/FailureSummary.h"
#include "logging/DataSizeText.h"
#include "logging/LogStore.h"
#include "media/FFmpegInvocation.h"
#include "media/FFmpegRunner.h"
#include "media/RecipeRun.h"
#include "media/SourceRefusedError.h"
#include "media/SourceSniffer.h"
#include "platform/Directories.h"
#include "platform/DiskReservations.h"
#include "records/HistoryError.h"
#include "records/JobHistoryStore.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <memory>
#include <sqlite3.h>

namespace {

const QString kJobCategory = QStringLiteral("job");
const QString kDownload = QStringLiteral("download");
const QString kProgress = QStringLiteral("progress");
const QString kUpload = QStringLiteral("upload");
const QString kComplete = QStringLiteral("complete");
const QString kFail = QStringLiteral("fail");
using Attempt = std::function<QCoro::Task<void>()>;
constexpr int kCompletionAttempts = 3;
constexpr std::chrono::milliseconds kCompletionRetryWait{1000};
constexpr std::chrono::milliseconds kDiskWaitStep{500};

// The log line's description and the message for the server and the record.
// ffmpeg's failure is logged as its short reason, not as the error's debug form.
std::pair<QString, QString> describeFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const FFmpegRunner::ExecutionFailure& e) {
        const QString message = JobRunner::failureMessage(e);
        return {FailureSummary::shortReason(message), message};
    } catch (const std::exception& e) {
        return {describeError(e), JobRunner::failureMessage(e)};
    } catch (...) {
        return {QStringLiteral("unknown error"), QStringLiteral("unknown error")};
    }
}

// What made the recipe's own list unfit: "yuv420p10le, smpte2084, SAR 4:3, interlaced".
QString sourceTraits(const SourceFacts& source) {
    QStringList traits{source.pixelFormat};
    if (source.isHdr()) {
        traits << source.colorTransfer;
    }
    if (!source.hasSquarePixels()) {
        traits
            << QStringLiteral("SAR %1:%2").arg(source.sampleAspectNum).arg(source.sampleAspectDen);
    }
    if (source.isInterlaced()) {
        traits << QStringLiteral("interlaced");
    }
    return traits.join(QStringLiteral(", "));
}

// The answer a server gives to a second report of an ending it has already
// applied.
bool isAlreadyEnded(const APIError& error) {
    return error.kind() == APIError::Kind::clientError && error.statusCode() == 409;
}

bool isDuplicateRecord(const HistoryError& error) {
    return error.kind() == HistoryError::Kind::database &&
           (error.sqliteCode() == SQLITE_CONSTRAINT_PRIMARYKEY ||
            error.sqliteCode() == SQLITE_CONSTRAINT_UNIQUE);
}

} // namespace

bool JobRunner::isSafeJobID(const QString& id) {
    return !id.isEmpty() && id != QLatin1String(".") && id != QLatin1String("..") &&
           !id.contains(QLatin1Char('/')) && !id.contains(QChar(u'\0')) &&
           id.toUtf8().size() <= 255;
}

QString JobRunner::sourceFileName(const QString& fileName) {
    const QString last = fileName.section(QLatin1Char('/'), -1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot >= 0 ? last.mid(dot + 1) : QString();
    // Letters and digits only: ffmpeg reads "%d", "*" or "?" in a file name
    // as a pattern over other files.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9]{1,16}$"));
    return QStringLiteral("input.") +
           (plain.match(extension).hasMatch() ? extension : QStringLiteral("mov"));
}

QString JobRunner::failureMessage(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const FFmpegRunner::ExecutionFailure*>(&error)) {
        return FailureSummary::compose(QStringLiteral("ffmpeg exited %1").arg(failure->exitCode()),
                                       failure->stderrTail());
    }
    return describeError(error);
}

void JobRunner::upsertActive(const JobInputs& inputs, JobRecord::State state, int percent,
                             const QDateTime& startedAt) {
    m_deps.activeJobs().upsert(
        ActiveJob{inputs.id, inputs.fileName, inputs.type, state, percent, startedAt});
}

QCoro::Task<void> JobRunner::advance(QString jobID, JobRecord::State state, int percent,
                                     std::stop_token stop) {
    std::optional<JobRecord> record = m_deps.history().record(jobID);
    // A record a quit's recovery has failed stays failed: moved on, the next
    // start would report the job once more.
    if (record && record->state != JobRecord::State::failed) {
        record->state = state;
        m_deps.history().update(*record);
    }
    const APIClient& api = m_deps.api();
    const QString status = JobRecord::toString(state);
    // Named locals, not temporaries, inside co_await: g++ 12 mishandles those.
    Attempt report = [&api, jobID, percent, status, stop] {
        return api.reportProgress(jobID, percent, status, stop);
    };
    std::exception_ptr failure;
    try {
        co_await retrying(kProgress, jobID, std::move(report), stop);
    } catch (...) {
        failure = std::current_exception();
    }
    // A stage report is advice: an outage must not throw away the work done.
    // The upload and /complete/ have retries of their own; a final answer (a
    // rejected token, a job the server no longer knows) still ends the job.
    if (failure && (stop.stop_requested() || !RetryPolicy::isTransient(failure))) {
        std::rethrow_exception(failure);
    }
    if (failure) {
        m_deps.log().log(LogEvent::Level::warn, kJobCategory,
                         QStringLiteral("Stage report \"%1\" not delivered; going on: %2")
                             .arg(status, describeFailure(failure).first),
                         jobID);
    }
}

void JobRunner::markFailed(const QString& jobID, const QString& message) {
    try {
        if (std::optional<JobRecord> record = m_deps.history().record(jobID)) {
            record->state = JobRecord::State::failed;
            record->endedAt = QDateTime::currentDateTimeUtc();
            record->errorMessage = message;
            m_deps.history().update(*record);
        }
    } catch (...) {
        // The server has been told; a local bookkeeping error must not hide that.
    }
}

QCoro::Task<void> JobRunner::retrying(QString operation, QString jobID,
                                      std::function<QCoro::Task<void>()> attempt,
                                      std::stop_token stop) {
    const RetryPolicy policy = m_deps.retryPolicy();
    for (int attemptNumber = 1;; ++attemptNumber) {
        std::exception_ptr failure;
        try {
            co_await attempt();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        const std::optional<std::chrono::milliseconds> wait =
            policy.waitAfter(failure, attemptNumber);
        if (!wait || stop.stop_requested()) {
            std::rethrow_exception(failure); // final, or the job was cancelled
        }
        QString reason;
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            reason = describeCurrentException();
        }
        if (EngineObserver* observer = m_deps.observer()) {
            observer->requestRetried(operation);
        }
        m_deps.log().log(LogEvent::Level::warn, kJobCategory,
                         QStringLiteral("Retrying %1 in %2 s (attempt %3 of %4): %5")
                             .arg(operation)
                             .arg(qRound(double(wait->count()) / 1000.0))
                             .arg(attemptNumber + 1)
                             .arg(policy.maxAttempts)
                             .arg(reason),
                         jobID);
        co_await sleepFor(*wait, stop); // a cancel ends the wait at once
    }
}

void JobRunner::noteTransfer(EngineObserver::Direction direction, const QString& path) {
    if (EngineObserver* observer = m_deps.observer()) {
        observer->fileTransferred(direction, QFileInfo(path).size());
    }
}

bool JobRunner::alreadyFailed(const QString& jobID) const {
    try {
        const std::optional<JobRecord> record = m_deps.history().record(jobID);
        return record && record->state == JobRecord::State::failed;
    } catch (...) {
        return false; // unreadable: report as usual
    }
}

QCoro::Task<void> JobRunner::failurePath(const JobInputs& inputs, const QString& jobDirectory,
                                         std::exception_ptr error) {
    if (alreadyFailed(inputs.id) || !m_deps.takeEndReport(inputs.id)) {
        // Reported (and recorded, or about to be) by a quit's recovery: a
        // second report would only contradict it.
        m_deps.activeJobs().remove(inputs.id);
        if (!jobDirectory.isEmpty()) {
            QDir(jobDirectory).removeRecursively(); // a leftover folder is harmless
        }
        co_return;
    }
    const auto [description, message] = describeFailure(error);
    m_deps.log().log(LogEvent::Level::error, kJobCategory,
                     QStringLiteral("Job failed: ") + description, inputs.id,
                     FailureSummary::shortReason(message));
    if (message != description) {
        // The whole text (ffmpeg's last lines) as the server gets it.
        m_deps.log().log(LogEvent::Level::debug, kJobCategory, message, inputs.id);
    }
    try {
        // Not tied to the job's own stop token: a cancelled job must still reach
        // the server as failed (bounded by the client's idle limit).
        const APIClient& api = m_deps.api();
        const QString id = inputs.id;
        const QString text = message;
        int failsSent = 0;
        Attempt report = [&api, &failsSent, id, text]() -> QCoro::Task<void> {
            try {
                ++failsSent;
                co_await api.failJob(id, text);
            } catch (const APIError& error) {
                // An earlier /fail/ of ours was applied and its answer lost: the
                // job has ended on the server, there is nothing left to tell it.
                const bool ended =
                    isAlreadyEnded(error) || error.kind() == APIError::Kind::notFound;
                if (failsSent > 1 && ended) {
                    co_return;
                }
                throw;
            }
        };
        const std::stop_token never;
        co_await retrying(kFail, id, std::move(report), never);
    } catch (...) {
        // The report is best effort; the record below still says failed.
    }
    markFailed(inputs.id, message);
    m_deps.activeJobs().remove(inputs.id);
    if (!jobDirectory.isEmpty()) {
        QDir(jobDirectory).removeRecursively(); // a leftover folder is harmless
    }
}

QCoro::Task<void> JobRunner::run(JobInputs inputs, std::stop_token stop) {
    // Refused before the disk is touched: the id becomes a folder name, and one
    // such as "../.." would put the job (and its clean-up) outside the root.
    if (!isSafeJobID(inputs.id)) {
        m_deps.log().log(LogEvent::Level::error, kJobCategory,
                         QStringLiteral("Job failed: invalid job id"));
        try {
            co_await m_deps.api().failJob(inputs.id, QStringLiteral("invalid job id"));
        } catch (...) {
            // Ids no path can carry ("", ".", "..") cannot be reported at all.
        }
        throw InvalidJobIDError(inputs.id);
    }

    // A successful job's life shows in the log as well, not only its failures.
    m_deps.log().log(LogEvent::Level::info, kJobCategory,
                     QStringLiteral("Claimed %1 job for %2")
                         .arg(JobRecord::toString(inputs.type), inputs.fileName),
                     inputs.id);

    const QDateTime startedAt = QDateTime::currentDateTimeUtc();
    const QString jobDirectory = QDir(m_deps.scratchRoot()).filePath(inputs.id);
    const QString sourcePath = QDir(jobDirectory).filePath(sourceFileName(inputs.fileName));

    // A job that cannot even start is still reported, so the server can hand it
    // to another worker instead of waiting for this one for ever.
    std::exception_ptr startError;
    try {
        // Throws with the system's reason ("Permission denied"), not a bare "failed".
        Directories::makePath(jobDirectory);
        const JobRecord fresh{inputs.id, inputs.type, inputs.fileName, JobRecord::State::claimed,
                              startedAt};
        try {
            m_deps.history().insert(fresh);
        } catch (const HistoryError& error) {
            const std::optional<JobRecord> earlier =
                isDuplicateRecord(error) ? m_deps.history().record(inputs.id) : std::nullopt;
            if (!earlier || !hasEnded(earlier->state)) {
                throw;
            }
            // Requeued by the server after its run here ended: the row becomes
            // this run's; the earlier outcome stays in the log.
            m_deps.log().log(LogEvent::Level::warn, kJobCategory,
                             QStringLiteral("Server handed out this job again after it ended "
                                            "here; running it again"),
                             inputs.id);
            m_deps.history().update(fresh);
        }
    } catch (const HistoryError& error) {
        if (isDuplicateRecord(error)) {
            // The same job handed out again while in flight: its record stands.
            throw;
        }
        startError = std::current_exception();
    } catch (...) {
        startError = std::current_exception();
    }
    if (startError) {
        const auto [description, message] = describeFailure(startError);
        m_deps.log().log(LogEvent::Level::error, kJobCategory,
                         QStringLiteral("Job failed: ") + description, inputs.id,
                         FailureSummary::shortReason(message));
        try {
            co_await m_deps.api().failJob(inputs.id, message);
        } catch (...) {
            // Best effort, as on the failure path.
        }
        std::rethrow_exception(startError);
    }

    upsertActive(inputs, JobRecord::State::claimed, 0, startedAt);

    std::exception_ptr failure;
    EncodingReporter encoding(m_deps.api(), m_deps.activeJobs(), inputs, startedAt, 30, stop);
    bool encodingStarted = false;
    UploadResult uploaded;
    qint64 conversionSeconds = 0;
    try {
        co_await advance(inputs.id, JobRecord::State::downloading, 10, stop);
        upsertActive(inputs, JobRecord::State::downloading, 10, startedAt);

        // Retries resume where the last attempt stopped, when the server allows.
        DownloadResume resume;
        // A source that would not leave the reserve free is refused at once,
        // not found out by the job that fills the disk.
        resume.keepFree = m_deps.minimumFreeScratchBytes();
        DiskReservations* const reservations = m_deps.diskReservations();
        resume.reservations = reservations;
        // The space this job's source holds is free again once the job ends.
        const std::shared_ptr<void> booking(nullptr, [reservations, &resume](void*) {
            if (reservations != nullptr) {
                reservations->release(&resume);
            }
        });
        const APIClient& api = m_deps.api();
        LogStore& log = m_deps.log();
        bool waitLogged = false;
        Attempt download = [&api, &resume, &log, &waitLogged, id = inputs.id, sourcePath,
                            stop]() -> QCoro::Task<void> {
            for (;;) {
                try {
                    co_await api.downloadSource(id, sourcePath, stop, &resume);
                    co_return;
                } catch (const DiskSpaceError& error) {
                    if (error.kind() != DiskSpaceError::Kind::waitForOthers) {
                        throw;
                    }
                    // Fits once other jobs end: waiting is no failed attempt.
                    if (!waitLogged) {
                        log.log(LogEvent::Level::info, QStringLiteral("disk"), error.description(),
                                id);
                        waitLogged = true;
                    }
                }
                co_await sleepFor(kDiskWaitStep, stop);
            }
        };
        co_await retrying(kDownload, inputs.id, std::move(download), stop);
        noteTransfer(EngineObserver::Direction::download, sourcePath);

        // A playlist or manifest would have the tools read the files it names.
        if (const std::optional<QString> kind = SourceSniffer::referenceKindOfFile(sourcePath)) {
            throw SourceRefusedError(*kind);
        }

        co_await advance(inputs.id, JobRecord::State::encoding, 30, stop);
        upsertActive(inputs, JobRecord::State::encoding, 30, startedAt);

        QString outputPath;
        FFmpegInvocation::Op op = FFmpegInvocation::PreviewProxy400p{sourcePath, QString()};
        switch (inputs.type) {
        case JobRecord::JobType::prores:
            outputPath = QDir(jobDirectory).filePath(QStringLiteral("output.mov"));
            op = FFmpegInvocation::ProresVideoToolbox{sourcePath, outputPath, inputs.preserveAudio};
            break;
        case JobRecord::JobType::thumbnail:
            outputPath = QDir(jobDirectory).filePath(QStringLiteral("thumbnail.jpg"));
            op = FFmpegInvocation::ThumbnailFrame50{sourcePath, outputPath};
            break;
        case JobRecord::JobType::preview:
            outputPath = QDir(jobDirectory).filePath(QStringLiteral("preview.mp4"));
            op = FFmpegInvocation::PreviewProxy400p{sourcePath, outputPath};
            break;
        }

        // ffprobe runs alongside the encode instead of before it: its facts
        // (duration, and whether the source needs an adapted list) arrive
        // while ffmpeg already works.
        encodingStarted = true;
        const std::function<void(double)> onFraction = [&encoding](double fraction) {
            encoding.report(30 + int(fraction * 35)); // no duration: it stays at 30
        };
        std::exception_ptr ffmpegFailure;
        RecipeRun::Outcome recipe;
        try {
            recipe = co_await RecipeRun::run(m_deps.ffmpeg(), op, onFraction, stop);
        } catch (...) {
            ffmpegFailure = std::current_exception();
        }
        co_await encoding.finish();
        encodingStarted = false;
        if (ffmpegFailure) {
            std::rethrow_exception(ffmpegFailure);
        }
        if (recipe.adapted && recipe.source) {
            m_deps.log().log(LogEvent::Level::info, kJobCategory,
                             QStringLiteral("Recipe adapted to the source (%1)")
                                 .arg(sourceTraits(*recipe.source)),
                             inputs.id);
        }
        if (inputs.type == JobRecord::JobType::thumbnail) {
            m_deps.log().log(LogEvent::Level::info, kJobCategory,
                             recipe.fromLastFrame
                                 ? QStringLiteral("Thumbnail taken from the last frame: the clip "
                                                  "has no frame 50")
                                 : QStringLiteral("Thumbnail taken from frame 50"),
                             inputs.id);
        }

        co_await advance(inputs.id, JobRecord::State::uploading, 70, stop);
        upsertActive(inputs, JobRecord::State::uploading, 70, startedAt);

        // Each attempt sends the whole file again, with a fresh boundary.
        Attempt upload = [&api, &uploaded, id = inputs.id, outputPath,
                          stop]() -> QCoro::Task<void> {
            uploaded = co_await api.uploadOutput(id, outputPath, stop);
        };
        co_await retrying(kUpload, inputs.id, std::move(upload), stop);
        noteTransfer(EngineObserver::Direction::upload, outputPath);

        co_await advance(inputs.id, JobRecord::State::completing, 90, stop);
        upsertActive(inputs, JobRecord::State::completing, 90, startedAt);

        conversionSeconds = startedAt.secsTo(QDateTime::currentDateTimeUtc());
        // Not cancellable: a cancel that cut this request could not tell whether
        // the server had already taken the job as complete. Bounded by the idle
        // limit like every request.
        if (!m_deps.takeEndReport(inputs.id)) {
            throw CancelledError(); // a quit's recovery has reported it failed
        }
        const UploadResult result = uploaded;
        int completesSent = 0;
        bool serverHadIt = false;
        Attempt complete = [&api, &completesSent, &serverHadIt, id = inputs.id, result,
                            conversionSeconds]() -> QCoro::Task<void> {
            try {
                ++completesSent;
                co_await api.completeJob(id, result.s3Key, result.fileSize, conversionSeconds);
            } catch (const APIError& error) {
                // An earlier /complete/ of ours reached the server but its answer
                // was lost: "already completed" then confirms it, never refutes it.
                if (completesSent > 1 && isAlreadyEnded(error)) {
                    serverHadIt = true;
                    co_return;
                }
                throw;
            }
        };
        const std::stop_token never;
        co_await retrying(kComplete, inputs.id, std::move(complete), never);
        if (serverHadIt) {
            m_deps.log().log(
                LogEvent::Level::info, kJobCategory,
                QStringLiteral("Server already had the completion (its first answer was lost)"),
                inputs.id);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (encodingStarted) {
        co_await encoding.finish();
    }
    if (failure) {
        co_await failurePath(inputs, jobDirectory, failure);
        std::rethrow_exception(failure);
    }

    // The server has accepted the job as complete; a local bookkeeping error
    // from here on is no job failure, and the record must not stay in a stage
    // the next start would report to the server as failed.
    co_await recordCompletion(inputs.id, uploaded, conversionSeconds);
    m_deps.log().log(LogEvent::Level::info, kJobCategory,
                     QStringLiteral("Completed in %1 s, uploaded %2 as %3")
                         .arg(conversionSeconds)
                         .arg(DataSizeText::format(uploaded.fileSize), uploaded.s3Key),
                     inputs.id);
    m_deps.activeJobs().remove(inputs.id);
    QDir(jobDirectory).removeRecursively(); // a leftover folder is harmless
}

QCoro::Task<void> JobRunner::recordCompletion(QString jobID, UploadResult uploaded,
                                              qint64 conversionSeconds) {
    const QDateTime endedAt = QDateTime::currentDateTimeUtc();
    for (int attempt = 1;; ++attempt) {
        try {
            if (std::optional<JobRecord> record = m_deps.history().record(jobID)) {
                record->state = JobRecord::State::completed;
                record->endedAt = endedAt;
                record->outputS3Key = uploaded.s3Key;
                record->outputSizeBytes = uploaded.fileSize;
                record->durationSeconds = conversionSeconds;
                m_deps.history().update(*record);
            }
            co_return;
        } catch (const std::exception& error) {
            // Another program may hold the database for a while (the store
            // already waits for a lock); try again a few times before giving up.
            m_deps.log().log(
                LogEvent::Level::warn, QStringLiteral("history"),
                QStringLiteral("Job completed, but its history record could not be updated "
                               "(attempt %1 of %2): %3")
                    .arg(attempt)
                    .arg(kCompletionAttempts)
                    .arg(describeError(error)),
                jobID);
            if (attempt >= kCompletionAttempts) {
                co_return;
            }
        }
        co_await sleepFor(kCompletionRetryWait, {});
    }
}
