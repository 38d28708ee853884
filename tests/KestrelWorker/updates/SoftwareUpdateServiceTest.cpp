/*
 * Tests the update service against a loopback HTTP server that serves an RSS feed, using a
 * hand-set clock and a settings file in a temporary directory. The fixture's handler serves the
 * feed, answers 404 for any other path, or keeps the socket unanswered when `holdResponse` is set,
 * so a test can reply later or destroy the service first. Each service gets its own QSettings on
 * the shared file, and every result the service passes to its presenter callback is collected in
 * `presented`. A parameterised table covers version comparison, broken feeds and the size cap. The
 * other tests cover endless bodies, unreachable servers, missing URLs, user-started checks,
 * persisted flags, the one-day automatic schedule and destruction during a check.
 */
#include "updates/SoftwareUpdateService.h"

#include "RawHttpServer.h"
#include "RunTask.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using Kind = UpdateCheckResult::Kind;

// The service reads the time from this clock, so tests move `now` by hand to put the last check
// inside or outside the one-day window.
class ManualClock final : public Clock {
public:
    QDateTime currentDate() const override { return now; }
    // Carries milliseconds and is in UTC, so the persistence test proves that the stored
    // last-check date comes back exactly equal and still in UTC.
    QDateTime now = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 500), Qt::UTC);
};

// The first item is always 0.0.9, so finding a newer version means looking past the first item.
// Enclosure URLs are relative and get resolved against the server's base URL.
QByteArray feedWith(const QByteArray& version) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Kestrel Worker</title>"
           "<item><version>0.0.9</version><enclosure url=\"/dl/kw-0.0.9.tar.gz\"/></item>"
           "<item><version>" +
           version + "</version><enclosure url=\"/dl/kw-" + version +
           ".tar.gz\"/></item></channel></rss>";
}

// feedWith(version) padded to exactly `size` bytes with a channel description.
QByteArray feedOfSize(const QByteArray& version, qsizetype size) {
    QByteArray feed = feedWith(version);
    const QByteArray open = "<description>";
    const QByteArray close = "</description>";
    // Subtracting both tags makes the result exactly `size` bytes. For example, with a feed of N
    // bytes, the 13-byte open tag and the 14-byte close tag, the filler is size − N − 27.
    const qsizetype filler = size - feed.size() - open.size() - close.size();
    // Inserted before the first item, so the padding sits inside the channel and leaves the items
    // untouched.
    feed.insert(feed.indexOf("<item>"), open + QByteArray(filler, 'x') + close);
    return feed;
}

// Used for the exact-boundary cases; the service's too-large message names 1 MiB.
constexpr qint64 cap = SoftwareUpdateService::maximumFeedBytes;

class UpdateServiceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Off unless a test is about them: they would start a check on their own.
        QSettings(settingsPath(), QSettings::IniFormat)
            .setValue(SoftwareUpdateService::automaticChecksKey(), false);
        // Replaced in the endless-feed test, which writes raw bytes itself.
        server.setHandler([this](const RecordedRequest& request, QTcpSocket* socket) {
            if (request.target != "/appcast.xml") {
                RawHttpServer::respond(socket, 404, "no such feed",
                                       {{"Content-Type", "text/plain"}});
            } else if (holdResponse) {
                // QPointer becomes null if the socket is destroyed, so later checks on `held` stay
                // meaningful.
                held = socket;
            } else {
                RawHttpServer::respond(socket, 200, feed,
                                       {{"Content-Type", "application/rss+xml"}});
            }
        });
    }

    QString settingsPath() const { return dir.filePath(QStringLiteral("KestrelWorker.conf")); }
    QUrl feedURL() const { return server.baseURL().resolved(QUrl(QStringLiteral("/appcast.xml"))); }

    // The default running version, 0.1.0, is the one every outcome in the table is judged against.
    std::unique_ptr<SoftwareUpdateService> makeService(QUrl url, QString version = "0.1.0") {
        // Each service keeps its own settings object, as a fresh process would.
        allSettings.push_back(std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat));
        // The callback stands for the window that shows a result. Only user-started and automatic
        // checks reach it; direct `check()` calls do not.
        return std::make_unique<SoftwareUpdateService>(
            url, version, &network, allSettings.back().get(), clock,
            [this](const UpdateCheckResult& result) { presented.push_back(result); });
    }

    QTemporaryDir dir;
    RawHttpServer server;
    QNetworkAccessManager network;
    ManualClock clock;
    // The fixture owns these settings objects, because the service only receives a raw pointer to
    // them.
    std::vector<std::unique_ptr<QSettings>> allSettings;
    std::vector<UpdateCheckResult> presented;
    // Matches the default running version, so an unchanged feed gives an up-to-date result.
    QByteArray feed = feedWith("0.1.0");
    bool holdResponse = false;
    QPointer<QTcpSocket> held;
};

struct FeedCase {
    const char* name;
    QByteArray feed;
    const char* path;
    Kind expected;
    const char* expectedText; // version shown, or a part of the error
};

// gtest prints a failing parameter with this, showing the case name instead of the raw feed bytes.
void PrintTo(const FeedCase& c, std::ostream* out) {
    *out << c.name;
}

class UpdateCheckOutcome : public UpdateServiceTest,
                           public testing::WithParamInterface<FeedCase> {};

TEST_P(UpdateCheckOutcome, ComparesTheFeedWithTheRunningVersion) {
    const FeedCase& c = GetParam();
    feed = c.feed;
    // Resolving the path against the server lets the notFound case reach the 404 branch of the
    // handler.
    auto service = makeService(server.baseURL().resolved(QUrl(QString::fromLatin1(c.path))));

    const UpdateCheckResult result = kwtest::runTask(service->check());

    EXPECT_EQ(result.kind(), c.expected) << result.errorText().toStdString();
    if (c.expected == Kind::failed) {
        EXPECT_TRUE(result.errorText().contains(QString::fromLatin1(c.expectedText)))
            << result.errorText().toStdString();
    } else {
        // For up-to-date results the expected text is the running version, not the feed's. That is
        // why "same" (feed 0.1) and "older" (feed 0.0.10) both expect 0.1.0.
        EXPECT_EQ(result.version(), QString::fromLatin1(c.expectedText));
    }
    if (c.expected == Kind::updateAvailable) {
        EXPECT_EQ(result.downloadURL(),
                  server.baseURL().resolved(QUrl(QStringLiteral("/dl/kw-") + c.expectedText +
                                                 QStringLiteral(".tar.gz"))));
    }
    // The check ran, whatever it found: stamped with the clock's time.
    EXPECT_EQ(service->lastUpdateCheckDate(), std::optional<QDateTime>(clock.now));
    EXPECT_TRUE(service->canCheckForUpdates());
    // Exactly one request: the check neither retries nor fetches the enclosure.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(presented.empty()); // a direct check shows nothing by itself
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateCheckOutcome,
    testing::Values(FeedCase{"newer", feedWith("0.2.0"), "/appcast.xml", Kind::updateAvailable,
                             "0.2.0"},
                    FeedCase{"newerByPatch", feedWith("0.1.0.1"), "/appcast.xml",
                             Kind::updateAvailable, "0.1.0.1"},
                    FeedCase{"same", feedWith("0.1"), "/appcast.xml", Kind::upToDate, "0.1.0"},
                    FeedCase{"older", feedWith("0.0.10"), "/appcast.xml", Kind::upToDate, "0.1.0"},
                    FeedCase{"malformed", "<rss><channel><item>", "/appcast.xml", Kind::failed,
                             "The update feed could not be read"},
                    FeedCase{"notAFeed", "<html>maintenance</html>", "/appcast.xml", Kind::failed,
                             "not an RSS feed"},
                    FeedCase{"notFound", feedWith("9.0"), "/missing.xml", Kind::failed,
                             "The update feed could not be loaded (HTTP 404)."},
                    FeedCase{"atTheSizeCap", feedOfSize("0.2.0", cap), "/appcast.xml",
                             Kind::updateAvailable, "0.2.0"},
                    FeedCase{"oneByteOverTheSizeCap", feedOfSize("0.2.0", cap + 1), "/appcast.xml",
                             Kind::failed, "The update feed is too large (more than 1 MiB)."},
                    FeedCase{"twoMiB", feedOfSize("0.2.0", 2 * 1024 * 1024), "/appcast.xml",
                             Kind::failed, "The update feed is too large (more than 1 MiB)."}),
    [](const testing::TestParamInfo<FeedCase>& info) { return std::string(info.param.name); });

struct EndlessFeedCase {
    const char* name;
    QByteArray head;
    QByteArray body; // sent, and then the connection is held open
};

// The check must end on the cap, not wait for a body that is never finished
// (the transfer limit would end it only after 30 s, with another message).
TEST_F(UpdateServiceTest, OversizedFeedIsCutOffWithoutWaitingForItsEnd) {
    // A plausible feed opening, so the body starts out looking like RSS before it runs past the
    // cap.
    const QByteArray start = feedWith("0.2.0").left(60);
    // Exactly cap + 1 bytes, one byte more than the service accepts.
    const QByteArray overCap = start + QByteArray(cap + 1 - start.size(), 'x');
    // Content-Length announces 2 MiB but sends 60 bytes, "Connection: close" sends cap + 1 bytes
    // and never closes, and a single hex-sized chunk has no terminating zero chunk. In each case
    // the response never ends.
    const QList<EndlessFeedCase> cases = {
        {"announced too large",
         "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: " +
             QByteArray::number(2 * 1024 * 1024) + "\r\n\r\n",
         start},
        {"no length, over the cap",
         "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nConnection: close\r\n\r\n",
         overCap},
        {"chunked, over the cap",
         "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         QByteArray::number(overCap.size(), 16) + "\r\n" + overCap + "\r\n"},
    };
    for (const EndlessFeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The socket is written to but never closed or finished, so only the size cap can end the
        // check.
        server.setHandler(
            [&](const RecordedRequest&, QTcpSocket* socket) { socket->write(c.head + c.body); });
        auto service = makeService(feedURL());
        QElapsedTimer elapsed;
        elapsed.start();
        const UpdateCheckResult result = kwtest::runTask(service->check());
        EXPECT_EQ(result.kind(), Kind::failed);
        EXPECT_EQ(result.errorText().toStdString(),
                  "The update feed is too large (more than 1 MiB).");
        // Far below the 30-second transfer limit, so the failure must come from the cap.
        EXPECT_LT(elapsed.elapsed(), 10'000);
    }
}

TEST_F(UpdateServiceTest, UnreachableServerIsReportedAsAnError) {
    quint16 closedPort = 0;
    {
        // Listening on port 0 picks a free port. The probe closes at the end of the scope, so
        // connecting to that port is refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    auto service =
        makeService(QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(closedPort)));
    const UpdateCheckResult result = kwtest::runTask(service->check());
    EXPECT_EQ(result.kind(), Kind::failed);
    EXPECT_TRUE(
        result.errorText().startsWith(QStringLiteral("The update server could not be reached: ")))
        << result.errorText().toStdString();
    // A failed check is still stamped as a check that ran.
    EXPECT_TRUE(service->lastUpdateCheckDate());
}

TEST_F(UpdateServiceTest, WithoutAFeedNothingCanStart) {
    // An empty URL and one that does not parse (an unclosed IPv6 bracket) both leave the service
    // with no feed.
    for (const QUrl& url : {QUrl(), QUrl(QStringLiteral("http://[::1"))}) {
        auto service = makeService(url);
        EXPECT_FALSE(service->feedURL());
        EXPECT_FALSE(service->canCheckForUpdates());
        // Neither a user check nor a direct check sends a request or stamps a date, as the
        // server's empty request list confirms.
        service->checkForUpdates();
        const UpdateCheckResult result = kwtest::runTask(service->check());
        EXPECT_EQ(result.kind(), Kind::failed);
        EXPECT_FALSE(service->lastUpdateCheckDate());
    }
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(presented.empty());
}

TEST_F(UpdateServiceTest, UserCheckShowsItsOutcomeAndBlocksASecondOne) {
    feed = feedWith("1.0");
    holdResponse = true;
    auto service = makeService(feedURL());
    EXPECT_EQ(service->feedURL(), std::optional<QUrl>(feedURL()));
    int announcements = 0;
    QObject::connect(service.get(), &UpdaterServicing::changed, [&] { ++announcements; });

    // Starting a check signals `changed` at once and disables further checks until it ends.
    service->checkForUpdates();
    EXPECT_FALSE(service->canCheckForUpdates());
    EXPECT_EQ(announcements, 1);
    ASSERT_TRUE(kwtest::waitUntil([&] { return held != nullptr; }));
    service->checkForUpdates(); // ignored while one runs
    // The date is stamped only once the held response arrives.
    EXPECT_FALSE(service->lastUpdateCheckDate());

    RawHttpServer::respond(held, 200, feed, {{"Content-Type", "application/rss+xml"}});
    ASSERT_TRUE(kwtest::waitUntil([&] { return !presented.empty(); }));
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].kind(), Kind::updateAvailable);
    EXPECT_EQ(presented[0].version(), QStringLiteral("1.0"));
    EXPECT_TRUE(service->canCheckForUpdates());
    // The second announcement comes when the check finishes and checking becomes possible again.
    EXPECT_EQ(announcements, 2);
    // One request proves the second user check was dropped, not queued.
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(UpdateServiceTest, UserCheckShowsUpToDateAndErrorsToo) {
    auto service = makeService(feedURL());
    service->checkForUpdates();
    ASSERT_TRUE(kwtest::waitUntil([&] { return presented.size() == 1; }));
    EXPECT_EQ(presented[0].kind(), Kind::upToDate);

    // Unlike a direct check, a user check presents failures and up-to-date results too.
    feed = "garbage";
    service->checkForUpdates();
    ASSERT_TRUE(kwtest::waitUntil([&] { return presented.size() == 2; }));
    EXPECT_EQ(presented[1].kind(), Kind::failed);
}

TEST_F(UpdateServiceTest, FlagsAndLastCheckSurviveANewService) {
    {
        auto service = makeService(feedURL());
        EXPECT_FALSE(service->automaticChecksEnabled()); // as the fixture stored it
        EXPECT_FALSE(service->automaticDownloadsEnabled());
        int announcements = 0;
        QObject::connect(service.get(), &UpdaterServicing::changed, [&] { ++announcements; });
        // Each setter announces the change once.
        service->setAutomaticDownloadsEnabled(true);
        EXPECT_EQ(announcements, 1);
        kwtest::runTask(service->check());
        // Enabling checks right after a check leaves none due, because the last check happened at
        // the clock's current time.
        service->setAutomaticChecksEnabled(true); // last check is fresh: nothing starts
        EXPECT_TRUE(service->canCheckForUpdates());
    }
    // A new service on the same file reads both flags and the last-check date back.
    auto again = makeService(feedURL());
    EXPECT_TRUE(again->automaticChecksEnabled());
    EXPECT_TRUE(again->automaticDownloadsEnabled());
    ASSERT_TRUE(again->lastUpdateCheckDate());
    EXPECT_EQ(*again->lastUpdateCheckDate(), clock.now);
    EXPECT_EQ(again->lastUpdateCheckDate()->timeSpec(), Qt::UTC);

    again->setAutomaticChecksEnabled(false);
    auto third = makeService(feedURL());
    EXPECT_FALSE(third->automaticChecksEnabled());
}

TEST_F(UpdateServiceTest, FreshSettingsCheckAutomaticallyAndDownloadNothing) {
    // Without a settings file, the defaults are automatic checks on and automatic downloads off.
    QFile::remove(settingsPath());
    auto service = makeService(feedURL());
    EXPECT_TRUE(service->automaticChecksEnabled());
    EXPECT_FALSE(service->automaticDownloadsEnabled());
}

TEST_F(UpdateServiceTest, AutomaticCheckRunsWhenDueAndShowsOnlyNews) {
    QSettings(settingsPath(), QSettings::IniFormat)
        .setValue(SoftwareUpdateService::automaticChecksKey(), true);

    // Never checked: one check soon after creation; up to date, so no window.
    {
        auto service = makeService(feedURL());
        // Never checked, so the service starts a check by itself without being asked.
        ASSERT_TRUE(kwtest::waitUntil([&] { return service->lastUpdateCheckDate().has_value(); }));
        EXPECT_EQ(server.requests().size(), 1);
        // An up-to-date automatic result is not presented.
        EXPECT_TRUE(presented.empty());
    }

    // Checked just now: not due, nothing starts.
    {
        auto service = makeService(feedURL());
        EXPECT_FALSE(service->automaticCheckDue());
        // Lets any queued start run; checking still being possible shows nothing started.
        QCoreApplication::processEvents();
        EXPECT_TRUE(service->canCheckForUpdates());
        // One second short of a day after the stamped check is not due; one more second makes it
        // due.
        clock.now = clock.now.addSecs(24 * 3600 - 1);
        EXPECT_FALSE(service->automaticCheckDue());
        clock.now = clock.now.addSecs(1);
        EXPECT_TRUE(service->automaticCheckDue());
    }

    // A day later, with news: the check runs and the window shows it.
    feed = feedWith("0.3");
    {
        // The clock keeps the day added above, so this service's check is due at creation and
        // presents the newer 0.3.
        auto service = makeService(feedURL());
        ASSERT_TRUE(kwtest::waitUntil([&] { return !presented.empty(); }));
        EXPECT_EQ(presented[0].kind(), Kind::updateAvailable);
        EXPECT_EQ(server.requests().size(), 2);
        EXPECT_EQ(service->lastUpdateCheckDate(), std::optional<QDateTime>(clock.now));
    }
}

TEST_F(UpdateServiceTest, SwitchingAutomaticChecksOnStartsADueCheck) {
    auto service = makeService(feedURL());
    QCoreApplication::processEvents();
    EXPECT_FALSE(service->automaticCheckDue());
    EXPECT_TRUE(server.requests().isEmpty());

    // Never checked, so turning automatic checks on makes a check due and starts it.
    service->setAutomaticChecksEnabled(true);
    EXPECT_TRUE(service->automaticCheckDue());
    ASSERT_TRUE(kwtest::waitUntil([&] { return service->lastUpdateCheckDate().has_value(); }));
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(UpdateServiceTest, LastCheckInTheFutureMakesACheckDue) {
    auto service = makeService(feedURL());
    kwtest::runTask(service->check());
    service->setAutomaticChecksEnabled(true);
    EXPECT_FALSE(service->automaticCheckDue());
    // A last check later than the clock counts as due, so a clock set back cannot postpone checks
    // indefinitely.
    clock.now = clock.now.addSecs(-60); // the clock went back
    EXPECT_TRUE(service->automaticCheckDue());
}

TEST_F(UpdateServiceTest, DestroyedDuringACheckLeavesNothingBehind) {
    holdResponse = true;
    auto service = makeService(feedURL());
    service->checkForUpdates();
    ASSERT_TRUE(kwtest::waitUntil([&] { return held != nullptr; }));
    // The service is destroyed while its request is still unanswered; the reply is sent only
    // afterwards.
    service.reset();
    ASSERT_TRUE(held);
    RawHttpServer::respond(held, 200, feed);
    QCoreApplication::processEvents();
    // The late reply reaches no presenter and stamps nothing in the settings file.
    EXPECT_TRUE(presented.empty());
    // Nothing was stamped for a check that never finished.
    EXPECT_FALSE(QSettings(settingsPath(), QSettings::IniFormat)
                     .contains(SoftwareUpdateService::lastCheckKey()));
}

} // namespace
