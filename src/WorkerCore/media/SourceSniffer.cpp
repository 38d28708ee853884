/*
 * Tells text sources that refer to other media from media files by their first bytes. A UTF-8 byte
 * order mark and leading blank space are skipped, then each table entry is tried in turn and the
 * first match names the kind.
 */
#include "media/SourceSniffer.h"

#include <QFile>
#include <cctype>

namespace {

struct Signature {
    const char* start;  // at the beginning, after a BOM and blank space
    const char* within; // anywhere in the head; null: not needed
    const char* kind;
};

// Order matters: the first match wins, and the two "<" entries are told apart only by their
// `within` text, so XML with neither gives none.
constexpr Signature kSignatures[] = {
    {"#EXTM3U", nullptr, "playlist (hls)"},
    {"ffconcat version", nullptr, "playlist (concat)"},
    {"<", "<MPD", "manifest (dash)"},
    {"<", "<CompositionPlaylist", "playlist (imf)"},
    {"v=0", nullptr, "session description (sdp)"},
    {"rtsp://", nullptr, "link (redir)"},
    {"http://", nullptr, "link (redir)"},
    {"https://", nullptr, "link (redir)"},
};

} // namespace

std::optional<QString> SourceSniffer::referenceKind(const QByteArray& head) {
    QByteArrayView text(head);
    if (text.startsWith("\xEF\xBB\xBF")) {
        text = text.sliced(3);
    }
    qsizetype blank = 0;
    // The cast keeps std::isspace defined for bytes above 127.
    while (blank < text.size() && std::isspace(static_cast<unsigned char>(text[blank]))) {
        ++blank;
    }
    text = text.sliced(blank);
    for (const Signature& signature : kSignatures) {
        if (text.startsWith(signature.start) &&
            (!signature.within || text.contains(QByteArrayView(signature.within)))) {
            return QString::fromLatin1(signature.kind);
        }
    }
    return std::nullopt;
}

std::optional<QString> SourceSniffer::referenceKindOfFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // At most headSize bytes are read; a shorter file is examined whole.
    return referenceKind(file.read(headSize));
}
