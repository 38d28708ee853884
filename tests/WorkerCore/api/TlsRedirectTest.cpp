// Downloads over TLS: storage may redirect elsewhere, never from https down to
// plain http. The server's certificate comes from a private authority named
// by CURL_CA_BUNDLE, as an operator with an internal CA would set it.
#include "ApiTestFixture.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

namespace {

// An HTTPS server on 127.0.0.1 answering each request with what `answer`
// gives for its target.
class TlsServer {
public:
    using Answer = std::function<QByteArray(const QByteArray& target)>;

    // If either file cannot be opened, the server never listens and `listening()` reports false,
    // so the caller must check it before use.
    TlsServer(const QString& certificate, const QString& key, Answer answer)
        : m_answer(std::move(answer)) {
        QFile certificateFile(certificate);
        QFile keyFile(key);
        if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
            return;
        }
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(QSslCertificate(certificateFile.readAll()));
        configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
        // Only the server proves who it is; it asks the client for no certificate.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(configuration);
        // `QSslServer` queues a connection only after its TLS handshake, so every socket taken
        // here is already encrypted.
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // Parenting each socket to the server ends them all with it.
                socket->setParent(&m_server);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // Bytes pile up per socket until the blank line that ends the headers arrives,
                    // so a request split over several reads is handled once.
                    QByteArray& buffer = m_buffers[socket];
                    buffer += socket->readAll();
                    if (!buffer.contains("\r\n\r\n")) {
                        return;
                    }
                    // The target is the second space-separated word of the request line: "GET
                    // /down/x HTTP/1.1" gives "/down/x", and a line with fewer words gives an
                    // empty target.
                    const QByteArray target =
                        buffer.left(buffer.indexOf("\r\n")).split(' ').value(1);
                    m_targets.append(target);
                    // Clearing drops anything read past the headers, so the next request on this
                    // socket starts from nothing.
                    buffer.clear();
                    socket->write(m_answer(target));
                });
            }
        });
        // Port 0 lets the system pick a free port, which `url()` reads back.
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    QUrl url(const QString& path) const {
        return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    bool listening() const { return m_server.isListening(); }
    const QList<QByteArray>& targets() const { return m_targets; }

private:
    QSslServer m_server;
    Answer m_answer;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<QByteArray> m_targets;
};

} // namespace

TEST_F(ApiTestFixture, TlsDownloadsNeverFollowARedirectDownToHttp) {
    if (!QSslSocket::supportsSsl()) {
        GTEST_SKIP() << "Qt has no TLS backend here";
    }
    const QString certificate = temp.filePath("server.pem");
    const QString key = temp.filePath("server.key");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                              "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                              "-keyout", key, "-out", certificate});
    ASSERT_TRUE(openssl.waitForFinished(60000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();

    // The plain server would hand out the file to anyone who asks over http.
    server.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
        RawHttpServer::respond(socket, 200, "plain", {});
    });
    // The plain-http location that the downgrade redirect points to; the error text must name it.
    const QByteArray plain = server.baseURL().toEncoded() + "/files/j1";
    TlsServer tls(certificate, key, [plain](const QByteArray& target) {
        // This check must come first, because a "/down/..." download target also ends with
        // "/download/": a request to "/down/api/.../download/" is sent to plain http, while one to
        // "/api/.../download/" is sent to "/files/j1" on this TLS server.
        if (target.startsWith("/down/")) {
            return RawHttpServer::response(302, {}, {{"Location", plain}});
        }
        if (target.endsWith("/download/")) {
            return RawHttpServer::response(302, {}, {{"Location", "/files/j1"}});
        }
        return RawHttpServer::response(200, "over tls", {});
    });
    ASSERT_TRUE(tls.listening());
    // Set before both downloads, so the first one proves the private authority is trusted at all.
    qputenv("CURL_CA_BUNDLE", QFile::encodeName(certificate));

    APIClient::Options options;
    // A stalled exchange fails after 10 s of silence rather than hanging the test.
    options.idleTimeout = std::chrono::seconds(10);
    // https to https on the same server: followed, so TLS itself works here.
    const APIClient api(tls.url({}), QStringLiteral("tok"), options);
    kwtest::runTask(api.downloadSource("j1", temp.filePath("a.mov")));
    QFile first(temp.filePath("a.mov"));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), "over tls");

    // https down to http: refused, and the plain server never asked.
    const APIClient downgraded(tls.url("/down"), QStringLiteral("tok"), options);
    const QString text = failureText(downgraded.downloadSource("j2", temp.filePath("b.mov")));
    // Unset once both downloads are done, so later tests never see the private authority.
    qunsetenv("CURL_CA_BUNDLE");
    EXPECT_TRUE(text.contains("not followed from https down to http")) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromLatin1(plain))) << text.toStdString();
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_FALSE(QFile::exists(temp.filePath("b.mov")));
}
