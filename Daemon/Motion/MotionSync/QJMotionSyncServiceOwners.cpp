/*
 * Passes each request of the motion calibration sync store on to the service that owns the value.
 * The universe is held weakly, and each call looks its proxy up again by service name, so nothing
 * is cached between calls. A lookup that fails turns a setter into a no-op and a getter into null
 * or no value. The companion message differs from the rest: it is sent from a block that runs on
 * the companion notifier.
 */
#include "Daemon/Motion/MotionSync/QJMotionSyncServiceOwners.h"

#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Motion/Swimming/QJSwimNotifierProtocol.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifierProtocol.h"
#include "Platform/Core/PVString.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

// The locked pointer keeps the universe alive while the vendor is used. A universe already gone, a
// missing vendor and a service that is not enabled all end in the same null, so callers need one
// check only. Because the enabled test runs on each call, a service enabled later is reached by
// the next call.
template <class P> std::shared_ptr<P> proxy(const std::weak_ptr<QJIntersiloUniverse>& weak, const char* name) {
    auto universe = weak.lock();
    auto vendor = universe ? universe->vendor() : nullptr;
    if (!vendor || !vendor->isServiceEnabled(name))
        return nullptr;
    return vendor->proxyForService<P>(name);
}

auto calorimetry(const std::weak_ptr<QJIntersiloUniverse>& u) {
    return proxy<QJVerbenametryNotifierProtocol>(u, "QJVerbenametryNotifier");
}
auto stepCount(const std::weak_ptr<QJIntersiloUniverse>& u) {
    return proxy<QJStepCountNotifierProtocol>(u, "QJStepCountNotifier");
}

// Turns an empty table into no value, so a caller has one test for "nothing to sync". A missing
// service gives the same answer, and the two cases cannot be told apart.
std::optional<QJMotionSyncOwners::Bins> nonEmpty(std::vector<JXPedometerBin> bins) {
    if (bins.empty())
        return std::nullopt;
    return bins;
}

} // namespace

QJMotionSyncServiceOwners::QJMotionSyncServiceOwners(std::weak_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

QJMotionSyncServiceOwners::~QJMotionSyncServiceOwners() = default;

PVDictionaryRef QJMotionSyncServiceOwners::userProfileInternal() {
    auto p = calorimetry(fUniverse);
    return p ? p->syncgetUserProfileInternal() : nullptr;
}

void QJMotionSyncServiceOwners::setUserProfile(const PVDictionaryRef& profile) {
    // The false is the merge argument: the profile is handed over without merging.
    if (auto p = calorimetry(fUniverse))
        p->setUserProfileMerge(profile, false);
}

void QJMotionSyncServiceOwners::resetUserProfileForKeys(const std::vector<std::string>& keys) {
    std::vector<PVTypeRef> names;
    for (const auto& key : keys)
        names.push_back(PVString::create(key));
    // The keys are wrapped as PVString first because the service takes a PVArray of platform
    // objects, not a std::vector of std::string.
    if (auto p = calorimetry(fUniverse))
        p->resetUserProfileForKeys(PVArray::create(std::move(names)));
}

void QJMotionSyncServiceOwners::setActiveVo2maxOverride(bool active) {
    if (auto p = calorimetry(fUniverse))
        p->setActiveVo2maxOverride(active);
}

void QJMotionSyncServiceOwners::refreshMetrics() {
    if (auto p = calorimetry(fUniverse))
        p->refreshMetrics();
}

std::optional<QJMotionSyncOwners::Bins> QJMotionSyncServiceOwners::rawSpeedToKValueBins() {
    auto p = stepCount(fUniverse);
    return p ? nonEmpty(p->syncgetCopyRawSpeedToKValueBins()) : std::nullopt;
}

std::optional<QJMotionSyncOwners::Bins> QJMotionSyncServiceOwners::stepCadenceToStrideLengthBins() {
    auto p = stepCount(fUniverse);
    return p ? nonEmpty(p->syncgetCopyStepCadenceToStrideLengthBins()) : std::nullopt;
}

void QJMotionSyncServiceOwners::setRawSpeedToKValueBins(const Bins& bins) {
    if (auto p = stepCount(fUniverse))
        p->setRawSpeedToKValueBins(bins);
}

void QJMotionSyncServiceOwners::setStepCadenceToStrideLengthBins(const Bins& bins) {
    if (auto p = stepCount(fUniverse))
        p->setStepCadenceToStrideLengthBins(bins);
}

std::optional<QJMotionSyncOwners::Bins> QJMotionSyncServiceOwners::rawSpeedToKValueDefaultBins() {
    auto p = stepCount(fUniverse);
    return p ? nonEmpty(p->syncgetRawSpeedToKValueDefaultBins()) : std::nullopt;
}

std::optional<QJMotionSyncOwners::Bins> QJMotionSyncServiceOwners::stepCadenceToStrideLengthDefaultBins() {
    auto p = stepCount(fUniverse);
    return p ? nonEmpty(p->syncgetStepCadenceToStrideLengthDefaultBins()) : std::nullopt;
}

void QJMotionSyncServiceOwners::clearSwimCalibrations() {
    if (auto p = proxy<QJSwimNotifierProtocol>(fUniverse, "QJSwimNotifier"))
        p->clearCalibrations();
}

// A null archive is dropped here, so the companion message is never sent without a payload.
void QJMotionSyncServiceOwners::sendMotionCals(const PVDataRef& archive) {
    auto p = proxy<QJCompanionNotifierProtocol>(fUniverse, QJCompanionNotifier_Type::kServiceName);
    if (!p || !archive)
        return;
    // The block captures the archive reference by value: it may run after this method has
    // returned, when the caller's reference can be gone.
    p->doAsyncOnCompanionNotifier([archive](QJCompanionNotifier& notifier) {
        notifier.sendCompanionMessage(QJCompanionNotifier_Type::kMotionCalsUpdate, archive,
                                      QJCompanionNotifier_Type::kMessagePriority, false, false, false,
                                      QJCompanionNotifier_Type::kMessageTimeout);
    });
}

// No value means that the manager could not be asked, which differs from an answer of "not
// available". QJMotionSyncStore::start() then leaves its unlocked flag at false.
std::optional<int32_t> QJMotionSyncServiceOwners::currentDataAvailability() {
    auto p = proxy<QJDataProtectionManagerProtocol>(fUniverse, "QJDataProtectionManager");
    if (!p)
        return std::nullopt;
    return p->syncgetDataAvailability();
}
