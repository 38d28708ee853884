/*
 * Implements the connection test's server side with a fresh APIClient for each call, built from
 * the given URL, token and the stored options. claim asks for one job under a new random UUID;
 * giveBack reports a handed-out job as failed through its own client.
 */
#include "onboarding/APIClientClaimer.h"

#include "engine/JobCoordinator.h"

#include <QUuid>

APIClientClaimer::APIClientClaimer(APIClient::Options options)
    : m_options(std::move(options)) {}

QCoro::Task<ClaimedJob> APIClientClaimer::claim(QUrl serverURL, QString token) {
    const APIClient client(std::move(serverURL), std::move(token), m_options);
    const QString platform = workerPlatform();
    co_return co_await client.claimJob(QUuid::createUuid(), QStringLiteral("connection-test"),
                                       platform);
}

QCoro::Task<void> APIClientClaimer::giveBack(QUrl serverURL, QString token, QString jobID,
                                             QString message) {
    const APIClient client(std::move(serverURL), std::move(token), m_options);
    co_await client.failJob(std::move(jobID), std::move(message));
}

QString APIClientClaimer::workerPlatform() {
    // The suffix lets the server's records tell a test claim from a working engine's.
    return JobCoordinator::workerPlatform() + QStringLiteral(" connection-test");
}
