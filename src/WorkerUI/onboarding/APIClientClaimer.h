#pragma once

#include "api/APIClient.h"
#include "onboarding/ConnectionTester.h"

// The connection test's claim: a fresh API client for the typed URL and token,
// and one real claim under a random worker ID named "connection-test". A job the
// server hands out in reply is claimed under that ID and never processed; the
// tester reports it failed through giveBack.
class APIClientClaimer : public ConnectionTester::Claiming {
public:
    explicit APIClientClaimer(APIClient::Options options = {});

    QCoro::Task<ClaimedJob> claim(QUrl serverURL, QString token) override;
    QCoro::Task<void> giveBack(QUrl serverURL, QString token, QString jobID,
                               QString message) override;

    // The worker platform text the test sends: the engine's, plus " connection-test".
    static QString workerPlatform();

private:
    APIClient::Options m_options;
};
