/*
 * Builds the About panel's contents as a list of runs, each with text, a point size and a weight,
 * and shows them in a non-blocking message box. credits chooses between two ffmpeg licence notices
 * by whether the given ffmpeg sits in the application's own libexec directory. creditsHtml scales
 * each run against the application font and turns the list into rich text. show puts that text
 * into a self-deleting dialog.
 */
#include "AboutPanel.h"

#include "common/Symbols.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

bool AboutPanel::isBundledFFmpeg(const QString& ffmpegPath) {
    // The bundled copy lives two levels up from the executable's directory, under libexec. An app
    // in /opt/kw/bin makes this /opt/kw/libexec/kestrel-worker, compared as a whole path with the
    // directory holding ffmpegPath.
    const QString bundledDirectory = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                                     QStringLiteral("/../libexec/kestrel-worker"));
    return QFileInfo(ffmpegPath).absolutePath() == bundledDirectory;
}

QList<AboutPanel::Run> AboutPanel::credits(const QString& ffmpegPath) {
    // Decides both the notice and the third run's heading, so the heading and the text always
    // describe the same build.
    const bool bundled = isBundledFFmpeg(ffmpegPath);
    QString notice;
    if (bundled) {
        notice = QStringLiteral(
            "Kestrel Worker carries the ffmpeg and ffprobe executables (%1), built and "
            "distributed by the provider of this installation's bundled build, configured "
            "with \"--enable-gpl --enable-version3\" and therefore licensed under the GNU "
            "General Public License version 3 or any later version.\n\n"
            "The rights in ffmpeg belong to the FFmpeg developers. The full text of the GPLv3 "
            "is published at https://www.gnu.org/licenses/gpl-3.0.html.\n\n"
            "The corresponding source for the included build is the provider's build recipe "
            "together with the upstream FFmpeg source at https://ffmpeg.org/download.html.\n");
    } else {
        notice = QStringLiteral(
            "Kestrel Worker runs the ffmpeg and ffprobe executables of this computer's FFmpeg "
            "package (%1), built and distributed by the Debian project, configured with "
            "\"--enable-gpl\" and therefore licensed under the GNU General Public License "
            "version 2 or any later version.\n\n"
            "The rights in ffmpeg belong to the FFmpeg developers. The full text of the GPL is "
            "published at https://www.gnu.org/licenses/ and in /usr/share/common-licenses.\n\n"
            "The corresponding source is Debian's ffmpeg source package (apt-get source "
            "ffmpeg, or https://sources.debian.org/src/ffmpeg/) with the upstream FFmpeg "
            "source at https://ffmpeg.org/download.html.\n");
    }
    // Fills the notice's single placeholder. An empty path shows "not found" instead of leaving an
    // empty pair of parentheses.
    notice = notice.arg(ffmpegPath.isEmpty() ? QStringLiteral("not found") : ffmpegPath);
    // The runs use 13 points for the title, 12 for section headings and 11 for body text.
    // shownPointSize scales each of these against the application font.
    return {
        {QStringLiteral("Kestrel Worker\n"), 13, true},
        {QStringLiteral("Version %1\n© 2026 Talmark. All rights reserved.\n\n")
             .arg(QStringLiteral(KW_VERSION)),
         11, false},
        {bundled ? QStringLiteral("Bundled ffmpeg\n") : QStringLiteral("ffmpeg\n"), 12, true},
        {notice, 11, false},
        {QStringLiteral("Other components\n"), 12, true},
        {QStringLiteral("• SQLiteCpp, by Sébastien Rombauts — MIT licence\n"
                        "• QCoro, by Daniel Vrátil — MIT licence\n"
                        "• QtKeychain, by Frank Osterfeld and contributors — BSD 3-clause "
                        "licence\n"
                        "• Qt, by The Qt Company and contributors — LGPL version 3\n"),
         11, false},
    };
}

double AboutPanel::shownPointSize(const Run& run, double applicationPointSize) {
    // The runs are sized for a 13-point system font: the title is the
    // application's own size and the rest a little smaller, as elsewhere.
    return applicationPointSize * run.pointSize / 13.0;
}

QString AboutPanel::creditsHtml(const QString& ffmpegPath) {
    // Fonts set in pixels report a point size of -1, so a fallback of 10 points keeps the scaling
    // positive.
    const double base =
        QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0;
    QString html;
    for (const Run& run : credits(ffmpegPath)) {
        // Escapes each run's text before turning newlines into <br>, so the inserted tags survive
        // while any markup characters in paths or names are shown literally. Each run's size is
        // given with one decimal.
        html +=
            QStringLiteral("<span style=\"font-size:%1pt;%2\">%3</span>")
                .arg(shownPointSize(run, base), 0, 'f', 1)
                .arg(run.bold ? QStringLiteral(" font-weight:bold;") : QString())
                .arg(run.text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")));
    }
    return html;
}

QMessageBox* AboutPanel::show(const QString& ffmpegPath, QWidget* parent) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("about"));
    // Deleted when closed, so the caller's pointer is valid only while the panel is open.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("About Kestrel Worker"));
    box->setIconPixmap(Symbols::appIcon().pixmap(64, 64));
    box->setTextFormat(Qt::RichText);
    box->setText(creditsHtml(ffmpegPath));
    box->setStandardButtons(QMessageBox::Ok);
    // open() returns at once instead of running its own loop. raise and activateWindow bring the
    // panel in front of the other windows even when it was opened from the background.
    box->open();
    box->raise();
    box->activateWindow();
    return box;
}
