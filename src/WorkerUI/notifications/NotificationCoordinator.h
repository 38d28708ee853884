#pragma once

#include "health/Clock.h"
#include "notifications/Notifier.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QTimer>
#include <chrono>

// Decides whether an event reaches the operator at all, words it and hands it
// to the notifier. A rejected token and an unreachable server are told once per
// window. Every job failure is told: failures that come close together are
// gathered into one notification with their count ("3 jobs failed").
class NotificationCoordinator {
public:
    using Notifier = ::Notifier;

    class Event {
    public:
        enum class Kind { jobFailed, tokenRejected, serverUnreachable };

        static Event jobFailed(QString jobID, QString message) {
            return Event(Kind::jobFailed, std::move(jobID), std::move(message));
        }
        static Event tokenRejected() { return Event(Kind::tokenRejected, {}, {}); }
        static Event serverUnreachable() { return Event(Kind::serverUnreachable, {}, {}); }

        Kind kind() const { return m_kind; }
        const QString& jobID() const { return m_jobID; }
        const QString& message() const { return m_message; }

    private:
        Event(Kind kind, QString jobID, QString message)
            : m_kind(kind)
            , m_jobID(std::move(jobID))
            , m_message(std::move(message)) {}

        Kind m_kind;
        QString m_jobID;
        QString m_message;
    };

    // Only the whole seconds of `window` count. A job failure waits
    // `failureGathering` for others to join it before it is told.
    NotificationCoordinator(Notifier& notifier, const Clock& clock,
                            std::chrono::duration<double> window,
                            std::chrono::milliseconds failureGathering = defaultFailureGathering);

    static constexpr std::chrono::milliseconds defaultFailureGathering{3000};

    NotificationCoordinator(const NotificationCoordinator&) = delete;
    NotificationCoordinator& operator=(const NotificationCoordinator&) = delete;

    // The rate-limit key: one per kind, whatever the payload.
    static QString eventKey(const Event& event);

    // Posts the event or drops it. The key is stamped before the notifier is
    // awaited, so a second event arriving during delivery is already dropped.
    // A job failure joins the failures being gathered and returns at once.
    QCoro::Task<void> notify(Event event);

    // The title and body of failures told together: "Job failed" for one,
    // "3 jobs failed" with a line per job (the first three) for more.
    static std::pair<QString, QString> failureTexts(const QList<Event>& failures);

private:
    void tellGatheredFailures();
    QCoro::Task<void> deliver(QString title, QString body);

    Notifier& m_notifier;
    const Clock& m_clock;
    std::chrono::duration<double> m_window;
    QHash<QString, QDateTime> m_lastFiredAt;
    QList<Event> m_gathered;
    QTimer m_gathering;
};
