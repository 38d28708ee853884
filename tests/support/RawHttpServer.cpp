/*
 * A minimal HTTP/1.1 server for tests. onNewConnection registers each socket with its own parse
 * state, and onReadable turns buffered bytes into RecordedRequests holding the head, the headers
 * and a Content-Length body. Each request is recorded, signalled through requestReceived and
 * passed to the handler, which writes the answer itself. Several requests in one read are handled
 * in turn, so pipelining works. With a read rate set, readyRead no longer drives parsing: a 100 ms
 * timer reads a limited slice from each connection instead.
 */
#include "RawHttpServer.h"

#include <QTcpSocket>

bool RecordedRequest::hasHeader(const QByteArray& name) const {
    // Names are matched case-insensitively in a linear pass.
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// The first header of that name wins; a missing one gives an empty array.
QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

RawHttpServer::RawHttpServer(QObject* parent)
    : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, &RawHttpServer::onNewConnection);
    // Port 0 lets the system choose a free port, which port() and baseURL() then report.
    m_server.listen(QHostAddress::LocalHost, 0);
    // Without setHandler, every request gets a 404 with the body "no handler".
    m_handler = [](const RecordedRequest&, QTcpSocket* socket) {
        respond(socket, 404, "no handler");
    };
}

RawHttpServer::~RawHttpServer() {
    // The sockets are the listener's children and would otherwise report their
    // disconnection into this half-destroyed object.
    for (QTcpSocket* socket : m_connections.keys()) {
        // Breaks this object's connections to the socket first, so its disconnected lambda does
        // not run while the socket is deleted.
        socket->disconnect(this);
        delete socket;
    }
    m_connections.clear();
}

QUrl RawHttpServer::baseURL() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

QByteArray RawHttpServer::response(int status, const QByteArray& body,
                                   const QList<QPair<QByteArray, QByteArray>>& headers) {
    // The reason phrase is always "Status"; only the number carries meaning.
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
    for (const auto& [key, value] : headers) {
        bytes += key + ": " + value + "\r\n";
    }
    // Content-Length always comes from the body, so the given headers should not carry one; an
    // empty body gives "Content-Length: 0".
    bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    bytes += body;
    return bytes;
}

void RawHttpServer::respond(QTcpSocket* socket, int status, const QByteArray& body,
                            const QList<QPair<QByteArray, QByteArray>>& headers) {
    // Only writes: the connection stays open for further requests unless the handler closes it.
    socket->write(response(status, body, headers));
}

void RawHttpServer::setReadRate(qint64 bytesPerSecond) {
    // At 1000 bytes a second, each 100 ms tick reads at most 100 bytes from each connection.
    m_readRate = bytesPerSecond;
    // The timer is created on the first call and reused afterwards.
    if (m_pace == nullptr) {
        m_pace = new QTimer(this);
        m_pace->setInterval(100);
        connect(m_pace, &QTimer::timeout, this, &RawHttpServer::onPace);
    }
    if (m_readRate > 0) {
        m_pace->start();
    } else {
        m_pace->stop();
    }
}

void RawHttpServer::onPace() {
    for (QTcpSocket* socket : m_connections.keys()) {
        // keys() is a copy; the contains check skips sockets removed since the copy was taken.
        if (m_connections.contains(socket) && socket->bytesAvailable() > 0) {
            onReadable(socket);
        }
    }
}

void RawHttpServer::onNewConnection() {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        ++m_connectionCount;
        m_connections.insert(socket, Connection{});
        // The read rate sets the buffer size only for connections accepted after setReadRate.
        if (m_readRate > 0) {
            // Qt stops taking bytes from the kernel when this is full, so the
            // sender's window closes as it would on a slow link.
            socket->setReadBufferSize(std::max<qint64>(m_readRate / 10, 1));
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            // In paced mode the bytes wait for onPace instead.
            if (m_readRate == 0) {
                onReadable(socket);
            }
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Forgets the parse state; deleteLater because the socket is still emitting this
            // signal.
            m_connections.remove(socket);
            socket->deleteLater();
        });
    }
}

void RawHttpServer::onReadable(QTcpSocket* socket) {
    auto it = m_connections.find(socket);
    if (it == m_connections.end()) {
        return;
    }
    it->buffer +=
        m_readRate > 0 ? socket->read(std::max<qint64>(m_readRate / 10, 1)) : socket->readAll();
    for (;;) {
        Connection& c = *it; // re-fetched: the handler may grow the table
        if (!c.inBody) {
            const qsizetype end = c.buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                return;
            }
            // Lines are split on LF and trimmed below, so both CRLF and bare LF line ends work.
            const QList<QByteArray> lines = c.buffer.left(end).split('\n');
            c.request = RecordedRequest{};
            // head keeps the request line and headers with the last header's CRLF, but not the
            // blank line.
            c.request.head = c.buffer.left(end + 2);
            c.buffer.remove(0, end + 4);
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            c.request.method = requestLine.value(0);
            c.request.target = requestLine.value(1);
            c.remaining = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0) {
                    continue;
                }
                const QByteArray key = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                c.request.headers.append({key, value});
                if (key.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                    // A later Content-Length replaces an earlier one; with none, the body is
                    // empty.
                    c.remaining = value.toLongLong();
                }
            }
            c.inBody = true;
        }
        // take never exceeds what is buffered, so a body spread over several reads is gathered
        // over several calls.
        const qint64 take = std::min<qint64>(c.remaining, c.buffer.size());
        // Only the first m_maxKeptBodyBytes are kept: with 10 kept and a 25-byte body, body holds
        // 10 bytes and bodyLength reaches 25.
        if (c.request.body.size() < m_maxKeptBodyBytes) {
            c.request.body +=
                c.buffer.left(std::min<qint64>(take, m_maxKeptBodyBytes - c.request.body.size()));
        }
        c.request.bodyLength += take;
        c.buffer.remove(0, take);
        c.remaining -= take;
        if (c.remaining > 0) {
            return;
        }
        c.inBody = false;
        // Copied first: the handler may close the socket and remove this entry.
        const RecordedRequest request = c.request;
        m_requests.append(request);
        Q_EMIT requestReceived(request);
        m_handler(request, socket);
        // The handler may have closed the socket.
        it = m_connections.find(socket);
        // Otherwise the loop goes on to a further request already waiting in the buffer.
        if (it == m_connections.end()) {
            return;
        }
    }
}
