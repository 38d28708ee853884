#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <optional>

// Whether the computer runs on battery, from UPower's OnBattery property: read
// at construction and whenever UPower (re)appears, then followed through its
// change signal. Unknown (no UPower) counts as mains for whoever asks.
class PowerSource : public QObject {
    Q_OBJECT

public:
    // `bus` is the system bus in the application, a private one in tests.
    explicit PowerSource(QDBusConnection bus, QObject* parent = nullptr);

    std::optional<bool> onBattery() const { return m_onBattery; }

signals:
    void onBatteryChanged(bool onBattery);

private slots:
    // QDBusConnection::connect takes a slot signature only, no function pointer.
    void propertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList& invalidated);

private:
    void read();
    void update(bool onBattery);

    QDBusConnection m_bus;
    std::optional<bool> m_onBattery;
    quint64 m_signals = 0; // change signals seen
};
