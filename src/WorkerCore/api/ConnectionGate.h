#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <coroutine>
#include <memory>
#include <stop_token>

class QNetworkAccessManager;

// Lets at most `limit` requests per origin into the HTTP layer at once, first
// come first served. Qt 6.4 opens 6 connections per host and queues the rest
// with their idle timers already running, so a request that only waited for a
// connection could time out unsent; here a waiting request has no timer at all.
class ConnectionGate : public QObject {
    Q_OBJECT

public:
    static constexpr int defaultLimit = 6; // Qt's own connections per host

    explicit ConnectionGate(int limit = defaultLimit, QObject* parent = nullptr);
    ~ConnectionGate() override;

    // The gate shared by every client of `session`, made on first use and
    // owned by the session.
    static ConnectionGate& of(QNetworkAccessManager* session);
    // "scheme://host:port", the key requests are counted under.
    static QString originOf(const QUrl& url);

    // One admitted request; gives its place back when destroyed.
    class Slot {
    public:
        Slot() = default;
        Slot(ConnectionGate* gate, QString origin);
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

    private:
        void release();
        QPointer<ConnectionGate> m_gate;
        QString m_origin;
    };

    // Waits for a place; throws CancelledError when either token is triggered
    // first (`withdraw` lets a caller give up only while still waiting).
    QCoro::Task<Slot> acquire(QString origin, std::stop_token stop, std::stop_token withdraw = {});

    int inUse(const QString& origin) const;
    int waiting(const QString& origin) const;

private:
    struct Waiter {
        std::coroutine_handle<> handle;
        bool decided = false;
        bool granted = false;
    };
    struct WaitFor {
        std::shared_ptr<Waiter> waiter;
        bool await_ready() const noexcept { return waiter->decided; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { waiter->handle = handle; }
        void await_resume() const noexcept {}
    };
    struct Origin {
        int inUse = 0;
        QList<std::shared_ptr<Waiter>> queue;
    };

    void release(const QString& origin);
    void decide(const std::shared_ptr<Waiter>& waiter, bool granted);
    void withdrawWaiter(const QString& origin, const std::shared_ptr<Waiter>& waiter);

    int m_limit;
    QHash<QString, Origin> m_origins;
};
