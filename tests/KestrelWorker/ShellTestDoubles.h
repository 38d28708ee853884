#pragma once

#include "health/Clock.h"
#include "notifications/Notifier.h"

#include <QDateTime>
#include <QList>
#include <QPair>
#include <memory>

namespace kwtest {

// A clock the test moves by hand.
class ManualClock : public Clock {
public:
    QDateTime currentDate() const override { return m_now; }
    void advance(double seconds) { m_now = m_now.addMSecs(qint64(seconds * 1000)); }

private:
    QDateTime m_now = QDateTime(QDate(2026, 12, 11), QTime(9, 0), Qt::UTC);
};

// Stands in for the desktop's notification service, which the notifier's own
// tests exercise over a real bus; here only what reaches it matters.
class RecordingNotifier : public Notifier {
public:
    QCoro::Task<void> post(QString title, QString body) override {
        posts->append({title, body});
        co_return;
    }
    std::shared_ptr<QList<QPair<QString, QString>>> posts =
        std::make_shared<QList<QPair<QString, QString>>>();
};

} // namespace kwtest
