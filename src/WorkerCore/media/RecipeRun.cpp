/*
 * Carries out one recipe on one source. The first ffmpeg run starts at once with the recipe's own
 * list, while a probing coroutine reads the source alongside and decides whether the adapted list
 * differs. Time lines are held until the probe answers, then turned into a never-falling fraction.
 * The first run may be stopped and repeated with the adapted list, and a frame-50 thumbnail that
 * produced nothing is taken again from the last frame. Each run's failure is held as an
 * exception_ptr, so the probe is always awaited before anything is thrown.
 */
#include "media/RecipeRun.h"

#include "async/CancelledError.h"
#include "media/FFmpegProgressParser.h"
#include "media/FFmpegRunner.h"

#include <algorithm>

QCoro::Task<RecipeRun::Outcome> RecipeRun::run(FFmpegRunner& ffmpeg, FFmpegInvocation::Op op,
                                               std::function<void(double)> progress,
                                               std::stop_token stop) {
    const QString input = std::visit([](const auto& o) { return o.input; }, op);
    // State shared by the probing coroutine and both callbacks; it lives on this frame, which is
    // why `probed` must be awaited before the frame ends.
    struct Probe {
        bool answered = false;
        bool runAgain = false;
        std::optional<SourceFacts> facts;
        std::optional<double> heldSeconds;
        double reported = 0;
    } probe;
    const auto report = [&probe, &progress](double seconds) {
        const double duration = probe.facts ? probe.facts->duration.value_or(0) : 0;
        // std::max keeps the fraction from falling: if the first run reached 0.4 and the adapted
        // run starts again at 0 s, 0.4 is reported again.
        probe.reported =
            std::max(probe.reported, FFmpegProgressParser::fractionDone(seconds, duration));
        if (progress) {
            progress(probe.reported);
        }
    };
    // Before the probe answers no duration is known, so only the newest time is kept; older ones
    // are overwritten.
    const std::function<void(double)> onTime = [&probe, &report](double seconds) {
        if (probe.answered) {
            report(seconds);
        } else {
            probe.heldSeconds = seconds;
        }
    };

    // The first run ends early, without failing the job, once the probe shows
    // that its list does not serve this source.
    std::stop_source firstStop;
    // A stop from the caller reaches the first run too, while firstStop can also be requested by
    // the probe alone, ending only that run.
    const std::stop_callback linked(stop, [&firstStop] { firstStop.request_stop(); });
    const FFmpegInvocation first(op);
    auto probing = [&]() -> QCoro::Task<void> {
        try {
            // The caller's token, not firstStop: stopping the first run must not cut off the probe
            // that asked for it.
            probe.facts = co_await ffmpeg.probeSource(input, stop);
            if (probe.facts) {
                // Only the ProRes list depends on the encoder (found once per runner).
                QString encoder = FFmpegInvocation::hardwareProresEncoder();
                if (first.usesProresEncoder()) {
                    encoder =
                        FFmpegInvocation::proresEncoderFor(co_await ffmpeg.availableEncoders(stop));
                }
                // Run again when there is no video stream, or when the list built from the facts
                // differs from the first list with the same encoder.
                probe.runAgain = !probe.facts->hasVideo ||
                                 FFmpegInvocation(op, probe.facts).arguments(encoder) !=
                                     first.arguments(encoder);
            }
        } catch (...) {
            // No facts: the recipe's own list stands.
        }
        // Set even after a failed probe, so held and later time lines are still reported.
        probe.answered = true;
        if (probe.runAgain) {
            firstStop.request_stop();
        }
        if (probe.heldSeconds) {
            report(*probe.heldSeconds);
        }
    };
    QCoro::Task<void> probed = probing();

    std::exception_ptr failure;
    try {
        co_await ffmpeg.runReportingTime(first, onTime, firstStop.get_token());
    } catch (...) {
        failure = std::current_exception();
    }
    co_await probed; // it refers to this frame; it never throws
    // A requested stop wins over any failure either run gave.
    if (stop.stop_requested()) {
        throw CancelledError();
    }

    Outcome outcome;
    outcome.source = probe.facts;
    // Reached after the probe has already stopped the first run; no second run is made for a
    // source without video.
    if (probe.facts && !probe.facts->hasVideo) {
        throw FFmpegRunner::NoVideoStreamFailure();
    }
    FFmpegInvocation::Op current = op;
    if (probe.runAgain) {
        outcome.adapted = true;
        // The first run's failure is dropped: that run was ended by the probe's own stop.
        failure = nullptr;
        try {
            const FFmpegInvocation adapted(current, probe.facts);
            co_await ffmpeg.runReportingTime(adapted, onTime, stop);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // `current` is a copy of `op`, so setting lastFrame below changes only the list of the retry.
    auto* thumbnail = std::get_if<FFmpegInvocation::ThumbnailFrame50>(&current);
    // Only a NoOutputFailure from a frame-50 thumbnail leads to a last-frame run; any other
    // failure is kept and rethrown below.
    if (failure && thumbnail && !thumbnail->lastFrame) {
        try {
            std::rethrow_exception(failure);
        } catch (const FFmpegRunner::NoOutputFailure&) {
            // Nothing came out of "frame 50": the clip is shorter.
            thumbnail->lastFrame = true;
            outcome.fromLastFrame = true;
            failure = nullptr;
        } catch (...) {
        }
        if (outcome.fromLastFrame) {
            try {
                const FFmpegInvocation lastFrame(current, probe.facts);
                co_await ffmpeg.runReportingTime(lastFrame, onTime, stop);
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return outcome;
}
