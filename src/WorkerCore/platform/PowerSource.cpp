/*
 * Follows UPower's OnBattery property over D-Bus. The constructor subscribes to UPower's
 * PropertiesChanged signal and watches for the service registering, then sends an asynchronous
 * Get. Replies and signals both end in update, which stores the value and emits onBatteryChanged
 * only when it differs from the stored one. A count of change signals lets a Get reply that
 * arrives after a newer signal be dropped.
 */
#include "platform/PowerSource.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace {

const QString kService = QStringLiteral("org.freedesktop.UPower");
const QString kPath = QStringLiteral("/org/freedesktop/UPower");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kOnBattery = QStringLiteral("OnBattery");

} // namespace

PowerSource::PowerSource(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus)) {
    m_bus.connect(kService, kPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                  SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    // UPower may start after the worker (or restart): read again when it does.
    auto* watcher = new QDBusServiceWatcher(kService, m_bus,
                                            QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &PowerSource::read);
    read();
}

void PowerSource::read() {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Get"));
    call << kService << kOnBattery;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    // The signal count when the Get goes out. Example: Get sent at count 3, then a signal saying
    // false raises it to 4, then the reply says true; 4 != 3, so the reply is dropped and false
    // stands.
    const quint64 signalsBefore = m_signals;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, signalsBefore](QDBusPendingCallWatcher* answered) {
                answered->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *answered;
                // A change signal that came meanwhile is newer than this answer.
                if (!reply.isError() && m_signals == signalsBefore) {
                    update(reply.value().variant().toBool());
                }
            });
}

void PowerSource::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                    const QStringList& invalidated) {
    // UPower's interface has the same name as the service, so this skips changes to any other
    // interface on the path.
    if (interface != kService) {
        return;
    }
    const auto it = changed.constFind(kOnBattery);
    if (it != changed.constEnd()) {
        ++m_signals;
        update(it->toBool());
    } else if (invalidated.contains(kOnBattery)) {
        // An invalidated property comes without its value, so it is fetched again.
        read();
    }
}

void PowerSource::update(bool onBattery) {
    // An empty optional never equals a bool, so the first known value is always stored and
    // emitted.
    if (m_onBattery == onBattery) {
        return;
    }
    m_onBattery = onBattery;
    emit onBatteryChanged(onBattery);
}
