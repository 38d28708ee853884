/*
 * Runs one client's side of HTTP/1.1 over a TCP socket as a phase machine: head, body, handling,
 * writing, then back to head when kept alive, or closing. Bytes collect in m_buffer until the
 * blank line ending the head. The head is then parsed and its Content-Length checked, and the body
 * goes to the sink from the handler's openBody or, without one, into the request in memory. The
 * finished request goes to the handler's handle, which answers later through respond or abort. An
 * exchange ends only once the socket has flushed, after which buffered pipelined requests are
 * processed.
 */
#include "HttpConnection.h"

#include "HttpRequestHandler.h"

#include <QDateTime>
#include <QLocale>
#include <QTcpSocket>
#include <optional>

namespace {

// readChunk caps each socket read and the socket's read buffer; fileChunk caps each read from a
// file being sent.
constexpr qint64 readChunk = 256 * 1024;
constexpr qint64 fileChunk = 256 * 1024;
// Enough queued output to keep the socket busy; beyond it we wait for bytesWritten.
constexpr qint64 writeHighWater = 1024 * 1024;

// The C locale keeps day and month names in English whatever the system locale.
QByteArray httpDate() {
    return QLocale::c()
               .toString(QDateTime::currentDateTimeUtc(),
                         QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"))
               .toLatin1() +
           " GMT";
}

} // namespace

HttpConnection::HttpConnection(QTcpSocket* socket, HttpRequestHandler* handler, QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_handler(handler) {
    // Reparented so the socket is deleted with the connection.
    m_socket->setParent(this);
    // A bounded read buffer lets TCP flow control hold back a client while we
    // are busy answering, instead of Qt reading its whole upload into memory.
    m_socket->setReadBufferSize(readChunk);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::readSocket);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::onBytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpConnection::onDisconnected);
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleTimeoutMs);
    // Restarted on every read and every bytesWritten, so only a connection with no traffic for the
    // whole interval is aborted.
    connect(&m_idle, &QTimer::timeout, this, [this] { m_socket->abort(); });
    m_idle.start();
    // Queued so bytes that arrived before readyRead was connected are still read, and no handler
    // call happens inside the constructor.
    QMetaObject::invokeMethod(this, &HttpConnection::readSocket, Qt::QueuedConnection);
}

HttpConnection::~HttpConnection() {
    // Stops signals the child socket emits while it is being destroyed from reaching this
    // half-destroyed connection.
    m_socket->disconnect(this);
}

void HttpConnection::readSocket() {
    if (m_phase != Phase::head && m_phase != Phase::body) {
        return; // the rest stays in the socket until the current answer is out
    }
    m_idle.start();
    // Loops because the bounded buffer may hold less than is waiting, and stops once a request
    // goes to the handler, leaving later bytes in the socket.
    while (m_socket->bytesAvailable() > 0 && (m_phase == Phase::head || m_phase == Phase::body)) {
        if (m_phase == Phase::body && m_buffer.isEmpty()) {
            // Body bytes go straight from the socket to the sink.
            const qint64 want = std::min(m_bodyRemaining, readChunk);
            // Reading at most m_bodyRemaining keeps the next pipelined request's bytes in the
            // socket instead of the sink.
            QByteArray chunk = m_socket->read(want);
            deliverBody(chunk.constData(), chunk.size());
        } else {
            m_buffer.append(m_socket->read(readChunk));
        }
        process();
    }
}

void HttpConnection::process() {
    while (true) {
        if (m_phase == Phase::head) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                // With no terminator yet, a buffer past headLimit can never become an acceptable
                // head.
                if (m_buffer.size() > headLimit) {
                    fail(431, "request head too large");
                } else if (m_buffer.startsWith("\r\n")) {
                    m_buffer.remove(0, 2); // stray line breaks between requests are allowed
                    continue;
                }
                return;
            }
            // A terminator found beyond headLimit after a large read is refused the same way.
            if (end > headLimit) {
                fail(431, "request head too large");
                return;
            }
            // false means the request failed or went to handling, so the rest of m_buffer waits
            // for the next keep-alive cycle.
            if (!startRequest(end)) {
                return;
            }
        } else if (m_phase == Phase::body) {
            // Delivers body bytes that were read together with the head, never more than the
            // announced length.
            if (!m_buffer.isEmpty() && m_bodyRemaining > 0) {
                const qint64 take = std::min<qint64>(m_bodyRemaining, m_buffer.size());
                deliverBody(m_buffer.constData(), take);
                m_buffer.remove(0, take);
                continue;
            }
            return;
        } else {
            return;
        }
    }
}

bool HttpConnection::startRequest(qsizetype headEnd) {
    const QByteArray head = m_buffer.left(headEnd);
    // The extra 4 bytes drop the blank line, leaving any body or next request at the front of
    // m_buffer.
    m_buffer.remove(0, headEnd + 4);
    std::optional<HttpRequest> request = HttpRequest::parseHead(head);
    m_clock.start();
    m_exchange = Exchange{};
    m_finished = false;
    if (!request) {
        // Logs at most 16 bytes of whatever precedes the first space.
        m_exchange.method = head.left(head.indexOf(' ')).left(16);
        fail(400, "malformed request");
        return false;
    }
    m_request = std::move(*request);
    m_exchange.method = m_request.method;
    m_exchange.target = m_request.target;
    m_keepAlive = m_request.wantsKeepAlive();
    // Any Transfer-Encoding header, whatever its value, is refused.
    if (m_request.header("transfer-encoding")) {
        fail(411, "a Content-Length is required; chunked bodies are not accepted");
        return false;
    }
    // Unset rather than 0, so that a 0 followed by another value is caught too.
    std::optional<qint64> announced;
    for (const auto& [name, value] : m_request.headers) {
        if (name != "content-length") {
            continue;
        }
        bool ok = false;
        const qint64 parsed = value.toLongLong(&ok);
        // toLongLong accepts a sign, so digits-only is checked separately: +5 or -1 give 400.
        // Repeated headers must agree: 5 and 5 pass, but 5 and 6 do not.
        const bool digits = !value.isEmpty() && std::all_of(value.begin(), value.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        if (!ok || !digits || (announced && parsed != *announced)) {
            fail(400, "bad Content-Length");
            return false;
        }
        announced = parsed;
    }
    const qint64 length = announced.value_or(0);
    m_request.contentLength = length;
    m_bodyRemaining = length;
    // Sent only when a body is expected; a body the handler then refuses is still read and
    // discarded.
    if (length > 0 && m_request.expectsContinue()) {
        m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    // The handler sees the head before any body byte and may return null to have the body kept in
    // m_request.
    m_sink = m_handler->openBody(m_request, this);
    m_phase = Phase::body;
    // A request without a body reaches the handler right away.
    if (m_bodyRemaining == 0) {
        deliverBody(nullptr, 0);
    }
    // Tells process() whether to keep parsing m_buffer; after a bodiless request the phase has
    // moved on, and the answer must go out first.
    return m_phase == Phase::body || m_phase == Phase::head;
}

void HttpConnection::deliverBody(const char* data, qint64 size) {
    if (size > 0) {
        m_bodyRemaining -= size;
        m_exchange.bytesIn += size;
        if (m_sink) {
            m_sink->write(data, size);
        } else if (!m_request.bodyTooLarge) {
            // Past memoryBodyLimit the partial body is discarded and the flag set; later bytes are
            // still counted and read off the wire but not kept.
            if (m_request.body.size() + size > memoryBodyLimit) {
                m_request.bodyTooLarge = true;
                m_request.body.clear();
            } else {
                m_request.body.append(data, size);
            }
        }
    }
    // The phase changes before the request and sink are moved out, so reads stop while the handler
    // works.
    if (m_bodyRemaining == 0) {
        m_phase = Phase::handling;
        m_handler->handle(std::move(m_request), std::move(m_sink), this);
    }
}

void HttpConnection::fail(int status, const QByteArray& text) {
    // After a framing error the stream cannot be trusted: answer and close.
    m_keepAlive = false;
    // respond acts only in the handling phase, so that phase is entered directly from head or
    // body.
    m_phase = Phase::handling;
    respond(HttpResponse::text(status, text));
}

void HttpConnection::respond(HttpResponse response) {
    // Ignores a second answer, and one arriving after the connection already failed or moved on.
    if (m_phase != Phase::handling) {
        return;
    }
    m_phase = Phase::writing;
    m_exchange.status = response.status;
    if (!response.filePath.isEmpty()) {
        m_file.setFileName(response.filePath);
        // A file that cannot be opened becomes a 500 text answer giving the reason.
        if (!m_file.open(QIODevice::ReadOnly)) {
            response = HttpResponse::text(500, "cannot open " + response.filePath.toUtf8() + ": " +
                                                   m_file.errorString().toUtf8());
            m_exchange.status = 500;
        } else {
            m_fileRemaining = response.fileSize;
            // Content-Length comes from the handler's size, not the file; pumpFile aborts if the
            // file runs short.
            writeHead(response, response.fileSize);
            pumpFile();
            return;
        }
    }
    writeHead(response, response.body.size());
    m_socket->write(response.body);
    m_exchange.bytesOut = response.body.size();
    // Finishing is left to bytesWritten, or to the queued call when nothing could be queued;
    // either way never inside the handler that is answering.
    QMetaObject::invokeMethod(this, &HttpConnection::onBytesWritten, Qt::QueuedConnection);
}

void HttpConnection::abort() {
    m_socket->abort();
}

void HttpConnection::writeHead(const HttpResponse& response, qint64 bodySize) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      HttpResponse::reasonPhrase(response.status) + "\r\n";
    head += "Date: " + httpDate() + "\r\n";
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
    // An HTTP/1.0 client assumes close by default, so keeping the connection open must be stated;
    // for 1.1 it is the default and left out.
    if (!m_keepAlive) {
        head += "Connection: close\r\n";
    } else if (m_request.minorVersion == 0) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    m_socket->write(head);
}

void HttpConnection::pumpFile() {
    // Stops at writeHighWater queued bytes and onBytesWritten resumes, so a large file is never
    // read whole into memory.
    while (m_fileRemaining > 0 && m_socket->bytesToWrite() < writeHighWater) {
        const QByteArray chunk = m_file.read(std::min(fileChunk, m_fileRemaining));
        if (chunk.isEmpty()) {
            // The file shrank under us; the promised length cannot be kept.
            m_keepAlive = false;
            // Status 0 reports the exchange as aborted.
            m_exchange.status = 0;
            m_file.close();
            m_socket->abort();
            return;
        }
        m_socket->write(chunk);
        m_fileRemaining -= chunk.size();
        m_exchange.bytesOut += chunk.size();
    }
}

void HttpConnection::onBytesWritten() {
    // Any write progress counts as activity for the idle timer.
    m_idle.start();
    if (m_phase != Phase::writing) {
        return;
    }
    if (m_fileRemaining > 0) {
        pumpFile();
        return;
    }
    // Waits until everything queued, head and body, has left the socket.
    if (m_socket->bytesToWrite() > 0) {
        return;
    }
    finishExchange();
}

void HttpConnection::finishExchange() {
    m_file.close();
    m_exchange.milliseconds = m_clock.elapsed();
    m_finished = true;
    // Copied before the phase and request are reset, so listeners get this exchange's values.
    const Exchange exchange = m_exchange;
    if (m_keepAlive) {
        m_phase = Phase::head;
        // Resetting the request clears the previous body and its too-large flag before the next
        // head.
        m_request = HttpRequest{};
    } else {
        m_phase = Phase::closing;
        m_socket->disconnectFromHost();
    }
    emit exchangeFinished(exchange);
    if (m_phase == Phase::head) {
        // Requests that came in while we were answering are already buffered.
        process();
        // Bytes left in the socket while answering are picked up by this queued call rather than
        // waiting for more data to arrive.
        QMetaObject::invokeMethod(this, &HttpConnection::readSocket, Qt::QueuedConnection);
    }
}

void HttpConnection::onDisconnected() {
    // An exchange cut off mid-request or mid-answer is reported once with status 0; m_finished
    // keeps a completed one from being reported twice.
    if (m_phase != Phase::head && m_phase != Phase::closing && !m_finished) {
        m_exchange.status = 0;
        m_exchange.milliseconds = m_clock.elapsed();
        m_finished = true;
        emit exchangeFinished(m_exchange);
    }
    m_phase = Phase::closing;
    // Releases the sink of an abandoned body now rather than when the object is deleted.
    m_sink.reset();
    // closed lets the handler drop its per-connection state before deletion.
    emit closed();
    deleteLater();
}
