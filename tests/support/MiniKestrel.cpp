/*
 * Fakes the job server for worker tests on top of RawHttpServer. Every request goes to handle,
 * which splits the target into an action and a job id and checks the worker token. It then claims
 * from the queue, serves the one source file, records upload, progress, complete and fail calls as
 * Reports, or answers 404. Answers pass through reply, which can hold them back per action and
 * tracks how many were held at once. Counters for claims, jobs in flight and finished jobs let
 * tests check the worker's concurrency.
 */
#include "MiniKestrel.h"

#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

MiniKestrel::MiniKestrel() {
    m_server.setHandler(
        [this](const RecordedRequest& request, QTcpSocket* socket) { handle(request, socket); });
}

void MiniKestrel::enqueue(const QString& id, const QString& type, const QString& fileName,
                          bool preserveAudio) {
    // Stored as the claim answer itself, with claimed already true, so a claim sends it unchanged.
    m_queue.append(QJsonObject{{"claimed", true},
                               {"job_id", id},
                               {"job_type", type},
                               {"file_name", fileName},
                               {"preserve_audio", preserveAudio}});
}

QList<MiniKestrel::Report> MiniKestrel::reports(const QString& jobID) const {
    QList<Report> matching;
    for (const Report& report : m_reports) {
        if (report.jobID == jobID) {
            matching.append(report);
        }
    }
    return matching;
}

QList<QPair<QString, int>> MiniKestrel::progress(const QString& jobID) const {
    QList<QPair<QString, int>> stages;
    // Goes through the reports in arrival order, so the stages come out in the order the worker
    // sent them.
    for (const Report& report : reports(jobID)) {
        if (report.action == QLatin1String("progress")) {
            stages.append(
                {report.body.value("status").toString(), report.body.value("progress").toInt()});
        }
    }
    return stages;
}

void MiniKestrel::reply(QTcpSocket* socket, const QString& action, int status,
                        const QByteArray& body,
                        const QList<QPair<QByteArray, QByteArray>>& headers) {
    const int delay = m_delays.value(action);
    if (delay <= 0) {
        RawHttpServer::respond(socket, status, body, headers);
        return;
    }
    // Counts the request as waiting until its timer fires; the peak per action is what
    // maxConcurrent gives.
    const int now = ++m_concurrent[action];
    m_maxConcurrent[action] = std::max(m_maxConcurrent.value(action), now);
    QPointer<QTcpSocket> guarded(socket);
    // The timer captures this, so the MiniKestrel must outlive every answer still pending; the
    // QPointer drops the answer when the socket is gone, while the waiting count still goes down.
    QTimer::singleShot(delay, [this, guarded, action, status, body, headers] {
        --m_concurrent[action];
        if (guarded) {
            RawHttpServer::respond(guarded, status, body, headers);
        }
    });
}

void MiniKestrel::handle(const RecordedRequest& request, QTcpSocket* socket) {
    // The fault hook sees every request first; when it answers, the arrival callback, the token
    // check and all recording are skipped.
    if (m_fault && m_fault(request, socket)) {
        return;
    }
    const QString path = QString::fromLatin1(request.target);
    const QStringList parts = path.split(QLatin1Char('/'));
    // "", "api", "workers", "jobs", <id>, <action>, ""
    const bool jobPath = parts.size() == 7 && parts[3] == QLatin1String("jobs");
    const QString id = jobPath ? QUrl::fromPercentEncoding(parts[4].toLatin1()) : QString();
    const QString action = jobPath ? parts[5] : parts.value(3);
    if (m_arrival) {
        m_arrival(action, id);
    }
    // Runs after the arrival callback, so the callback also sees requests that end in 401.
    if (request.header("Authorization") != "Worker good-token") {
        reply(socket, action, 401, "bad token");
        return;
    }
    if (path == QLatin1String("/api/workers/claim-job/")) {
        ++m_claims;
        if (m_queue.isEmpty()) {
            reply(socket, action, 200, R"({"claimed":false})");
            return;
        }
        ++m_inFlight;
        // m_inFlight counts jobs handed out and not yet completed or failed.
        m_maxInFlight = std::max(m_maxInFlight, m_inFlight);
        reply(socket, action, 200,
              QJsonDocument(m_queue.takeFirst()).toJson(QJsonDocument::Compact));
        return;
    }
    if (!jobPath) {
        reply(socket, action, 404, "no such endpoint");
        return;
    }
    QJsonObject body = QJsonDocument::fromJson(request.body).object();
    if (action == QLatin1String("download")) {
        m_reports.append({id, action, {}});
        reply(socket, action, 200, m_source, {{"Content-Type", "application/octet-stream"}});
        return;
    }
    if (action == QLatin1String("upload")) {
        // The declared size field is the first part's value.
        const qsizetype start = request.body.indexOf("\r\n\r\n") + 4;
        const qint64 declared =
            request.body.mid(start, request.body.indexOf("\r\n", start) - start).toLongLong();
        m_uploadedBytes.insert(id, declared);
        // The report keeps the number of bytes that arrived, counted whether kept or not, next to
        // the declared size stored above.
        body = QJsonObject{{"bytes", request.bodyLength}};
        m_reports.append({id, action, body});
        reply(socket, action, 200,
              QJsonDocument(QJsonObject{{"s3_key", "outputs/" + id}, {"file_size", declared}})
                  .toJson(QJsonDocument::Compact));
        return;
    }
    m_reports.append({id, action, body});
    if (action == QLatin1String("complete") || action == QLatin1String("fail")) {
        // Clamped at zero, so a complete or fail with no claim before it cannot drive the count
        // negative.
        m_inFlight = std::max(m_inFlight - 1, 0);
        ++m_finished;
    }
    reply(socket, action, 200, "{}");
}
