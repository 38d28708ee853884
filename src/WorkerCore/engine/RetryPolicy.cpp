/*
 * Decides whether a failed request is tried again and how long to wait first. waitAfter checks the
 * attempt count and isTransient, then rethrows the failure once more so a server's Retry-After
 * wins. Without one, the wait doubles from firstWait per failed attempt and is scaled by a random
 * factor.
 */
#include "engine/RetryPolicy.h"

#include "api/APIError.h"

#include <QRandomGenerator>
#include <cmath>

bool RetryPolicy::isTransient(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const APIError& error) {
        switch (error.kind()) {
        case APIError::Kind::transport:
            return true;
        case APIError::Kind::clientError:
        case APIError::Kind::server: {
            const int status = error.statusCode();
            return status == 408 || status == 429 || status == 502 || status == 503 ||
                   status == 504;
        }
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

std::optional<std::chrono::milliseconds> RetryPolicy::waitAfter(const std::exception_ptr& failure,
                                                                int failedAttempt) const {
    // With the default maxAttempts of 5, a failure on attempt 5 gives none, whatever its kind.
    if (failedAttempt >= maxAttempts || !isTransient(failure)) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const APIError& error) {
        if (const std::optional<int> seconds = error.retryAfterSeconds()) {
            // A Retry-After of 300 under the default 60 s cap gives 60000 ms.
            return std::chrono::milliseconds(std::min<qint64>(*seconds, maxRetryAfter.count()) *
                                             1000);
        }
    } catch (...) {
    }
    // firstWait 2000 ms and failedAttempt 3 give 2000 × 2² = 8000 ms.
    const double nominal = double(firstWait.count()) * std::pow(2.0, failedAttempt - 1);
    // With jitter 0.2 the factor lies in [0.8, 1.2), so 8000 ms becomes 6400 to 9600 ms.
    const double spread = 1.0 + jitter * (2.0 * QRandomGenerator::global()->generateDouble() - 1.0);
    return std::chrono::milliseconds(qint64(std::llround(nominal * spread)));
}
