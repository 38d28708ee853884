#pragma once

#include "async/WorkerError.h"

#include <QUrl>

// The server answered a worker-API exchange with a redirect. Not followed: a
// 301/302 would turn a POST into a GET and a 308 to another origin would drop
// the token, each failing later with a misleading answer.
class RedirectRefusedError : public WorkerError {
public:
    RedirectRefusedError(QUrl from, QUrl to, QUrl suggestedBase)
        : m_from(std::move(from))
        , m_to(std::move(to))
        , m_suggestedBase(std::move(suggestedBase)) {}

    const QUrl& target() const { return m_to; }
    QString description() const override {
        return QStringLiteral("Server redirects %1 to %2; set the server URL to %3")
            .arg(m_from.toString(), m_to.toString(), m_suggestedBase.toString());
    }

private:
    QUrl m_from;
    QUrl m_to;
    QUrl m_suggestedBase;
};
