/*
 * Performs the worker's calls to its API over HTTP through CurlExchange. Each public call builds a
 * request with makeRequest: the base URL joined to the endpoint path, the worker token header and
 * a JSON content type. It then hands it to send, which loops over redirect hops, runs each through
 * exchangeWithCurl and checks the final status with validate. exchangeWithCurl turns failed
 * transfers into APIError values with readable text about cancelling, stalls and proxies. send
 * follows redirects only for file transfers, never from https to http, and never carries the token
 * to another origin. Downloads stream through a DownloadReceiver; uploads stream a multipart body
 * that is built again for each hop.
 */
#include "api/APIClient.h"

#include "api/APIError.h"
#include "api/ClaimRequest.h"
#include "api/CompleteRequest.h"
#include "api/CurlExchange.h"
#include "api/DownloadReceiver.h"
#include "api/DownloadResume.h"
#include "api/FailRequest.h"
#include "api/InvalidJobIDError.h"
#include "api/MultipartUploadDevice.h"
#include "api/ProgressRequest.h"
#include "api/RedirectRefusedError.h"
#include "api/UuidText.h"
#include "async/CancelledError.h"
#include "async/FileSystemError.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringDecoder>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/stat.h>

// The validated result of send: the final status and, except for downloads, the body.
struct APIClient::Response {
    int statusCode = 0;
    QByteArray body;
};

// One hop's answer: the parsed head and the body collected by CurlExchange.
struct APIClient::Exchange {
    ResponseHead head;
    QByteArray body;
};

namespace {

// Header name matched case-insensitively when a request is copied to another hop.
const QByteArray kAuthorization = QByteArrayLiteral("Authorization");

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(a.scheme() == QLatin1String("https") ? 443 : 80) ==
               b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

bool isRedirect(int status) {
    // Only these codes are followed; any other 3xx goes on to validate and fails there as a
    // non-2xx status.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QString bodyText(const QByteArray& body) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(body);
    if (decoder.hasError()) {
        // A body that is not valid UTF-8 gives no text at all rather than mojibake.
        return {};
    }
    // A proxy's HTML error page says what it refused in its title; the rest is
    // markup that would fill the log with lines.
    static const QRegularExpression title(QStringLiteral("<title[^>]*>([^<]*)</title>"),
                                          QRegularExpression::CaseInsensitiveOption);
    if (const QRegularExpressionMatch match = title.match(text); match.hasMatch()) {
        // A page whose title is " 403  Forbidden " yields "403 Forbidden".
        return match.captured(1).simplified();
    }
    if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'))) {
        return text.simplified(); // one log line, one journal entry
    }
    return text;
}

QByteArray compactJSON(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// What a proxy's refusal or absence means, naming the proxy and where it came
// from; empty when the failure was not the proxy's.
QString proxyFault(const ProxyChoice::Proxy& proxy, int proxyStatus, TransportError error,
                   const QString& curlText) {
    // A direct connection has no proxy to blame.
    if (proxy.isDirect()) {
        return {};
    }
    const QString name = QStringLiteral("proxy ") + proxy.shown();
    if (proxyStatus == 407) {
        // The 407 text depends on whether credentials were configured, to tell a wrong password
        // from a missing one.
        return name + (proxy.hasCredentials() ? QStringLiteral(" refused the credentials (407)")
                                              : QStringLiteral(" asks for credentials (407)"));
    }
    if (proxyStatus >= 300) {
        // The proxy answered its connect step with a non-success status.
        return name + QStringLiteral(" refused the connection (%1)").arg(proxyStatus);
    }
    // Through a proxy, the only connection made and the only name looked up
    // are the proxy's own.
    if (error == TransportError::proxyFailed || error == TransportError::connectionRefused ||
        error == TransportError::hostNotFound) {
        // curlText is appended so the transport's own reason stays in the message.
        return name + QStringLiteral(" cannot be reached: ") + curlText;
    }
    return {};
}

// The base URL that would have reached `target` directly: the base's own path
// kept when the redirect only changed the scheme, host or port.
QUrl suggestedBase(const QUrl& asked, const QUrl& target, const QUrl& base) {
    const QString askedPath = asked.path();
    const QString basePath = base.path();
    QUrl suggestion = target;
    suggestion.setQuery(QString());
    suggestion.setFragment(QString());
    // Base path "/v1", asked "/v1/api/x/" and target "/w/v1/api/x/" give endpoint "/api/x/", so
    // the suggested path is "/w/v1". Otherwise the suggestion is the target's root.
    if (askedPath.startsWith(basePath) && target.path().endsWith(askedPath.mid(basePath.size()))) {
        const QString endpoint = askedPath.mid(basePath.size());
        suggestion.setPath(target.path().left(target.path().size() - endpoint.size()));
    } else {
        suggestion.setPath(QStringLiteral("/"));
    }
    return suggestion;
}

APIClient::BodyFactory bufferBody(QByteArray bytes) {
    // Each call makes a fresh buffer, so every redirect hop can send the same bytes again.
    return [bytes] {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(bytes);
        buffer->open(QIODevice::ReadOnly);
        return std::unique_ptr<QIODevice>(std::move(buffer));
    };
}

// A request to `target` with the headers of `previous`, except that the worker
// token never leaves the origin it was meant for.
OutgoingRequest copiedRequest(const OutgoingRequest& previous, const QUrl& target,
                              const QUrl& tokenOrigin, bool dropBody) {
    OutgoingRequest next(target);
    for (const QByteArray& name : previous.rawHeaderList()) {
        // Since each hop copies from the previous one, a token dropped once stays dropped even if
        // a later hop returns to the original origin.
        if (name.compare(kAuthorization, Qt::CaseInsensitive) == 0 &&
            !sameOrigin(target, tokenOrigin)) {
            continue;
        }
        // The body headers go when the redirect turned the request into a GET.
        if (dropBody && (name.compare("Content-Type", Qt::CaseInsensitive) == 0 ||
                         name.compare("Content-Length", Qt::CaseInsensitive) == 0)) {
            continue;
        }
        next.setRawHeader(name, previous.rawHeader(name));
    }
    return next;
}

} // namespace

APIClient::APIClient(QUrl baseURL, TokenProvider tokenProvider, Options options)
    : m_baseURL(std::move(baseURL))
    , m_tokenProvider(std::move(tokenProvider))
    , m_options(std::move(options)) {}

// A fixed token is wrapped as a provider that always returns it.
APIClient::APIClient(QUrl baseURL, QString token, Options options)
    : APIClient(
          std::move(baseURL), [token]() -> QCoro::Task<QString> { co_return token; },
          std::move(options)) {}

QUrl APIClient::endpointURL(const QString& path) const {
    QUrl url = m_baseURL;
    // The base path is taken fully encoded and set back in strict mode, so its escapes survive
    // unchanged.
    QString basePath = url.path(QUrl::FullyEncoded);
    // One slash at the seam whether or not the base ends in one.
    while (basePath.endsWith(QLatin1Char('/'))) {
        basePath.chop(1);
    }
    url.setPath(basePath + path, QUrl::StrictMode);
    url.setFragment(QString());
    return url;
}

QString APIClient::jobPath(const QString& jobID, const QString& action) {
    // URL libraries and servers collapse dot segments, and an empty segment
    // names another resource; none of these can be sent as a job id.
    if (jobID.isEmpty() || jobID == QLatin1String(".") || jobID == QLatin1String("..")) {
        throw InvalidJobIDError(jobID);
    }
    // Percent-encoding also escapes '/', so "a/b" stays one segment:
    // "/api/workers/jobs/a%2Fb/progress/".
    const QByteArray segment = QUrl::toPercentEncoding(jobID);
    return QStringLiteral("/api/workers/jobs/") + QString::fromLatin1(segment) + QLatin1Char('/') +
           action + QLatin1Char('/');
}

QCoro::Task<APIClient::Request> APIClient::makeRequest(QString path, QByteArray method) const {
    OutgoingRequest request(endpointURL(path));
    // The token is asked for on every request, so a provider may return a changed one.
    const QString token = co_await m_tokenProvider();
    request.setRawHeader(kAuthorization, "Worker " + token.toUtf8());
    request.setRawHeader("Content-Type", "application/json");
    co_return Request{request, method};
}

void APIClient::validate(int statusCode, const QByteArray& body,
                         std::optional<int> retryAfterSeconds) {
    // 404 and 401 get their own errors; any other non-2xx, including unfollowed 3xx and 1xx, is a
    // client error for 4xx and a server error otherwise.
    if (statusCode >= 200 && statusCode <= 299) {
        return;
    }
    if (statusCode == 404) {
        throw APIError::notFound();
    }
    if (statusCode == 401) {
        throw APIError::unauthorized();
    }
    APIError error = statusCode >= 400 && statusCode <= 499
                         ? APIError::clientError(statusCode, bodyText(body))
                         : APIError::server(statusCode, bodyText(body));
    error.setRetryAfterSeconds(retryAfterSeconds);
    throw error;
}

std::optional<int> APIClient::retryAfterSeconds(const QByteArray& header) {
    bool ok = false;
    // "120" gives 120; "-5" and empty give none.
    const int seconds = header.trimmed().toInt(&ok);
    // The HTTP-date form is not used by the server; a date reads as none.
    return ok && seconds >= 0 ? std::optional<int>(seconds) : std::nullopt;
}

QCoro::Task<APIClient::Exchange>
APIClient::exchangeWithCurl(OutgoingRequest request, QByteArray method, BodyFactory bodyFactory,
                            DownloadReceiver* sink, std::stop_token stop) const {
    // Built here, once per hop, from the factory; with no factory there is no body.
    std::unique_ptr<QIODevice> body = bodyFactory ? bodyFactory() : nullptr;
    const qint64 bodySize = body ? body->size() : 0;
    // The proxy is chosen for this hop's URL, so a redirect to other storage may use another
    // route.
    const ProxyChoice::Proxy proxy = m_options.proxies.forURL(request.url());
    // A multipart body is an upload: its answer may come long after it went out.
    const bool upload = request.rawHeader("Content-Type").startsWith("multipart/form-data");
    // The first limit is the idle limit for the transfer; the second, longer for uploads, bounds
    // the wait for an answer.
    const CurlExchange::Limits limits{m_options.idleTimeout, upload ? m_options.uploadAnswerTimeout
                                                                    : m_options.idleTimeout};
    CurlExchange::Outcome outcome = co_await CurlExchange::perform(request, method, std::move(body),
                                                                   sink, limits, proxy.url, stop);
    // A failure while writing the download wins over any transport error.
    if (outcome.sinkError) {
        std::rethrow_exception(outcome.sinkError);
    }
    if (outcome.failed) {
        QString text = outcome.errorText;
        const bool accepted = outcome.head.accepted();
        std::optional<qint64> total;
        if (sink != nullptr) {
            if (accepted) {
                // Kept only once the server accepted the request, so a partial file from a refused
                // answer is not resumed.
                sink->keepForResume(); // a retry asks for the rest
            }
            total = sink->expectedTotal();
            if (!total) {
                total = outcome.head.contentLength(); // cut before the first byte
            }
        }
        // A timeout that coincides with a stop request is reported as a cancel.
        if (outcome.cancelled || (outcome.timedOut && stop.stop_requested())) {
            text = QStringLiteral("cancelled");
        } else if (outcome.timedOut && upload && outcome.requestSent && outcome.head.status == 0) {
            text = QStringLiteral("no answer %1 s after the upload finished")
                       .arg(outcome.idleLimitSeconds);
        } else if (outcome.timedOut && upload && !outcome.requestSent) {
            text = QStringLiteral("upload stalled: nothing sent for %1 s (%2 of %3 bytes sent)")
                       .arg(outcome.idleLimitSeconds)
                       .arg(outcome.bytesSent)
                       .arg(bodySize);
        } else if (outcome.timedOut && accepted && sink != nullptr) {
            text =
                QStringLiteral("download stalled: nothing received for %1 s (%2)")
                    .arg(outcome.idleLimitSeconds)
                    .arg(total ? QStringLiteral("%1 of %2 bytes").arg(sink->received()).arg(*total)
                               : QStringLiteral("%1 bytes").arg(sink->received()));
        } else if (outcome.timedOut) {
            text = QStringLiteral("The request timed out.");
        } else if (accepted && total && sink->received() < *total) {
            text = DownloadReceiver::incompleteText(sink->received(), *total);
        } else if (const QString fault =
                       proxyFault(proxy, outcome.connectCode, outcome.error, outcome.errorText);
                   !fault.isEmpty()) {
            throw APIError::transport(TransportError::proxyFailed, fault);
        }
        APIError error = APIError::transport(outcome.error, text);
        // Set when the request went out but no answer head arrived and the caller did not cancel.
        error.setAnswerLost(outcome.requestSent && outcome.head.status == 0 && !outcome.cancelled);
        throw error;
    }
    // The transfer succeeded but produced no status line.
    if (outcome.head.status == 0) {
        throw APIError::malformedResponse(QStringLiteral("not an HTTP response"));
    }
    // A 407 cannot come from the server itself, so it is reported as a proxy failure even without
    // a proxy configured.
    if (outcome.head.status == 407) {
        // Only a proxy asks for proxy credentials; this is not the server's answer.
        const QString fault = proxyFault(proxy, 407, TransportError::none, {});
        throw APIError::transport(TransportError::proxyFailed,
                                  fault.isEmpty()
                                      ? QStringLiteral("a proxy asks for credentials (407)"
                                                       " but none is configured")
                                      : fault);
    }
    co_return Exchange{std::move(outcome.head), std::move(outcome.body)};
}

QCoro::Task<APIClient::Response> APIClient::send(Request request, BodyFactory bodyFactory,
                                                 QString downloadPath, bool fileTransfer,
                                                 std::stop_token stop, std::stop_token withdraw,
                                                 DownloadResume* resume) const {
    // The token belongs to the first URL only; every hop compares against it.
    const QUrl tokenOrigin = request.request.url();
    OutgoingRequest current = request.request;
    QByteArray method = request.method;
    const bool download = !downloadPath.isEmpty();

    for (int hop = 0;; ++hop) {
        if (stop.stop_requested()) {
            throw APIError::transport(TransportError::cancelled, QStringLiteral("cancelled"));
        }
        // A withdrawal counts only before the first hop; after that the server may have seen the
        // request, and only stop applies.
        if (hop == 0 && withdraw.stop_requested()) {
            throw CancelledError(); // withdrawn: the server never saw the request
        }

        // The body of a successful download goes to a partial file beside the
        // destination as it arrives; it replaces the destination only once whole.
        std::unique_ptr<DownloadReceiver> sink;
        if (download) {
            // A fresh receiver each hop, so a redirect's answer never lands in the file.
            sink = std::make_unique<DownloadReceiver>(downloadPath, resume);
            sink->prepare(current);
        }

        DownloadReceiver* const receiver = sink.get();
        const Exchange exchange =
            co_await exchangeWithCurl(current, method, bodyFactory, receiver, stop);
        const int status = exchange.head.status;

        // A Location that is invalid or not http or https falls through and fails in validate as a
        // non-2xx status.
        if (isRedirect(status)) {
            // Raw header: the parsed form drops relative references.
            const QUrl location = QUrl::fromEncoded(exchange.head.header("Location"));
            const QUrl target = location.isValid() ? exchange.head.url.resolved(location) : QUrl();
            const bool web = target.isValid() && (target.scheme() == QLatin1String("http") ||
                                                  target.scheme() == QLatin1String("https"));
            // API calls never follow a redirect; the error carries a base URL that would reach the
            // target directly.
            if (web && !fileTransfer) {
                throw RedirectRefusedError(exchange.head.url, target,
                                           suggestedBase(tokenOrigin, target, m_baseURL));
            }
            // Storage may live elsewhere, but never over a weaker scheme.
            const bool downgrade = current.url().scheme() == QLatin1String("https") &&
                                   target.scheme() == QLatin1String("http");
            // Both API calls and file transfers stop at an https to http redirect.
            if (downgrade) {
                throw APIError::transport(
                    TransportError::protocolFailure,
                    QStringLiteral("%1 redirects to %2; not followed from https down to http")
                        .arg(exchange.head.url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo),
                             target.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)));
            }
            if (web && !downgrade) {
                // With maxRedirects 5, hops 0 to 4 may redirect and a redirect at hop 5 throws, so
                // at most five are followed.
                if (hop >= m_options.maxRedirects) {
                    throw APIError::transport(TransportError::tooManyRedirects,
                                              QStringLiteral("too many HTTP redirects"));
                }
                // As browsers do: 303, and 301/302 after a POST, continue as GET.
                const bool toGet =
                    status == 303 || ((status == 301 || status == 302) && method == "POST");
                current = copiedRequest(current, target, tokenOrigin, toGet);
                if (toGet) {
                    method = "GET";
                    // No body is sent once the request became a GET.
                    bodyFactory = nullptr;
                }
                continue;
            }
        }

        // When the receiver accepts the 416 as an answer to its request, the call succeeds with no
        // body.
        if (download && status == 416 && sink->acceptUnsatisfiable(exchange.head)) {
            co_return Response{status, {}};
        }
        // A download's error text is its status alone: the body is not read.
        const QByteArray body = download ? QByteArray() : exchange.body;
        // Validated before finish, so a failed status never replaces the destination file.
        validate(status, body, retryAfterSeconds(exchange.head.header("Retry-After")));
        if (download) {
            sink->finish(exchange.head);
        }
        co_return Response{status, body};
    }
}

QCoro::Task<void> APIClient::postJSON(QString path, QByteArray json, std::stop_token stop) const {
    Request request = co_await makeRequest(path, "POST");
    // The answer's body is not used.
    co_await send(std::move(request), bufferBody(std::move(json)), QString(), false, stop);
}

QCoro::Task<ClaimedJob> APIClient::claimJob(QUuid workerID, QString workerName,
                                            QString workerPlatform, std::stop_token stop,
                                            std::stop_token withdraw) const {
    const ClaimRequest claim{workerID, workerName, workerPlatform};
    Request request = co_await makeRequest(QStringLiteral("/api/workers/claim-job/"), "POST");
    const Response response =
        co_await send(std::move(request), bufferBody(compactJSON(claim.toJson())), QString(), false,
                      stop, withdraw);
    co_return ClaimedJob::fromJson(response.body);
}

QCoro::Task<void> APIClient::downloadSource(QString jobID, QString destinationPath,
                                            std::stop_token stop, DownloadResume* resume) const {
    Request request = co_await makeRequest(jobPath(jobID, QStringLiteral("download")), "GET");
    // A download carries only the token of the headers set above, and asks for
    // the bytes as stored: Qt would otherwise inflate a compressed body, whose
    // length could then not be checked against the announced one.
    request.request = copiedRequest(request.request, request.request.url(), request.request.url(),
                                    /*dropBody=*/true);
    request.request.setRawHeader("Accept-Encoding", "identity");
    const std::stop_token notWithdrawn; // a named local: no temporaries inside co_await
    // fileTransfer true: redirects to storage are followed.
    co_await send(std::move(request), nullptr, destinationPath, true, stop, notWithdrawn, resume);
}

QCoro::Task<void> APIClient::reportProgress(QString jobID, int progress, QString status,
                                            std::stop_token stop) const {
    const ProgressRequest body{progress, status};
    co_await postJSON(jobPath(jobID, QStringLiteral("progress")), compactJSON(body.toJson()), stop);
}

QCoro::Task<UploadResult> APIClient::uploadOutput(QString jobID, QString filePath,
                                                  std::stop_token stop) const {
    const QString path = jobPath(jobID, QStringLiteral("upload"));
    const QString boundary = QStringLiteral("Boundary-") + uuidText(QUuid::createUuid());

    struct stat attributes {};
    // A path that cannot be stat'ed fails before any request, with the system's error text.
    if (::stat(QFile::encodeName(filePath).constData(), &attributes) != 0) {
        throw FileSystemError(QStringLiteral("Cannot read attributes of"), filePath,
                              QString::fromLocal8Bit(std::strerror(errno)));
    }
    // Anything but a regular file is announced with size 0.
    const qint64 fileSize = S_ISREG(attributes.st_mode) ? qint64(attributes.st_size) : 0;
    const QList<QPair<QString, QString>> fields{
        {QStringLiteral("file_size"), QString::number(fileSize)}};

    // Opened once up front so an unreadable file fails before anything is sent;
    // a re-send (redirect) opens it again.
    auto first =
        std::make_shared<std::unique_ptr<QIODevice>>(std::make_unique<MultipartUploadDevice>(
            boundary, fields, QStringLiteral("file"), filePath, fileSize));
    // The first call hands over the device opened above, and each later call, one per redirect
    // hop, opens the file again.
    BodyFactory body = [first, boundary, fields, filePath,
                        fileSize]() -> std::unique_ptr<QIODevice> {
        if (*first) {
            return std::move(*first);
        }
        return std::make_unique<MultipartUploadDevice>(boundary, fields, QStringLiteral("file"),
                                                       filePath, fileSize);
    };

    Request request = co_await makeRequest(path, "POST");
    // The boundary in the header is the one the device writes between parts.
    request.request.setRawHeader("Content-Type",
                                 "multipart/form-data; boundary=" + boundary.toUtf8());
    // fileTransfer true lets the upload follow redirects to storage.
    const Response response = co_await send(std::move(request), body, QString(), true, stop);
    co_return UploadResult::fromJson(response.body);
}

QCoro::Task<void> APIClient::completeJob(QString jobID, QString outputS3Key, qint64 outputFileSize,
                                         qint64 conversionDurationSeconds,
                                         std::stop_token stop) const {
    const CompleteRequest body{outputS3Key, outputFileSize, conversionDurationSeconds};
    // The output key, size and duration are sent as one JSON object.
    co_await postJSON(jobPath(jobID, QStringLiteral("complete")), compactJSON(body.toJson()), stop);
}

QCoro::Task<void> APIClient::failJob(QString jobID, QString errorMessage,
                                     std::stop_token stop) const {
    const FailRequest body{errorMessage};
    // Only the message is sent; the job is named in the path.
    co_await postJSON(jobPath(jobID, QStringLiteral("fail")), compactJSON(body.toJson()), stop);
}
