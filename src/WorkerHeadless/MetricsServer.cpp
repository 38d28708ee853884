/*
 * Serves the engine's figures over HTTP, computed afresh from the EngineGraph on each request. The
 * constructor registers a GET and a HEAD handler for each of four paths, plus a 405 answer for
 * other methods on those paths. listen() binds a TCP socket and hands it to the HTTP server.
 * metricsText() builds the Prometheus text. health() and readiness() both start from healthFacts()
 * and let HealthCheck judge them. The draining flag, set from outside, is the only engine state
 * kept here between requests.
 */
#include "MetricsServer.h"

#include "graph/EngineGraph.h"
#include "metrics/EngineStatusText.h"
#include "metrics/HealthCheck.h"
#include "metrics/PrometheusText.h"
#include "platform/DiskSpace.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <array>
#include <sys/resource.h>

namespace {

// Every metric name starts with this: name("jobs_total") gives "kestrel_worker_jobs_total".
const QString kPrefix = QStringLiteral("kestrel_worker_");

// The types every per-type family reports, so each type has its series even before its first job.
constexpr std::array kJobTypes{JobRecord::JobType::prores, JobRecord::JobType::thumbnail,
                               JobRecord::JobType::preview};

// CPU time of the children this process has waited for. Its only children
// are ffmpeg and ffprobe runs, so this is their total once each has ended.
double childCpuSeconds() {
    rusage usage{};
    // A failed getrusage reports 0 rather than leaving the sample out.
    if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) {
        return 0;
    }
    const auto seconds = [](const timeval& time) {
        // Seconds and microseconds as one fraction: 1 s and 250000 µs give 1.25.
        return double(time.tv_sec) + double(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Stopped takes the return after the switch, which keeps every path returning a label.
QString statusLabel(EngineStatus::Kind kind) {
    switch (kind) {
    case EngineStatus::Kind::running:
        return QStringLiteral("running");
    case EngineStatus::Kind::error:
        return QStringLiteral("error");
    case EngineStatus::Kind::paused:
        return QStringLiteral("paused");
    case EngineStatus::Kind::stopped:
        break;
    }
    return QStringLiteral("stopped");
}

} // namespace

MetricsServer::MetricsServer(EngineGraph& graph, QObject* parent)
    : QObject(parent)
    , m_graph(graph)
    , m_http(std::make_unique<QHttpServer>()) {
    using Method = QHttpServerRequest::Method;
    // Shared by every route. It sends the status, the type and the length, then either the body
    // or, for HEAD, nothing with GET's length.
    const auto answer = [](QHttpServerResponder& responder, bool withBody,
                           const QByteArray& contentType, const QByteArray& body, int status) {
        responder.writeStatusLine(QHttpServerResponder::StatusCode(status));
        // HEAD: the headers GET would send, its length included, and no body.
        responder.writeHeaders(
            {{"Content-Type", contentType}, {"Content-Length", QByteArray::number(body.size())}});
        responder.writeBody(withBody ? body : QByteArray());
    };
    // Each path is registered twice from the same handler: GET with a body, HEAD without.
    for (const bool withBody : {true, false}) {
        const Method method = withBody ? Method::Get : Method::Head;
        m_http->route(
            QStringLiteral("/metrics"), method,
            [this, answer, withBody](const QHttpServerRequest&, QHttpServerResponder&& responder) {
                // The text is built on each request, so a scrape sees the engine as it is at that
                // moment.
                answer(responder, withBody, PrometheusText::contentType, metricsText(), 200);
            });
        // Answered at all means the event loop turns: a restart helps only
        // when this goes unanswered.
        m_http->route(
            QStringLiteral("/livez"), method,
            [answer, withBody](const QHttpServerRequest&, QHttpServerResponder&& responder) {
                // This answer reads nothing from the engine: it can only fail to come if the event
                // loop is stuck.
                answer(responder, withBody, "text/plain; charset=utf-8",
                       "ok: the event loop answers\n", 200);
            });
        m_http->route(
            QStringLiteral("/readyz"), method,
            [this, answer, withBody](const QHttpServerRequest&, QHttpServerResponder&& responder) {
                // readiness() decides the status code along with the body.
                const auto [status, body] = readiness();
                answer(responder, withBody, "text/plain; charset=utf-8", body, status);
            });
        m_http->route(
            QStringLiteral("/healthz"), method,
            [this, answer, withBody](const QHttpServerRequest&, QHttpServerResponder&& responder) {
                // health() gives 200 or 503 with the JSON body.
                const auto [status, body] = health();
                answer(responder, withBody, "application/json", body, status);
            });
    }
    // Any other method on these paths: they exist, so 405 rather than 404.
    for (const QString& path : {QStringLiteral("/metrics"), QStringLiteral("/healthz"),
                                QStringLiteral("/livez"), QStringLiteral("/readyz")}) {
        // A 405 with an Allow header naming the two methods served, and a zero Content-Length,
        // since no body follows.
        m_http->route(path, QHttpServerRequest::Methods(Method::AnyKnown),
                      [](const QHttpServerRequest&, QHttpServerResponder&& responder) {
                          responder.writeStatusLine(
                              QHttpServerResponder::StatusCode::MethodNotAllowed);
                          responder.writeHeaders({{"Allow", "GET, HEAD"},
                                                  {"Content-Type", "text/plain"},
                                                  {"Content-Length", "0"}});
                          responder.writeBody(QByteArray());
                      });
    }
    // Every other path gets the server's 404.
}

MetricsServer::~MetricsServer() = default;

bool MetricsServer::listen(const QHostAddress& address, quint16 port, QString& error) {
    // Owned by the HTTP server, which serves every connection it accepts.
    auto* socket = new QTcpServer(m_http.get());
    if (!socket->listen(address, port)) {
        error = socket->errorString();
        delete socket;
        return false;
    }
    m_socket = socket;
    // From here on the HTTP server accepts and serves the socket's connections.
    m_http->bind(socket);
    return true;
}

QString MetricsServer::hostPort(const QHostAddress& address, quint16 port) {
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}

QString MetricsServer::address() const {
    // serverPort() is the port actually bound, so a listen on port 0 reports the one the system
    // picked.
    return m_socket ? hostPort(m_socket->serverAddress(), m_socket->serverPort()) : QString();
}

QByteArray MetricsServer::metricsText() const {
    const EngineMetrics& metrics = m_graph.metrics();
    JobCoordinator& coordinator = m_graph.coordinator();
    const EngineStatus status = coordinator.status();
    PrometheusText out;
    const auto name = [](const char* suffix) { return kPrefix + QLatin1String(suffix); };

    out.family(name("build_info"), "gauge", "The worker's version; always 1.");
    // The value is fixed at 1, so the version label carries the information.
    out.sample(name("build_info"), {{"version", QStringLiteral(KW_VERSION)}}, 1);

    out.family(name("jobs_in_flight"), "gauge", "Jobs claimed and not yet ended.");
    // Together with job_slots, this shows how full the worker is; healthFacts() counts the worker
    // at capacity when runners reach the slots.
    out.sample(name("jobs_in_flight"), coordinator.activeRunners());
    out.family(name("job_slots"), "gauge", "Jobs run at once at most.");
    out.sample(name("job_slots"), double(m_graph.settings.maxConcurrency));

    out.family(name("jobs_total"), "counter", "Jobs ended since start, by type and result.");
    // Every type and both results are written, even at zero, so all 6 series (3 types by 2
    // results) exist from the first scrape.
    for (const JobRecord::JobType type : kJobTypes) {
        for (const bool completed : {true, false}) {
            out.sample(
                name("jobs_total"),
                {{"type", JobRecord::toString(type)},
                 {"result", completed ? QStringLiteral("completed") : QStringLiteral("failed")}},
                double(metrics.jobs(type, completed)));
        }
    }

    out.family(name("job_duration_seconds"), "histogram",
               "Time from claim to end of each job, completed or failed, by type.");
    const QList<double>& bounds = EngineMetrics::durationBounds();
    for (const JobRecord::JobType type : kJobTypes) {
        const EngineMetrics::Histogram histogram = metrics.durations(type);
        const QString typeText = JobRecord::toString(type);
        // bucketCounts is read at the same index as bounds, so the histogram must hold at least as
        // many counts as durationBounds() has bounds.
        for (qsizetype i = 0; i < bounds.size(); ++i) {
            out.sample(name("job_duration_seconds_bucket"),
                       {{"type", typeText}, {"le", PrometheusText::formatValue(bounds[i])}},
                       double(histogram.bucketCounts[i]));
        }
        // The +Inf bucket is the total count, so a job longer than the last bound is still counted
        // here.
        out.sample(name("job_duration_seconds_bucket"), {{"type", typeText}, {"le", "+Inf"}},
                   double(histogram.count));
        out.sample(name("job_duration_seconds_sum"), {{"type", typeText}}, histogram.sumSeconds);
        out.sample(name("job_duration_seconds_count"), {{"type", typeText}},
                   double(histogram.count));
    }

    out.family(name("claims_total"), "counter",
               "Claim attempts since start: answered with a job, with none, failed, or sent "
               "with the answer lost.");
    // All four results are listed, so each label appears even before the first claim of that kind.
    const std::array<std::pair<EngineObserver::ClaimResult, const char*>, 4> claimResults{{
        {EngineObserver::ClaimResult::job, "job"},
        {EngineObserver::ClaimResult::noJob, "no_job"},
        {EngineObserver::ClaimResult::error, "error"},
        {EngineObserver::ClaimResult::answerLost, "answer_lost"},
    }};
    for (const auto& [result, label] : claimResults) {
        out.sample(name("claims_total"), {{"result", QLatin1String(label)}},
                   double(metrics.claims(result)));
    }

    out.family(name("last_successful_claim_timestamp_seconds"), "gauge",
               "Unix time of the last claim the server answered; 0 before the first.");
    const std::optional<QDateTime> lastClaim = metrics.lastSuccessfulClaim();
    // Milliseconds to seconds with a fraction (1500 ms gives 1.5). It stays 0 until a claim has
    // been answered.
    out.sample(name("last_successful_claim_timestamp_seconds"),
               lastClaim ? double(lastClaim->toMSecsSinceEpoch()) / 1000.0 : 0.0);

    out.family(name("transfer_bytes_total"), "counter",
               "Bytes of job files moved whole: sources received, results sent.");
    out.sample(name("transfer_bytes_total"), {{"direction", "download"}},
               double(metrics.transferredBytes(EngineObserver::Direction::download)));
    out.sample(name("transfer_bytes_total"), {{"direction", "upload"}},
               double(metrics.transferredBytes(EngineObserver::Direction::upload)));

    out.family(name("ffmpeg_cpu_seconds_total"), "counter",
               "CPU time (user and system) of the ffmpeg and ffprobe runs that have ended.");
    out.sample(name("ffmpeg_cpu_seconds_total"), childCpuSeconds());

    out.family(name("retries_total"), "counter",
               "Requests of jobs tried again after a transient failure, by operation.");
    QMap<QString, qint64> retries = metrics.retries();
    // The five operations are inserted when missing, with value() giving 0, so they always appear.
    // Operations the metrics already hold beyond these five are kept. QMap iterates in key order,
    // so the samples come out sorted by operation.
    for (const char* operation : {"download", "progress", "upload", "complete", "fail"}) {
        retries.insert(QLatin1String(operation), retries.value(QLatin1String(operation)));
    }
    for (auto it = retries.cbegin(); it != retries.cend(); ++it) {
        out.sample(name("retries_total"), {{"operation", it.key()}}, double(it.value()));
    }

    out.family(name("scratch_free_bytes"), "gauge",
               "Bytes free for the worker on the scratch folder's file system.");
    // When the free space cannot be read, the family is written without a sample rather than with
    // a false 0.
    if (const std::optional<qint64> free = DiskSpace::availableBytes(m_graph.scratchRoot)) {
        out.sample(name("scratch_free_bytes"), double(*free));
    }

    out.family(name("tool_sandbox"), "gauge",
               "1 for whether ffmpeg and ffprobe run confined to their job's folder.");
    const bool confined = m_graph.ffmpeg().sandbox().confines();
    // Two series with exactly one at 1, so either state can be selected on its own.
    out.sample(name("tool_sandbox"), {{"state", "confined"}}, confined ? 1 : 0);
    out.sample(name("tool_sandbox"), {{"state", "unconfined"}}, confined ? 0 : 1);

    out.family(name("claims_held"), "gauge",
               "1 while claims are held back for this reason: the scratch folder cannot be "
               "written, too little disk space, or jobs failing here in a row (the breaker).");
    const CircuitBreaker& breaker = coordinator.breaker();
    // One series per reason, each 0 or 1, and several can be 1 at once. The breaker counts as
    // holding claims in any state other than closed.
    const std::array<std::pair<const char*, bool>, 3> holds{{
        {"scratch_unwritable", coordinator.scratchProblem().has_value()},
        {"disk_space", coordinator.diskShortageText().has_value()},
        {"local_failures", breaker.state() != CircuitBreaker::State::closed},
    }};
    for (const auto& [reason, held] : holds) {
        out.sample(name("claims_held"), {{"reason", QLatin1String(reason)}}, held ? 1 : 0);
    }
    out.family(name("local_failures_in_a_row"), "gauge",
               "Jobs that failed in a row for a reason of this machine (files, tools, disk).");
    out.sample(name("local_failures_in_a_row"), breaker.failuresInARow());
    out.family(name("breaker_trips_total"), "counter",
               "Times claims were stopped after jobs kept failing for a local reason.");
    out.sample(name("breaker_trips_total"), breaker.trips());

    out.family(name("engine_status"), "gauge", "1 for the engine's current status.");
    // All four statuses are written, and only the current one is 1.
    for (const EngineStatus::Kind kind :
         {EngineStatus::Kind::running, EngineStatus::Kind::error, EngineStatus::Kind::paused,
          EngineStatus::Kind::stopped}) {
        out.sample(name("engine_status"), {{"status", statusLabel(kind)}},
                   kind == status.kind ? 1 : 0);
    }
    return out.text();
}

HealthCheck::Facts MetricsServer::healthFacts() const {
    JobCoordinator& coordinator = m_graph.coordinator();
    HealthCheck::Facts facts;
    facts.status = coordinator.status();
    facts.pollIntervalSeconds = m_graph.settings.pollInterval;
    // >= so more runners than slots still counts as full.
    facts.atCapacity = coordinator.activeRunners() >= m_graph.settings.maxConcurrency;
    // The flag set through setDraining(), which reaches readiness() and health() through these
    // facts.
    facts.draining = m_draining;
    facts.jobsInFlight = coordinator.activeRunners();
    return facts;
}

std::pair<int, QByteArray> MetricsServer::health() const {
    const HealthCheck::Facts facts = healthFacts();
    // HealthCheck weighs the facts together with the engine's metrics.
    const HealthCheck::Verdict verdict = HealthCheck::judge(facts, m_graph.metrics());

    QJsonObject body;
    body.insert(QStringLiteral("status"),
                verdict.healthy ? QStringLiteral("ok") : QStringLiteral("unhealthy"));
    if (!verdict.healthy) {
        body.insert(QStringLiteral("reason"), verdict.reason);
    }
    // The engine's description, the last claim and the sandbox state are included whether or not
    // the worker is healthy, so an unhealthy answer still shows its context.
    body.insert(QStringLiteral("engine"),
                EngineStatusText::describe(
                    facts.status, m_graph.settings.maxConcurrency, m_graph.metrics().failingSince(),
                    QDateTime::currentDateTime(), m_graph.metrics().failingProxy()));
    if (const std::optional<QDateTime> last = m_graph.metrics().lastSuccessfulClaim()) {
        // Written as UTC ISO text, and left out before the first successful claim rather than
        // written empty.
        body.insert(QStringLiteral("last_successful_claim"), last->toUTC().toString(Qt::ISODate));
    }
    const ToolSandbox& sandbox = m_graph.ffmpeg().sandbox();
    body.insert(QStringLiteral("tool_sandbox"),
                sandbox.confines() ? QStringLiteral("confined") : QStringLiteral("unconfined"));
    body.insert(QStringLiteral("tool_sandbox_detail"), sandbox.stateText());
    // 503 for an unhealthy verdict, with its reason in the body.
    return {verdict.healthy ? 200 : 503, QJsonDocument(body).toJson(QJsonDocument::Compact)};
}

std::pair<int, QByteArray> MetricsServer::readiness() const {
    // The same facts as health(), judged by HealthCheck::readiness instead.
    const HealthCheck::Verdict verdict = HealthCheck::readiness(healthFacts(), m_graph.metrics());
    if (verdict.healthy) {
        return {200, "ready\n"};
    }
    // One line ending in a line feed: "not ready: " followed by the verdict's reason.
    return {503, "not ready: " + verdict.reason.toUtf8() + '\n'};
}
