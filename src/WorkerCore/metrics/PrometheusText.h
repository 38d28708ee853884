#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Prometheus text exposition (format 0.0.4): families with their HELP and TYPE
// lines, then their samples.
class PrometheusText {
public:
    using Labels = QList<QPair<QString, QString>>;

    static constexpr const char* contentType = "text/plain; version=0.0.4; charset=utf-8";

    // Starts a family; its samples follow.
    void family(const QString& name, const QString& type, const QString& help);
    void sample(const QString& name, const Labels& labels, double value);
    void sample(const QString& name, double value) { sample(name, {}, value); }

    QByteArray text() const { return m_text.toUtf8(); }

    // A label value with backslash, double quote and line feed escaped.
    static QString escapeLabelValue(const QString& value);
    // Whole numbers without an exponent, "+Inf" and "-Inf", "NaN".
    static QString formatValue(double value);

private:
    QString m_text;
};
