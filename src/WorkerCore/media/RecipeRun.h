#pragma once

#include "media/FFmpegInvocation.h"
#include "media/SourceFacts.h"

#include <QCoroTask>
#include <functional>
#include <optional>
#include <stop_token>

class FFmpegRunner;

// One recipe carried out on one source. ffmpeg starts at once with the
// recipe's own list, which serves the common plain source, while ffprobe
// reads the source alongside: a plain source waits for no probe. When the
// probe's facts call for another list (HDR, more than 8 bits, 4:4:4, RGB,
// alpha, non-square pixels, interlacing), that run is stopped and ffmpeg runs
// again with the adapted list. A thumbnail of a clip without frame 50 is
// taken from its last frame by a second run.
class RecipeRun {
public:
    struct Outcome {
        std::optional<SourceFacts> source;
        // ffmpeg ran again with the list adapted to the source.
        bool adapted = false;
        // The thumbnail is the clip's last frame, not frame 50.
        bool fromLastFrame = false;
    };

    // `progress` gets the fraction done (0 to 1, never falling) for each of
    // ffmpeg's time lines once the probe has answered (the newest line is held
    // until then); 0 when the probe gave no duration. Throws what
    // FFmpegRunner::runReportingTime throws, and NoVideoStreamFailure when the
    // probe finds no video stream.
    static QCoro::Task<Outcome> run(FFmpegRunner& ffmpeg, FFmpegInvocation::Op op,
                                    std::function<void(double)> progress, std::stop_token stop);
};
