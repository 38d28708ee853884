/*
 * Checks how the worker turns its state into answers: HealthCheck judges health and readiness from
 * an EngineStatus, a few facts and the claim timeline that EngineMetrics records against a clock
 * the test moves by hand. EngineMetrics also counts jobs, retries and transferred bytes and keeps
 * cumulative duration histograms, PrometheusText prints samples with escaping, and
 * EngineStatusText puts the status in words. replayClaims is the one path for feeding timed
 * claims: it sets the clock before recording each claim, then moves it to the judging time.
 */
#include "metrics/EngineMetrics.h"
#include "metrics/EngineStatusText.h"
#include "metrics/HealthCheck.h"
#include "metrics/PrometheusText.h"

#include <QLocale>
#include <gtest/gtest.h>

namespace {

// All claim times are offsets in seconds from this UTC instant, so a claim at 20 s appears in a
// reason as twenty seconds past it.
const QDateTime kStart(QDate(2026, 12, 12), QTime(3, 0), Qt::UTC);

// Feeds the claims (seconds after the start, result) to `metrics`, whose
// clock reads `now`, and leaves `now` at `endSeconds`.
void replayClaims(EngineMetrics& metrics, QDateTime& now,
                  const std::vector<std::pair<int, EngineObserver::ClaimResult>>& claims,
                  int endSeconds) {
    for (const auto& [seconds, result] : claims) {
        // The clock is moved before claimEnded because the metrics stamp each claim with what the
        // clock reads during that call.
        now = kStart.addSecs(seconds);
        // The empty second argument means no proxy fault; the proxy test passes its fault text
        // here.
        metrics.claimEnded(result, {});
    }
    now = kStart.addSecs(endSeconds);
}

} // namespace

// A scheduler's readiness: healthy, a claim answered with this token, and
// no stop draining the worker.
TEST(HealthCheckTest, ReadinessNeedsAnAnsweredClaimAndNoDrain) {
    using Result = EngineObserver::ClaimResult;
    struct Case {
        const char* name;
        EngineStatus status;
        std::vector<std::pair<int, Result>> claims;
        bool draining;
        qsizetype inFlight;
        QString reason; // empty: ready
    };
    // Capacity is two in this test, so "busy at capacity" and "draining" have both slots full. An
    // error at 8 s after a job at 5 s makes the server unreachable from the error's time. The
    // drain reason counts the jobs in flight, with "job" in the singular for one.
    const Case cases[] = {
        {"claims answered", EngineStatus::running(0), {{5, Result::noJob}}, false, 0, ""},
        {"busy at capacity", EngineStatus::running(2), {{5, Result::job}}, false, 2, ""},
        {"nothing answered yet", EngineStatus::running(0), {}, false, 0, "no claim answered yet"},
        {"token rejected",
         EngineStatus::error("Token rejected"),
         {{5, Result::error}},
         false,
         0,
         "token rejected"},
        {"server unreachable",
         EngineStatus::running(0),
         {{5, Result::job}, {8, Result::error}},
         false,
         0,
         "server unreachable since 2026-12-12T03:00:08Z"},
        {"disk reserve",
         EngineStatus::error("Not claiming: 4.0 MB free in /s, 8.0 MB reserved"),
         {{5, Result::noJob}},
         false,
         0,
         "not claiming: 4.0 MB free in /s, 8.0 MB reserved"},
        {"paused", EngineStatus::paused(), {{5, Result::noJob}}, false, 0, "paused"},
        {"draining",
         EngineStatus::running(2),
         {{5, Result::job}},
         true,
         2,
         "draining: finishing 2 jobs before stopping"},
        {"draining the last one",
         EngineStatus::running(1),
         {{5, Result::job}},
         true,
         1,
         "draining: finishing 1 job before stopping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDateTime now = kStart;
        // The clock is a lambda reading now by reference, so every change replayClaims makes to
        // now is what the metrics see.
        EngineMetrics metrics([&now] { return now; });
        replayClaims(metrics, now, c.claims, 10);
        HealthCheck::Facts facts;
        facts.status = c.status;
        // Two jobs in flight are full capacity here.
        facts.atCapacity = c.inFlight >= 2;
        facts.draining = c.draining;
        facts.jobsInFlight = c.inFlight;
        // Readiness asks more than health: with no claim answered yet it already fails, where
        // judge accepts a fresh start.
        const HealthCheck::Verdict verdict = HealthCheck::readiness(facts, metrics);
        EXPECT_EQ(verdict.healthy, c.reason.isEmpty());
        EXPECT_EQ(verdict.reason.toStdString(), c.reason.toStdString());
    }
}

// The health verdict over the engine's status and the claim timeline, with a
// clock of the test's own.
TEST(HealthCheckTest, VerdictsFollowStatusAndClaims) {
    using Result = EngineObserver::ClaimResult;
    struct Case {
        const char* name;
        EngineStatus status;
        std::vector<std::pair<int, Result>> claims; // seconds after start, result
        int nowSeconds;
        bool atCapacity;
        QString reason; // empty: healthy
    };
    // With a 10 s poll the window is 60 s. Nothing answered fails at 61 s but not at 30 s; a claim
    // at 100 s judged at 150 s is 50 s old and passes, at 161 s it is 61 s old and fails. Full
    // capacity waives staleness, even at 4000 s, but not failing claims. Two errors in a row keep
    // the time of the first, 20 s. Error statuses keep their text with the first letter
    // lowercased.
    const Case cases[] = {
        {"fresh start, no claim yet", EngineStatus::running(0), {}, 30, false, ""},
        {"nothing answered for a minute",
         EngineStatus::running(0),
         {},
         61,
         false,
         "no claim answered since the start at 2026-12-12T03:00:00Z"},
        {"recent empty claim", EngineStatus::running(0), {{100, Result::noJob}}, 150, false, ""},
        {"last success too old",
         EngineStatus::running(0),
         {{100, Result::job}},
         161,
         false,
         "no successful claim since 2026-12-12T03:01:40Z"},
        {"busy slots need no claims",
         EngineStatus::running(2),
         {{100, Result::job}},
         4000,
         true,
         ""},
        {"claims failing",
         EngineStatus::running(0),
         {{10, Result::job}, {20, Result::error}, {21, Result::error}},
         22,
         false,
         "server unreachable since 2026-12-12T03:00:20Z"},
        {"failing while busy still counts",
         EngineStatus::running(1),
         {{20, Result::error}},
         22,
         true,
         "server unreachable since 2026-12-12T03:00:20Z"},
        {"answered again",
         EngineStatus::running(0),
         {{20, Result::error}, {25, Result::noJob}},
         26,
         false,
         ""},
        {"token rejected",
         EngineStatus::error("Token rejected"),
         {{5, Result::error}},
         6,
         false,
         "token rejected"},
        {"low disk",
         EngineStatus::error("Not claiming: 4.0 MB free in /s, 8.0 MB reserved"),
         {},
         6,
         false,
         "not claiming: 4.0 MB free in /s, 8.0 MB reserved"},
        {"paused", EngineStatus::paused(), {{5, Result::noJob}}, 6, false, "paused"},
        {"stopped", EngineStatus::stopped(), {{5, Result::noJob}}, 6, false, "stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDateTime now = kStart;
        EngineMetrics metrics([&now] { return now; });
        replayClaims(metrics, now, c.claims, c.nowSeconds);
        HealthCheck::Facts facts;
        facts.status = c.status;
        facts.pollIntervalSeconds = 10; // window: a minute
        facts.atCapacity = c.atCapacity;
        // judge, unlike readiness, sizes its window from the poll interval.
        const HealthCheck::Verdict verdict = HealthCheck::judge(facts, metrics);
        EXPECT_EQ(verdict.healthy, c.reason.isEmpty());
        EXPECT_EQ(verdict.reason.toStdString(), c.reason.toStdString());
    }
    // The window is 60 s for a 5 s poll, as for 10 s, and 90 s for a 30 s poll.
    EXPECT_EQ(HealthCheck::claimWindow(5).count(), 60);
    EXPECT_EQ(HealthCheck::claimWindow(30).count(), 90);
}

// Claims failed by the proxy: the health answer and the status name the proxy,
// not the server, and a claim answered again forgets it.
TEST(HealthCheckTest, AFailingProxyIsNamedNotTheServer) {
    using Result = EngineObserver::ClaimResult;
    const QString fault = "proxy http://127.0.0.1:3128 (https_proxy) refused the credentials (407)";
    QDateTime now = kStart.addSecs(20);
    EngineMetrics metrics([&now] { return now; });
    // The failed claim carries the proxy's fault text and is recorded at 20 s.
    metrics.claimEnded(Result::error, fault);
    now = kStart.addSecs(22);
    HealthCheck::Facts facts;
    facts.status = EngineStatus::running(0);
    facts.pollIntervalSeconds = 10;
    // The reason is the fault text as given, followed by the time of the first failure.
    EXPECT_EQ(HealthCheck::judge(facts, metrics).reason.toStdString(),
              (fault + " since 2026-12-12T03:00:20Z").toStdString());
    const QDateTime since = metrics.failingSince().value();
    // The status text capitalises the fault's first letter and shows the since time as a short
    // local time.
    EXPECT_EQ(EngineStatusText::describe(facts.status, 2, since, now, metrics.failingProxy()),
              "Proxy http://127.0.0.1:3128 (https_proxy) refused the credentials (407) since " +
                  QLocale().toString(since.toLocalTime().time(), QLocale::ShortFormat));

    metrics.claimEnded(Result::error, {}); // the proxy let it through; the server did not answer
    // The reason now names the server, but the since time stays at 20 s because claims have kept
    // failing throughout.
    EXPECT_EQ(HealthCheck::judge(facts, metrics).reason.toStdString(),
              "server unreachable since 2026-12-12T03:00:20Z");
    metrics.claimEnded(Result::error, fault);
    // One answered claim ends the failing spell and forgets the proxy fault, even right after a
    // proxy failure.
    metrics.claimEnded(Result::noJob, {});
    EXPECT_TRUE(HealthCheck::judge(facts, metrics).healthy);
    EXPECT_TRUE(metrics.failingProxy().isEmpty());
}

// Three thumbnail jobs: 0.8 s and 3 h succeeded, 5 s failed. Bucket counts are cumulative: bound 1
// holds 0.8 s; bound 5 holds 0.8 s and 5.0 s, since a value on a bound counts in it; the largest
// bound still holds 2, as three hours exceed every bound and show only in count. The sum is
// 10805.8 s, and the two downloads add up to 1024 bytes.
TEST(EngineMetricsTest, CountsAndCumulativeDurationBuckets) {
    EngineMetrics metrics;
    metrics.jobEnded(JobRecord::JobType::thumbnail, true, std::chrono::milliseconds(800));
    metrics.jobEnded(JobRecord::JobType::thumbnail, false, std::chrono::milliseconds(5000));
    metrics.jobEnded(JobRecord::JobType::thumbnail, true, std::chrono::hours(3));
    metrics.requestRetried("upload");
    metrics.requestRetried("upload");
    metrics.fileTransferred(EngineObserver::Direction::download, 1000);
    metrics.fileTransferred(EngineObserver::Direction::download, 24);
    EXPECT_EQ(metrics.jobs(JobRecord::JobType::thumbnail, true), 2);
    EXPECT_EQ(metrics.jobs(JobRecord::JobType::thumbnail, false), 1);
    EXPECT_EQ(metrics.jobs(JobRecord::JobType::prores, true), 0);
    const EngineMetrics::Histogram h = metrics.durations(JobRecord::JobType::thumbnail);
    ASSERT_EQ(h.bucketCounts.size(), EngineMetrics::durationBounds().size());
    EXPECT_EQ(h.bucketCounts.first(), 1); // le 1
    EXPECT_EQ(h.bucketCounts[1], 2);      // le 5: 5.0 s is on the bound
    EXPECT_EQ(h.bucketCounts.last(), 2);  // three hours only in +Inf
    EXPECT_EQ(h.count, 3);
    EXPECT_DOUBLE_EQ(h.sumSeconds, 0.8 + 5 + 10800);
    EXPECT_EQ(metrics.durations(JobRecord::JobType::preview).count, 0);
    // Retries are counted per request name.
    EXPECT_EQ(metrics.retries().value("upload"), 2);
    EXPECT_EQ(metrics.transferredBytes(EngineObserver::Direction::download), 1024);
    EXPECT_EQ(metrics.transferredBytes(EngineObserver::Direction::upload), 0);
}

// Help text escapes backslash and newline; label values also escape double quotes. A whole number
// prints with no decimal point, even 2^40, which appears as 1099511627776 rather than in exponent
// form. Infinities and NaN print as +Inf, -Inf and NaN.
TEST(PrometheusTextTest, EscapesLabelsAndHelpAndPrintsNumbersExactly) {
    PrometheusText out;
    out.family("x_total", "counter", "Back\\slash and\nnew line.");
    out.sample("x_total", {{"a", "q\"uote"}, {"b", "back\\slash\nline"}}, 3);
    out.sample("x_total", 0.25);
    out.sample("x_total", qint64(1) << 40);
    EXPECT_EQ(out.text().toStdString(), "# HELP x_total Back\\\\slash and\\nnew line.\n"
                                        "# TYPE x_total counter\n"
                                        "x_total{a=\"q\\\"uote\",b=\"back\\\\slash\\nline\"} 3\n"
                                        "x_total 0.25\n"
                                        "x_total 1099511627776\n");
    EXPECT_EQ(PrometheusText::formatValue(qInf()), "+Inf");
    EXPECT_EQ(PrometheusText::formatValue(-qInf()), "-Inf");
    EXPECT_EQ(PrometheusText::formatValue(qQNaN()), "NaN");
    EXPECT_EQ(PrometheusText::formatValue(1800), "1800");
}

// Times are local. With a capacity of 4, two running jobs read "Working: 2 of 4" and none read
// "Idle". A failing-since time replaces the running text whether idle or busy, and adds the date
// when it falls on an earlier day than now; error and paused statuses keep their own text.
TEST(EngineStatusTextTest, StatusInWords) {
    const QDateTime now(QDate(2025, 3, 7), QTime(10, 40), Qt::LocalTime);
    const QDateTime since(QDate(2025, 3, 7), QTime(10, 34), Qt::LocalTime);
    const QString sinceText =
        "Server unreachable since " + QLocale().toString(QTime(10, 34), QLocale::ShortFormat);
    const QString hold = "Not claiming: cannot write /srv/scratch: Permission denied";
    struct Case {
        EngineStatus status;
        std::optional<QDateTime> failingSince;
        QString text;
    };
    const QList<Case> cases{
        {EngineStatus::running(2), {}, "Working: 2 of 4"},
        {EngineStatus::running(0), {}, "Idle"},
        {EngineStatus::error("Token rejected"), {}, "Error: Token rejected"},
        {EngineStatus::error(hold), {}, "Error: " + hold},
        {EngineStatus::paused(), {}, "Paused"},
        {EngineStatus::stopped(), {}, "Stopped"},
        // Claims failing: the status says since when, idle or not.
        {EngineStatus::running(0), since, sinceText},
        {EngineStatus::running(2), since, sinceText},
        {EngineStatus::running(0), since.addDays(-1),
         "Server unreachable since " +
             QLocale().toString(since.date().addDays(-1), QLocale::ShortFormat) + " " +
             QLocale().toString(QTime(10, 34), QLocale::ShortFormat)},
        // A rejected token or a hold says more than "unreachable".
        {EngineStatus::error("Token rejected"), since, "Error: Token rejected"},
        {EngineStatus::paused(), since, "Paused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // describe is called with no proxy, so failing claims are put down to the server.
        EXPECT_EQ(EngineStatusText::describe(c.status, 4, c.failingSince, now), c.text);
    }
}
