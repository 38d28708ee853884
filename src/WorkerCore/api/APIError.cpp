/*
 * Named factories build each kind of APIError, and description() turns it into the text the
 * interface shows. Only server and clientError take a caller's status code; unauthorized and
 * notFound fix theirs at 401 and 404 with empty text, and malformedResponse and transport record
 * status 0.
 */
#include "api/APIError.h"

APIError APIError::server(int statusCode, QString body) {
    return APIError(Kind::server, statusCode, std::move(body));
}

APIError APIError::clientError(int statusCode, QString body) {
    return APIError(Kind::clientError, statusCode, std::move(body));
}

APIError APIError::malformedResponse(QString text) {
    return APIError(Kind::malformedResponse, 0, std::move(text));
}

APIError APIError::transport(TransportError code, QString localizedDescription) {
    return APIError(Kind::transport, 0, std::move(localizedDescription), code);
}

APIError APIError::unauthorized() {
    return APIError(Kind::unauthorized, 401, {});
}

APIError APIError::notFound() {
    return APIError(Kind::notFound, 404, {});
}

// Only server and clientError put the status code in the text, e.g. "Server error 503: busy";
// unauthorized and notFound ignore m_text.
QString APIError::description() const {
    switch (m_kind) {
    case Kind::server:
        return QStringLiteral("Server error %1: %2").arg(m_statusCode).arg(m_text);
    case Kind::clientError:
        return QStringLiteral("Client error %1: %2").arg(m_statusCode).arg(m_text);
    case Kind::malformedResponse:
        return QStringLiteral("Malformed response: ") + m_text;
    case Kind::transport:
        return QStringLiteral("Transport error: ") + m_text;
    case Kind::unauthorized:
        return QStringLiteral("Token rejected (401)");
    case Kind::notFound:
        return QStringLiteral("Job not found (404)");
    }
    // Reached only if m_kind holds a value outside the enum's six kinds.
    return {};
}
