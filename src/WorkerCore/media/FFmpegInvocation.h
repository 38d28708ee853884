#pragma once

#include "media/SourceFacts.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <variant>

// One ffmpeg run, as the exact argument list handed to the child (no shell in
// between, so paths go in as single, unquoted elements). Without facts about
// the source, or for a plain one (8-bit 4:2:0, SDR, square pixels,
// progressive), each recipe gives its own list; other sources get the list
// adapted so that the output is still what the recipe promises.
class FFmpegInvocation {
public:
    struct ProresVideoToolbox {
        QString input;
        QString output;
        bool preserveAudio = false;
        // The master's frame; tests make it smaller to keep the encodes quick.
        int width = 3840;
        int height = 2160;
    };
    struct ThumbnailFrame50 {
        QString input;
        QString output;
        // The clip has no frame 50: the last frame instead.
        bool lastFrame = false;
    };
    struct PreviewProxy400p {
        QString input;
        QString output;
    };
    using Op = std::variant<ProresVideoToolbox, ThumbnailFrame50, PreviewProxy400p>;

    explicit FFmpegInvocation(Op op, std::optional<SourceFacts> source = std::nullopt)
        : m_op(std::move(op))
        , m_source(std::move(source)) {}

    const Op& op() const { return m_op; }
    const std::optional<SourceFacts>& source() const { return m_source; }
    bool usesProresEncoder() const { return std::holds_alternative<ProresVideoToolbox>(m_op); }
    // The file the run is to write.
    const QString& outputPath() const;

    // The hardware encoder of the ProRes recipe, and the software one used where
    // ffmpeg lacks it (same profile, filter, rate and audio options).
    static QString hardwareProresEncoder() { return QStringLiteral("prores_videotoolbox"); }
    static QString softwareProresEncoder() { return QStringLiteral("prores_aw"); }
    static QString proresEncoderFor(const QSet<QString>& availableEncoders);

    // With the hardware ProRes encoder.
    QStringList arguments() const { return arguments(hardwareProresEncoder()); }
    // `proresEncoder` only matters for the ProRes recipe.
    QStringList arguments(const QString& proresEncoder) const;

    // The options every run puts before its input: the source is read as one
    // of the accepted containers from the local file alone, so a playlist or
    // any other file that names further files or addresses is refused.
    static QStringList inputOptions();
    // ffmpeg's names of the accepted containers, comma-separated.
    static QString acceptedContainers();

    // ffprobe's arguments to print a source's container duration alone.
    static QStringList probeArguments(const QString& sourcePath);
    // ffprobe's arguments to print, as JSON, the duration and the stream facts
    // SourceFacts reads.
    static QStringList sourceProbeArguments(const QString& sourcePath);

private:
    Op m_op;
    std::optional<SourceFacts> m_source;
};
