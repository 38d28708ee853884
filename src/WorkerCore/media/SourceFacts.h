#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// What ffprobe tells of a source that decides how a recipe must treat it: its
// duration, and the first video stream's pixel format, transfer, pixel aspect
// and field order. Rotation needs no fact: ffmpeg turns the picture upright
// by itself.
struct SourceFacts {
    std::optional<double> duration;
    bool hasVideo = false;
    QString pixelFormat;   // "yuv420p"; empty when unknown
    QString colorTransfer; // "smpte2084", "arib-std-b67", "bt709"; empty when untagged
    int sampleAspectNum = 1;
    int sampleAspectDen = 1;
    QString fieldOrder; // "progressive", "tt", "bb", "tb", "bt"; empty when unknown

    // Read from ffprobe's JSON (see FFmpegInvocation::sourceProbeArguments);
    // none when the text is no such JSON or ffprobe could not open the file.
    static std::optional<SourceFacts> fromProbeJson(const QByteArray& json);

    // PQ or HLG: needs mapping to SDR before a browser or a JPEG shows it.
    bool isHdr() const;
    bool hasSquarePixels() const;
    bool isInterlaced() const;
    // 8-bit 4:2:0, which every recipe's own list already handles.
    bool is8Bit420() const;
    // A source the recipes' own lists serve as they stand: 8-bit 4:2:0, SDR,
    // square pixels, progressive.
    bool isPlain() const;
};
