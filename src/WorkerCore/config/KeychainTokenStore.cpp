#include "config/KeychainTokenStore.h"

#include "config/KeychainError.h"

#include <QCoroDBusPendingCall>
#include <QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStringDecoder>
#include <memory>
#include <qt6keychain/keychain.h>

namespace {

constexpr int kSecretServiceTimeoutMs = 5000;

// Starts `job` and waits for its end. The start is queued so that the wait is
// connected before the job can possibly report.
QCoro::Task<void> runJob(QKeychain::Job& job) {
    QMetaObject::invokeMethod(&job, &QKeychain::Job::start, Qt::QueuedConnection);
    co_await qCoro(&job, &QKeychain::Job::finished);
}

template <typename JobType>
std::unique_ptr<JobType> makeJob(const QString& service, const QString& account) {
    auto job = std::make_unique<JobType>(service);
    job->setAutoDelete(false);
    job->setKey(account);
    return job;
}

// Whether the Secret Service's default collection is locked. No service, no
// default collection or no clear answer: false.
QCoro::Task<bool> defaultCollectionLocked() {
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"),
        QStringLiteral("/org/freedesktop/secrets/aliases/default"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    // Asking must not start a keyring that QtKeychain did not reach.
    get.setAutoStartService(false);
    const QDBusMessage reply =
        co_await QDBusConnection::sessionBus().asyncCall(get, kSecretServiceTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        co_return false;
    }
    const QVariant locked = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
    const bool answered = locked.typeId() == QMetaType::Bool;
    co_return answered&& locked.toBool();
}

[[noreturn]] void throwFailure(const QKeychain::Job& job) {
    throw KeychainError::unexpectedStatus(static_cast<int>(job.error()), job.errorString());
}

} // namespace

KeychainTokenStore::KeychainTokenStore(QString service)
    : m_service(std::move(service))
    , m_account(QStringLiteral("worker-token")) {}

QCoro::Task<std::optional<QString>> KeychainTokenStore::readToken() {
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, m_account);
    co_await runJob(*job);
    if (job->error() == QKeychain::EntryNotFound) {
        // QtKeychain reads a locked collection as one without the entry.
        if (co_await defaultCollectionLocked()) {
            throw KeychainError::locked(static_cast<int>(job->error()), job->errorString());
        }
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        throwFailure(*job);
    }
    const QByteArray bytes = job->binaryData();
    // Keep a leading byte-order mark as part of the text: the token is stored verbatim.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                       QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        co_return std::nullopt;
    }
    co_return text;
}

QCoro::Task<void> KeychainTokenStore::saveToken(QString token) {
    auto job = makeJob<QKeychain::WritePasswordJob>(m_service, m_account);
    job->setBinaryData(token.toUtf8());
    co_await runJob(*job);
    if (job->error() != QKeychain::NoError) {
        throwFailure(*job);
    }
}

QCoro::Task<void> KeychainTokenStore::deleteToken() {
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, m_account);
    co_await runJob(*job);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        throwFailure(*job);
    }
}
