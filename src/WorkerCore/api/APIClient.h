#pragma once

#include "api/ClaimedJob.h"
#include "api/OutgoingRequest.h"
#include "api/ProxyChoice.h"
#include "api/UploadResult.h"

#include <QCoroTask>
#include <QUrl>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class DownloadReceiver;
class QIODevice;
struct DownloadResume;

struct APIClientOptions {
    // Idle limit: a request fails when no data has moved for this long.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
    // Once an upload's body has gone out, how long its answer may take.
    std::chrono::milliseconds uploadAnswerTimeout{std::chrono::minutes(5)};
    int maxRedirects = 16;
    // The proxy variables as they are when the options are made.
    ProxyChoice proxies = ProxyChoice::fromEnvironment();
};

// Performs the six exchanges of the worker API. Immutable once built, so one
// client serves any number of tasks at once. Every operation takes the
// caller's stop token: a stop aborts the exchange, which then fails as
// `transport`.
class APIClient {
public:
    // Asked once for every request, while the request is built.
    using TokenProvider = std::function<QCoro::Task<QString>()>;

    using Options = APIClientOptions;

    APIClient(QUrl baseURL, TokenProvider tokenProvider, Options options = {});
    // A fixed token, as the connection test uses.
    APIClient(QUrl baseURL, QString token, Options options = {});

    const QUrl& baseURL() const { return m_baseURL; }
    // Requests built from now on go to `baseURL`; those already sent are untouched.
    void setBaseURL(QUrl baseURL) { m_baseURL = std::move(baseURL); }

    // `withdraw` gives the claim up only while it has not been sent: once sent,
    // the server may hand out a job, so the answer is awaited.
    QCoro::Task<ClaimedJob> claimJob(QUuid workerID, QString workerName, QString workerPlatform,
                                     std::stop_token stop = {},
                                     std::stop_token withdraw = {}) const;
    // With `resume`, a failed attempt leaves its bytes (and the answer's
    // validator) there, and the next attempt asks only for the rest.
    QCoro::Task<void> downloadSource(QString jobID, QString destinationPath,
                                     std::stop_token stop = {},
                                     DownloadResume* resume = nullptr) const;
    QCoro::Task<void> reportProgress(QString jobID, int progress, QString status,
                                     std::stop_token stop = {}) const;
    QCoro::Task<UploadResult> uploadOutput(QString jobID, QString filePath,
                                           std::stop_token stop = {}) const;
    QCoro::Task<void> completeJob(QString jobID, QString outputS3Key, qint64 outputFileSize,
                                  qint64 conversionDurationSeconds,
                                  std::stop_token stop = {}) const;
    QCoro::Task<void> failJob(QString jobID, QString errorMessage, std::stop_token stop = {}) const;

    struct Request {
        OutgoingRequest request;
        QByteArray method;
    };
    // The endpoint URL under the base URL, the idle limit and the two headers.
    QCoro::Task<Request> makeRequest(QString path, QByteArray method) const;
    QUrl endpointURL(const QString& path) const;
    // "/api/workers/jobs/" + the id as one percent-encoded segment + "/" + action + "/".
    // Throws InvalidJobIDError for ids no path can carry safely.
    static QString jobPath(const QString& jobID, const QString& action);

    // Status classification; throws the matching APIError for anything but 2xx.
    static void validate(int statusCode, const QByteArray& body,
                         std::optional<int> retryAfterSeconds = std::nullopt);
    // A Retry-After header in seconds; none for a date or anything else.
    static std::optional<int> retryAfterSeconds(const QByteArray& header);

    struct Response;
    struct Exchange;
    using BodyFactory = std::function<std::unique_ptr<QIODevice>()>;

private:
    // Every exchange goes through libcurl, each on a fresh connection, so a
    // request is never sent again by the HTTP layer itself and a control
    // exchange never waits behind a file body. File transfers (`fileTransfer`)
    // follow redirects; the JSON exchanges do not.
    QCoro::Task<Response> send(Request request, BodyFactory body, QString downloadPath,
                               bool fileTransfer, std::stop_token stop,
                               std::stop_token withdraw = {},
                               DownloadResume* resume = nullptr) const;
    QCoro::Task<Exchange> exchangeWithCurl(OutgoingRequest request, QByteArray method,
                                           BodyFactory body, DownloadReceiver* sink,
                                           std::stop_token stop) const;
    QCoro::Task<void> postJSON(QString path, QByteArray json, std::stop_token stop) const;

    QUrl m_baseURL;
    TokenProvider m_tokenProvider;
    Options m_options;
};
