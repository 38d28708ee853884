/*
 * Keeps the headers as an ordered list of name/value pairs and finds them by a linear scan that
 * ignores case. A name set again in different case therefore stays one entry, with its first
 * spelling and position.
 */
#include "api/OutgoingRequest.h"

QByteArray OutgoingRequest::rawHeader(const QByteArray& name) const {
    for (const auto& [key, value] : m_headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

bool OutgoingRequest::hasRawHeader(const QByteArray& name) const {
    for (const auto& header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

void OutgoingRequest::setRawHeader(const QByteArray& name, const QByteArray& value) {
    for (auto& header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    // Reached only when no name matched, so a new header goes to the end and the order of setting
    // is kept.
    m_headers.append({name, value});
}

void OutgoingRequest::removeRawHeader(const QByteArray& name) {
    // Removes every pair whose name matches, not just the first.
    m_headers.removeIf([&name](const QPair<QByteArray, QByteArray>& header) {
        return header.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

QList<QByteArray> OutgoingRequest::rawHeaderList() const {
    QList<QByteArray> names;
    names.reserve(m_headers.size());
    for (const auto& header : m_headers) {
        names.append(header.first);
    }
    return names;
}
