#pragma once

#include "engine/ActiveJob.h"
#include "engine/EngineStatus.h"
#include "now/Tone.h"
#include "records/JobRecord.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class EngineControlling;

// What the Now tab and the tray show of the engine: a status pill, the control
// labels and the jobs in flight. Everything is derived from the engine's two
// streams, which the constructor subscribes to (both hand over their current
// value at once, so the model is current as soon as it is built). Main thread
// only. Destroying the model ends both subscriptions.
class NowTabViewModel : public QObject {
    Q_OBJECT

public:
    enum class PillKind { idle, working, paused, error, unreachable };
    // What the operator asked to happen once the jobs in flight are done.
    enum class Drain { none, thenPause, thenQuit };

    // `maxConcurrency` is the figure shown after " of " until setMaxConcurrency.
    // `quitWhenJobsFinish` is the shell's orderly quit that waits for the jobs;
    // without it the model does not offer that action.
    NowTabViewModel(EngineControlling& engine, qint64 maxConcurrency, QObject* parent = nullptr,
                    std::function<void()> quitWhenJobsFinish = {});

    PillKind pillKind() const { return m_pillKind; }
    // "Idle", "Working: 2 of 4", "Polling — no jobs", "Paused", "Error: <text>",
    // "Server unreachable since 14:02", "Finishing 2 jobs, then pausing", ...
    const QString& pillText() const { return m_pillText; }
    // The pill's colour: idle secondary (grey), working green, paused orange,
    // unreachable amber, error red.
    Tone pillTone() const { return toneFor(m_pillKind); }
    // In the engine's order (start time, then id).
    const QList<ActiveJob>& activeJobs() const { return m_activeJobs; }
    qint64 maxConcurrency() const { return m_maxConcurrency; }
    // A limit saved in Settings: the pill shows it at once, as the engine uses it.
    void setMaxConcurrency(qint64 maxConcurrency);
    // Polling (also while claims fail) or paused.
    bool isRunning() const { return m_isRunning; }
    bool isPaused() const { return m_isPaused; }
    EngineControlling& engine() const { return m_engine; }

    // The main button: "Start" when not running, "Resume" when paused, else "Pause".
    QString mainButtonTitle() const;
    // The Disconnect button is shown only while running.
    bool showsDisconnect() const { return m_isRunning; }
    // The empty state: "Polling is active." while polling (in error too),
    // "Polling is paused." while paused, else "Polling is stopped.".
    QString emptyStateDescription() const;

    Drain drain() const { return m_drain; }
    // The drain actions make sense while jobs are in flight.
    bool offersDrain() const { return !m_activeJobs.isEmpty(); }
    bool offersQuitWhenJobsFinish() const { return offersDrain() && bool(m_quitWhenJobsFinish); }
    // What Disconnect asks first while jobs are in flight ("Disconnect and fail
    // 2 running jobs?"); empty when there is nothing to lose.
    QString disconnectQuestion() const;

    // Sets pillKind, pillText, isRunning and isPaused from one status, then
    // emits statusChanged.
    void applyStatus(const EngineStatus& status);
    // The first failure of the current run of failed claims, or none once a
    // claim is answered again. While polling it replaces the green pill: a
    // worker that cannot reach its server is not "Polling — no jobs".
    // `proxyFault` names the proxy when it failed the last claim.
    void applyHealth(std::optional<QDateTime> failingSince, QString proxyFault = {});
    // Claiming is paused because the computer runs on battery (or no longer).
    void applyPausedOnBattery(bool pausedOnBattery);

    // Pause or resume, decided from the engine's own status (not from isPaused).
    void togglePause();
    // The main button's action: togglePause() while running, else start the engine.
    void pressMainButton();
    // The Disconnect button's action: stop the engine. No confirmation.
    void disconnectEngine();
    // A card's Cancel: cancel one job in flight; an id no longer running does
    // nothing. Emits jobCancelledByOperator first.
    void cancelJob(const QString& jobID);
    // Claims no more jobs and lets the ones in flight finish; nothing is failed.
    void finishJobsThenPause();
    // Claims no more jobs, and quits once the ones in flight have finished.
    void quitWhenJobsFinish();

    // "Server unreachable since 14:02" (local time; the date too when it is
    // not today), or "Proxy … refused the credentials (407) since 14:02".
    static QString unreachableText(const QDateTime& since, const QDateTime& now,
                                   const QString& proxyFault = {});

    static Tone toneFor(PillKind kind);
    // Whole seconds from `startedAt` to `now`, as "m:ss" with minutes not wrapped
    // into hours (75 min 3 s gives "75:03"). A start in the future (clock set
    // back) shows "0:00".
    static QString elapsedText(const QDateTime& startedAt, const QDateTime& now);
    // The raw state text with its first letter capitalised ("Encoding").
    static QString stateText(JobRecord::State state);
    // The job type's symbol, by the names the views map to icons: "film"
    // (prores), "photo" (thumbnail), "play.rectangle" (preview).
    static QString jobTypeSymbol(JobRecord::JobType type);

signals:
    // pillKind, pillText, pillTone, isRunning, isPaused and the derived texts may
    // have changed.
    void statusChanged();
    // A new list of jobs in flight arrived (every progress report sends one).
    void activeJobsChanged();
    // The operator cancelled this job: its failure is their own doing, not news.
    void jobCancelledByOperator(const QString& jobID);

private:
    void refresh();

    EngineControlling& m_engine;
    qint64 m_maxConcurrency;
    std::function<void()> m_quitWhenJobsFinish;
    EngineStatus m_status = EngineStatus::stopped();
    std::optional<QDateTime> m_failingSince;
    QString m_proxyFault;
    bool m_pausedOnBattery = false;
    Drain m_drain = Drain::none;
    PillKind m_pillKind = PillKind::idle;
    QString m_pillText = QStringLiteral("Idle");
    QList<ActiveJob> m_activeJobs;
    bool m_isRunning = false;
    bool m_isPaused = false;
};
