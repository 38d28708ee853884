#pragma once

#include <chrono>
#include <exception>
#include <optional>

// When a job's request is tried again. Transient: a transport failure
// (refused, reset, closed early, idle limit, incomplete body) and the statuses
// 408, 429, 502, 503 and 504; everything else is final at once. Waits double
// from `firstWait` with some jitter, so a fleet does not come back in step; a
// Retry-After from the server replaces the wait.
struct RetryPolicy {
    int maxAttempts = 5;
    std::chrono::milliseconds firstWait{2000};
    double jitter = 0.2; // each wait lies within ±20 % of its nominal value
    std::chrono::seconds maxRetryAfter{60};

    static bool isTransient(const std::exception_ptr& failure);
    // The wait before the attempt after `failedAttempt` (1-based), or none when
    // the failure is final or the attempts are used up.
    std::optional<std::chrono::milliseconds> waitAfter(const std::exception_ptr& failure,
                                                       int failedAttempt) const;
};
