/*
 * Derives what the Now tab shows from the engine's status and active-job streams and from the
 * health and battery inputs. Each input handler stores its value, calls refresh() to recompute
 * pill kind, pill text, isRunning and isPaused from all stored state, then emits statusChanged.
 * Job-list updates emit activeJobsChanged and refresh only while a drain is pending or has just
 * ended. The drain field is shared: finishJobsThenPause and quitWhenJobsFinish set it, job-list
 * and status updates end a thenPause, and Start ends a thenQuit. Control actions call the engine
 * and set no display field themselves, except where a drain is set.
 */
#include "now/NowTabViewModel.h"

#include "engine/EngineControlling.h"
#include "metrics/EngineStatusText.h"
#include "now/DisplayText.h"

#include <algorithm>

namespace {

// "1 job" / "2 jobs".
QString jobCount(qsizetype jobs) {
    // Every count other than one takes the plural, zero included; refresh calls this only with
    // jobs above zero.
    return jobs == 1 ? QStringLiteral("1 job") : QStringLiteral("%1 jobs").arg(jobs);
}

} // namespace

NowTabViewModel::NowTabViewModel(EngineControlling& engine, qint64 maxConcurrency, QObject* parent,
                                 std::function<void()> quitWhenJobsFinish)
    : QObject(parent)
    , m_engine(engine)
    , m_maxConcurrency(maxConcurrency)
    , m_quitWhenJobsFinish(std::move(quitWhenJobsFinish)) {
    // `this` as context: the engine drops both receivers when the model goes away.
    m_engine.statusUpdates(this, [this](const EngineStatus& status) { applyStatus(status); });
    // Each update replaces the whole list, so the count is always the latest one; with jobs 2,
    // then 1, then 0 under thenPause, the update carrying 0 ends the drain and the pill falls back
    // to the paused wording.
    m_engine.activeJobUpdates(this, [this](const QList<ActiveJob>& jobs) {
        m_activeJobs = jobs;
        const bool drained = m_activeJobs.isEmpty() && m_drain == Drain::thenPause;
        if (drained) {
            m_drain = Drain::none; // done: what is left is an ordinary pause
        }
        emit activeJobsChanged();
        // The pill counts the jobs while draining.
        if (drained || m_drain != Drain::none) {
            refresh();
            emit statusChanged();
        }
    });
}

QString NowTabViewModel::mainButtonTitle() const {
    if (!m_isRunning) {
        return QStringLiteral("Start");
    }
    return m_isPaused ? QStringLiteral("Resume") : QStringLiteral("Pause");
}

QString NowTabViewModel::emptyStateDescription() const {
    if (m_isPaused) {
        return QStringLiteral("Polling is paused.");
    }
    return m_isRunning ? QStringLiteral("Polling is active.")
                       : QStringLiteral("Polling is stopped.");
}

// Returns early on an equal value so no redundant statusChanged is sent; the limit appears only in
// the working pill's "of N".
void NowTabViewModel::setMaxConcurrency(qint64 maxConcurrency) {
    if (maxConcurrency == m_maxConcurrency) {
        return;
    }
    m_maxConcurrency = maxConcurrency;
    refresh();
    emit statusChanged();
}

QString NowTabViewModel::disconnectQuestion() const {
    // Counts the latest job list, not the status's active figure, so the question matches the
    // cards shown.
    const qsizetype jobs = m_activeJobs.size();
    if (jobs == 0) {
        return {};
    }
    return jobs == 1 ? QStringLiteral("Disconnect and fail the running job?")
                     : QStringLiteral("Disconnect and fail %1 running jobs?").arg(jobs);
}

void NowTabViewModel::applyStatus(const EngineStatus& status) {
    // A thenPause drain lives only while the engine stays paused; clearing it before refresh keeps
    // "Finishing …" off the pill of an engine that claims again.
    if (m_drain == Drain::thenPause && status.kind != EngineStatus::Kind::paused) {
        m_drain = Drain::none; // resumed, started or stopped since
    }
    m_status = status;
    refresh();
    emit statusChanged();
}

void NowTabViewModel::applyHealth(std::optional<QDateTime> failingSince, QString proxyFault) {
    // Redrawn at every poll outcome, also with the same first failure: the
    // text gains the date once that failure is no longer today.
    m_failingSince = std::move(failingSince);
    // refresh reads the proxy fault only alongside a failure date, so a cleared failure drops the
    // fault as well.
    m_proxyFault = m_failingSince ? std::move(proxyFault) : QString();
    refresh();
    emit statusChanged();
}

void NowTabViewModel::applyPausedOnBattery(bool pausedOnBattery) {
    // Equal values return early; the flag changes only the plain paused wording, and a pending
    // thenPause with jobs left still outranks it.
    if (pausedOnBattery == m_pausedOnBattery) {
        return;
    }
    m_pausedOnBattery = pausedOnBattery;
    refresh();
    emit statusChanged();
}

// Two steps: the status kind picks the base values, then a thenQuit drain overrides kind and text
// whatever that status is.
void NowTabViewModel::refresh() {
    const qsizetype jobs = m_activeJobs.size();
    switch (m_status.kind) {
    case EngineStatus::Kind::running:
        m_isRunning = true;
        m_isPaused = false;
        // A failing run of claims outranks the job count: with active 2 and a failure date set,
        // the pill shows the unreachable text rather than "Working: 2 of 4".
        if (m_failingSince) {
            m_pillKind = PillKind::unreachable;
            m_pillText =
                unreachableText(*m_failingSince, QDateTime::currentDateTime(), m_proxyFault);
        } else {
            m_pillKind = PillKind::working;
            // The engine's active count against the configured limit: active 2 and limit 4 give
            // "Working: 2 of 4"; active 0 gives the no-jobs wording.
            m_pillText =
                m_status.active != 0
                    ? QStringLiteral("Working: %1 of %2").arg(m_status.active).arg(m_maxConcurrency)
                    : QStringLiteral("Polling \u2014 no jobs");
        }
        break;
    case EngineStatus::Kind::error:
        // The engine goes on polling in error (a rejected token, a full disk):
        // the controls are those of a running engine.
        m_pillKind = PillKind::error;
        m_pillText = QStringLiteral("Error: ") + m_status.errorText;
        m_isRunning = true;
        m_isPaused = false;
        break;
    case EngineStatus::Kind::paused:
        m_pillKind = PillKind::paused;
        // Needs both the pending drain and jobs left; e.g. 2 jobs give "Finishing 2 jobs, then
        // pausing".
        if (m_drain == Drain::thenPause && jobs > 0) {
            m_pillText = QStringLiteral("Finishing %1, then pausing").arg(jobCount(jobs));
        } else if (m_pausedOnBattery) {
            m_pillText = QStringLiteral("Paused \u2014 on battery");
        } else {
            m_pillText = QStringLiteral("Paused");
        }
        // Paused still counts as running, so the main button reads Resume and Disconnect stays
        // shown.
        m_isRunning = true;
        m_isPaused = true;
        break;
    case EngineStatus::Kind::stopped:
        m_pillKind = PillKind::idle;
        m_pillText = QStringLiteral("Idle");
        m_isRunning = false;
        m_isPaused = false;
        break;
    }
    // Applies over every status kind, stopped included: 3 jobs give "Quitting when 3 jobs finish",
    // 1 job the singular, 0 jobs "Quitting…".
    if (m_drain == Drain::thenQuit) {
        m_pillKind = PillKind::paused;
        m_pillText = jobs == 1  ? QStringLiteral("Quitting when 1 job finishes")
                     : jobs > 1 ? QStringLiteral("Quitting when %1 jobs finish").arg(jobs)
                                : QStringLiteral("Quitting\u2026");
    }
}

void NowTabViewModel::togglePause() {
    if (m_engine.status().kind == EngineStatus::Kind::paused) {
        m_engine.resume();
    } else {
        m_engine.pause();
    }
}

void NowTabViewModel::pressMainButton() {
    // m_isRunning is the state of the last refresh, so the choice follows what the button showed,
    // while togglePause then rereads the engine.
    if (m_isRunning) {
        togglePause();
    } else {
        if (m_drain == Drain::thenQuit) {
            m_drain = Drain::none; // started again: the operator stays
        }
        m_engine.start();
    }
}

void NowTabViewModel::disconnectEngine() {
    m_engine.stop();
}

void NowTabViewModel::finishJobsThenPause() {
    // A pending quit is never downgraded to a pause. With no jobs in flight the drain stays none
    // and this is a plain pause.
    if (m_drain == Drain::thenQuit) {
        return;
    }
    m_drain = m_activeJobs.isEmpty() ? Drain::none : Drain::thenPause;
    // Pausing stops claims only: the jobs in flight run to their end.
    if (m_engine.status().kind == EngineStatus::Kind::paused) {
        refresh();
        emit statusChanged();
    } else {
        m_engine.pause();
    }
}

void NowTabViewModel::quitWhenJobsFinish() {
    // No callback means the action is not offered; a second request while quitting is ignored.
    if (!m_quitWhenJobsFinish || m_drain == Drain::thenQuit) {
        return;
    }
    m_drain = Drain::thenQuit;
    // The pill shows the quitting text before the callback runs, whatever the callback then does.
    refresh();
    emit statusChanged();
    m_quitWhenJobsFinish();
}

QString NowTabViewModel::unreachableText(const QDateTime& since, const QDateTime& now,
                                         const QString& proxyFault) {
    // One wording for the pill and the headless worker's status line.
    return EngineStatusText::unreachableText(since, now, proxyFault);
}

void NowTabViewModel::cancelJob(const QString& jobID) {
    // The signal goes out before the engine is asked, so listeners can know the cause before
    // anything the engine reports in reply.
    emit jobCancelledByOperator(jobID);
    m_engine.cancelJob(jobID);
}

Tone NowTabViewModel::toneFor(PillKind kind) {
    switch (kind) {
    case PillKind::idle:
        return Tone::secondary;
    case PillKind::working:
        return Tone::green;
    case PillKind::paused:
        return Tone::orange;
    case PillKind::unreachable:
        return Tone::amber;
    case PillKind::error:
        return Tone::red;
    }
    // Reached only by a value outside the listed enumerators.
    return Tone::secondary;
}

QString NowTabViewModel::elapsedText(const QDateTime& startedAt, const QDateTime& now) {
    // Whole seconds, truncated towards zero, and never negative: "0:-5" for a
    // clock set back would be noise, not information.
    const qint64 seconds = std::max<qint64>(0, startedAt.msecsTo(now) / 1000);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString NowTabViewModel::stateText(JobRecord::State state) {
    return displayText::capitalised(JobRecord::toString(state));
}

QString NowTabViewModel::jobTypeSymbol(JobRecord::JobType type) {
    switch (type) {
    case JobRecord::JobType::prores:
        return QStringLiteral("film");
    case JobRecord::JobType::thumbnail:
        return QStringLiteral("photo");
    case JobRecord::JobType::preview:
        return QStringLiteral("play.rectangle");
    }
    // Any value outside the listed types falls back to the prores symbol.
    return QStringLiteral("film");
}
