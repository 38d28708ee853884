#include "engine/FailureSummary.h"

#include <QRegularExpression>
#include <QStringList>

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
    if (match.hasMatch()) {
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
    for (auto it = details.crbegin(); it != details.crend(); ++it) {
        const QString line = meaningful(*it);
        if (!line.isEmpty()) {
            return capped(compose(head, line));
        }
    }
    return capped(head);
}
