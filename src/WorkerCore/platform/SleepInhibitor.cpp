#include "platform/SleepInhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

SleepInhibitor::SleepInhibitor(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus)) {}

QString SleepInhibitor::reason(qsizetype jobs) {
    return jobs == 1 ? QStringLiteral("Transcoding 1 job")
                     : QStringLiteral("Transcoding %1 jobs").arg(jobs);
}

void SleepInhibitor::setJobsInFlight(qsizetype jobs) {
    jobs = std::max<qsizetype>(jobs, 0);
    if (jobs == m_jobs) {
        return;
    }
    m_jobs = jobs;
    ++m_generation;
    if (jobs == 0) {
        release();
    } else {
        request(jobs);
    }
}

void SleepInhibitor::request(qsizetype jobs) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Kestrel Worker") << reason(jobs)
         << QStringLiteral("block");
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    const quint64 generation = m_generation;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation](QDBusPendingCallWatcher* answered) {
                answered->deleteLater();
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *answered;
                if (generation != m_generation) {
                    return; // superseded: its descriptor closes with the reply
                }
                if (reply.isError()) {
                    m_lastError = reply.error().message();
                } else {
                    m_lastError.clear();
                    const bool wasHeld = isHeld();
                    // The new one is held before the old one closes: no gap.
                    m_held = reply.value();
                    if (!wasHeld && isHeld()) {
                        emit heldChanged(true);
                    }
                }
                emit requestAnswered();
            });
}

void SleepInhibitor::release() {
    if (!isHeld()) {
        return;
    }
    m_held = QDBusUnixFileDescriptor(); // closing our copy lifts the block
    emit heldChanged(false);
}
