#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>
#include <optional>

// The status line and headers of one HTTP answer, whichever HTTP layer
// received it.
struct ResponseHead {
    int status = 0; // 0: no answer arrived
    QUrl url;       // the URL that was asked
    QList<QPair<QByteArray, QByteArray>> headers;

    // The last value of a header, matched without regard to case; empty when absent.
    QByteArray header(const QByteArray& name) const {
        for (qsizetype i = headers.size() - 1; i >= 0; --i) {
            if (headers[i].first.compare(name, Qt::CaseInsensitive) == 0) {
                return headers[i].second;
            }
        }
        return {};
    }

    std::optional<qint64> contentLength() const {
        bool ok = false;
        const qint64 length = header("Content-Length").trimmed().toLongLong(&ok);
        return ok && length >= 0 ? std::optional<qint64>(length) : std::nullopt;
    }

    bool accepted() const { return status >= 200 && status <= 299; }
};
