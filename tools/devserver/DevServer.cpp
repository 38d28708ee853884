/*
 * Serves a local HTTP imitation of the worker job API. Jobs added in-process wait in a queue; a
 * worker claims one, downloads its source file, reports progress, uploads its output as multipart
 * form data, and then completes or fails it. GET /dev/jobs returns a JSON summary. Each request
 * goes through two calls from its HttpConnection: openBody routes the head, applies injected
 * faults, checks the worker token and job state, picks a body sink and stores the result in
 * m_prepared keyed by connection; handle later takes that entry back and answers, aborts or
 * delays. Every change to a job is announced with jobsChanged, and completion or failure also with
 * jobFinished.
 */
#include "DevServer.h"

#include "HttpConnection.h"
#include "MultipartReceiver.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <stdexcept>

namespace {

// The body of a request that is answered from its head alone still has to be
// read off the wire before the connection can carry the next request.
class DiscardingSink : public HttpBodySink {
public:
    // Drops every byte; used for requests refused or dropped at the head, so their bodies are
    // consumed without being stored.
    void write(const char*, qint64) override {}
};

// The only status values a progress report may carry; progress() answers 400 listing these for
// anything else.
const QStringList progressStatuses = {QStringLiteral("downloading"), QStringLiteral("encoding"),
                                      QStringLiteral("uploading"), QStringLiteral("completing")};

HttpResponse badRequest(const QString& why) {
    return HttpResponse::text(400, why.toUtf8());
}

HttpResponse conflict(const QString& why) {
    return HttpResponse::text(409, why.toUtf8());
}

// The JSON object body of a request, or the answer refusing it.
std::optional<HttpResponse> parseObject(const HttpRequest& request, QJsonObject* object) {
    // Checked first because the connection clears the body once it passes its in-memory limit, so
    // parsing what is left would report a misleading JSON error.
    if (request.bodyTooLarge) {
        return HttpResponse::text(413, "request body too large");
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    // The error text and offset tell the client where parsing stopped.
    if (error.error != QJsonParseError::NoError) {
        return badRequest(QStringLiteral("malformed JSON: %1 at offset %2")
                              .arg(error.errorString())
                              .arg(error.offset));
    }
    // Arrays and scalars are valid JSON, but every endpoint reads named fields, so only an object
    // is accepted.
    if (!document.isObject()) {
        return badRequest(QStringLiteral("malformed JSON: the body must be an object"));
    }
    *object = document.object();
    return std::nullopt;
}

// A missing key, null and any non-string value all give nullopt, so callers treat them as one kind
// of bad input.
std::optional<QString> stringField(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// A JSON number that is a whole number (QJsonValue keeps 64-bit integers exact).
std::optional<qint64> integerField(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (!value.isDouble()) {
        return std::nullopt;
    }
    // toInteger returns its default when the number is not an exact integer, so two different
    // defaults disagree exactly then: 42 gives 42 and 42 and is kept, while 3.5 gives 0 and 1 and
    // is refused.
    const qint64 a = value.toInteger(0);
    const qint64 b = value.toInteger(1);
    return a == b ? std::optional<qint64>(a) : std::nullopt;
}

// A job id arrives percent-encoded in the path, so job%2F1 becomes job/1 here; storagePath later
// replaces such separators before using the id in a file name.
QString decodeSegment(const QByteArray& segment) {
    return QString::fromUtf8(QByteArray::fromPercentEncoding(segment));
}

} // namespace

DevServer::DevServer(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_server(new QTcpServer(this)) {
    // With no output directory given, uploads go to a temporary directory owned by the server and
    // removed together with it.
    if (m_options.outputDir.isEmpty()) {
        m_temporaryOutput = std::make_unique<QTemporaryDir>();
        m_options.outputDir = m_temporaryOutput->path();
    }
    QDir().mkpath(m_options.outputDir);
    // Made absolute so stored paths do not depend on the working directory.
    m_options.outputDir = QFileInfo(m_options.outputDir).absoluteFilePath();
    connect(m_server, &QTcpServer::newConnection, this, &DevServer::acceptConnections);
}

DevServer::~DevServer() {
    // Connections reach back into the server; end them before the jobs go.
    m_server->close();
    // Disconnecting first keeps exchangeFinished and closed, which a connection may emit while
    // being torn down, from reaching the lambdas that use this server.
    for (HttpConnection* connection : findChildren<HttpConnection*>()) {
        connection->disconnect(this);
        delete connection;
    }
}

bool DevServer::listen(quint16 port) {
    // Binds to the loopback interface only; port 0 lets the system choose, and port() then reports
    // the chosen one.
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 DevServer::port() const {
    return m_server->serverPort();
}

QUrl DevServer::baseUrl() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

QString DevServer::errorString() const {
    return m_server->errorString();
}

QString DevServer::outputDir() const {
    return m_options.outputDir;
}

QString DevServer::addJob(NewJob newJob) {
    DevJob job;
    job.id = newJob.id;
    // A given id must be unused or the call throws. An empty one is replaced by job-N, skipping
    // numbers already taken: with an explicit job-1 present and m_nextJobNumber at 1, the new job
    // gets job-2.
    while (job.id.isEmpty() || find(job.id)) {
        if (!newJob.id.isEmpty()) {
            throw std::invalid_argument("job id already in use: " + newJob.id.toStdString());
        }
        job.id = QStringLiteral("job-%1").arg(m_nextJobNumber++);
    }
    job.jobType = newJob.jobType;
    // Stored absolute so download() finds the file whatever the working directory; the served file
    // name defaults to the source's own name.
    job.sourcePath = QFileInfo(newJob.sourcePath).absoluteFilePath();
    job.fileName =
        newJob.fileName.isEmpty() ? QFileInfo(newJob.sourcePath).fileName() : newJob.fileName;
    job.preserveAudio = newJob.preserveAudio;
    m_jobs.append(job);
    emit jobsChanged();
    return job.id;
}

QList<DevJob> DevServer::jobs() const {
    return m_jobs;
}

std::optional<DevJob> DevServer::job(const QString& id) const {
    const DevJob* found = find(id);
    return found ? std::optional<DevJob>(*found) : std::nullopt;
}

bool DevServer::allJobsFinished() const {
    // Also true when there are no jobs at all.
    return std::all_of(m_jobs.begin(), m_jobs.end(),
                       [](const DevJob& job) { return job.isFinished(); });
}

QJsonObject DevServer::summary() const {
    QJsonArray list;
    // Counts are keyed by the state's string; the loop below writes every state, so states with no
    // jobs appear as 0 rather than missing.
    QHash<QString, int> counts;
    for (const DevJob& job : m_jobs) {
        list.append(job.toJson());
        ++counts[DevJob::toString(job.state)];
    }
    QJsonObject countObject;
    for (DevJob::State state :
         {DevJob::State::queued, DevJob::State::claimed, DevJob::State::inProgress,
          DevJob::State::completed, DevJob::State::failed}) {
        countObject.insert(DevJob::toString(state), counts.value(DevJob::toString(state)));
    }
    return QJsonObject{{"jobs", list}, {"counts", countObject}};
}

void DevServer::setFault(Endpoint endpoint, Fault fault) {
    // A count of 0 clears the endpoint's fault. A positive count is used up by prepare() one
    // request at a time, and a negative count is never decremented, so that fault lasts until
    // cleared.
    if (fault.count == 0) {
        m_faults.remove(int(endpoint));
    } else {
        m_faults.insert(int(endpoint), std::move(fault));
    }
}

void DevServer::clearFaults() {
    m_faults.clear();
}

QString DevServer::toString(Endpoint endpoint) {
    switch (endpoint) {
    case Endpoint::claim:
        return QStringLiteral("claim");
    case Endpoint::download:
        return QStringLiteral("download");
    case Endpoint::progress:
        return QStringLiteral("progress");
    case Endpoint::upload:
        return QStringLiteral("upload");
    case Endpoint::complete:
        return QStringLiteral("complete");
    case Endpoint::fail:
        return QStringLiteral("fail");
    }
    // Reached only for a value outside the enumerators.
    return {};
}

void DevServer::acceptConnections() {
    // Drains every pending socket per signal; each connection is a child of the server and calls
    // back into it as its request handler.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        auto* connection = new HttpConnection(socket, this, this);
        connect(connection, &HttpConnection::exchangeFinished, this,
                [this](const HttpConnection::Exchange& exchange) {
                    // HttpConnection records status 0 for an exchange cut off before its answer
                    // was fully written.
                    const QString status = exchange.status == 0 ? QStringLiteral("aborted")
                                                                : QString::number(exchange.status);
                    // One arg() call: a later one would fill a "%1" inside the target.
                    emit requestHandled(
                        QStringLiteral("%1 %2 %3 %4 in=%5 out=%6 %7ms")
                            .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")),
                                 QString::fromLatin1(exchange.method),
                                 QString::fromLatin1(exchange.target), status,
                                 QString::number(exchange.bytesIn),
                                 QString::number(exchange.bytesOut),
                                 QString::number(exchange.milliseconds)));
                });
        // A connection that closes between openBody and handle would otherwise leave its prepared
        // entry behind.
        connect(connection, &HttpConnection::closed, this,
                [this, connection] { m_prepared.remove(connection); });
    }
}

// Decides everything knowable from the head, in a fixed order: route and method, injected fault,
// worker token, job state, then the upload's boundary. An early answer or a drop set here makes
// openBody discard the body. Faults come before the token check, so they also hit requests that
// would otherwise get 401.
DevServer::Prepared DevServer::prepare(const HttpRequest& head) {
    Prepared prepared;
    // Job paths have the form /api/workers/jobs/<id>/<action>/, which splits into 7 segments with
    // empty first and last ones, so the trailing slash is required.
    const QList<QByteArray> segments = head.path.split('/');
    QByteArray method = "POST";
    if (head.path == "/dev/jobs" || head.path == "/dev/jobs/") {
        prepared.devJobs = true;
        method = "GET";
    } else if (head.path == "/api/workers/claim-job/") {
        prepared.endpoint = Endpoint::claim;
    } else if (segments.size() == 7 && segments[1] == "api" && segments[2] == "workers" &&
               segments[3] == "jobs" && !segments[4].isEmpty() && segments[6].isEmpty()) {
        prepared.jobId = decodeSegment(segments[4]);
        const QByteArray& action = segments[5];
        if (action == "download") {
            prepared.endpoint = Endpoint::download;
            method = "GET";
        } else if (action == "progress") {
            prepared.endpoint = Endpoint::progress;
        } else if (action == "upload") {
            prepared.endpoint = Endpoint::upload;
        } else if (action == "complete") {
            prepared.endpoint = Endpoint::complete;
        } else if (action == "fail") {
            prepared.endpoint = Endpoint::fail;
        }
    }
    // Also reached for a job path with an unknown action, since that leaves endpoint unset.
    if (!prepared.endpoint && !prepared.devJobs) {
        prepared.early = HttpResponse::text(404, "no such endpoint");
        return prepared;
    }
    // Each path accepts exactly one method, and the 405 names it in Allow.
    if (head.method != method) {
        HttpResponse response = HttpResponse::text(405, "use " + method);
        response.headers.emplaceBack("Allow", method);
        prepared.early = response;
        return prepared;
    }
    // The dev summary needs no token and is never faulted.
    if (prepared.devJobs) {
        return prepared;
    }

    const auto fault = m_faults.find(int(*prepared.endpoint));
    if (fault != m_faults.end()) {
        prepared.delay = fault->delay;
        prepared.drop = fault->dropConnection;
        if (fault->status != 0) {
            prepared.early = HttpResponse::text(fault->status, fault->body);
        }
        // A fault with only a delay falls through to the normal checks, and its request is
        // answered late.
        if (fault->count > 0 && --fault->count == 0) {
            m_faults.erase(fault);
        }
        if (prepared.early || prepared.drop) {
            return prepared;
        }
    }

    // Compares the whole header value, so a missing header or another scheme fails as well.
    if (head.header("authorization") != "Worker " + m_options.token.toUtf8()) {
        prepared.early = HttpResponse::text(401, "invalid worker token");
        return prepared;
    }
    // Claiming is the one worker endpoint not bound to a job id.
    if (*prepared.endpoint != Endpoint::claim) {
        prepared.early = checkHeld(prepared.jobId);
        if (prepared.early) {
            return prepared;
        }
    }
    // Checked here so openBody can dereference the boundary without checking again.
    if (*prepared.endpoint == Endpoint::upload &&
        !MultipartReceiver::boundaryFromContentType(
            head.header("content-type").value_or(QByteArray()))) {
        prepared.early =
            badRequest(QStringLiteral("upload must be multipart/form-data with a boundary"));
    }
    return prepared;
}

// Only a claimed or in-progress job may be acted on; an unknown id gives 404, and a queued or
// finished job gives 409.
std::optional<HttpResponse> DevServer::checkHeld(const QString& id) const {
    const DevJob* job = find(id);
    if (!job) {
        return HttpResponse::text(404, "no such job");
    }
    switch (job->state) {
    case DevJob::State::queued:
        return conflict(QStringLiteral("job %1 is not claimed").arg(id));
    case DevJob::State::completed:
        return conflict(QStringLiteral("job %1 is already completed").arg(id));
    case DevJob::State::failed:
        return conflict(QStringLiteral("job %1 has already failed").arg(id));
    case DevJob::State::claimed:
    case DevJob::State::inProgress:
        return std::nullopt;
    }
    return std::nullopt;
}

// Called by the connection once the head is parsed. Refused or dropped requests get a discarding
// sink, and uploads stream into a MultipartReceiver writing under storagePath. Every other request
// gets no sink, which leaves the connection to collect the body in memory.
std::unique_ptr<HttpBodySink> DevServer::openBody(const HttpRequest& head,
                                                  HttpConnection* connection) {
    Prepared prepared = prepare(head);
    std::unique_ptr<HttpBodySink> sink;
    if (prepared.early || prepared.drop) {
        sink = std::make_unique<DiscardingSink>();
    } else if (prepared.endpoint == Endpoint::upload) {
        const QByteArray boundary = *MultipartReceiver::boundaryFromContentType(
            head.header("content-type").value_or(QByteArray()));
        sink = std::make_unique<MultipartReceiver>(
            boundary, [this, id = prepared.jobId](const QString& fileName) {
                return storagePath(id, fileName);
            });
    }
    // Stored even for early answers; handle() takes it back by connection once the body has been
    // read.
    m_prepared.insert(connection, std::move(prepared));
    return sink;
}

void DevServer::handle(HttpRequest request, std::unique_ptr<HttpBodySink> body,
                       HttpConnection* connection) {
    // take() removes the entry, so each prepared request is answered once.
    const Prepared prepared = m_prepared.take(connection);
    // Captures by value because it may run later from a timer; the shared pointer keeps the sink
    // alive until the answer is built.
    auto finish = [this, prepared, request = std::move(request),
                   body = std::shared_ptr<HttpBodySink>(std::move(body)), connection] {
        // When a fault sets both a drop and a status, the connection is dropped and the status is
        // never sent.
        if (prepared.drop) {
            connection->abort();
        } else if (prepared.early) {
            connection->respond(*prepared.early);
        } else {
            connection->respond(answer(prepared, request, body.get()));
        }
    };
    if (prepared.delay.count() > 0) {
        // Tied to the connection: a client that leaves cancels the answer.
        QTimer::singleShot(prepared.delay, connection, std::move(finish));
    } else {
        finish();
    }
}

HttpResponse DevServer::answer(const Prepared& prepared, const HttpRequest& request,
                               HttpBodySink* body) {
    // Claim and the dev summary need no held job, so they are answered before the job check.
    if (prepared.devJobs) {
        return HttpResponse::json(200, summary());
    }
    if (*prepared.endpoint == Endpoint::claim) {
        return claim(request);
    }
    // The job may have moved on while a slow body was arriving.
    if (std::optional<HttpResponse> refused = checkHeld(prepared.jobId)) {
        return *refused;
    }
    // checkHeld just returned nothing, so the job exists.
    DevJob& job = *find(prepared.jobId);
    switch (*prepared.endpoint) {
    case Endpoint::download:
        return download(job);
    case Endpoint::progress:
        return progress(job, request);
    case Endpoint::upload:
        return upload(job, body);
    case Endpoint::complete:
        return complete(job, request);
    case Endpoint::fail:
        return fail(job, request);
    case Endpoint::claim:
        break;
    }
    // Reached only if an endpoint value has no case above.
    return HttpResponse::text(500, "unrouted endpoint");
}

HttpResponse DevServer::claim(const HttpRequest& request) {
    QJsonObject body;
    if (std::optional<HttpResponse> refused = parseObject(request, &body)) {
        return *refused;
    }
    const std::optional<QString> workerId = stringField(body, QStringLiteral("worker_id"));
    const std::optional<QString> workerName = stringField(body, QStringLiteral("worker_name"));
    const std::optional<QString> platform = stringField(body, QStringLiteral("worker_platform"));
    // All three must be JSON strings; an empty string still passes.
    if (!workerId || !workerName || !platform) {
        return badRequest(
            QStringLiteral("worker_id, worker_name and worker_platform must be strings"));
    }
    // The agent's connection test claims for real; a job handed to it would sit
    // unprocessed until someone noticed.
    if (*workerName == QLatin1String("connection-test")) {
        return HttpResponse::json(200, QJsonObject{{"claimed", false}});
    }
    // Jobs are handed out in the order they were added, the first queued one first.
    const auto next = std::find_if(m_jobs.begin(), m_jobs.end(), [](const DevJob& job) {
        return job.state == DevJob::State::queued;
    });
    if (next == m_jobs.end()) {
        return HttpResponse::json(200, QJsonObject{{"claimed", false}});
    }
    next->state = DevJob::State::claimed;
    next->workerId = *workerId;
    next->workerName = *workerName;
    next->workerPlatform = *platform;
    next->claimedAt = QDateTime::currentDateTimeUtc();
    emit jobsChanged();
    return HttpResponse::json(200, QJsonObject{{"claimed", true},
                                               {"job_id", next->id},
                                               {"job_type", next->jobType},
                                               {"file_name", next->fileName},
                                               {"preserve_audio", next->preserveAudio}});
}

HttpResponse DevServer::download(DevJob& job) {
    const QFileInfo source(job.sourcePath);
    // A source removed after addJob, or replaced by a directory, gives 500 instead of a short
    // body.
    if (!source.isFile()) {
        return HttpResponse::text(500, "source file is gone: " + job.sourcePath.toUtf8());
    }
    // Counts every served download, so repeated downloads of one job can be observed.
    ++job.downloads;
    HttpResponse response = HttpResponse::file(job.sourcePath, source.size());
    emit jobsChanged(); // may touch m_jobs, so `job` is not used after it
    return response;
}

HttpResponse DevServer::progress(DevJob& job, const HttpRequest& request) {
    QJsonObject body;
    if (std::optional<HttpResponse> refused = parseObject(request, &body)) {
        return *refused;
    }
    const std::optional<qint64> percent = integerField(body, QStringLiteral("progress"));
    const std::optional<QString> status = stringField(body, QStringLiteral("status"));
    // The range is 0 to 100 inclusive; a value such as 50.5 is already refused by integerField.
    if (!percent || *percent < 0 || *percent > 100) {
        return badRequest(QStringLiteral("progress must be an integer from 0 to 100"));
    }
    if (!status || !progressStatuses.contains(*status)) {
        return badRequest(QStringLiteral("status must be one of ") + progressStatuses.join(u", "));
    }
    // Any accepted report moves the job to inProgress and is appended, so the whole sequence of
    // reports is kept.
    job.state = DevJob::State::inProgress;
    job.progressReports.append({int(*percent), *status, QDateTime::currentDateTimeUtc()});
    emit jobsChanged();
    return HttpResponse::json(200, QJsonObject{{"ok", true}});
}

HttpResponse DevServer::upload(DevJob& job, HttpBodySink* body) {
    // prepare() refused uploads without a boundary, so only a body that was not routed to a
    // receiver lands here.
    auto* receiver = dynamic_cast<MultipartReceiver*>(body);
    if (!receiver) {
        return HttpResponse::text(500, "upload arrived without its receiver");
    }
    const MultipartReceiver::Outcome outcome = receiver->finish();
    // The outcome carries either an error or the stored file's name, path and size.
    if (!outcome.error.isEmpty()) {
        return badRequest(outcome.error);
    }
    // For job-3 and out.mp4 the key is outputs/job-3/out.mp4; a second upload replaces the first
    // one's key, path and size.
    job.s3Key = QStringLiteral("outputs/%1/%2").arg(job.id, outcome.fileName);
    job.outputPath = outcome.storedPath;
    job.outputSize = outcome.storedSize;
    HttpResponse response = HttpResponse::json(
        200, QJsonObject{{"s3_key", *job.s3Key}, {"file_size", outcome.storedSize}});
    emit jobsChanged();
    return response;
}

HttpResponse DevServer::complete(DevJob& job, const HttpRequest& request) {
    QJsonObject body;
    if (std::optional<HttpResponse> refused = parseObject(request, &body)) {
        return *refused;
    }
    const std::optional<QString> key = stringField(body, QStringLiteral("output_s3_key"));
    const std::optional<qint64> size = integerField(body, QStringLiteral("output_file_size"));
    const std::optional<qint64> seconds =
        integerField(body, QStringLiteral("conversion_duration_seconds"));
    // The duration must not be negative; the size is checked further down against the stored
    // upload instead.
    if (!key || !size || !seconds || *seconds < 0) {
        return badRequest(QStringLiteral("output_s3_key must be a string, output_file_size and "
                                         "conversion_duration_seconds non-negative integers"));
    }
    // Completion needs a prior upload whose key and size match exactly: output_file_size 1000
    // against 1024 stored bytes gives 400.
    if (!job.s3Key) {
        return conflict(QStringLiteral("job %1 has no upload to complete with").arg(job.id));
    }
    if (*key != *job.s3Key) {
        return badRequest(
            QStringLiteral("output_s3_key %1 is not this job's upload (%2)").arg(*key, *job.s3Key));
    }
    if (*size != *job.outputSize) {
        return badRequest(QStringLiteral("output_file_size %1 does not match the stored %2 bytes")
                              .arg(*size)
                              .arg(*job.outputSize));
    }
    job.state = DevJob::State::completed;
    job.conversionDurationSeconds = *seconds;
    job.finishedAt = QDateTime::currentDateTimeUtc();
    // Copied before emitting, since slots may change m_jobs and leave job dangling.
    const QString id = job.id;
    emit jobsChanged();
    emit jobFinished(id);
    return HttpResponse::json(200, QJsonObject{{"ok", true}});
}

HttpResponse DevServer::fail(DevJob& job, const HttpRequest& request) {
    QJsonObject body;
    if (std::optional<HttpResponse> refused = parseObject(request, &body)) {
        return *refused;
    }
    const std::optional<QString> message = stringField(body, QStringLiteral("error_message"));
    if (!message) {
        return badRequest(QStringLiteral("error_message must be a string"));
    }
    // Any string, even an empty one, fails the job, and no upload is needed first.
    job.state = DevJob::State::failed;
    job.errorMessage = *message;
    job.finishedAt = QDateTime::currentDateTimeUtc();
    const QString id = job.id;
    emit jobsChanged();
    emit jobFinished(id);
    return HttpResponse::json(200, QJsonObject{{"ok", true}});
}

DevJob* DevServer::find(const QString& id) {
    // Linear search; the returned pointer stays valid only until m_jobs next changes.
    const auto it =
        std::find_if(m_jobs.begin(), m_jobs.end(), [&](const DevJob& job) { return job.id == id; });
    return it == m_jobs.end() ? nullptr : &*it;
}

const DevJob* DevServer::find(const QString& id) const {
    // Shares the non-const lookup; nothing is modified through it.
    return const_cast<DevServer*>(this)->find(id);
}

QString DevServer::storagePath(const QString& jobId, const QString& fileName) const {
    // Each upload is stored as <id>-<fileName> in the output directory, with slashes, backslashes
    // and NUL in the id turned into underscores: id a/b with out.mp4 gives a_b-out.mp4.
    QString safeId = jobId;
    for (QChar& c : safeId) {
        if (c == u'/' || c == u'\\' || c == QChar(0)) {
            c = u'_';
        }
    }
    return QDir(m_options.outputDir).filePath(safeId + u'-' + fileName);
}
