#pragma once

#include "engine/EngineStatus.h"

#include <QDateTime>
#include <QString>
#include <chrono>

class EngineMetrics;

// Whether a worker is doing its job, as a supervisor or a load balancer asks:
// the engine runs and its claims reach the server.
class HealthCheck {
public:
    struct Verdict {
        bool healthy = false;
        QString reason; // why not, for the operator; empty when healthy
    };

    struct Facts {
        EngineStatus status;
        qint64 pollIntervalSeconds = 10;
        bool atCapacity = false; // every slot busy: no claim is due
    };

    // How long a worker may go without a successful claim: three poll
    // intervals, never under a minute.
    static std::chrono::seconds claimWindow(qint64 pollIntervalSeconds);

    static Verdict judge(const Facts& facts, const EngineMetrics& metrics);
};
