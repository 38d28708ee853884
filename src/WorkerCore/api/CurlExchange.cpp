#include "api/CurlExchange.h"

#include "api/DownloadReceiver.h"

#include <QCoroFuture>
#include <QFuture>
#include <QList>
#include <QPromise>
#include <atomic>
#include <condition_variable>
#include <curl/curl.h>
#include <linux/sockios.h>
#include <mutex>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Socket reads and upload reads this large keep the system calls per GiB
// near what the curl tool makes.
constexpr long kBufferSize = 512 * 1024;
// An answer other than a download body is JSON or an error text.
constexpr qsizetype kMaxAnswerBytes = 16 * 1024 * 1024;

void initialiseLibcurl() {
    // Process-wide and not thread-safe in every build: done once, before any
    // transfer thread exists.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    Q_UNUSED(result);
}

// What the coroutine and the transfer thread share. The thread writes the
// results; the coroutine reads them only after joining it.
struct Run {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::unique_ptr<QIODevice> body;
    DownloadReceiver* sink = nullptr;
    std::chrono::milliseconds idleTimeout{0};
    std::chrono::milliseconds answerTimeout{0};
    std::atomic<bool> stopRequested{false};
    // Guards `multi` between a stop's wake-up and the transfer thread's cleanup.
    std::mutex wakeLock;

    Clock::time_point lastActivity;
    curl_off_t lastSent = 0;
    curl_off_t lastReceived = 0;
    int lastQueued = -1;
    curl_socket_t socket = CURL_SOCKET_BAD; // the connection's, while open
    CURLcode result = CURLE_OK;
    QString readError;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CurlExchange::Outcome outcome;

    ~Run() { cleanUp(); }

    // May wait for libcurl's resolver thread: called on the transfer thread
    // once it is done, so the event loop never does.
    void cleanUp() {
        CURLM* oldMulti = nullptr;
        {
            const std::lock_guard<std::mutex> lock(wakeLock);
            oldMulti = std::exchange(multi, nullptr);
        }
        if (oldMulti != nullptr && easy != nullptr) {
            curl_multi_remove_handle(oldMulti, easy);
        }
        if (easy != nullptr) {
            curl_easy_cleanup(std::exchange(easy, nullptr));
        }
        if (oldMulti != nullptr) {
            curl_multi_cleanup(oldMulti);
        }
        curl_slist_free_all(std::exchange(headers, nullptr));
    }

    // From any thread.
    void requestStop() {
        stopRequested = true;
        const std::lock_guard<std::mutex> lock(wakeLock);
        if (multi != nullptr) {
            curl_multi_wakeup(multi);
        }
    }
};

// Every transfer thread still running, so the process can stop and wait for
// them before it exits: one left inside libcurl while the process tears down
// its globals could crash the exit.
struct LiveTransfers {
    std::mutex lock;
    std::condition_variable ended;
    QList<std::weak_ptr<Run>> runs;
    int threads = 0;
};

LiveTransfers& liveTransfers() {
    static LiveTransfers live;
    return live;
}

size_t onHeader(char* buffer, size_t size, size_t count, void* context) {
    auto* run = static_cast<Run*>(context);
    run->lastActivity = Clock::now();
    const QByteArray line = QByteArray(buffer, qsizetype(size * count)).trimmed();
    if (line.startsWith("HTTP/")) {
        // A new status line: an interim answer (100 Continue) is forgotten.
        run->outcome.head.headers.clear();
        const QList<QByteArray> parts = line.split(' ');
        run->outcome.head.status = parts.size() > 1 ? parts[1].toInt() : 0;
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        run->outcome.head.headers.append(
            {line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* run = static_cast<Run*>(context);
    run->lastActivity = Clock::now();
    const qsizetype bytes = qsizetype(size * count);
    if (run->sink != nullptr && run->outcome.head.accepted()) {
        try {
            run->sink->receive(run->outcome.head, data, bytes);
        } catch (...) {
            run->outcome.sinkError = std::current_exception();
            return 0; // any count but `bytes` ends the transfer
        }
        return size_t(bytes);
    }
    QByteArray& answer = run->outcome.body;
    answer.append(data, std::min(bytes, kMaxAnswerBytes - answer.size()));
    return size_t(bytes);
}

size_t onRead(char* buffer, size_t size, size_t count, void* context) {
    auto* run = static_cast<Run*>(context);
    run->lastActivity = Clock::now();
    const qint64 got = run->body->read(buffer, qint64(size * count));
    if (got < 0) {
        run->readError = run->body->errorString();
        return CURL_READFUNC_ABORT;
    }
    return size_t(got);
}

// Bytes moving in either direction count as activity, also while libcurl
// sends a large upload buffer without asking for more.
int onProgress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* run = static_cast<Run*>(context);
    if (run->body && sent >= run->body->size()) {
        run->outcome.requestSent = true;
    }
    if (sent != run->lastSent || received != run->lastReceived) {
        run->lastSent = sent;
        run->lastReceived = received;
        run->lastActivity = Clock::now();
    }
    return 0;
}

int onSocketOpened(void* context, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        static_cast<Run*>(context)->socket = socket;
    }
    return CURL_SOCKOPT_OK;
}

int onSocketClosing(void* context, curl_socket_t socket) {
    auto* run = static_cast<Run*>(context);
    if (run->socket == socket) {
        run->socket = CURL_SOCKET_BAD;
    }
    return ::close(socket);
}

int onSeek(void* context, curl_off_t offset, int origin) {
    auto* run = static_cast<Run*>(context);
    return origin == SEEK_SET && run->body->seek(qint64(offset)) ? CURL_SEEKFUNC_OK
                                                                 : CURL_SEEKFUNC_CANTSEEK;
}

// Bytes the kernel still holds for the peer: while they drain, the upload
// moves although libcurl, its buffers full, has nothing to report. A slow
// server reading the last few MiB must not look like a stall.
void noteQueuedBytes(Run& run) {
    int queued = 0;
    if (run.socket != CURL_SOCKET_BAD && ::ioctl(run.socket, SIOCOUTQ, &queued) == 0 &&
        queued != run.lastQueued) {
        run.lastQueued = queued;
        run.lastActivity = Clock::now();
    }
}

void transfer(Run& run) {
    run.lastActivity = Clock::now();
    int running = 1;
    while (running > 0) {
        const CURLMcode code = curl_multi_perform(run.multi, &running);
        if (code != CURLM_OK) {
            run.result = CURLE_FAILED_INIT;
            qstrncpy(run.errorBuffer, curl_multi_strerror(code), sizeof run.errorBuffer);
            return;
        }
        if (running == 0) {
            break;
        }
        if (run.stopRequested.load()) {
            run.outcome.cancelled = true;
            return;
        }
        noteQueuedBytes(run);
        // Sent whole and not yet answered: the server (or a proxy buffering the
        // body for it) may take its time.
        const bool awaitingAnswer =
            run.outcome.requestSent && run.outcome.head.status == 0 && run.lastQueued <= 0;
        const std::chrono::milliseconds limit =
            awaitingAnswer ? std::max(run.answerTimeout, run.idleTimeout) : run.idleTimeout;
        const auto idle = Clock::now() - run.lastActivity;
        if (idle >= limit) {
            run.outcome.timedOut = true;
            run.outcome.idleLimitSeconds =
                std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle);
        // Woken early by a stop (curl_multi_wakeup) or by the socket.
        curl_multi_poll(run.multi, nullptr, 0, int(std::clamp<qint64>(left.count() + 1, 1, 1000)),
                        nullptr);
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(run.multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
            run.result = message->data.result;
        }
    }
}

TransportError transportErrorOf(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return TransportError::connectionRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
        return TransportError::hostNotFound;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
        return TransportError::proxyFailed;
    case CURLE_OPERATION_TIMEDOUT:
        return TransportError::timedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return TransportError::remoteClosed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return TransportError::tlsFailed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return TransportError::protocolFailure;
    default:
        return TransportError::other;
    }
}

// Builds the easy handle for the request; the body goes with its length.
void configure(Run& run, const OutgoingRequest& request, const QByteArray& method,
               const QByteArray& proxy) {
    CURL* easy = run.easy;
    const QByteArray url = request.url().toEncoded();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData()); // libcurl copies strings
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.constData());
    // Neither `no_proxy` nor the proxy variables are read again by libcurl.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, run.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &run);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &run);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &onSocketOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &run);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &onSocketClosing);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &run);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &run);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A server whose certificate comes from a private authority: its PEM file,
    // named as the curl tool takes it.
    if (const QByteArray authorities = qgetenv("CURL_CA_BUNDLE"); !authorities.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, authorities.constData());
    }
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "KestrelWorker/" KW_VERSION " (Linux)");

    for (const QByteArray& name : request.rawHeaderList()) {
        // libcurl writes the length of the body it sends itself.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            continue;
        }
        const QByteArray line = name + ": " + request.rawHeader(name);
        run.headers = curl_slist_append(run.headers, line.constData());
    }
    // A large body would otherwise wait for a 100 Continue many servers never send.
    run.headers = curl_slist_append(run.headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, run.headers);

    if (run.body) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, &run);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &run);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(run.body->size()));
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    // File transfers are a GET or a POST with a body; any other verb is named.
    if (method != (run.body ? "POST" : "GET")) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.constData());
    }
}

// Joins the transfer thread however the coroutine ends.
struct ThreadGuard {
    std::shared_ptr<Run> run;
    std::thread thread;
    ~ThreadGuard() {
        if (thread.joinable()) {
            run->requestStop();
            thread.join();
        }
    }
};

} // namespace

int CurlExchange::runningTransfers() {
    LiveTransfers& live = liveTransfers();
    const std::lock_guard lock(live.lock);
    return live.threads;
}

bool CurlExchange::stopAll(std::chrono::milliseconds timeout) {
    LiveTransfers& live = liveTransfers();
    std::unique_lock lock(live.lock);
    for (const std::weak_ptr<Run>& weak : live.runs) {
        if (const std::shared_ptr<Run> run = weak.lock()) {
            run->requestStop();
        }
    }
    return live.ended.wait_for(lock, timeout, [&live] { return live.threads == 0; });
}

QCoro::Task<CurlExchange::Outcome> CurlExchange::perform(OutgoingRequest request, QByteArray method,
                                                         std::unique_ptr<QIODevice> body,
                                                         DownloadReceiver* sink, Limits limits,
                                                         QByteArray proxy, std::stop_token stop) {
    initialiseLibcurl();
    auto run = std::make_shared<Run>();
    run->multi = curl_multi_init();
    run->easy = curl_easy_init();
    if (run->multi == nullptr || run->easy == nullptr) {
        throw std::bad_alloc();
    }
    run->body = std::move(body);
    run->sink = sink;
    run->idleTimeout = limits.idle;
    run->answerTimeout = limits.answer;
    run->outcome.head.url = request.url();
    configure(*run, request, method, proxy);
    curl_multi_add_handle(run->multi, run->easy);

    QPromise<void> promise;
    QFuture<void> finished = promise.future();
    promise.start();
    ThreadGuard guard{run, {}};
    LiveTransfers& live = liveTransfers();
    {
        const std::lock_guard lock(live.lock);
        live.runs.removeIf([](const std::weak_ptr<Run>& weak) { return weak.expired(); });
        live.runs.append(run);
        ++live.threads;
    }
    guard.thread = std::thread([run, promise = std::move(promise), &live]() mutable {
        transfer(*run);
        long connectCode = 0;
        curl_easy_getinfo(run->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        run->outcome.connectCode = int(connectCode);
        run->cleanUp();
        promise.finish();
        const std::lock_guard lock(live.lock);
        --live.threads;
        live.ended.notify_all();
    });
    {
        std::stop_callback<std::function<void()>> onStop(stop, [run] { run->requestStop(); });
        co_await finished;
    }
    guard.thread.join();

    Outcome outcome = std::move(run->outcome);
    outcome.bytesSent = qint64(run->lastSent);
    if (outcome.cancelled || outcome.timedOut) {
        outcome.failed = true;
        outcome.error = TransportError::cancelled;
    } else if (run->result != CURLE_OK) {
        outcome.failed = true;
        outcome.error = transportErrorOf(run->result);
        outcome.errorText = QString::fromUtf8(
            run->errorBuffer[0] != '\0' ? run->errorBuffer : curl_easy_strerror(run->result));
        if (!run->readError.isEmpty()) {
            outcome.errorText = run->readError;
        }
    }
    co_return outcome;
}
