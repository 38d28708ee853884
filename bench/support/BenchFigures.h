#pragma once

#include <QList>
#include <QString>

// The samples of one figure over interleaved rounds; printed as its median
// with the spread beside it, one `name: value` line each.
class BenchFigures {
public:
    // Rounds per figure: KW_BENCH_ROUNDS, at least 5 unless set lower on purpose.
    static int rounds();

    void add(const QString& name, double value);
    QList<double> samples(const QString& name) const;
    double median(const QString& name) const;

    // `name: median` and `name_spread: min–max`, with `decimals` places.
    void print(const QString& name, int decimals) const;
    static void printValue(const QString& name, double value, int decimals);

    static double median(QList<double> values);

private:
    QList<std::pair<QString, QList<double>>> m_figures;
};
