/*
 * Counts admitted requests per origin and queues the rest in arrival order, each as a shared
 * Waiter. A Slot holds one place; when destroyed it calls release, which hands freed places to the
 * front of the queue by deciding those waiters as granted and resuming their coroutines. A stop or
 * withdrawal removes a still-undecided waiter through withdrawWaiter, which decides it as refused.
 * An origin's entry is erased once nothing is in use or waiting.
 */
#include "api/ConnectionGate.h"

#include "async/CancelledError.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <functional>

ConnectionGate::ConnectionGate(int limit, QObject* parent)
    : QObject(parent)
    , m_limit(std::max(limit, 1)) {}

ConnectionGate::~ConnectionGate() {
    // Requests still waiting end as cancelled rather than hang; they are
    // resumed from the application object, which outlives this gate.
    for (Origin& entry : m_origins) {
        // Marked decided and refused, so each resumed acquire throws CancelledError.
        for (const std::shared_ptr<Waiter>& waiter : std::exchange(entry.queue, {})) {
            waiter->decided = true;
            waiter->granted = false;
            if (std::coroutine_handle<> handle = waiter->handle) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [handle] { handle.resume(); },
                    Qt::QueuedConnection);
            }
        }
    }
}

ConnectionGate& ConnectionGate::of(QNetworkAccessManager* session) {
    // Only direct children of the session are searched.
    auto* gate = session->findChild<ConnectionGate*>(QString(), Qt::FindDirectChildrenOnly);
    if (gate == nullptr) {
        gate = new ConnectionGate(defaultLimit, session);
    }
    return *gate;
}

QString ConnectionGate::originOf(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':') +
           QString::number(port);
}

ConnectionGate::Slot::Slot(ConnectionGate* gate, QString origin)
    : m_gate(gate)
    , m_origin(std::move(origin)) {}

ConnectionGate::Slot::Slot(Slot&& other) noexcept
    : m_gate(std::exchange(other.m_gate, nullptr))
    , m_origin(std::move(other.m_origin)) {}

ConnectionGate::Slot& ConnectionGate::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        m_gate = std::exchange(other.m_gate, nullptr);
        m_origin = std::move(other.m_origin);
    }
    return *this;
}

ConnectionGate::Slot::~Slot() {
    release();
}

void ConnectionGate::Slot::release() {
    // m_gate is cleared first, so a second release does nothing; being a QPointer, it also reads
    // null once the gate is destroyed.
    if (ConnectionGate* gate = m_gate) {
        m_gate = nullptr;
        gate->release(m_origin);
    }
}

int ConnectionGate::inUse(const QString& origin) const {
    return m_origins.value(origin).inUse;
}

int ConnectionGate::waiting(const QString& origin) const {
    return int(m_origins.value(origin).queue.size());
}

void ConnectionGate::decide(const std::shared_ptr<Waiter>& waiter, bool granted) {
    waiter->decided = true;
    waiter->granted = granted;
    // The handle is null when the waiter is decided before it suspends; await_ready then sees
    // `decided` and it never suspends.
    if (std::coroutine_handle<> handle = waiter->handle) {
        // Queued: the releasing request's own coroutine is still on the stack.
        QMetaObject::invokeMethod(
            this, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
}

void ConnectionGate::release(const QString& origin) {
    auto it = m_origins.find(origin);
    if (it == m_origins.end()) {
        return;
    }
    Origin& entry = it.value();
    entry.inUse = std::max(entry.inUse - 1, 0);
    // With limit 6 and 6 in use, one release drops inUse to 5 and grants the first waiter,
    // bringing it back to 6.
    while (!entry.queue.isEmpty() && entry.inUse < m_limit) {
        std::shared_ptr<Waiter> next = entry.queue.takeFirst();
        ++entry.inUse;
        decide(next, true);
    }
    if (entry.inUse == 0 && entry.queue.isEmpty()) {
        m_origins.erase(it);
    }
}

void ConnectionGate::withdrawWaiter(const QString& origin, const std::shared_ptr<Waiter>& waiter) {
    // A waiter already granted is left alone; acquire itself gives back a place granted just as
    // the stop came.
    if (waiter->decided) {
        return;
    }
    auto it = m_origins.find(origin);
    if (it != m_origins.end()) {
        it->queue.removeOne(waiter);
    }
    decide(waiter, false);
}

QCoro::Task<ConnectionGate::Slot> ConnectionGate::acquire(QString origin, std::stop_token stop,
                                                          std::stop_token withdraw) {
    // Checked before m_origins is touched, so a call cancelled up front creates no entry.
    if (stop.stop_requested() || withdraw.stop_requested()) {
        throw CancelledError();
    }
    Origin& entry = m_origins[origin];
    // An empty queue is required too, so a newcomer never overtakes requests already waiting.
    if (entry.inUse < m_limit && entry.queue.isEmpty()) {
        ++entry.inUse;
        co_return Slot(this, origin);
    }

    auto waiter = std::make_shared<Waiter>();
    entry.queue.append(waiter);
    {
        QPointer<ConnectionGate> self(this);
        auto onStop = [self, origin, waiter] {
            // Queued: a stop may be requested from inside another coroutine.
            QMetaObject::invokeMethod(
                self.data(),
                [self, origin, waiter] {
                    if (self) {
                        self->withdrawWaiter(origin, waiter);
                    }
                },
                Qt::QueuedConnection);
        };
        // These callbacks live only until the wait ends, so no withdrawal is queued for a waiter
        // that was decided and has moved on.
        std::stop_callback<std::function<void()>> onStopped(stop, onStop);
        std::stop_callback<std::function<void()>> onWithdrawn(withdraw, onStop);
        // A named awaiter: g++ 12 destroys a temporary one inside co_await twice.
        WaitFor wait{waiter};
        co_await wait;
    }
    // The Slot owns a place only when one was granted, so throwing below returns that place
    // through its destructor.
    Slot slot(waiter->granted ? this : nullptr, origin);
    if (!waiter->granted || stop.stop_requested() || withdraw.stop_requested()) {
        throw CancelledError(); // a place granted just as the stop came is given back
    }
    co_return slot;
}
