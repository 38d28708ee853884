/*
 * Builds and holds the desktop process's object graph. bootstrap awaits the engine graph, decides
 * from its token whether onboarding is needed, and wraps it together with the update service. The
 * start-up code then publishes the result through the process-wide slot that shared() reads. A
 * settings change goes through the closure that commitSettings returns: it saves the value,
 * updates the graph, retargets the API client, and then tells listeners and the coordinator, in
 * that order.
 */
#include "AppDependencies.h"

#include "updates/UpdaterServicing.h"

#include <QPointer>

namespace {
// Not owned: the unique_ptr that bootstrap returns owns the object, and the destructor empties
// this slot so shared() does not go on returning a destroyed object.
AppDependencies* sharedDependencies = nullptr;
}

AppDependencies::AppDependencies(std::unique_ptr<EngineGraph> graph,
                                 std::unique_ptr<UpdaterServicing> updater)
    : m_graph(std::move(graph))
    , m_updater(std::move(updater)) {}

AppDependencies::~AppDependencies() {
    // Cleared only when the slot holds this object, so destroying another instance leaves the
    // published one in place.
    if (sharedDependencies == this) {
        sharedDependencies = nullptr;
    }
}

QCoro::Task<std::unique_ptr<AppDependencies>>
AppDependencies::bootstrap(std::unique_ptr<UpdaterServicing> updater,
                           EngineGraph::Options options) {
    std::unique_ptr<EngineGraph> graph = co_await EngineGraph::bootstrap(std::move(options));
    // A locked keyring is not a missing token, because a stored token may just be unreadable for
    // now. Example: an empty initialToken with keyringLocked true gives noToken false, so
    // onboarding is not asked for.
    const bool noToken = graph->initialToken.isEmpty() && !graph->keyringLocked;
    std::unique_ptr<AppDependencies> dependencies(
        new AppDependencies(std::move(graph), std::move(updater)));
    // Only the token decides; the server URL plays no part.
    dependencies->m_requiresOnboarding = noToken;
    co_return dependencies;
}

AppDependencies* AppDependencies::shared() {
    return sharedDependencies;
}

void AppDependencies::setShared(AppDependencies* dependencies) {
    sharedDependencies = dependencies;
}

void AppDependencies::setRequiresOnboarding(bool required) {
    // Emits only on a real change, so setting the same value twice signals once.
    if (m_requiresOnboarding == required) {
        return;
    }
    m_requiresOnboarding = required;
    emit requiresOnboardingChanged(required);
}

AppDependencies::SettingsApply AppDependencies::commitSettings() {
    // The closure can outlive this object; the QPointer check on each call turns it into a no-op
    // once the object is destroyed.
    QPointer<AppDependencies> weak(this);
    return [weak](Settings settings) -> QCoro::Task<void> {
        if (!weak) {
            co_return;
        }
        // Saved first, then the in-memory copy is replaced, so settings() already returns the new
        // value when settingsChanged listeners run.
        weak->settingsStore().save(settings);
        weak->m_graph->settings = settings;
        // A new server takes effect now: otherwise the first run's onboarding would
        // leave the worker polling the built-in default until a restart.
        weak->api().setBaseURL(settings.serverURL);
        emit weak->settingsChanged(settings);
        weak->coordinator().applySettings(settings);
    };
}

void AppDependencies::applyOverrides(const StartupOverrides& overrides) {
    // The overrides receive the current flag and return the one to use; going through the setter
    // emits requiresOnboardingChanged only if the value differs.
    setRequiresOnboarding(overrides.requiresOnboarding(m_requiresOnboarding));
    if (overrides.injectFakeActiveJob) {
        // Shown by the interface only: no runner, no record, nothing on the server.
        ActiveJob fake;
        fake.id = QStringLiteral("fake-uitest");
        fake.fileName = QStringLiteral("fake.mov");
        fake.jobType = JobRecord::JobType::prores;
        fake.state = JobRecord::State::encoding;
        fake.percent = 50;
        fake.startedAt = QDateTime::currentDateTimeUtc();
        // Published through the same broadcaster as real jobs, so the interface lists it like any
        // other active job.
        activeJobs().upsert(fake);
    }
}
