#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>

// Which proxy a request goes through, decided here once for every exchange
// (API calls and file bodies alike) by the rules libcurl documents for its
// environment variables: `http_proxy` (lower case only), `https_proxy` or
// `HTTPS_PROXY`, then `all_proxy` or `ALL_PROXY`; `no_proxy` or `NO_PROXY`
// as a list of host names that match themselves and their subdomains (case
// ignored, a leading dot ignored), IP addresses with an optional prefix
// length, or "*" alone for every host. libcurl is then told not to decide
// again on its own.
class ProxyChoice {
public:
    struct Proxy {
        QByteArray url; // as libcurl takes it, credentials included; empty: direct
        QString source; // the variable it came from

        bool isDirect() const { return url.isEmpty(); }
        // "http://127.0.0.1:3128 (https_proxy)": never the credentials.
        QString shown() const;
        bool hasCredentials() const;
    };

    using Environment = QHash<QString, QString>;

    ProxyChoice() = default; // every request goes direct
    explicit ProxyChoice(Environment variables);
    // The process environment as it is now.
    static ProxyChoice fromEnvironment();

    Proxy forURL(const QUrl& url) const;
    // Whether `host` is exempt from the proxy by the `noProxy` list.
    static bool exempt(const QString& host, const QString& noProxy);

private:
    QString variable(const QString& name) const;

    Environment m_variables;
};
