#pragma once

#include "api/ClaimedJob.h"
#include "now/Tone.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

// One real claim against a server URL with a token, and what its outcome means
// to the operator. Shared by onboarding's token step and the Account pane.
// A cheap value: copies share the claimer.
class ConnectionTester {
public:
    // What the tester needs of the server side: one claim with the given URL and
    // token, giving the reply or throwing the API client's error.
    class Claiming {
    public:
        virtual ~Claiming() = default;
        virtual QCoro::Task<ClaimedJob> claim(QUrl serverURL, QString token) = 0;
        // Reports a job the claim was handed as failed with `message`, so the
        // server does not wait for a worker that will never run it. Throws the
        // API client's error. Stand-ins that hand out no job need not report.
        virtual QCoro::Task<void> giveBack(QUrl serverURL, QString token, QString jobID,
                                           QString message) {
            Q_UNUSED(serverURL);
            Q_UNUSED(token);
            Q_UNUSED(jobID);
            Q_UNUSED(message);
            co_return;
        }
    };

    class Result {
    public:
        enum class Kind { ok, tokenRejected, serverUnreachable, other };

        static Result ok() { return Result(Kind::ok, {}); }
        // The claim was handed a real job, which was reported failed at once
        // (or could not be: `giveBackError`).
        static Result okWithClaimedJob(QString jobID, QString giveBackError = {}) {
            Result result(Kind::ok, {});
            result.m_claimedJobID = std::move(jobID);
            result.m_giveBackError = std::move(giveBackError);
            return result;
        }
        static Result tokenRejected() { return Result(Kind::tokenRejected, {}); }
        static Result serverUnreachable() { return Result(Kind::serverUnreachable, {}); }
        static Result other(QString text) { return Result(Kind::other, std::move(text)); }

        Kind kind() const { return m_kind; }
        bool isOK() const { return m_kind == Kind::ok; }
        // The failure's description, for `other` only.
        const QString& otherText() const { return m_otherText; }
        // The job the test was handed, if any (ok only).
        const std::optional<QString>& claimedJobID() const { return m_claimedJobID; }
        // "Connection OK", "Token rejected (401)", "Server unreachable", "Failed: <text>";
        // an ok that was handed a job says so and what became of it.
        QString text() const;
        // Green for ok, orange for an ok that was handed a job, red for every failure.
        Tone tone() const;

        bool operator==(const Result&) const = default;

    private:
        Result(Kind kind, QString otherText)
            : m_kind(kind)
            , m_otherText(std::move(otherText)) {}

        Kind m_kind;
        QString m_otherText;
        std::optional<QString> m_claimedJobID;
        QString m_giveBackError;
    };

    // What the server hears about a job a test claim was handed.
    static QString givenBackMessage();

    explicit ConnectionTester(std::shared_ptr<Claiming> claimer);

    // Claims once and classifies: success is ok, the API client's unauthorized
    // error tokenRejected, its transport error serverUnreachable, anything else
    // other with the error's description. A job in a successful reply is
    // reported failed at once (givenBackMessage()), and the result says so.
    // Never throws.
    QCoro::Task<Result> test(QUrl serverURL, QString token) const;

private:
    std::shared_ptr<Claiming> m_claimer;
};
