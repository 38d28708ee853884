#include "engine/CircuitBreaker.h"

#include "api/DiskSpaceError.h"
#include "async/FileSystemError.h"
#include "async/ProcessLaunchError.h"
#include "media/FFmpegRunner.h"
#include "media/ToolSandboxError.h"
#include "records/HistoryError.h"

#include <algorithm>
#include <sqlite3.h>

CircuitBreaker::CircuitBreaker(Clock clock)
    : m_clock(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

bool CircuitBreaker::isLocal(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const FileSystemError&) {
        return true;
    } catch (const ProcessLaunchError&) {
        return true;
    } catch (const DiskSpaceError&) {
        return true;
    } catch (const ToolSandboxError&) {
        return true;
    } catch (const FFmpegRunner::LimitFailure&) {
        // The operator's limit: too small a one would fail every job alike.
        return true;
    } catch (const FFmpegRunner::ExecutionFailure& failure) {
        // A tool ended by a signal was killed here (out of memory, a limit);
        // an exit status is the tool's verdict on the source.
        return failure.terminatingSignal().has_value();
    } catch (const HistoryError& failure) {
        // A job handed out twice hits the primary key: the server's doing.
        return failure.kind() == HistoryError::Kind::database &&
               (failure.sqliteCode() & 0xff) != SQLITE_CONSTRAINT;
    } catch (...) {
    }
    return false;
}

CircuitBreaker::Outcome CircuitBreaker::outcomeOf(const std::exception_ptr& error) {
    if (!error) {
        return Outcome::completed;
    }
    return isLocal(error) ? Outcome::localFailure : Outcome::otherFailure;
}

bool CircuitBreaker::refresh() {
    if (m_state != State::open || m_clock() < m_retryAt) {
        return false;
    }
    m_state = State::halfOpen;
    m_trialJob.reset();
    return true;
}

bool CircuitBreaker::allowsClaim() const {
    return m_state == State::closed || (m_state == State::halfOpen && !m_trialJob);
}

void CircuitBreaker::jobClaimed(const QString& jobID) {
    if (m_state == State::halfOpen && !m_trialJob) {
        m_trialJob = jobID;
    }
}

bool CircuitBreaker::jobEnded(const QString& jobID, Outcome outcome, const QString& reason) {
    const bool wasTrial = m_trialJob == jobID;
    if (wasTrial) {
        m_trialJob.reset();
    }
    switch (outcome) {
    case Outcome::completed: {
        const bool changed = m_state != State::closed;
        m_state = State::closed;
        m_failuresInARow = 0;
        m_backOff = std::chrono::minutes(0);
        return changed;
    }
    case Outcome::otherFailure:
        // Says nothing about this machine either way; a trial that ended so
        // leaves room for another.
        return false;
    case Outcome::localFailure:
        break;
    }
    ++m_failuresInARow;
    m_lastReason = reason;
    if (m_state == State::closed && m_failuresInARow >= threshold) {
        open();
        return true;
    }
    if (m_state == State::halfOpen && wasTrial) {
        open();
        return true;
    }
    return false; // jobs from before the opening, still ending
}

void CircuitBreaker::open() {
    m_backOff = m_backOff.count() == 0 ? firstBackOff : std::min(m_backOff * 2, maxBackOff);
    m_retryAt = m_clock() + m_backOff;
    m_state = State::open;
    ++m_trips;
}

std::optional<QString> CircuitBreaker::holdText() const {
    switch (m_state) {
    case State::closed:
        return std::nullopt;
    case State::open:
        return QStringLiteral("Not claiming: %1 jobs in a row failed on this machine (last: %2); "
                              "trying one again in %3 min")
            .arg(QString::number(m_failuresInARow), m_lastReason,
                 QString::number(m_backOff.count()));
    case State::halfOpen:
        break;
    }
    return QStringLiteral("Trying one job after %1 failed in a row on this machine (last: %2)")
        .arg(QString::number(m_failuresInARow), m_lastReason);
}
