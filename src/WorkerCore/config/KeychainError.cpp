/*
 * Builds the message for a keychain failure and decides whether it means the Secret Service is
 * missing. description reports a locked keyring on its own. Otherwise it formats the QtKeychain
 * status code, its name and the platform text. When isSecretServiceUnavailable holds, it wraps
 * that text in a longer hint.
 */
#include "config/KeychainError.h"

#include <qt6keychain/keychain.h>

namespace {

// Short names for QtKeychain status codes; any other value becomes "unknown error".
QString statusName(int status) {
    switch (status) {
    case QKeychain::NoError:
        return QStringLiteral("no error");
    case QKeychain::EntryNotFound:
        return QStringLiteral("entry not found");
    case QKeychain::CouldNotDeleteEntry:
        return QStringLiteral("could not delete entry");
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("access denied by user");
    case QKeychain::AccessDenied:
        return QStringLiteral("access denied");
    case QKeychain::NoBackendAvailable:
        return QStringLiteral("no backend available");
    case QKeychain::NotImplemented:
        return QStringLiteral("not implemented");
    case QKeychain::OtherError:
        return QStringLiteral("other error");
    default:
        return QStringLiteral("unknown error");
    }
}

} // namespace

bool KeychainError::isSecretServiceUnavailable() const {
    // A locked keyring means a keyring answered, so it never counts as unavailable, whatever the
    // status.
    if (m_case == Case::locked) {
        return false;
    }
    if (m_status == QKeychain::NoBackendAvailable) {
        return true;
    }
    if (m_status != QKeychain::OtherError) {
        return false;
    }
    // QtKeychain reports a missing Secret Service as a generic error whose text
    // comes from D-Bus: no bus to connect to ("Could not connect: ..."), no way
    // to find one, or nobody owning org.freedesktop.secrets.
    static const char* const markers[] = {
        "org.freedesktop.secrets", "org.freedesktop.DBus.Error", "D-Bus", "DBus", "session bus",
        "ServiceUnknown",          "Could not connect",
    };
    // The search ignores case and any one marker is enough. "Could not connect: No such file or
    // directory" matches.
    for (const char* marker : markers) {
        if (m_platformText.contains(QLatin1String(marker), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

QString KeychainError::description() const {
    if (m_case == Case::locked) {
        return QStringLiteral("Keyring locked");
    }
    // For OtherError with no platform text, this reads "keychain status <code>, other error".
    const QString detail =
        QStringLiteral("keychain status %1, %2").arg(m_status).arg(statusName(m_status));
    const QString text =
        m_platformText.isEmpty() ? detail : QStringLiteral("%1: %2").arg(detail, m_platformText);
    // The same status text goes inside the hint, so the raw code and platform message are not
    // lost.
    if (isSecretServiceUnavailable()) {
        return QStringLiteral("No Secret Service (keyring such as GNOME Keyring or KWallet) is "
                              "available on the D-Bus session bus, so the worker token cannot be "
                              "read or stored (%1)")
            .arg(text);
    }
    return QStringLiteral("Keychain operation failed (%1)").arg(text);
}
