/*
 * Builds a Prometheus exposition in one string. Each family call appends HELP and TYPE lines, and
 * the samples appended after it belong to that family until the next call. Nothing here checks
 * names or that samples match their family, so the caller must keep that order.
 */
#include "metrics/PrometheusText.h"

#include <cmath>

void PrometheusText::family(const QString& name, const QString& type, const QString& help) {
    QString escapedHelp = help;
    // Backslashes are escaped before line feeds; the other way round, the backslash added for each
    // line feed would be doubled.
    escapedHelp.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escapedHelp.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    m_text += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n").arg(name, escapedHelp, type);
}

void PrometheusText::sample(const QString& name, const Labels& labels, double value) {
    m_text += name;
    if (!labels.isEmpty()) {
        m_text += QLatin1Char('{');
        // Labels print in the given order, separated by commas, with no trailing comma.
        for (qsizetype i = 0; i < labels.size(); ++i) {
            if (i > 0) {
                m_text += QLatin1Char(',');
            }
            m_text += labels[i].first + QStringLiteral("=\"") + escapeLabelValue(labels[i].second) +
                      QLatin1Char('"');
        }
        m_text += QLatin1Char('}');
    }
    m_text += QLatin1Char(' ') + formatValue(value) + QLatin1Char('\n');
}

QString PrometheusText::escapeLabelValue(const QString& value) {
    QString escaped = value;
    // Backslash goes first for the same reason. Double quotes are escaped too, because the value
    // sits between them.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    escaped.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return escaped;
}

QString PrometheusText::formatValue(double value) {
    if (std::isnan(value)) {
        return QStringLiteral("NaN");
    }
    if (std::isinf(value)) {
        return value > 0 ? QStringLiteral("+Inf") : QStringLiteral("-Inf");
    }
    // Counters of bytes pass 2^53 only after petabytes; below that a whole
    // number prints exactly.
    if (value == std::floor(value) && std::fabs(value) < 9.007199254740992e15) {
        return QString::number(qint64(value));
    }
    // Seventeen significant digits let any double be read back unchanged, e.g. 0.1 prints as
    // 0.10000000000000001.
    return QString::number(value, 'g', 17);
}
