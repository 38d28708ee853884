/*
 * Judges whether chromium can play each given video file. A loopback RawHttpServer serves one
 * generated page that puts every file in a <video> element, serves the files under
 * /video/<index>.mp4, and collects one /result request per file. judgeVideos starts headless
 * chromium in its own process group against that page. It then spins the Qt event loop, which is
 * what drives the server's sockets and handler, until every path has a verdict, the deadline
 * passes or chromium exits. Chromium and its helpers are then killed together, and an incomplete
 * set of results becomes an empty map with the error set.
 */
#include "HeadlessBrowser.h"

#include "RawHttpServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <csignal>
#include <unistd.h>

namespace kwtest {

namespace {

// Each <video> reports once: after canplay it draws the frame on a canvas and
// counts the lit pixels; an error reports the media error code. A loaded
// machine may hand the canvas an empty picture at canplay: the frame is drawn
// again every 100 ms for up to 5 s before a dark one is reported.
const char* const kPage = R"(<!doctype html>
<html><body><script>
const report = (i, fields) =>
  fetch('/result?i=' + i + '&' + new URLSearchParams(fields).toString());
const count = %1;
const litPixels = (video) => {
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  let lit = 0;
  if (canvas.width > 0 && canvas.height > 0) {
    const context = canvas.getContext('2d');
    context.drawImage(video, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    for (let p = 0; p < data.length; p += 4)
      if (data[p] + data[p + 1] + data[p + 2] > 30) lit++;
  }
  return lit;
};
for (let i = 0; i < count; i++) {
  const video = document.createElement('video');
  video.muted = true;
  video.preload = 'auto';
  let done = false;
  video.addEventListener('canplay', () => {
    if (done) return;
    done = true;
    let tries = 0;
    const look = () => {
      const lit = litPixels(video);
      if (lit > 0 || ++tries >= 50) {
        report(i, {width: video.videoWidth, height: video.videoHeight, lit: lit});
      } else {
        setTimeout(look, 100);
      }
    };
    look();
  });
  video.addEventListener('error', () => {
    if (done) return;
    done = true;
    report(i, {error: video.error ? video.error.code + ' ' + video.error.message : 'unknown'});
  });
  video.src = '/video/' + i + '.mp4';
  document.body.appendChild(video);
}
</script></body></html>)";

} // namespace

// Looks "chromium" up on PATH; an empty string means it was not found, which judgeVideos reports
// as not installed.
QString HeadlessBrowser::executable() {
    return QStandardPaths::findExecutable(QStringLiteral("chromium"));
}

QMap<QString, HeadlessBrowser::Verdict>
HeadlessBrowser::judgeVideos(const QStringList& paths, QString* error, int timeoutMs) {
    // Filled by the handler as results arrive, keyed by the file's path rather than its index.
    QMap<QString, Verdict> verdicts;
    const QString program = executable();
    if (program.isEmpty()) {
        *error = QStringLiteral("chromium is not installed");
        return verdicts;
    }
    RawHttpServer server;
    // The handler captures verdicts and paths by reference; it only runs while this function pumps
    // events below, so both outlive every call.
    server.setHandler([&](const RecordedRequest& request, QTcpSocket* socket) {
        const QUrl url(QString::fromLatin1(request.target));
        const QString path = url.path();
        if (path == QLatin1String("/")) {
            // The page's %1 becomes the number of files: three paths give count = 3 and requests
            // for /video/0.mp4 through /video/2.mp4.
            RawHttpServer::respond(socket, 200, QString::fromUtf8(kPage).arg(paths.size()).toUtf8(),
                                   {{"Content-Type", "text/html"}});
        } else if (path.startsWith(QLatin1String("/video/"))) {
            // "/video/2.mp4" gives "2.mp4" after mid(7), "2" before the first dot, and index 2; a
            // non-numeric name gives 0.
            const int index = path.mid(7).section(u'.', 0, 0).toInt();
            QFile file(paths.value(index));
            // paths.value gives an empty path for an index out of range, so either the bound check
            // or the failed open answers 404.
            if (index < 0 || index >= paths.size() || !file.open(QIODevice::ReadOnly)) {
                RawHttpServer::respond(socket, 404);
                return;
            }
            // The whole file is read into memory and sent in one response with its Content-Length.
            RawHttpServer::respond(socket, 200, file.readAll(), {{"Content-Type", "video/mp4"}});
        } else if (path == QLatin1String("/result")) {
            const QUrlQuery query(url);
            // "i" maps the report back to its path; the page's done flag makes each video report
            // once.
            const QString file = paths.value(query.queryItemValue(QStringLiteral("i")).toInt());
            Verdict verdict;
            if (query.hasQueryItem(QStringLiteral("error"))) {
                verdict.detail = QStringLiteral("media error ") +
                                 query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
            } else {
                const int width = query.queryItemValue(QStringLiteral("width")).toInt();
                const int lit = query.queryItemValue(QStringLiteral("lit")).toInt();
                // Both a non-zero width and at least one lit pixel are needed: width=534,
                // height=400, lit=0 gives false with detail "534x400, 0 lit pixels".
                verdict.playable = width > 0 && lit > 0;
                verdict.detail = QStringLiteral("%1x%2, %3 lit pixels")
                                     .arg(width)
                                     .arg(query.queryItemValue(QStringLiteral("height")))
                                     .arg(lit);
            }
            verdicts.insert(file, verdict);
            // 204 answers the page's fetch with no body.
            RawHttpServer::respond(socket, 204);
        } else {
            RawHttpServer::respond(socket, 404); // favicon and the like
        }
    });

    // A fresh profile folder per run; chromium is declared after it, so the process object goes
    // away before the folder is removed.
    QTemporaryDir profile;
    QProcess chromium;
    // Its own process group, so the browser's helpers end with it.
    chromium.setChildProcessModifier([] { ::setpgid(0, 0); });
    chromium.setProcessChannelMode(QProcess::MergedChannels);
    // The merged output and errors go to the null device, so nothing is buffered in this process.
    chromium.setStandardOutputFile(QProcess::nullDevice());
    chromium.start(
        program, {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--user-data-dir=" + profile.path(), server.baseURL().toString() + "/"});
    if (!chromium.waitForStarted(10000)) {
        *error = QStringLiteral("chromium did not start: ") + chromium.errorString();
        return {};
    }
    // The deadline starts only once chromium has started, so the startup wait of up to 10 s comes
    // on top of timeoutMs.
    const QDeadlineTimer deadline(timeoutMs);
    while (verdicts.size() < paths.size() && !deadline.hasExpired() &&
           chromium.state() == QProcess::Running) {
        // Each pass handles pending events for at most 50 ms; this is what lets the server accept
        // connections and the handler record verdicts.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const bool exitedEarly = chromium.state() != QProcess::Running;
    if (!exitedEarly) {
        ::kill(-pid_t(chromium.processId()), SIGKILL);
        chromium.waitForFinished(10000);
    }
    // Partial results are dropped: the caller gets either a verdict for every path or an empty map
    // with a reason.
    if (verdicts.size() < paths.size()) {
        *error = exitedEarly ? QStringLiteral("chromium exited before every video reported")
                             : QStringLiteral("chromium gave no verdict for every video in time");
        return {};
    }
    return verdicts;
}

} // namespace kwtest
