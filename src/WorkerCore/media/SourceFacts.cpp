/*
 * Turns ffprobe's JSON into SourceFacts and classifies them. Parsing takes the container duration
 * and only the first video stream; the predicates compare the stored strings with fixed ffprobe
 * names, and isPlain joins them into the one test of whether a recipe's own list serves the
 * source.
 */
#include "media/SourceFacts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <cmath>

namespace {

// The value is read as a JSON string and parsed in the C locale, so "12.5" reads the same on any
// machine; text that does not parse, or parses to infinity or NaN, gives none.
std::optional<double> number(const QJsonValue& value) {
    bool ok = false;
    const double seconds = QLocale::c().toDouble(value.toString(), &ok);
    if (!ok || !std::isfinite(seconds)) {
        return std::nullopt;
    }
    return seconds;
}

} // namespace

std::optional<SourceFacts> SourceFacts::fromProbeJson(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject root = document.object();
    // ffprobe writes no format section for a file it cannot open as media.
    if (!root.value(QStringLiteral("format")).isObject()) {
        return std::nullopt;
    }
    SourceFacts facts;
    // A missing or unreadable duration stays none rather than 0.
    facts.duration = number(root.value(QStringLiteral("format"))[QStringLiteral("duration")]);
    // With no streams array or no video stream, hasVideo stays false, which RecipeRun turns into
    // NoVideoStreamFailure.
    for (const QJsonValue& value : root.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        if (stream.value(QStringLiteral("codec_type")).toString() != QLatin1String("video")) {
            continue;
        }
        facts.hasVideo = true;
        facts.pixelFormat = stream.value(QStringLiteral("pix_fmt")).toString();
        facts.colorTransfer = stream.value(QStringLiteral("color_transfer")).toString();
        facts.fieldOrder = stream.value(QStringLiteral("field_order")).toString();
        // "4:3"; "0:1" or absent means unknown, taken as square like ffmpeg does.
        const QStringList sar =
            stream.value(QStringLiteral("sample_aspect_ratio")).toString().split(u':');
        // "4:3" is stored; "0:1", a malformed value or an absent one leaves the default 1:1.
        if (sar.size() == 2 && sar[0].toInt() > 0 && sar[1].toInt() > 0) {
            facts.sampleAspectNum = sar[0].toInt();
            facts.sampleAspectDen = sar[1].toInt();
        }
        break; // sources carry one video stream; the first stands for it
    }
    return facts;
}

bool SourceFacts::isHdr() const {
    return colorTransfer == QLatin1String("smpte2084") ||
           colorTransfer == QLatin1String("arib-std-b67");
}

bool SourceFacts::hasSquarePixels() const {
    // Compares the parts as stored, so 4:3 is non-square and the default 1:1 is square.
    return sampleAspectNum == sampleAspectDen;
}

bool SourceFacts::isInterlaced() const {
    // "progressive", an empty or any other value counts as not interlaced.
    return fieldOrder == QLatin1String("tt") || fieldOrder == QLatin1String("bb") ||
           fieldOrder == QLatin1String("tb") || fieldOrder == QLatin1String("bt");
}

bool SourceFacts::is8Bit420() const {
    // yuvj420p is the full-range form of the same 8-bit 4:2:0 layout.
    return pixelFormat == QLatin1String("yuv420p") || pixelFormat == QLatin1String("yuvj420p");
}

bool SourceFacts::isPlain() const {
    return is8Bit420() && !isHdr() && hasSquarePixels() && !isInterlaced();
}
