/*
 * Collects named series of benchmark samples and reports each one as its median with its min–max
 * spread on stdout. add appends to a series and creates it on first use. samples, median and print
 * look a series up by name, and an unknown name reads as empty.
 */
#include "BenchFigures.h"

#include <algorithm>
#include <cstdio>

int BenchFigures::rounds() {
    const int set = qEnvironmentVariableIntValue("KW_BENCH_ROUNDS");
    // Unset, non-numeric, zero or negative values all fall back to 5 rounds.
    return set > 0 ? set : 5;
}

void BenchFigures::add(const QString& name, double value) {
    // A linear search keeps figures in the order first added, and a repeated name extends its
    // series instead of starting a second one.
    for (auto& [figure, values] : m_figures) {
        if (figure == name) {
            values.append(value);
            return;
        }
    }
    m_figures.append({name, {value}});
}

QList<double> BenchFigures::samples(const QString& name) const {
    for (const auto& [figure, values] : m_figures) {
        if (figure == name) {
            return values;
        }
    }
    return {};
}

double BenchFigures::median(QList<double> values) {
    if (values.isEmpty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    // Sorts its own copy. An even count averages the two middle values: {3, 1, 4, 2} sorts to 1 2
    // 3 4, middle is 2, and the result is (2 + 3) / 2 = 2.5.
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double BenchFigures::median(const QString& name) const {
    return median(samples(name));
}

void BenchFigures::print(const QString& name, int decimals) const {
    const QList<double> values = samples(name);
    // A figure with no samples prints nothing, so a condition that was skipped leaves no lines.
    if (values.isEmpty()) {
        return;
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::printf("%s: %.*f\n", qPrintable(name), decimals, median(values));
    std::printf("%s_spread: %.*f–%.*f\n", qPrintable(name), decimals, *low, decimals, *high);
    std::fflush(stdout);
}

void BenchFigures::printValue(const QString& name, double value, int decimals) {
    std::printf("%s: %.*f\n", qPrintable(name), decimals, value);
    std::fflush(stdout);
}
