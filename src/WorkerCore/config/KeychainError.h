#pragma once

#include "async/WorkerError.h"

#include <QString>

// A keychain operation failed. `status` is QtKeychain's error code; the
// platform's own text is kept alongside it.
class KeychainError : public WorkerError {
public:
    enum class Case {
        unexpectedStatus,
        locked, // the keyring is locked, so whether a token exists is unknown
    };

    static KeychainError unexpectedStatus(int status, QString platformText) {
        return KeychainError(Case::unexpectedStatus, status, std::move(platformText));
    }
    static KeychainError locked(int status, QString platformText) {
        return KeychainError(Case::locked, status, std::move(platformText));
    }

    Case errorCase() const { return m_case; }
    int status() const { return m_status; }
    const QString& platformText() const { return m_platformText; }

    // True when the failure says there is no Secret Service on the session bus
    // (or no session bus at all), rather than a refusal by a running keyring.
    bool isSecretServiceUnavailable() const;

    QString description() const override;

private:
    KeychainError(Case errorCase, int status, QString platformText)
        : m_case(errorCase)
        , m_status(status)
        , m_platformText(std::move(platformText)) {}

    Case m_case;
    int m_status;
    QString m_platformText;
};
