#pragma once

#include "api/TransportError.h"
#include "async/WorkerError.h"

#include <optional>

// A failure the worker protocol itself defines. The description texts are
// shown by the interface and searched by the engine ("Token rejected").
class APIError : public WorkerError {
public:
    enum class Kind { server, clientError, malformedResponse, transport, unauthorized, notFound };

    static APIError server(int statusCode, QString body);
    static APIError clientError(int statusCode, QString body);
    static APIError malformedResponse(QString text);
    static APIError transport(TransportError code, QString localizedDescription);
    static APIError unauthorized();
    static APIError notFound();

    Kind kind() const { return m_kind; }
    int statusCode() const { return m_statusCode; }
    // Response body (server, clientError), decoding text (malformedResponse)
    // or the HTTP layer's description (transport).
    const QString& text() const { return m_text; }
    TransportError transportError() const { return m_transportError; }
    // The server's Retry-After, in seconds, when it sent one.
    std::optional<int> retryAfterSeconds() const { return m_retryAfterSeconds; }
    void setRetryAfterSeconds(std::optional<int> seconds) { m_retryAfterSeconds = seconds; }
    // A transport failure after the whole request had gone out: the server may
    // have acted on it.
    bool answerLost() const { return m_answerLost; }
    void setAnswerLost(bool lost) { m_answerLost = lost; }

    QString description() const override;

private:
    APIError(Kind kind, int statusCode, QString text,
             TransportError transportError = TransportError::none)
        : m_kind(kind)
        , m_statusCode(statusCode)
        , m_text(std::move(text))
        , m_transportError(transportError) {}

    Kind m_kind;
    int m_statusCode;
    QString m_text;
    TransportError m_transportError;
    std::optional<int> m_retryAfterSeconds;
    bool m_answerLost = false;
};
