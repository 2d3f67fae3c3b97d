// The location subscription's assertions for a client in the background: visibility (super-sticky), the
// in-use assertion that follows it, the background process assertion and the accuracy-enablement
// assertion with the streaming-aware provider.
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscription.h"

#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscriptionInternal.h"
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscriptionVisibilityAssertion.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderProtocol.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/ShellAssertions/PVShellAssertions.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

#include <limits>

namespace {
// Both delayed releases, of the visibility and of the process assertion, pass this to the silo's
// afterInterval. The member is emptied before the wait begins, so during the wait a new assertion
// can be taken while the old one is still held.
constexpr double kReleaseDelay = 1.0;
const char* yn(bool b) {
    return b ? "Y" : "N";
}
// A visibility assertion on its way out: invalidated when the delayed release runs, or when the release
// is dropped unrun (the silo went away first), so it is never destroyed while held.
struct PendingRelease {
    explicit PendingRelease(std::shared_ptr<QJLocationSubscriptionVisibilityAssertion> a)
        : assertion(std::move(a)) {}
    ~PendingRelease() { release(); }
    // Runs twice in the normal case, once from the delayed closure and once from the destructor.
    // The reset at its end makes the second run do nothing.
    void release() {
        if (assertion)
            assertion->invalidate(0);
        assertion.reset();
    }
    std::shared_ptr<QJLocationSubscriptionVisibilityAssertion> assertion;
};
} // namespace

void QJLocationSubscription::handleMessageAllowsBackgroundLocationUpdates(
    const std::shared_ptr<QJConnectionMessage>& message) {
    bool allows = false;
    if (!QJLocationSubscriptionReadKey(*message, "kQJConnectionMessageAllowsBackgroundLocationUpdatesKey",
                                       allows))
        return;
    // Repeated messages with the same value stop here, so the assertions are re-evaluated only on
    // a real change. A message without the key leaves the setting as it was.
    if (allows == fAllowsBackgroundLocationUpdates)
        return;
    fAllowsBackgroundLocationUpdates = allows;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Client %s is setting ContinuousBackgroundLocationRequested to %d",
                  clientName().displayName().c_str(), allows);
    // Both calls read fAllowsBackgroundLocationUpdates, so the new value has to be stored before
    // them.
    updateVisibilityAssertion();
    // Zero adds no reason. The call is a retry: reasons collected while the setting was off can
    // now lead to an assertion. Turning the setting off does not drop a held one here, since that
    // is done by releaseProcessAssertion when no reason is left.
    performProcessAssertion(0);
}

void QJLocationSubscription::handleMessageShowsBackgroundLocationIndicator(
    const std::shared_ptr<QJConnectionMessage>& message) {
    bool shows = false;
    if (!QJLocationSubscriptionReadKey(*message, "kQJConnectionMessageShowsBackgroundLocationIndicatorKey",
                                       shows))
        return;
    if (shows == fShowsBackgroundLocationIndicator)
        return;
    fShowsBackgroundLocationIndicator = shows;
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "Client %s is setting ContinuousBackgroundLocationIndicatorForAlwaysEnabled to %d",
                  clientName().displayName().c_str(), shows);
    // The indicator setting decides only whether a held assertion is enabled, not whether one is
    // needed, so the lighter state update is enough.
    updateVisibilityAssertionState();
}

// This switch gates the enablement as a whole: while it is false, updateVisibilityAssertionState
// asks for a disabled assertion whatever the registration result and the client's own indicator
// setting are.
void QJLocationSubscription::setBackgroundIndicatorEnabled(bool enabled) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Background indicator enabled for %s is now %d (was %d)",
                  clientName().key().c_str(), enabled, fBackgroundIndicatorEnabled);
    if (enabled == fBackgroundIndicatorEnabled)
        return;
    fBackgroundIndicatorEnabled = enabled;
    updateVisibilityAssertionState();
}

void QJLocationSubscription::checkVisibilityAssertion() {
    if (fVisibilityAssertion)
        fVisibilityAssertion->checkAssertion();
}

// Compares what is held with what is needed and acts only on a difference. Eligibility limits
// taking an assertion, not keeping one: a held assertion that is still needed stays when
// mayTakeProcessAssertion() turns false. A client that needs one but is not eligible gets nothing
// now, and a later call tries again.
void QJLocationSubscription::updateVisibilityAssertion() {
    const int32_t result = registrationResult();
    const bool qualified = result == 0 || result == 1;
    const bool started = isLocationStarted();
    const bool background = fSupportsBackgroundLocation && fAllowsBackgroundLocationUpdates;
    const bool needed = qualified && started && background;
    const bool eligible = mayTakeProcessAssertion();
    const std::string client = clientName().displayName();
    const char* action = "None";
    const bool held = fVisibilityAssertion != nullptr;
    if (held == needed) {
        action = "None";
    } else if (!(needed && eligible)) {
        // Reached with held and needed differing. If it is not needed, one must be held and is
        // released. If it is needed but not eligible, none is held, and the action stays "None".
        if (!needed) {
            // The swap empties fVisibilityAssertion at once, so the state update below already
            // drops the in-use assertion, while the old visibility assertion itself lives on in
            // the closure until the delay is over.
            auto old = std::make_shared<PendingRelease>(swapVisibilityAssertion(nullptr));
            const int32_t pid = fPid;
            // The closure owns copies of the name and the pid and does not capture this, because
            // the subscription may be gone when it runs.
            silo().afterInterval(kReleaseDelay, [old, client, pid]() {
                PVLOG_DEFAULT(QJConnectionLogHandle(),
                              "#visibility Completing async release of visibility assertion for %{public}s "
                              "(PID:%{public}d, ptr:%p)",
                              client.c_str(), pid, static_cast<const void*>(old->assertion.get()));
                old->release();
            });
            action = "Releasing";
        }
    } else {
        const auto& name = clientName();
        name.resolve();
        // A non-empty plugin identifier wins over the bundle identifier. If both are empty, the
        // client gets no assertion.
        const std::string bundleId =
            !name.pluginIdentifier.empty() ? name.pluginIdentifier : name.bundleIdentifier;
        if (bundleId.empty()) {
            PVLOG_DEFAULT(QJConnectionLogHandle(),
                          "#visibility Only bundle-id identified clients can become super sticky");
            return;
        }
        auto previous = swapVisibilityAssertion(
            QJLocationSubscriptionSuperStickyAssertion::initWithBundleId(bundleId, fPid));
        // Here needed is true and differs from held, so the member was empty and the swap has
        // nothing to give back.
        PV_ASSERT_MSG(!previous, "swapVisibilityAssertion should return nil, here");
        action = "Acquiring";
    }
    // Needed even when nothing was taken or released: if the registration result goes from 1 to 0,
    // the assertion stays needed, but without the client's indicator setting it must be disabled.
    updateVisibilityAssertionState();
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "#visibility For %s (PID:%d)  Background:%s  Started:%s  Qualified:%s > Needed:%s  "
                  "Eligible:%s  Action:%s",
                  client.c_str(), fPid, yn(background), yn(started), yn(qualified), yn(needed), yn(eligible),
                  action);
}

// Installs the new assertion and hands the old one to the caller, who must then invalidate it. One
// of the two sides has to be empty, so replacing a held assertion takes a swap with null first.
// With both empty it returns null and logs no transition.
std::shared_ptr<QJLocationSubscriptionVisibilityAssertion> QJLocationSubscription::swapVisibilityAssertion(
    std::shared_ptr<QJLocationSubscriptionVisibilityAssertion> assertion) {
    if (!assertion && !fVisibilityAssertion)
        return nullptr;
    PV_ASSERT_MSG(!(assertion && fVisibilityAssertion),
                  "Can't swap status bar assertions when both sides have values");
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                  "\"state\":\"DaemonClient\", \"id\":\"%{public}p\", \"property\":\"visibilityAssertion\", "
                  "\"old\":\"%{public}p\", \"new\":\"%{public}p\"}",
                  "", static_cast<void*>(this), static_cast<void*>(fVisibilityAssertion.get()),
                  static_cast<void*>(assertion.get()));
    // After the exchange the parameter holds the former member, which is what gets returned.
    std::swap(assertion, fVisibilityAssertion);
    return assertion;
}

// Works in two steps: first it sets the wanted enablement on the visibility assertion, then it
// makes the in-use assertion match. It can be called at any time, also with no visibility
// assertion held.
void QJLocationSubscription::updateVisibilityAssertionState() {
    if (fVisibilityAssertion) {
        const int32_t result = registrationResult();
        // Result 1 enables without asking the client, while result 0 also needs
        // fShowsBackgroundLocationIndicator. For example, result 0 with the client setting off
        // gives false, and result 1 with the same setting gives true.
        const bool enable = fBackgroundIndicatorEnabled &&
                            (result == 1 || (result == 0 && fShowsBackgroundLocationIndicator));
        fVisibilityAssertion->setDesiredEnablementState(enable);
    }
    // Reads the state back from the assertion instead of reusing the value just requested. Having
    // no visibility assertion counts as disabled, which drops the in-use assertion.
    const bool enabled = fVisibilityAssertion && fVisibilityAssertion->isEnabled();
    // When both already agree nothing is done, so a repeated call does not take a second in-use
    // assertion.
    if (enabled == (fInUseAssertion != nullptr))
        return;
    if (enabled)
        fInUseAssertion =
            takeInUseAssertion("Ongoing visibility assertion", QJClientManager_Type::InUseLevel2);
    else
        fInUseAssertion.reset();
}

namespace {
// Flags of the process assertion for the reasons: idle sleep allowed while deferred updates run beside
// location, task suspension prevented otherwise.
uint32_t processAssertionFlags(uint32_t reasons, const std::string& client, int32_t pid) {
    // An exact comparison, so bits 1 and 2 must be set and no others. Reasons 3 give flags 5,
    // while 1, 2 and 7 all give flags 1.
    if (reasons == 3) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "Client,%s, pid,%u, is performing batch location, allowing idle sleep.", client.c_str(),
                      unsigned(pid));
        return 5;
    }
    // The mask ignores higher bits, so reasons 2 and 6 both bring the warning. It is only logged,
    // and the flags are still 1.
    if ((reasons & 3u) == 2)
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "#Warning Client,%s, pid,%u, is performing batch without location.", client.c_str(),
                      unsigned(pid));
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "Client,%s, pid,%u, is not performing batch location, preventing task suspend.",
                  client.c_str(), unsigned(pid));
    return 1;
}
} // namespace

// Reasons are remembered even when no assertion can be taken yet, so a later call, even with 0,
// can take it once the background settings and eligibility allow.
void QJLocationSubscription::performProcessAssertion(uint32_t reasons) {
    const bool hadAssertion = fProcessAssertion != nullptr;
    // Reasons are bits, not counts: adding the same one twice is undone by a single release.
    fProcessAssertionReasons |= reasons;
    const std::string client = clientName().displayName();
    if (fProcessAssertionReasons != 0 && fSupportsBackgroundLocation && fAllowsBackgroundLocationUpdates &&
        !fProcessAssertion && mayTakeProcessAssertion()) {
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "initializing process assertion to support background location for client '%s' (pid %u)",
            client.c_str(), unsigned(fPid));
        fProcessAssertion = std::make_shared<PVShellProcessAssertion>(
            fPid, 1, QJPlatformInfo::isWatch() ? 21 : 2, "vantaged");
        if (!fProcessAssertion->acquire())
            PVLOG_FAULT(QJConnectionLogHandle(),
                        "Couldn't initialize process assertion for client '%{public}s' (pid %{public}u)!",
                        client.c_str(), unsigned(fPid));
    }
    // Runs for an assertion that was already held too, because a new reason can change its flags:
    // going from reasons 1 to 3 changes them from 1 to 5.
    if (fProcessAssertion)
        fProcessAssertion->setFlags(processAssertionFlags(fProcessAssertionReasons, client, fPid));
    // The client state is refreshed only when this call went from no assertion to having one, not
    // when merely the reasons or flags changed.
    if (hadAssertion != (fProcessAssertion != nullptr))
        refreshClientState();
}

// Removes the given reasons and lets the assertion go only when none remain. Releasing 2 from
// reasons 3 leaves 1, so the assertion stays held and its flags go from 5 back to 1.
void QJLocationSubscription::releaseProcessAssertion(uint32_t reasons) {
    fProcessAssertionReasons &= ~reasons;
    // Comes before the check for remaining reasons, so an assertion about to be released spends
    // the delay with flags 1.
    if (fProcessAssertion)
        fProcessAssertion->setFlags(
            processAssertionFlags(fProcessAssertionReasons, clientName().displayName(), fPid));
    if (fProcessAssertionReasons != 0)
        return;
    // Emptying the member now means that a performProcessAssertion during the delay builds a new
    // assertion and does not pick up the one about to be invalidated.
    std::shared_ptr<PVShellProcessAssertion> old = std::move(fProcessAssertion);
    fProcessAssertion.reset();
    if (!old)
        return;
    const int32_t pid = fPid;
    // The closure keeps the old assertion alive until it is invalidated, and uses a copied pid so
    // that it does not depend on the subscription.
    silo().afterInterval(kReleaseDelay, [old, pid]() {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Releasing process assertion for pid %u", unsigned(pid));
        old->invalidate();
    });
}

void QJLocationSubscription::updateAccuracyEnablementAssertion() {
    double accuracy = 0;
    const bool hasAccuracy = fLocationRequest.get("kQJConnectionMessageDesiredAccuracyKey", accuracy);
    // The context is tested for null before its level is asked for. A request without a desired
    // accuracy never counts as wanted, so the initial 0 is not passed on.
    const bool wanted = isLocationStarted() && hasAccuracy && authorizationContext() &&
                        authorizationContext()->inUseLevelIsAtLeast(2);
    if (wanted) {
        // An unchanged accuracy needs no new call. A changed one is passed on with the same
        // fAccuracyAssertionClient and without a release in between.
        if (fHasAccuracyAssertion && fAccuracyAssertionAccuracy == accuracy)
            return;
        if (const auto& provider = streamingAwareLocationProvider())
            provider->takeAccuracyEnablementAssertionForClientWithDesiredAccuracy(fAccuracyAssertionClient,
                                                                                  accuracy);
        fHasAccuracyAssertion = true;
        fAccuracyAssertionAccuracy = accuracy;
    } else if (fHasAccuracyAssertion) {
        if (const auto& provider = streamingAwareLocationProvider())
            provider->releaseAccuracyEnablementAssertionForClient(fAccuracyAssertionClient);
        // Infinity stands for no accuracy held. The comparison above tests fHasAccuracyAssertion
        // first, so this value is not compared while the flag is false.
        fAccuracyAssertionAccuracy = std::numeric_limits<double>::infinity();
        fHasAccuracyAssertion = false;
    }
}
