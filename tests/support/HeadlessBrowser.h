#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace kwtest {

// Debian's chromium, headless, as the judge of videos meant for web pages.
class HeadlessBrowser {
public:
    struct Verdict {
        bool playable = false; // canplay, a non-zero videoWidth and a drawn frame
        QString detail;        // "534x400, drawn" or the media error
    };

    // The chromium executable, or empty when it is not installed.
    static QString executable();

    // Loads each file in a <video> element of one local page, served from a
    // loopback server, and gives each file's verdict by its path. Gives an
    // empty map with `error` set when chromium cannot start or does not answer
    // within `timeoutMs`.
    static QMap<QString, Verdict> judgeVideos(const QStringList& paths, QString* error,
                                              int timeoutMs = 60000);
};

} // namespace kwtest
