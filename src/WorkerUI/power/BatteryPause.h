#pragma once

#include "engine/EngineStatus.h"

#include <QObject>

class EngineControlling;
class PowerSource;

// "Pause on battery": while the computer runs on battery the engine claims no
// new job (running jobs finish); back on mains it claims again. Only a pause
// made here is lifted here: an operator's own pause stays, and an operator who
// resumes on battery is not overruled until the next switch to battery.
class BatteryPause : public QObject {
    Q_OBJECT

public:
    BatteryPause(EngineControlling& engine, PowerSource& power, bool enabled,
                 QObject* parent = nullptr);

    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled; }
    // The engine is paused because of the battery.
    bool isPausedOnBattery() const { return m_pausedHere; }

signals:
    void pausedOnBatteryChanged(bool paused);

private:
    void engineStatusChanged(const EngineStatus& status);
    void powerChanged(bool onBattery);
    void evaluate();
    void setPausedHere(bool paused);

    EngineControlling& m_engine;
    PowerSource& m_power;
    bool m_enabled;
    bool m_pausedHere = false;
    bool m_operatorResumed = false; // on this battery run
    bool m_acting = false;          // our own pause or resume is being published
};
