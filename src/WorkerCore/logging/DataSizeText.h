#pragma once

#include <QLocale>
#include <QString>

// The one way a size is written for the operator, in the log's lines and in
// History alike: "512 bytes", "183 KB", "4.2 MB", "1.5 GB" (units of 1024).
// Header-only: a formatting rule, nothing to link.
struct DataSizeText {
    static QString format(qint64 bytes, const QLocale& locale = QLocale::c()) {
        constexpr double kilo = 1024.0;
        if (bytes < 1024) {
            return QStringLiteral("%1 bytes").arg(locale.toString(bytes));
        }
        if (bytes < 1024 * 1024) {
            return QStringLiteral("%1 KB").arg(locale.toString(qRound64(double(bytes) / kilo)));
        }
        if (bytes < qint64(1024) * 1024 * 1024) {
            return QStringLiteral("%1 MB").arg(
                locale.toString(double(bytes) / (kilo * kilo), 'f', 1));
        }
        return QStringLiteral("%1 GB").arg(
            locale.toString(double(bytes) / (kilo * kilo * kilo), 'f', 1));
    }
};
