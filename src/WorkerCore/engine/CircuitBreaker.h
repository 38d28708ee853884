#pragma once

#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

// Stops claims after jobs keep failing for a reason of this machine (its files,
// its tools, its disk), so one broken node cannot drain a queue into failures.
// After a back-off one job is tried again; a success anywhere closes it.
class CircuitBreaker {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    enum class State { closed, open, halfOpen };
    enum class Outcome { completed, localFailure, otherFailure };

    static constexpr int threshold = 3;
    static constexpr std::chrono::minutes firstBackOff{1};
    static constexpr std::chrono::minutes maxBackOff{30};

    explicit CircuitBreaker(Clock clock = {});

    // Whether a job's error came from this machine rather than from the source
    // or the server: files, a tool that could not start or was killed, disk
    // space, the local history database.
    static bool isLocal(const std::exception_ptr& error);
    static Outcome outcomeOf(const std::exception_ptr& error);

    // Moves an open breaker whose back-off has passed to half-open; true when
    // it did.
    bool refresh();
    State state() const { return m_state; }
    // Closed, or half-open with no trial job running.
    bool allowsClaim() const;
    // A job was claimed; while half-open it is the one trial.
    void jobClaimed(const QString& jobID);
    // True when the state changed (opened, reopened or closed).
    bool jobEnded(const QString& jobID, Outcome outcome, const QString& reason);

    int failuresInARow() const { return m_failuresInARow; }
    // Times it has opened since start.
    int trips() const { return m_trips; }
    std::chrono::minutes backOff() const { return m_backOff; }
    const QString& lastReason() const { return m_lastReason; }

    // Why claims are held, for the status; none while closed.
    std::optional<QString> holdText() const;

private:
    void open();

    Clock m_clock;
    State m_state = State::closed;
    int m_failuresInARow = 0;
    int m_trips = 0;
    std::chrono::minutes m_backOff{0};
    std::chrono::steady_clock::time_point m_retryAt{};
    std::optional<QString> m_trialJob;
    QString m_lastReason;
};
