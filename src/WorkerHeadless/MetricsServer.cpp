#include "MetricsServer.h"

#include "graph/EngineGraph.h"
#include "metrics/EngineStatusText.h"
#include "metrics/HealthCheck.h"
#include "metrics/PrometheusText.h"
#include "platform/DiskSpace.h"

#include <QHttpServer>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <array>
#include <sys/resource.h>

namespace {

const QString kPrefix = QStringLiteral("kestrel_worker_");

constexpr std::array kJobTypes{JobRecord::JobType::prores, JobRecord::JobType::thumbnail,
                               JobRecord::JobType::preview};

// CPU time of the children this process has waited for. Its only children
// are ffmpeg and ffprobe runs, so this is their total once each has ended.
double childCpuSeconds() {
    rusage usage{};
    if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) {
        return 0;
    }
    const auto seconds = [](const timeval& time) {
        return double(time.tv_sec) + double(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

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
    m_http->route(QStringLiteral("/metrics"), QHttpServerRequest::Method::Get, [this] {
        return QHttpServerResponse(PrometheusText::contentType, metricsText());
    });
    m_http->route(QStringLiteral("/healthz"), QHttpServerRequest::Method::Get, [this] {
        const auto [status, body] = health();
        return QHttpServerResponse(QByteArrayLiteral("application/json"), body,
                                   QHttpServerResponse::StatusCode(status));
    });
    // Every other path and method gets the server's 404.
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
    return m_socket ? hostPort(m_socket->serverAddress(), m_socket->serverPort()) : QString();
}

QByteArray MetricsServer::metricsText() const {
    const EngineMetrics& metrics = m_graph.metrics();
    JobCoordinator& coordinator = m_graph.coordinator();
    const EngineStatus status = coordinator.status();
    PrometheusText out;
    const auto name = [](const char* suffix) { return kPrefix + QLatin1String(suffix); };

    out.family(name("build_info"), "gauge", "The worker's version; always 1.");
    out.sample(name("build_info"), {{"version", QStringLiteral(KW_VERSION)}}, 1);

    out.family(name("jobs_in_flight"), "gauge", "Jobs claimed and not yet ended.");
    out.sample(name("jobs_in_flight"), coordinator.activeRunners());
    out.family(name("job_slots"), "gauge", "Jobs run at once at most.");
    out.sample(name("job_slots"), double(m_graph.settings.maxConcurrency));

    out.family(name("jobs_total"), "counter", "Jobs ended since start, by type and result.");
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
        for (qsizetype i = 0; i < bounds.size(); ++i) {
            out.sample(name("job_duration_seconds_bucket"),
                       {{"type", typeText}, {"le", PrometheusText::formatValue(bounds[i])}},
                       double(histogram.bucketCounts[i]));
        }
        out.sample(name("job_duration_seconds_bucket"), {{"type", typeText}, {"le", "+Inf"}},
                   double(histogram.count));
        out.sample(name("job_duration_seconds_sum"), {{"type", typeText}}, histogram.sumSeconds);
        out.sample(name("job_duration_seconds_count"), {{"type", typeText}},
                   double(histogram.count));
    }

    out.family(name("claims_total"), "counter",
               "Claim attempts since start: answered with a job, with none, failed, or sent "
               "with the answer lost.");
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
    for (const char* operation : {"download", "progress", "upload", "complete", "fail"}) {
        retries.insert(QLatin1String(operation), retries.value(QLatin1String(operation)));
    }
    for (auto it = retries.cbegin(); it != retries.cend(); ++it) {
        out.sample(name("retries_total"), {{"operation", it.key()}}, double(it.value()));
    }

    out.family(name("scratch_free_bytes"), "gauge",
               "Bytes free for the worker on the scratch folder's file system.");
    if (const std::optional<qint64> free = DiskSpace::availableBytes(m_graph.scratchRoot)) {
        out.sample(name("scratch_free_bytes"), double(*free));
    }

    out.family(name("tool_sandbox"), "gauge",
               "1 for whether ffmpeg and ffprobe run confined to their job's folder.");
    const bool confined = m_graph.ffmpeg().sandbox().confines();
    out.sample(name("tool_sandbox"), {{"state", "confined"}}, confined ? 1 : 0);
    out.sample(name("tool_sandbox"), {{"state", "unconfined"}}, confined ? 0 : 1);

    out.family(name("engine_status"), "gauge", "1 for the engine's current status.");
    for (const EngineStatus::Kind kind :
         {EngineStatus::Kind::running, EngineStatus::Kind::error, EngineStatus::Kind::paused,
          EngineStatus::Kind::stopped}) {
        out.sample(name("engine_status"), {{"status", statusLabel(kind)}},
                   kind == status.kind ? 1 : 0);
    }
    return out.text();
}

std::pair<int, QByteArray> MetricsServer::health() const {
    JobCoordinator& coordinator = m_graph.coordinator();
    HealthCheck::Facts facts;
    facts.status = coordinator.status();
    facts.pollIntervalSeconds = m_graph.settings.pollInterval;
    facts.atCapacity = coordinator.activeRunners() >= m_graph.settings.maxConcurrency;
    const HealthCheck::Verdict verdict = HealthCheck::judge(facts, m_graph.metrics());

    QJsonObject body;
    body.insert(QStringLiteral("status"),
                verdict.healthy ? QStringLiteral("ok") : QStringLiteral("unhealthy"));
    if (!verdict.healthy) {
        body.insert(QStringLiteral("reason"), verdict.reason);
    }
    body.insert(QStringLiteral("engine"),
                EngineStatusText::describe(facts.status, m_graph.settings.maxConcurrency));
    if (const std::optional<QDateTime> last = m_graph.metrics().lastSuccessfulClaim()) {
        body.insert(QStringLiteral("last_successful_claim"), last->toUTC().toString(Qt::ISODate));
    }
    const ToolSandbox& sandbox = m_graph.ffmpeg().sandbox();
    body.insert(QStringLiteral("tool_sandbox"),
                sandbox.confines() ? QStringLiteral("confined") : QStringLiteral("unconfined"));
    body.insert(QStringLiteral("tool_sandbox_detail"), sandbox.stateText());
    return {verdict.healthy ? 200 : 503, QJsonDocument(body).toJson(QJsonDocument::Compact)};
}
