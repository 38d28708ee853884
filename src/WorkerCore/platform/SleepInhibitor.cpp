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
    // "idle" blocked: no automatic suspend while jobs run. "sleep" only
    // delayed: a lid closed on purpose (a laptop going into a bag) still
    // suspends; transfers cut by it ride on their retries after the resume.
    requestLock(QStringLiteral("sleep"), QStringLiteral("delay"), jobs, m_delayHeld);
    requestLock(QStringLiteral("idle"), QStringLiteral("block"), jobs, m_held);
}

void SleepInhibitor::requestLock(const QString& what, const QString& mode, qsizetype jobs,
                                 QDBusUnixFileDescriptor& slot) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << what << QStringLiteral("Kestrel Worker") << reason(jobs) << mode;
    const bool blocking = &slot == &m_held;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    const quint64 generation = m_generation;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation, blocking, &slot](QDBusPendingCallWatcher* answered) {
                answered->deleteLater();
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *answered;
                if (generation != m_generation) {
                    return; // superseded: its descriptor closes with the reply
                }
                if (!blocking) {
                    if (!reply.isError()) {
                        slot = reply.value();
                    }
                    return;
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
    m_delayHeld = QDBusUnixFileDescriptor();
    if (!isHeld()) {
        return;
    }
    m_held = QDBusUnixFileDescriptor(); // closing our copy lifts the block
    emit heldChanged(false);
}
