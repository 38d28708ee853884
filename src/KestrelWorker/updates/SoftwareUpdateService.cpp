/*
 * Checks an update feed against the running version, both on a schedule and on request, and keeps
 * its two flags and the last-check time in the given settings. The constructor reads that state
 * and starts an hourly tick plus one deferred tick. Each tick goes through considerAutomaticCheck,
 * which starts runCheck(false) only when automaticCheckDue allows it. runCheck awaits check. check
 * raises m_checksRunning, which makes canCheckForUpdates false, then calls fetchAndCompare and
 * stamps the date when it ends. Suspended coroutines hold a copy of the shared alive flag, which
 * the destructor clears before it aborts the replies still listed in m_replies.
 */
#include "updates/SoftwareUpdateService.h"

#include "async/WorkerError.h"
#include "updates/UpdateFeed.h"

#include <QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>

namespace {

// 30 seconds without progress makes Qt abort the reply, which then reports OperationCanceledError.
constexpr int transferTimeoutMs = 30000;

// Lets a unique_ptr hand the reply to the event loop for deletion instead of deleting it inside
// the coroutine frame, which may be resumed from the reply's own finished signal.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

} // namespace

QString SoftwareUpdateService::automaticChecksKey() {
    return QStringLiteral("updates/automaticChecks");
}

QString SoftwareUpdateService::automaticDownloadsKey() {
    return QStringLiteral("updates/automaticDownloads");
}

QString SoftwareUpdateService::lastCheckKey() {
    return QStringLiteral("updates/lastCheck");
}

SoftwareUpdateService::SoftwareUpdateService(QUrl feedURL, QString currentVersion,
                                             QNetworkAccessManager* network, QSettings* settings,
                                             const Clock& clock, Presenter presenter,
                                             QObject* parent)
    : UpdaterServicing(parent)
    , m_currentVersion(std::move(currentVersion))
    , m_network(network)
    , m_settings(settings)
    , m_clock(clock)
    , m_presenter(std::move(presenter)) {
    // An empty or invalid URL leaves m_feedURL unset. canCheckForUpdates then stays false and
    // check fails at once.
    if (!feedURL.isEmpty() && feedURL.isValid()) {
        m_feedURL = std::move(feedURL);
    }
    // When the keys are absent, automatic checks default to on and automatic downloads to off.
    m_automaticChecks = m_settings->value(automaticChecksKey(), true).toBool();
    m_automaticDownloads = m_settings->value(automaticDownloadsKey(), false).toBool();
    const QDateTime stored =
        QDateTime::fromString(m_settings->value(lastCheckKey()).toString(), Qt::ISODateWithMs);
    // An absent or unparseable date leaves m_lastCheck unset, so the first automatic check is due
    // straight away.
    if (stored.isValid()) {
        m_lastCheck = stored.toUTC();
    }

    // A coarse tick rather than one long timer: it survives suspend and clock
    // changes, and a daily check needs no precision.
    m_schedule.setInterval(std::chrono::hours(1));
    connect(&m_schedule, &QTimer::timeout, this, &SoftwareUpdateService::considerAutomaticCheck);
    m_schedule.start();
    // The first consideration runs once the event loop turns, not from inside the constructor.
    QTimer::singleShot(0, this, &SoftwareUpdateService::considerAutomaticCheck);
}

SoftwareUpdateService::~SoftwareUpdateService() {
    *m_alive = false;
    // The alive flag is cleared first, so a check resumed by an abort returns before touching
    // members. The list is swapped out, so the loop walks a copy that nothing can change.
    for (const QPointer<QNetworkReply>& reply : std::exchange(m_replies, {})) {
        if (reply) {
            reply->abort();
        }
    }
}

bool SoftwareUpdateService::canCheckForUpdates() const {
    // False while any check runs, so a manual check and the hourly tick never overlap.
    return m_feedURL.has_value() && m_checksRunning == 0;
}

std::optional<QDateTime> SoftwareUpdateService::lastUpdateCheckDate() const {
    return m_lastCheck;
}

std::optional<QUrl> SoftwareUpdateService::feedURL() const {
    return m_feedURL;
}

void SoftwareUpdateService::setAutomaticChecksEnabled(bool enabled) {
    // An unchanged value neither writes the settings nor emits changed.
    if (enabled == m_automaticChecks) {
        return;
    }
    m_automaticChecks = enabled;
    m_settings->setValue(automaticChecksKey(), enabled);
    m_settings->sync();
    Q_EMIT changed();
    if (enabled) {
        // Turning checks back on re-evaluates at once instead of waiting up to an hour for the
        // tick.
        QTimer::singleShot(0, this, &SoftwareUpdateService::considerAutomaticCheck);
    }
}

void SoftwareUpdateService::setAutomaticDownloadsEnabled(bool enabled) {
    if (enabled == m_automaticDownloads) {
        return;
    }
    m_automaticDownloads = enabled;
    m_settings->setValue(automaticDownloadsKey(), enabled);
    m_settings->sync();
    Q_EMIT changed();
}

void SoftwareUpdateService::checkForUpdates() {
    // The returned task is not kept: the check runs on by itself, and it is ignored when no feed
    // is set or a check is already running.
    if (canCheckForUpdates()) {
        runCheck(true);
    }
}

QString SoftwareUpdateService::displayName() const {
    return QStringLiteral("Kestrel Worker update feed");
}

bool SoftwareUpdateService::automaticCheckDue() const {
    if (!m_automaticChecks || !canCheckForUpdates()) {
        return false;
    }
    if (!m_lastCheck) {
        return true;
    }
    // With a last check at 10:00 yesterday and 09:00 now, 23 h have elapsed and no check is due;
    // at 10:00 it is. A negative span, meaning the clock went back, also counts as due.
    const qint64 elapsedMs = m_lastCheck->msecsTo(m_clock.currentDate());
    return elapsedMs < 0 || elapsedMs >= std::chrono::milliseconds(automaticCheckInterval).count();
}

void SoftwareUpdateService::considerAutomaticCheck() {
    if (automaticCheckDue()) {
        runCheck(false);
    }
}

QCoro::Task<void> SoftwareUpdateService::runCheck(bool userInitiated) {
    try {
        // The flag is copied before the await, so it can still be read if the service is gone when
        // the check resumes.
        const auto alive = m_alive;
        const UpdateCheckResult result = co_await check();
        if (!*alive) {
            co_return;
        }
        // Unasked, only news is worth a window.
        if (m_presenter &&
            (userInitiated || result.kind() == UpdateCheckResult::Kind::updateAvailable)) {
            m_presenter(result);
        }
    } catch (...) {
    }
}

QCoro::Task<UpdateCheckResult> SoftwareUpdateService::check() {
    // Returns before the counter is raised, so this early failure leaves canCheckForUpdates
    // untouched.
    if (!m_feedURL) {
        co_return UpdateCheckResult::failed(QStringLiteral("No update feed is configured."));
    }
    const auto alive = m_alive;
    ++m_checksRunning;
    Q_EMIT changed();

    UpdateCheckResult result = UpdateCheckResult::failed(QString());
    try {
        result = co_await fetchAndCompare(*m_feedURL);
    } catch (...) {
        // Any exception becomes a failed result, so the counter below is always lowered and the
        // date always stamped.
        result = UpdateCheckResult::failed(describeCurrentException());
    }
    if (!*alive) {
        // The service was destroyed during the fetch: return without touching its members.
        co_return result;
    }

    --m_checksRunning;
    m_lastCheck = m_clock.currentDate().toUTC();
    m_settings->setValue(lastCheckKey(), m_lastCheck->toString(Qt::ISODateWithMs));
    m_settings->sync();
    Q_EMIT changed();
    co_return result;
}

QCoro::Task<UpdateCheckResult> SoftwareUpdateService::fetchAndCompare(QUrl feed) {
    // The running version is parsed first, so an uncomparable version fails without any network
    // traffic.
    const std::optional<VersionNumber> current = VersionNumber::parse(m_currentVersion);
    if (!current) {
        co_return UpdateCheckResult::failed(
            QStringLiteral("The running version \"%1\" cannot be compared.").arg(m_currentVersion));
    }

    QNetworkRequest request(feed);
    request.setTransferTimeout(transferTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("KestrelWorker/") + m_currentVersion);
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(m_network->get(request));
    // Registered so the destructor can abort it while it is in flight.
    m_replies.append(QPointer<QNetworkReply>(reply.get()));
    // Stop as soon as the body is announced or seen to be over the cap. Shared with the
    // connections, which live as long as the reply and not as long as this frame.
    const auto tooLarge = std::make_shared<bool>(false);
    QNetworkReply* const watched = reply.get();
    // Runs when the headers arrive and on each read. An announced Content-Length of 2,000,000
    // exceeds 1,048,576 and aborts before the body. The flag stops a second abort.
    const auto cutIfTooLarge = [watched, tooLarge] {
        const QVariant announced = watched->header(QNetworkRequest::ContentLengthHeader);
        if (!*tooLarge && ((announced.isValid() && announced.toLongLong() > maximumFeedBytes) ||
                           watched->bytesAvailable() > maximumFeedBytes)) {
            *tooLarge = true;
            watched->abort();
        }
    };
    // The reply is the context object, so these connections go away with the reply.
    connect(watched, &QNetworkReply::metaDataChanged, watched, cutIfTooLarge);
    connect(watched, &QNetworkReply::readyRead, watched, cutIfTooLarge);
    const auto alive = m_alive;
    // A reply that has already finished will not emit finished again, so waiting on it would hang.
    if (!reply->isFinished()) {
        co_await qCoro(reply.get(), &QNetworkReply::finished);
    }
    if (!*alive) {
        // Returns before m_replies is touched, because the service no longer exists.
        co_return UpdateCheckResult::failed(QStringLiteral("cancelled"));
    }
    m_replies.removeAll(QPointer<QNetworkReply>(reply.get()));

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // With no HTTP status, for example when the connection failed, this is skipped and the error
    // check below reports the failure.
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
        co_return UpdateCheckResult::failed(
            QStringLiteral("The update feed could not be loaded (HTTP %1).").arg(status.toInt()));
    }
    // Checked before error(), since an abort for size also sets OperationCanceledError; this order
    // makes the size message win.
    if (*tooLarge || reply->bytesAvailable() > maximumFeedBytes) {
        co_return UpdateCheckResult::failed(
            QStringLiteral("The update feed is too large (more than %1 MiB).")
                .arg(maximumFeedBytes / (1024 * 1024)));
    }
    if (reply->error() != QNetworkReply::NoError) {
        // Besides the size cap, only the transfer limit aborts a reply while the service lives.
        const QString text = reply->error() == QNetworkReply::OperationCanceledError
                                 ? QStringLiteral("the request timed out")
                                 : reply->errorString();
        co_return UpdateCheckResult::failed(
            QStringLiteral("The update server could not be reached: %1.").arg(text));
    }

    const UpdateFeed parsed = UpdateFeed::parse(reply->readAll(), reply->url());
    const std::optional<UpdateFeed::Item> newest = parsed.newest();
    // Only a strictly newer item is offered; an equal or older newest item, or an empty feed,
    // reports up to date with the running version.
    if (newest && newest->version > *current) {
        co_return UpdateCheckResult::updateAvailable(newest->version.toString(),
                                                     newest->downloadURL);
    }
    co_return UpdateCheckResult::upToDate(m_currentVersion);
}
