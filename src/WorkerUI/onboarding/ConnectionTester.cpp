/*
 * Runs one claim through a Claiming implementation and turns its outcome into a Result for the UI.
 * test() maps exceptions from the claim to token, transport or other failures; when the claim
 * succeeds with a job, it calls giveBack and records whether that worked. Result's text and tone
 * both read the same fields: the kind, the claimed job ID and any giveBack error.
 */
#include "onboarding/ConnectionTester.h"

#include "api/APIError.h"

QString ConnectionTester::Result::text() const {
    switch (m_kind) {
    case Kind::ok:
        if (!m_claimedJobID) {
            return QStringLiteral("Connection OK");
        }
        // An empty error text counts as reported, so okWithClaimedJob(id) without an error reads
        // as handed back.
        if (m_giveBackError.isEmpty()) {
            return QStringLiteral("Connection OK. The test was handed job %1; it was reported "
                                  "back as not processed.")
                .arg(*m_claimedJobID);
        }
        return QStringLiteral("Connection OK. The test was handed job %1 and could not report "
                              "it back (%2); it stays claimed on the server.")
            .arg(*m_claimedJobID, m_giveBackError);
    case Kind::tokenRejected:
        return QStringLiteral("Token rejected (401)");
    case Kind::serverUnreachable:
        return QStringLiteral("Server unreachable");
    case Kind::other:
        return QStringLiteral("Failed: ") + m_otherText;
    }
    return {};
}

Tone ConnectionTester::Result::tone() const {
    if (!isOK()) {
        return Tone::red;
    }
    // Orange marks any ok that touched a real job, whether or not giving it back worked.
    return m_claimedJobID ? Tone::orange : Tone::green;
}

QString ConnectionTester::givenBackMessage() {
    return QStringLiteral("claimed by a connection test; not processed");
}

ConnectionTester::ConnectionTester(std::shared_ptr<Claiming> claimer)
    : m_claimer(std::move(claimer)) {}

QCoro::Task<ConnectionTester::Result> ConnectionTester::test(QUrl serverURL, QString token) const {
    // Held here so the claimer outlives the claim even if this tester does not.
    const std::shared_ptr<Claiming> claimer = m_claimer;
    ClaimedJob reply;
    try {
        reply = co_await claimer->claim(serverURL, token);
    } catch (const APIError& error) {
        switch (error.kind()) {
        case APIError::Kind::unauthorized:
            co_return Result::tokenRejected();
        case APIError::Kind::transport:
            co_return Result::serverUnreachable();
        default:
            co_return Result::other(error.description());
        }
    } catch (...) {
        // Catches every other exception type too, so test() itself never throws.
        co_return Result::other(describeCurrentException());
    }
    // An unclaimed reply, or a claimed one without a job ID, leaves nothing to give back.
    if (!reply.claimed || !reply.jobID) {
        co_return Result::ok();
    }
    // A real job, now held by a worker ID nobody will use again: hand it back
    // at once rather than leave it stranded.
    const QString jobID = *reply.jobID;
    const QString message = givenBackMessage();
    try {
        co_await claimer->giveBack(serverURL, token, jobID, message);
    } catch (...) {
        // A failed giveBack keeps the result ok, as the connection itself worked; only the text
        // and tone change.
        co_return Result::okWithClaimedJob(jobID, describeCurrentException());
    }
    co_return Result::okWithClaimedJob(jobID);
}
