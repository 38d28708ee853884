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
        // A stop is letting the jobs in flight finish: no new work.
        bool draining = false;
        qsizetype jobsInFlight = 0;
    };

    // How long a worker may go without a successful claim: three poll
    // intervals, never under a minute.
    static std::chrono::seconds claimWindow(qint64 pollIntervalSeconds);

    static Verdict judge(const Facts& facts, const EngineMetrics& metrics);

    // Whether a scheduler should count this worker as taking work: the server
    // has answered a claim with this token and answers still, nothing holds
    // claims back (disk reserve, scratch folder, failing jobs, a pause) and
    // no stop is draining it. Busy at capacity is ready.
    static Verdict readiness(const Facts& facts, const EngineMetrics& metrics);
};
