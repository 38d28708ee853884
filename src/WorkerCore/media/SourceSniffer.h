#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Recognises sources that are not media but lists of other files or
// addresses (playlists, manifests, session descriptions), from their first
// bytes. ffmpeg's accepted-container list refuses them as well; this gives
// the operator a text that says what the file is.
class SourceSniffer {
public:
    // How many leading bytes `referenceKind` looks at.
    static constexpr qsizetype headSize = 64 * 1024;

    // "playlist (hls)", "manifest (dash)", …; none for anything else.
    static std::optional<QString> referenceKind(const QByteArray& head);
    // Reads the file's head; none also when it cannot be read (ffmpeg then
    // reports that itself).
    static std::optional<QString> referenceKindOfFile(const QString& path);
};
