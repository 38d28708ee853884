#pragma once

#include "metrics/HealthCheck.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <memory>

class EngineGraph;
class QHttpServer;
class QTcpServer;

// GET or HEAD /metrics (Prometheus text), /healthz (JSON), /livez and /readyz
// (one line each, for a scheduler's probes) over plain HTTP, for an operator's
// scraper and supervisor. Figures only: never the token, never a job's id or
// file.
class MetricsServer : public QObject {
    Q_OBJECT

public:
    // Reads the engine through `graph`, which must outlive this server.
    explicit MetricsServer(EngineGraph& graph, QObject* parent = nullptr);
    ~MetricsServer() override;

    // Binds the socket; false with the system's reason in `error`.
    bool listen(const QHostAddress& address, quint16 port, QString& error);
    // "127.0.0.1:9464", "[::1]:9464": where it listens (the port picked, when 0 was asked).
    QString address() const;

    QByteArray metricsText() const;
    // The health status code (200 or 503) and its JSON body.
    std::pair<int, QByteArray> health() const;
    // 200 "ready", or 503 "not ready: " and why, one line.
    std::pair<int, QByteArray> readiness() const;

    // A stop is letting the jobs in flight finish: readiness says no.
    void setDraining(bool draining) { m_draining = draining; }

    static QString hostPort(const QHostAddress& address, quint16 port);

private:
    HealthCheck::Facts healthFacts() const;

    EngineGraph& m_graph;
    std::unique_ptr<QHttpServer> m_http;
    QTcpServer* m_socket = nullptr; // a child of m_http
    bool m_draining = false;
};
