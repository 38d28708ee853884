/*
 * Pauses and resumes the engine from power-source changes, the enabled setting and the engine's
 * own status updates, all of which end in evaluate(). evaluate pauses when enabled, on battery and
 * polling, and resumes only a pause it made itself. m_acting keeps evaluate's own pause or resume
 * from being read back as an operator action; m_operatorResumed holds an operator's resume until
 * the next switch to battery.
 */
#include "power/BatteryPause.h"

#include "engine/EngineControlling.h"
#include "platform/PowerSource.h"

BatteryPause::BatteryPause(EngineControlling& engine, PowerSource& power, bool enabled,
                           QObject* parent)
    : QObject(parent)
    , m_engine(engine)
    , m_power(power)
    , m_enabled(enabled) {
    connect(&m_power, &PowerSource::onBatteryChanged, this, &BatteryPause::powerChanged);
    m_engine.statusUpdates(this,
                           [this](const EngineStatus& status) { engineStatusChanged(status); });
}

void BatteryPause::setEnabled(bool enabled) {
    if (enabled == m_enabled) {
        return;
    }
    m_enabled = enabled;
    m_operatorResumed = false;
    evaluate();
}

void BatteryPause::powerChanged(bool onBattery) {
    if (onBattery) {
        m_operatorResumed = false; // a new battery run: pause again
    }
    evaluate();
}

void BatteryPause::engineStatusChanged(const EngineStatus& status) {
    if (m_acting) {
        return;
    }
    if (m_pausedHere && status.kind != EngineStatus::Kind::paused) {
        // Resumed, started or stopped by the operator: theirs to decide now.
        m_operatorResumed = status.kind != EngineStatus::Kind::stopped;
        setPausedHere(false);
        return;
    }
    evaluate(); // polling started on battery
}

void BatteryPause::evaluate() {
    // An unknown power state counts as mains.
    const bool onBattery = m_power.onBattery().value_or(false);
    const EngineStatus::Kind kind = m_engine.status().kind;
    const bool polling = kind == EngineStatus::Kind::running || kind == EngineStatus::Kind::error;
    m_acting = true;
    if (m_enabled && onBattery && !m_pausedHere && !m_operatorResumed && polling) {
        m_engine.pause();
        setPausedHere(true);
    } else if (m_pausedHere && (!m_enabled || !onBattery)) {
        // Resumes only if still paused; if the engine already left the pause, only the flag is
        // cleared.
        if (kind == EngineStatus::Kind::paused) {
            m_engine.resume();
        }
        setPausedHere(false);
    }
    m_acting = false;
}

void BatteryPause::setPausedHere(bool paused) {
    if (paused == m_pausedHere) {
        return;
    }
    m_pausedHere = paused;
    emit pausedOnBatteryChanged(paused);
}
