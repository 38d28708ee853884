#pragma once

#include "EngineFixture.h"
#include "engine/JobRunner.h"

// The engine fixture with retries 50 ms apart, for tests of faults a job
// rides out, and a helper that runs one thumbnail job to its end.
class FastRetryFixture : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        RetryPolicy fast;
        fast.firstWait = std::chrono::milliseconds(50);
        deps->setRetryPolicy(fast);
    }

    // True when the job completed.
    bool runJob(const QString& id) {
        JobRunner runner(*deps);
        try {
            kwtest::runTask(runner.run(JobInputs{id, JobRecord::JobType::thumbnail, "a.mov"}));
            return true;
        } catch (...) {
            return false;
        }
    }
};
