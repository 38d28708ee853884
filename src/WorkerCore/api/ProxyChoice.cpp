/*
 * Picks the proxy for a URL from a copied set of proxy environment variables. forURL first asks
 * exempt whether the host is in the no_proxy list, then tries the scheme's own variables before
 * all_proxy. exempt splits the list and tests each entry with entryMatches. An entry is compared
 * as an address prefix (parseAddress, prefixMatches) when the host parses as an IP address, and as
 * a domain suffix otherwise. The result carries the proxy URL and the name of the variable it came
 * from.
 */
#include "api/ProxyChoice.h"

#include <QProcessEnvironment>
#include <QRegularExpression>
#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <optional>

namespace {

// An address in network order, 4 or 16 bytes; none for a host name.
std::optional<QByteArray> parseAddress(const QString& text) {
    // inet_pton needs a NUL-terminated byte string. One 16-byte buffer serves both families, and
    // only its first 4 bytes are returned for IPv4.
    const QByteArray bytes = text.toLatin1();
    std::array<unsigned char, 16> address{};
    if (::inet_pton(AF_INET, bytes.constData(), address.data()) == 1) {
        return QByteArray(reinterpret_cast<const char*>(address.data()), 4);
    }
    if (::inet_pton(AF_INET6, bytes.constData(), address.data()) == 1) {
        return QByteArray(reinterpret_cast<const char*>(address.data()), 16);
    }
    return std::nullopt;
}

bool prefixMatches(const QByteArray& host, const QByteArray& network, int bits) {
    // Addresses of different families never match. A negative prefix, or one longer than the
    // address, fails too.
    if (host.size() != network.size() || bits < 0 || bits > host.size() * 8) {
        return false;
    }
    const int whole = bits / 8;
    if (std::memcmp(host.constData(), network.constData(), std::size_t(whole)) != 0) {
        return false;
    }
    const int rest = bits % 8;
    if (rest == 0) {
        return true;
    }
    // Compares the leading `rest` bits of the partly covered byte. For a /20 IPv4 entry, whole is
    // 2 and rest is 4, so the third bytes are compared under the mask 0xf0.
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (static_cast<unsigned char>(host[whole]) & mask) ==
           (static_cast<unsigned char>(network[whole]) & mask);
}

bool entryMatches(const QString& host, const std::optional<QByteArray>& hostAddress,
                  QString entry) {
    if (hostAddress) {
        // Without a "/n" suffix the entry must equal the whole address: 32 bits for IPv4, 128 for
        // IPv6.
        int bits = int(hostAddress->size()) * 8;
        if (const qsizetype slash = entry.indexOf(QLatin1Char('/')); slash >= 0) {
            bool ok = false;
            bits = entry.mid(slash + 1).toInt(&ok);
            if (!ok) {
                return false;
            }
            entry.truncate(slash);
        }
        // The prefix is cut off first, so "[::1]/128" becomes "[::1]" and then "::1", which
        // inet_pton accepts.
        if (entry.startsWith(QLatin1Char('[')) && entry.endsWith(QLatin1Char(']'))) {
            entry = entry.mid(1, entry.size() - 2);
        }
        const std::optional<QByteArray> network = parseAddress(entry);
        return network && prefixMatches(*hostAddress, *network, bits);
    }
    // A trailing dot and a leading dot are both dropped, so "example.com.", ".example.com" and
    // "example.com" behave alike.
    if (entry.endsWith(QLatin1Char('.'))) {
        entry.chop(1);
    }
    if (entry.startsWith(QLatin1Char('.'))) {
        entry.remove(0, 1);
    }
    // An entry that was only "." ends up empty and matches nothing.
    if (entry.isEmpty()) {
        return false;
    }
    if (entry.size() == host.size()) {
        return entry.compare(host, Qt::CaseInsensitive) == 0;
    }
    // "example.com" covers "www.example.com", never "nonexample.com".
    return entry.size() < host.size() && host[host.size() - entry.size() - 1] == QLatin1Char('.') &&
           host.endsWith(entry, Qt::CaseInsensitive);
}

} // namespace

QString ProxyChoice::Proxy::shown() const {
    if (isDirect()) {
        return QStringLiteral("direct");
    }
    const QUrl address = QUrl::fromEncoded(url);
    // When the value parses as a URL, its user name and password are removed before it is shown.
    const QString where = address.isValid()
                              ? address.toString(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash)
                              : QString::fromUtf8(url);
    return where + QStringLiteral(" (") + source + QLatin1Char(')');
}

bool ProxyChoice::Proxy::hasCredentials() const {
    return !QUrl::fromEncoded(url).userName().isEmpty();
}

ProxyChoice::ProxyChoice(Environment variables)
    : m_variables(std::move(variables)) {}

ProxyChoice ProxyChoice::fromEnvironment() {
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    Environment variables;
    // Only the names forURL reads are copied. Later changes to the process environment do not
    // affect this choice.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        const QString key = QString::fromLatin1(name);
        if (system.contains(key)) {
            variables.insert(key, system.value(key));
        }
    }
    return ProxyChoice(std::move(variables));
}

QString ProxyChoice::variable(const QString& name) const {
    return m_variables.value(name).trimmed();
}

bool ProxyChoice::exempt(const QString& host, const QString& noProxy) {
    const QString list = noProxy.trimmed();
    if (list.isEmpty()) {
        return false;
    }
    // "*" exempts every host only when it is the whole list. Among other entries it is compared as
    // a name.
    if (list == QLatin1String("*")) {
        return true;
    }
    QString name = host;
    // With the trailing dot removed, "example.com." matches the same entries as "example.com".
    if (name.endsWith(QLatin1Char('.'))) {
        name.chop(1);
    }
    const std::optional<QByteArray> address = parseAddress(name);
    // Entries may be separated by commas, whitespace or both. Empty pieces, as from ",,", are
    // skipped.
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    for (const QString& entry : list.split(separators, Qt::SkipEmptyParts)) {
        if (entryMatches(name, address, entry)) {
            return true;
        }
    }
    return false;
}

ProxyChoice::Proxy ProxyChoice::forURL(const QUrl& url) const {
    QString noProxy = variable(QStringLiteral("no_proxy"));
    // Lower-case no_proxy wins whenever it is set, even to an empty value; NO_PROXY is read only
    // when it is absent.
    if (!m_variables.contains(QStringLiteral("no_proxy"))) {
        noProxy = variable(QStringLiteral("NO_PROXY"));
    }
    if (exempt(url.host(), noProxy)) {
        return {};
    }
    // HTTP_PROXY is never read: a CGI program gets the client's "Proxy:"
    // header under that name.
    const QString scheme = url.scheme().toLower();
    QStringList names;
    if (scheme == QLatin1String("https")) {
        names = {QStringLiteral("https_proxy"), QStringLiteral("HTTPS_PROXY")};
    } else if (scheme == QLatin1String("http")) {
        names = {QStringLiteral("http_proxy")};
    }
    // Any scheme, including one other than http or https, falls back to all_proxy and ALL_PROXY;
    // those other schemes get only these two names.
    names += {QStringLiteral("all_proxy"), QStringLiteral("ALL_PROXY")};
    for (const QString& name : names) {
        QString value = variable(name);
        // A variable that is set but blank is passed over, and the next name gets its turn.
        if (value.isEmpty()) {
            continue;
        }
        if (!value.contains(QStringLiteral("://"))) {
            value.prepend(QStringLiteral("http://")); // libcurl's default scheme
        }
        return {value.toUtf8(), name};
    }
    return {};
}
