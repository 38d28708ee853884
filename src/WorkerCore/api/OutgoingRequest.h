#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

// What goes out with one HTTP request besides its method and body: the URL and
// the header lines, in the order they were set.
class OutgoingRequest {
public:
    OutgoingRequest() = default;
    explicit OutgoingRequest(QUrl url)
        : m_url(std::move(url)) {}

    const QUrl& url() const { return m_url; }

    // The value of a header, matched without regard to case; empty when absent.
    QByteArray rawHeader(const QByteArray& name) const;
    bool hasRawHeader(const QByteArray& name) const;
    // Replaces a header of that name, or adds it.
    void setRawHeader(const QByteArray& name, const QByteArray& value);
    void removeRawHeader(const QByteArray& name);
    QList<QByteArray> rawHeaderList() const;

private:
    QUrl m_url;
    QList<QPair<QByteArray, QByteArray>> m_headers;
};
