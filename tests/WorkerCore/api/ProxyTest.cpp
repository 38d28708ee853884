// One proxy decision for every exchange, by the rules libcurl documents for
// its variables, and proxy failures that name the proxy.
#include "ApiTestFixture.h"
#include "api/APIError.h"
#include "api/ProxyChoice.h"

#include <QFile>
#include <QTcpServer>

namespace {

// proxy is the URL forURL must return, empty for a direct connection; source is the variable it
// came from, empty when direct.
struct ChoiceCase {
    const char* name;
    ProxyChoice::Environment variables;
    const char* url;
    QByteArray proxy; // empty: direct
    QString source;
};

// Sets a process variable for one test and puts back what was there.
class ScopedVariable {
public:
    // Records whether the variable was set, and its old value, before overwriting it, so the
    // destructor can tell an unset variable from an empty one.
    ScopedVariable(const char* name, const QByteArray& value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name)) {
        qputenv(name, value);
    }
    ~ScopedVariable() {
        // A variable absent before is unset again rather than left empty.
        if (m_had) {
            qputenv(m_name, m_old);
        } else {
            qunsetenv(m_name);
        }
    }
    // Non-copyable, because a copy would restore the variable a second time in its own destructor.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace

// Each row builds a ProxyChoice from an explicit variable map rather than the process environment,
// then checks the chosen URL and its source for one target.
TEST(ProxyChoiceTest, DecidesAsLibcurlDocumentsItsVariables) {
    const QString p = QStringLiteral("proxy.lan:3128");
    const QByteArray via = "http://proxy.lan:3128";
    // The rows cover several rules. Only lower-case http_proxy serves http. Either case serves
    // https, and lower case wins. ALL_PROXY is the fallback and keeps its own scheme. no_proxy
    // matches by "*", by domain suffix on a label boundary, with a leading dot ignored, without
    // regard to case, by address range and by IPv6 literal. Lower-case no_proxy overrides NO_PROXY
    // entirely.
    const QList<ChoiceCase> cases{
        {"http_proxy for http", {{"http_proxy", p}}, "http://a.example/", via, "http_proxy"},
        {"HTTP_PROXY is never read", {{"HTTP_PROXY", p}}, "http://a.example/", {}, {}},
        {"http_proxy is not for https", {{"http_proxy", p}}, "https://a.example/", {}, {}},
        {"HTTPS_PROXY for https", {{"HTTPS_PROXY", p}}, "https://a.example/", via, "HTTPS_PROXY"},
        {"lower case first",
         {{"https_proxy", p}, {"HTTPS_PROXY", "other:1"}},
         "https://a.example/",
         via,
         "https_proxy"},
        {"all_proxy when no scheme's own",
         {{"ALL_PROXY", "socks5h://s.lan:1080"}},
         "https://a.example/",
         "socks5h://s.lan:1080",
         "ALL_PROXY"},
        {"* alone exempts every host",
         {{"https_proxy", p}, {"no_proxy", "*"}},
         "https://a.example/",
         {},
         {}},
        {"a domain covers its subdomains",
         {{"https_proxy", p}, {"no_proxy", "example"}},
         "https://api.a.example/",
         {},
         {}},
        {"a leading dot is ignored",
         {{"https_proxy", p}, {"no_proxy", ".example"}},
         "https://example/",
         {},
         {}},
        {"not a suffix of another name",
         {{"https_proxy", p}, {"no_proxy", "example.com"}},
         "https://nonexample.com/",
         via,
         "https_proxy"},
        {"case is ignored",
         {{"https_proxy", p}, {"NO_PROXY", " Other.lan , KESTREL.Example.COM "}},
         "https://kestrel.example.com/",
         {},
         {}},
        {"an address range",
         {{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}},
         "http://10.20.30.40:8000/",
         {},
         {}},
        {"outside the range",
         {{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}},
         "http://11.0.0.1:8000/",
         via,
         "http_proxy"},
        {"an IPv6 address", {{"http_proxy", p}, {"no_proxy", "::1"}}, "http://[::1]:8000/", {}, {}},
        {"no_proxy wins over NO_PROXY",
         {{"http_proxy", p}, {"no_proxy", "b.lan"}, {"NO_PROXY", "*"}},
         "http://a.lan/",
         via,
         "http_proxy"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The scheme of the URL picks the variable, and its host is checked against the exemption
        // list.
        const ProxyChoice::Proxy proxy = ProxyChoice(c.variables).forURL(QUrl(c.url));
        EXPECT_EQ(proxy.url, c.proxy);
        EXPECT_EQ(proxy.source, c.source);
    }
}

// API calls and file bodies go the one way the choice decides. libcurl would
// apply `no_proxy` again on top of the proxy it is handed; the decision made
// here must be the only one. `no_proxy` names the origin, yet the choice given
// says "through the proxy": every exchange goes there.
TEST_F(ApiTestFixture, TheProxyChoiceIsTheOnlyDecision) {
    // origin is the real API server; the fixture's server plays the proxy, named in the explicit
    // choice below.
    RawHttpServer origin;
    origin.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
        RawHttpServer::respond(socket, 200, "{}");
    });
    server.setHandler([](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target.endsWith("/upload/")) {
            RawHttpServer::respond(socket, 200, R"({"s3_key":"k","file_size":3})");
        } else if (request.target.endsWith("/download/")) {
            RawHttpServer::respond(socket, 200, "src", {});
        } else {
            RawHttpServer::respond(socket, 200, "{}");
        }
    });
    // The process no_proxy names the origin's address; if anything applied it again, requests
    // would reach origin and the last check would fail.
    const ScopedVariable noProxy("no_proxy", "127.0.0.1");
    APIClient::Options options;
    options.proxies = ProxyChoice({{"http_proxy", server.baseURL().toString()}});
    const APIClient api(origin.baseURL(), QStringLiteral("tok"), options);
    kwtest::runTask(api.reportProgress("j1", 5, "downloading"));
    kwtest::runTask(api.downloadSource("j1", temp.filePath("input.mov")));
    QFile output(temp.filePath("output.mov"));
    ASSERT_TRUE(output.open(QIODevice::WriteOnly));
    output.write("out");
    output.close();
    kwtest::runTask(api.uploadOutput("j1", output.fileName()));

    // Targets in the order sent: progress, download, upload.
    QList<QByteArray> targets;
    for (const RecordedRequest& request : server.requests()) {
        targets.append(request.target);
    }
    // A proxy is asked for absolute URLs.
    const QByteArray jobs = origin.baseURL().toEncoded() + "/api/workers/jobs/j1/";
    // Absolute-form targets show each request was addressed to the proxy on behalf of origin, not
    // sent to origin itself.
    EXPECT_EQ(targets,
              (QList<QByteArray>{jobs + "progress/", jobs + "download/", jobs + "upload/"}));
    EXPECT_TRUE(origin.requests().isEmpty()) << "an exchange went around the proxy";
}

// The process's own variables, read when the options are made: `no_proxy=*`
// sends API calls and file bodies alike straight to the server.
TEST_F(ApiTestFixture, NoProxyStarSendsEveryExchangeDirect) {
    // This proxy answers 502 to anything, so a request that reached it would not get the answers
    // the calls below need.
    RawHttpServer proxy;
    proxy.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
        RawHttpServer::respond(socket, 502, "proxy");
    });
    server.setHandler([](const RecordedRequest& request, QTcpSocket* socket) {
        RawHttpServer::respond(socket, 200, request.target.endsWith("/download/") ? "src" : "{}",
                               {});
    });
    // Both variables are set before APIClient is built with default options, which read them from
    // the process at that point.
    const ScopedVariable httpProxy("http_proxy", proxy.baseURL().toEncoded());
    const ScopedVariable noProxy("no_proxy", "*");
    const APIClient api(server.baseURL(), QStringLiteral("tok"));
    kwtest::runTask(api.reportProgress("j1", 5, "downloading"));
    kwtest::runTask(api.downloadSource("j1", temp.filePath("input.mov")));
    // Two requests, progress and download, both went straight to server.
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(proxy.requests().isEmpty());
}

// A proxy that is down, or that wants credentials, is named with the variable
// it came from, never taken for the server, and never shows a password.
TEST_F(ApiTestFixture, ProxyFailuresNameTheProxyAndWhereItCameFrom) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = closed.serverPort();
    closed.close(); // nothing listens there now
    // Here server plays a proxy that always wants credentials: 407 with a Proxy-Authenticate
    // header.
    server.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
        RawHttpServer::respond(socket, 407, "<html><title>Proxy Authentication Required</title>",
                               {{"Proxy-Authenticate", "Basic realm=\"squid\""}});
    });
    const QString proxy = QStringLiteral("127.0.0.1:%1").arg(server.port());
    struct Case {
        const char* name;
        QString variable;
        QString value;
        const char* url;
        QString expected;
    };
    // The third row puts a user and password in the proxy value. The text then reads "refused the
    // credentials" rather than "asks for credentials", and it shows the proxy without its user
    // part.
    const QList<Case> cases{
        {"down", "http_proxy", QStringLiteral("127.0.0.1:%1").arg(closedPort),
         "http://kestrel.invalid/",
         QStringLiteral("proxy http://127.0.0.1:%1 (http_proxy) cannot be reached: ")
             .arg(closedPort)},
        {"no credentials", "http_proxy", proxy, "http://kestrel.invalid/",
         QStringLiteral("proxy http://%1 (http_proxy) asks for credentials (407)").arg(proxy)},
        {"wrong credentials", "https_proxy", "http://worker:s3cret@" + proxy,
         "https://kestrel.invalid/",
         QStringLiteral("proxy http://%1 (https_proxy) refused the credentials (407)").arg(proxy)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        APIClient::Options options;
        options.idleTimeout = std::chrono::seconds(5);
        options.proxies = ProxyChoice({{c.variable, c.value}});
        // Hosts under .invalid never resolve, so any answer has to come through the proxy.
        const APIClient api(QUrl(c.url), QStringLiteral("tok"), options);
        try {
            kwtest::runTask(api.reportProgress("j1", 5, "downloading"));
            ADD_FAILURE() << "no error";
        } catch (const APIError& error) {
            EXPECT_EQ(error.kind(), APIError::Kind::transport);
            EXPECT_EQ(error.transportError(), TransportError::proxyFailed);
            // startsWith, because the "down" text continues with a reason after the colon.
            EXPECT_TRUE(error.text().startsWith(c.expected)) << error.text().toStdString();
            // The password given in the third row must appear in no error text.
            EXPECT_FALSE(error.text().contains("s3cret"));
        }
    }
}
