#include "engine/FailureSummary.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

namespace {

const QString kSeparator = QStringLiteral(": ");

QString capped(QString text) {
    if (text.size() > FailureSummary::maxLength) {
        text = text.left(FailureSummary::maxLength - 1) + QChar(0x2026);
    }
    return text;
}

} // namespace

QString FailureSummary::compose(const QString& head, const QString& detail) {
    return head + kSeparator + detail;
}

QString FailureSummary::meaningful(const QString& line) {
    QString text = line.trimmed();
    // Statistics lines and the closing line repeat what the exit status says.
    static const QStringList noise = {QStringLiteral("frame="), QStringLiteral("size="),
                                      QStringLiteral("video:"),
                                      QStringLiteral("Conversion failed!")};
    for (const QString& start : noise) {
        if (text.startsWith(start)) {
            return {};
        }
    }
    static const QRegularExpression component(
        QStringLiteral(R"(^\[([^\]@]+?) @ 0x[0-9a-fA-F]+\]\s*)"));
    const QRegularExpressionMatch match = component.match(text);
    // The accepted-container list refused the input: the demuxer ffmpeg
    // probed says what the source is; the list itself says nothing.
    static const QString refused = QStringLiteral("Format not on whitelist");
    if (match.hasMatch() && text.mid(match.capturedEnd()).startsWith(refused)) {
        text = QStringLiteral("Source container %1 is not accepted (it may name other files)")
                   .arg(match.captured(1).trimmed());
    } else if (match.hasMatch()) {
        text = match.captured(1).trimmed() + kSeparator + text.mid(match.capturedEnd());
    } else if (text.startsWith(QLatin1Char('/'))) {
        // The scratch path means nothing to the operator; the job says which file.
        const qsizetype colon = text.indexOf(kSeparator);
        if (colon > 0) {
            text = text.mid(colon + kSeparator.size());
        }
    }
    return text.trimmed();
}

bool FailureSummary::isConsequence(const QString& text) {
    // ffmpeg's own lines that follow the cause and only say that opening or
    // running something failed ("Error initializing output stream 0:0 --
    // Error while opening encoder ... maybe incorrect parameters").
    static const QRegularExpression consequence(QStringLiteral(
        R"(^(?:[\w,-]+: )?(?:Error (?:initializing|while|reinitializing|opening (?:encoder|output))|)"
        R"(Failed to inject|Could not open encoder|Nothing was written|Error marking|\w+ failed$))"));
    return consequence.match(text).hasMatch();
}

bool FailureSummary::isReport(const QString& line) {
    // The description of inputs and outputs ffmpeg prints before it works;
    // a cause is never above it.
    static const QStringList starts = {QStringLiteral("Input #"), QStringLiteral("Output #"),
                                       QStringLiteral("Stream mapping:"),
                                       QStringLiteral("Press [q]")};
    if (line.startsWith(QLatin1Char(' '))) {
        return true;
    }
    return std::any_of(starts.cbegin(), starts.cend(),
                       [&line](const QString& start) { return line.startsWith(start); });
}

QString FailureSummary::shortReason(const QString& failureText) {
    const QStringList lines = failureText.split(QLatin1Char('\n'));
    if (lines.size() < 2) {
        return capped(failureText.trimmed());
    }
    const QString& first = lines.first();
    const qsizetype colon = first.indexOf(kSeparator);
    const QString head = colon >= 0 ? first.left(colon) : first;
    QStringList details = lines.mid(1);
    if (colon >= 0) {
        details.prepend(first.mid(colon + kSeparator.size()));
    }
    // A refused container is the cause whatever follows it ("Invalid
    // argument" for the input that could not be opened).
    for (const QString& detail : details) {
        const QString line = meaningful(detail);
        if (line.startsWith(QLatin1String("Source container "))) {
            return capped(compose(head, line));
        }
    }
    // The last line that names a cause, looking back no further than ffmpeg's
    // report; else the last line that only says something failed; else the
    // last line that says anything.
    QString consequence;
    for (auto it = details.crbegin(); it != details.crend(); ++it) {
        if (isReport(*it)) {
            break;
        }
        const QString line = meaningful(*it);
        if (line.isEmpty()) {
            continue;
        }
        if (!isConsequence(line)) {
            return capped(compose(head, line));
        }
        if (consequence.isEmpty()) {
            consequence = line;
        }
    }
    if (!consequence.isEmpty()) {
        return capped(compose(head, consequence));
    }
    for (auto it = details.crbegin(); it != details.crend(); ++it) {
        const QString line = meaningful(*it);
        if (!line.isEmpty()) {
            return capped(compose(head, line));
        }
    }
    return capped(head);
}
