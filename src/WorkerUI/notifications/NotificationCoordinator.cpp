/*
 * Filters events and words them before they reach the notifier. Job failures are never
 * rate-limited: notify() queues them and starts the single-shot gathering timer. When it fires,
 * tellGatheredFailures() sends the whole batch as one notification. Other kinds pass through a
 * per-kind window: m_lastFiredAt holds when each kind was last attempted, and an event within
 * whole seconds of that stamp is dropped. deliver() wraps every notifier call and discards any
 * failure.
 */
#include "notifications/NotificationCoordinator.h"

#include <QStringList>
#include <cmath>
#include <utility>

namespace {

QString titleOf(const NotificationCoordinator::Event& event) {
    using Kind = NotificationCoordinator::Event::Kind;
    switch (event.kind()) {
    case Kind::jobFailed:
        return QStringLiteral("Job failed");
    case Kind::tokenRejected:
        return QStringLiteral("Token rejected");
    case Kind::serverUnreachable:
        return QStringLiteral("Server unreachable");
    }
    return {};
}

QString bodyOf(const NotificationCoordinator::Event& event) {
    using Kind = NotificationCoordinator::Event::Kind;
    switch (event.kind()) {
    case Kind::jobFailed:
        return QStringLiteral("Job ") + event.jobID() + QStringLiteral(": ") + event.message();
    case Kind::tokenRejected:
        return QStringLiteral("The Kestrel server rejected this worker's token. Re-enter it in "
                              "Settings \u2192 Account.");
    case Kind::serverUnreachable:
        return QStringLiteral("The Kestrel server has been unreachable for over 5 minutes.");
    }
    return {};
}

} // namespace

// The timer is the connection's context object, so the slot is disconnected when the timer is
// destroyed with the coordinator.
NotificationCoordinator::NotificationCoordinator(Notifier& notifier, const Clock& clock,
                                                 std::chrono::duration<double> window,
                                                 std::chrono::milliseconds failureGathering)
    : m_notifier(notifier)
    , m_clock(clock)
    , m_window(window) {
    m_gathering.setSingleShot(true);
    m_gathering.setInterval(failureGathering);
    QObject::connect(&m_gathering, &QTimer::timeout, &m_gathering,
                     [this] { tellGatheredFailures(); });
}

std::pair<QString, QString> NotificationCoordinator::failureTexts(const QList<Event>& failures) {
    // A single failure reads exactly like an individual "Job failed" notification.
    if (failures.size() == 1) {
        return {titleOf(failures.first()), bodyOf(failures.first())};
    }
    constexpr qsizetype listed = 3;
    QStringList lines;
    // For five failures: the title is "5 jobs failed", the body has three job lines and then "and
    // 2 more".
    for (qsizetype i = 0; i < failures.size() && i < listed; ++i) {
        lines << bodyOf(failures[i]);
    }
    if (failures.size() > listed) {
        lines << QStringLiteral("and %1 more").arg(failures.size() - listed);
    }
    return {QStringLiteral("%1 jobs failed").arg(failures.size()), lines.join(QLatin1Char('\n'))};
}

void NotificationCoordinator::tellGatheredFailures() {
    // The batch is taken and emptied first, so a failure arriving during delivery starts a new
    // batch.
    const QList<Event> failures = std::exchange(m_gathered, {});
    if (failures.isEmpty()) {
        return;
    }
    auto [title, body] = failureTexts(failures);
    // The returned task is not awaited.
    deliver(std::move(title), std::move(body)); // nobody waits for it; it catches its own
}

QCoro::Task<void> NotificationCoordinator::deliver(QString title, QString body) {
    try {
        co_await m_notifier.post(std::move(title), std::move(body));
    } catch (...) {
        // Delivery is best effort; a notifier that breaks its promise must not
        // take the caller's pump down with it.
    }
}

// The payload is ignored, so two different failure texts share one key.
QString NotificationCoordinator::eventKey(const Event& event) {
    switch (event.kind()) {
    case Event::Kind::jobFailed:
        return QStringLiteral("jobFailed");
    case Event::Kind::tokenRejected:
        return QStringLiteral("tokenRejected");
    case Event::Kind::serverUnreachable:
        return QStringLiteral("serverUnreachable");
    }
    return {};
}

QCoro::Task<void> NotificationCoordinator::notify(Event event) {
    if (event.kind() == Event::Kind::jobFailed) {
        m_gathered.append(std::move(event));
        // A running timer is not restarted, so a batch waits from its first failure, not its last.
        if (!m_gathering.isActive()) {
            m_gathering.start();
        }
        co_return;
    }
    const QDateTime now = m_clock.currentDate();
    const QString key = eventKey(event);
    const auto last = m_lastFiredAt.constFind(key);
    if (last != m_lastFiredAt.constEnd()) {
        // With a window of 300.7 s, trunc gives 300. A repeat 299.5 s after the stamp is dropped,
        // and one at 300.0 s is posted.
        const double seconds = double(last->msecsTo(now)) / 1000.0;
        if (seconds < std::trunc(m_window.count())) {
            co_return;
        }
    }
    // Stamped before delivery: the window counts from this attempt even when
    // the notification never shows.
    m_lastFiredAt.insert(key, now);

    // Awaited here, unlike gathered failures, but deliver() still catches any notifier failure.
    co_await deliver(titleOf(event), bodyOf(event));
}
