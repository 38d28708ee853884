/*
 * Turns the kestrel-workerd argument list into a HeadlessOptions value, checking each flag's text
 * as it is read and throwing std::invalid_argument with a one-line message at the first bad one.
 * parse walks the arguments once and takes each value either from "--flag=value" or from the next
 * argument. It hands sizes, durations and listen addresses to parseSizeMB, parseDuration and
 * parseListen, which return none rather than throwing, so parse can word the error itself. Flags
 * left out stay empty, so the stored settings keep their values, and the --server URL is checked
 * only after the whole list has been read.
 */
#include "HeadlessOptions.h"

#include "config/Settings.h"
#include "platform/XdgPaths.h"

#include <QRegularExpression>
#include <QUrl>
#include <stdexcept>

namespace {

// Accepts text only as a whole number within low..high inclusive; a non-number or an out-of-range
// value throws with the flag, both bounds and the text in the message, so "--concurrency 0" fails
// naming "1 to 64".
qint64 boundedInteger(const QString& flag, const QString& text, qint64 low, qint64 high) {
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < low || value > high) {
        throw std::invalid_argument(
            QStringLiteral("kestrel-workerd: %1 must be a whole number from %2 to %3, not \"%4\"")
                .arg(flag)
                .arg(low)
                .arg(high)
                .arg(text)
                .toStdString());
    }
    return value;
}

// Works like boundedInteger, but 0 is let through as "off" although it lies below
// Settings::minStallTimeout; any other value must fall within the Settings bounds, so 0 and the
// minimum both pass while a value between them is refused.
qint64 stallSeconds(const QString& flag, const QString& text) {
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok ||
        (value != 0 && (value < Settings::minStallTimeout || value > Settings::maxStallTimeout))) {
        throw std::invalid_argument(
            QStringLiteral(
                "kestrel-workerd: %1 must be 0 (off) or a whole number from %2 to %3, not \"%4\"")
                .arg(flag)
                .arg(Settings::minStallTimeout)
                .arg(Settings::maxStallTimeout)
                .arg(text)
                .toStdString());
    }
    return value;
}

// The largest reserve taken: 1024T.
constexpr qint64 kLargestSizeMB = qint64(1) << 30;

} // namespace

// Exactly "0" is the only form taken without a suffix; "0K" and "0G" also come out as 0 through
// the pattern below.
std::optional<qint64> HeadlessOptions::parseSizeMB(const QString& text) {
    if (text == QLatin1String("0")) {
        return 0;
    }
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,10})([KMGT])$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const qint64 number = match.captured(1).toLongLong();
    // Gives the index of the suffix letter: K 0, M 1, G 2, T 3. The match ignores case, so "2g"
    // gets this far, hence the toUpper.
    const int power = QStringLiteral("KMGT").indexOf(match.captured(2).toUpper());
    // K rounds up to whole MiB: "1500K" gives (1500 + 1023) / 1024 = 2, and "1K" gives 1.
    if (power == 0) {
        return (number + 1023) / 1024; // ten digits of KiB stay far below the bound
    }
    // M shifts by 0 bits, G by 10 and T by 20, so "2G" becomes 2 << 10 = 2048 MiB.
    const int shift = 10 * (power - 1);
    // Comparing against the bound shifted down keeps the shift below from overflowing. For T the
    // limit is 2^30 >> 20 = 1024, so "1024T" passes and "1025T" fails; for M a ten-digit number
    // above 2^30 is refused.
    if (number > (kLargestSizeMB >> shift)) {
        return std::nullopt;
    }
    return number << shift;
}

std::optional<HeadlessOptions::Listen> HeadlessOptions::parseListen(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^(?:(?:\\[([0-9A-Fa-f:.]+)\\]|([0-9.]+)):)?([0-9]{1,5})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const qint64 port = match.captured(3).toLongLong();
    // Five digits reach 99999, so the range is checked here; port 0 is let through.
    if (port > 65535) {
        return std::nullopt;
    }
    Listen listen;
    listen.port = quint16(port);
    // At most one of the two host groups matched; when neither did, the host is empty and only a
    // port was given.
    const QString host = match.hasCaptured(1) ? match.captured(1) : match.captured(2);
    if (host.isEmpty()) {
        // A port alone stays on this machine: the figures are for a local scraper
        // unless the operator says otherwise.
        listen.address = QHostAddress(QHostAddress::LocalHost);
        return listen;
    }
    if (!listen.address.setAddress(host) ||
        (match.hasCaptured(1) != (listen.address.protocol() == QAbstractSocket::IPv6Protocol))) {
        return std::nullopt;
    }
    return listen;
}

QString HeadlessOptions::usage() {
    return QStringLiteral(
        "Usage: kestrel-workerd [--server URL] [--token-file FILE] [--name NAME] [--concurrency "
        "N]\n"
        "                       [--poll-interval SECONDS] [--scratch DIR] [--ffmpeg PATH] "
        "[--ffprobe PATH]\n"
        "                       [--stall-timeout SECONDS] [--min-free-space SIZE]\n"
        "                       [--priority normal|low|background] [--drain]\n"
        "                       [--drain-timeout DURATION] [--tool-sandbox auto|require|off] "
        "[--tool-memory-limit SIZE]\n"
        "                       [--tool-file-size-limit SIZE]\n"
        "                       [--listen [ADDR:]PORT] [--instance NAME] [--log-format "
        "text|json]\n"
        "                       [--version] [--help]\n"
        "Runs the Kestrel transcoding worker without a desktop. Flags override the stored "
        "settings\n"
        "for this run only. Token: --token-file, else $KESTREL_WORKER_TOKEN, else the keyring.\n"
        "  --stall-timeout SECONDS  stop an ffmpeg run silent this long, 0 or 30 to 86400 "
        "(0: never)\n"
        "  --min-free-space SIZE    claim no job while the scratch disk has less free, e.g. "
        "2G (0: off)\n"
        "  --priority LEVEL         ffmpeg's CPU and I/O priority: normal, low (nice 10, "
        "the default) or background\n"
        "  --drain-timeout DURATION on SIGTERM/SIGINT let running jobs finish for at "
        "most this long\n"
        "                           (e.g. 55m), then report the rest failed and exit\n"
        "  --tool-sandbox MODE      confine ffmpeg and ffprobe to each job's folder: auto "
        "(where\n"
        "                           the kernel allows, the default), require (or fail to "
        "start), off\n"
        "  --tool-memory-limit SIZE the memory one ffmpeg run may use, e.g. 4G (0: no "
        "limit, the default)\n"
        "  --tool-file-size-limit SIZE  the largest file one ffmpeg run may write (default "
        "64G; 0: none)\n"
        "  --drain   exit 0 once the server has no job and none is in flight\n"
        "  --listen [ADDR:]PORT     serve GET /metrics (Prometheus) and GET /healthz there; "
        "a port\n"
        "                           alone listens on 127.0.0.1 (off by default)\n"
        "  --instance NAME          a worker of its own: settings, history, logs, scratch "
        "and lock\n"
        "                           in folders named KestrelWorker-NAME ([A-Za-z0-9_-], 1-32)\n"
        "  --log-format FORMAT      log lines on stderr as text (default) or json, one "
        "object a line\n"
        "Signals: SIGTERM/SIGINT report jobs in flight as failed and exit (with --drain-timeout:\n"
        "after letting them finish that long; a second one does it at once); SIGQUIT lets them "
        "finish.\n");
}

// Only one line ending is removed: "abc\r\n" gives "abc" and "abc\n\n" gives "abc\n". Spaces and
// tabs stay part of the token, and the bytes are read as UTF-8.
QString HeadlessOptions::tokenFromFileContent(const QByteArray& content) {
    QByteArray token = content;
    if (token.endsWith("\r\n")) {
        token.chop(2);
    } else if (token.endsWith('\n')) {
        token.chop(1);
    }
    return QString::fromUtf8(token);
}

std::optional<std::chrono::seconds> HeadlessOptions::parseDuration(const QString& text) {
    // Allows up to seven digits with an optional s, m or h; no suffix means seconds, and uppercase
    // units do not match.
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,7})([smh]?)$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const qint64 number = match.captured(1).toLongLong();
    const QString unit = match.captured(2);
    // "55m" gives 3300 seconds and "2h" gives 7200; seven digits times 3600 stay far inside qint64
    // before the range check.
    const qint64 seconds = unit == u"h" ? number * 3600 : unit == u"m" ? number * 60 : number;
    // Zero is refused in any unit, and the ceiling is 7 × 24 × 3600 = 604800 seconds, so "168h"
    // passes and "169h" fails.
    if (seconds <= 0 || seconds > 7 * 24 * 3600) {
        return std::nullopt;
    }
    return std::chrono::seconds(seconds);
}

HeadlessOptions HeadlessOptions::parse(const QStringList& arguments) {
    HeadlessOptions options;
    // Index 0 is the program name and is skipped; a flag given twice keeps its last value.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        QString flag = arguments[i];
        std::optional<QString> inlineValue;
        // "--name=a=b" splits at the first '=' into "--name" and "a=b". The split needs a leading
        // "--", so "-h=x" stays whole and falls through to the unknown-option error.
        if (const qsizetype eq = flag.indexOf(QLatin1Char('=')); flag.startsWith("--") && eq > 0) {
            inlineValue = flag.mid(eq + 1);
            flag = flag.left(eq);
        }
        // Each branch calls value() at most once. Without an inline value it consumes the next
        // argument by advancing i, so "--name --drain" sets the name to "--drain", and a
        // value-taking flag in last place throws.
        auto value = [&]() -> QString {
            if (inlineValue) {
                return *inlineValue;
            }
            if (i + 1 >= arguments.size()) {
                throw std::invalid_argument(
                    QStringLiteral("kestrel-workerd: %1 needs a value").arg(flag).toStdString());
            }
            return arguments[++i];
        };
        if (flag == "--server") {
            options.server = value();
        } else if (flag == "--token-file") {
            options.tokenFile = value();
        } else if (flag == "--name") {
            options.name = value();
        } else if (flag == "--concurrency") {
            options.concurrency = boundedInteger(flag, value(), 1, 64);
        } else if (flag == "--poll-interval") {
            options.pollInterval = boundedInteger(flag, value(), 1, 3600);
        } else if (flag == "--stall-timeout") {
            options.stallTimeout = stallSeconds(flag, value());
        } else if (flag == "--min-free-space") {
            const QString text = value();
            // The result is stored before it is checked, and an invalid text throws right after;
            // --priority, --drain-timeout, --tool-sandbox and --listen follow the same order.
            options.minFreeSpaceMB = parseSizeMB(text);
            if (!options.minFreeSpaceMB) {
                throw std::invalid_argument(
                    QStringLiteral("kestrel-workerd: %1 must be 0 or a size with a K, M, G or T "
                                   "suffix (binary units, at most 1024T), not \"%2\"")
                        .arg(flag, text)
                        .toStdString());
            }
        } else if (flag == "--priority") {
            const QString text = value();
            options.priority = processPriorityFromString(text);
            if (!options.priority) {
                throw std::invalid_argument(
                    QStringLiteral("kestrel-workerd: %1 must be normal, low or background, not "
                                   "\"%2\"")
                        .arg(flag, text)
                        .toStdString());
            }
        } else if (flag == "--drain-timeout") {
            const QString text = value();
            options.drainTimeout = parseDuration(text);
            if (!options.drainTimeout) {
                throw std::invalid_argument(
                    QStringLiteral("kestrel-workerd: %1 must be a duration such as 90s, 55m or "
                                   "2h (at most 7 days), not \"%2\"")
                        .arg(flag, text)
                        .toStdString());
            }
        } else if (flag == "--tool-sandbox") {
            const QString text = value();
            options.toolSandbox = toolSandboxModeFromString(text);
            if (!options.toolSandbox) {
                throw std::invalid_argument(
                    QStringLiteral("kestrel-workerd: %1 must be auto, require or off, not \"%2\"")
                        .arg(flag, text)
                        .toStdString());
            }
        } else if (flag == "--tool-memory-limit" || flag == "--tool-file-size-limit") {
            const QString text = value();
            // Both limit flags share the size parser. The conditional below picks which optional
            // receives the value; both sides are std::optional<qint64> lvalues, so the assignment
            // goes straight into the chosen member.
            const std::optional<qint64> size = parseSizeMB(text);
            if (!size) {
                throw std::invalid_argument(
                    QStringLiteral("kestrel-workerd: %1 must be 0 or a size with a K, M, G or T "
                                   "suffix (binary units, at most 1024T), not \"%2\"")
                        .arg(flag, text)
                        .toStdString());
            }
            (flag == "--tool-memory-limit" ? options.toolMemoryLimitMB
                                           : options.toolFileSizeLimitMB) = size;
        } else if (flag == "--listen") {
            const QString text = value();
            options.listen = parseListen(text);
            if (!options.listen) {
                throw std::invalid_argument(
                    QStringLiteral("kestrel-workerd: %1 must be PORT, ADDRESS:PORT or "
                                   "[IPv6]:PORT with a numeric address, not \"%2\"")
                        .arg(flag, text)
                        .toStdString());
            }
        } else if (flag == "--instance") {
            options.instance = value();
            if (!XdgPaths::isValidInstanceName(options.instance)) {
                throw std::invalid_argument(
                    QStringLiteral("kestrel-workerd: %1 must be 1 to 32 of A-Z, a-z, 0-9, _ "
                                   "and -, not \"%2\"")
                        .arg(flag, options.instance)
                        .toStdString());
            }
        } else if (flag == "--log-format") {
            const QString text = value();
            const std::optional<LogLinePrinter::Format> format =
                LogLinePrinter::formatFromString(text);
            if (!format) {
                throw std::invalid_argument(
                    QStringLiteral("kestrel-workerd: %1 must be text or json, not \"%2\"")
                        .arg(flag, text)
                        .toStdString());
            }
            // logFormat is not optional, so it is written only after the text has parsed.
            options.logFormat = *format;
        } else if (flag == "--scratch") {
            options.scratch = value();
        } else if (flag == "--ffmpeg") {
            options.ffmpeg = value();
        } else if (flag == "--ffprobe") {
            options.ffprobe = value();
        } else if (flag == "--drain") {
            options.drain = true;
        } else if (flag == "--version") {
            options.version = true;
        } else if (flag == "--help" || flag == "-h") {
            options.help = true;
        } else {
            throw std::invalid_argument(
                QStringLiteral("kestrel-workerd: unknown option %1 (see --help)")
                    .arg(flag)
                    .toStdString());
        }
    }
    if (options.server) {
        const QUrl url(*options.server, QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") ||
            url.host().isEmpty()) {
            throw std::invalid_argument(
                QStringLiteral("kestrel-workerd: --server must be an http or https URL, not \"%1\"")
                    .arg(*options.server)
                    .toStdString());
        }
    }
    return options;
}
