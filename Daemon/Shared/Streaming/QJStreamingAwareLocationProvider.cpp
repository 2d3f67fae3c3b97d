/*
 * Merges a local and a remote location source into one stream of Location notifications, while a
 * state machine decides which source is registered and for which kinds. Client interest, source
 * fixes, motion, workouts, step counts and accuracy assertions are fed to the machine. It acts
 * through the delegate methods here, which change source registrations, forward data, switch the
 * motion alarm and step counting, and make timers. Records of what was last requested keep
 * repeated decisions from becoming repeated registrations. The service object at the end creates
 * the provider on first start and passes remote calls to it.
 */
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProvider.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/Streaming/QJStreamingLog.h"
#include "Platform/Dispatch/PVDispatchDeferHops.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>
#include <iterator>

using namespace QJLocationProvider_Type;

namespace {
// The finest asserted accuracy must be strictly below this value before local GPS is allowed.
constexpr double kFineAccuracy = 100;
// Null selects the platform's machine. It is read only when a provider is made, so a factory set
// after the first beginService has no effect on the existing provider.
std::unique_ptr<QJStreamingAwareLocationProviderStateMachine> (*sMachineFactory)() = nullptr;

// Every field a source reads of a registration.
bool sameRegistration(const RegInfo& a, const RegInfo& b) {
    // A field that a source reads but that is not compared here would be lost on update: a change
    // to it alone would look like a repeat and would not be sent.
    return a.desiredAccuracy == b.desiredAccuracy && a.distanceFilter == b.distanceFilter &&
           a.checkInterval == b.checkInterval && a.sleepProof == b.sleepProof &&
           a.activeBatch == b.activeBatch && a.includeMotion == b.includeMotion &&
           std::equal(std::begin(a.reservedBlock), std::end(a.reservedBlock), std::begin(b.reservedBlock)) &&
           a.operatingMode == b.operatingMode && a.reservedValue == b.reservedValue &&
           a.allowsAlteredAccessoryLocations == b.allowsAlteredAccessoryLocations &&
           a.dynamicAccuracyReductionEnabled == b.dynamicAccuracyReductionEnabled &&
           a.targetDistance == b.targetDistance && a.relaysToClients == b.relaysToClients;
}
} // namespace

using Provider = QJStreamingAwareLocationProvider;

// Chooses by device: a watch with the GPS provider bit set gets the local GPS machine, a watch
// without it the no-GPS one, and other devices the passthrough.
std::unique_ptr<Provider::Machine> Provider::machineForPlatform() {
    if (QJPlatformInfo::isWatch()) {
        if (QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderLocationGps)
            return std::make_unique<QJStreamingAwareLocationProviderLocalGPSStateMachine>();
        return std::make_unique<QJStreamingAwareLocationProviderNoLocalGPSStateMachine>();
    }
    return std::make_unique<QJStreamingAwareLocationProviderPassthroughStateMachine>();
}

Provider::QJStreamingAwareLocationProvider(std::shared_ptr<QJIntersiloUniverse> universe,
                                           std::unique_ptr<Machine> machine)
    : QJLocationProvider("Streaming aware location provider", std::move(universe)),
      fMachine(std::move(machine)) {
    // Set before the clients below exist, since their callbacks drive the machine and the machine
    // answers through this delegate.
    fMachine->setDelegate(this);
    // The constructor's parameter of the same name has been moved from by now, so this-> is needed
    // to reach the base class accessor.
    const auto& u = this->universe();
    // The motion and client-manager services are not in every daemon: their clients are made only when
    // the vendor has them, so a daemon without them logs no failed look-ups.
    auto has = [&](const char* name) { return u->vendor()->isServiceEnabled(name); };
    if (has("QJStepCountNotifier"))
        fStepCountClient = QJStepCountNotifier_Type::Client::create(&onStepCountNotification, this, u);
    // Both sources are created without asking the vendor first. Creating them registers for
    // nothing; registrations follow from client interest and the machine's decisions.
    fLocalSource = QJLocationProvider_Type::Client::create("QJLocationController", u,
                                                           &onLocalLocationNotification, this);
    fRemoteSource = QJLocationProvider_Type::Client::create("QJStreamedLocationProvider", u,
                                                            &onStreamedLocationNotification, this);
    if (has("QJMotionStateMediator")) {
        fMotionStateMediatorClient =
            QJMotionStateMediator_Type::Client::create(&onMotionStateMediatorNotification, this, u);
        // A standing registration, unlike step counting, which is registered only while the
        // machine asks for it.
        fMotionStateMediatorClient->registerForNotification(
            QJMotionStateMediator_Type::kNotificationMotionOverride);
    }
    if (has("QJClientManager")) {
        fClientManagerClient = QJClientManager_Type::Client::create("QJStreamingAwareLocationProvider",
                                                                    &onManagerNotification, this, u);
        fClientManagerClient->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
        fClientManagerClient->registerForNotification(
            QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    }
}

Provider::~QJStreamingAwareLocationProvider() {
    // The clients hold this object as a bare context pointer and their callbacks use fMachine.
    // They are therefore dropped first and the machine last.
    fRemoteMotionAlarm.reset();
    fAccuracyAssertions.clear();
    fClientManagerClient.reset();
    fMotionStateMediatorClient.reset();
    fRemoteSource.reset();
    fLocalSource.reset();
    fStepCountClient.reset();
    fMachine.reset();
}

void Provider::connect(const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& serviceObject) {
    if (universe()->vendor()->isServiceEnabled("QJRemoteMotionAlarm"))
        fRemoteMotionAlarm =
            universe()->vendor()->proxyForService<QJRemoteMotionAlarmProtocol>("QJRemoteMotionAlarm");
    // Empty means that nothing has been sent to this alarm yet. It equals neither true nor false,
    // so the next request is passed on whichever way it goes.
    fMotionAlarmRegistered.reset();
    if (!fRemoteMotionAlarm)
        return;
    fRemoteMotionAlarm->setDelegateEntityName("QJStreamingAwareLocationProvider");
    fRemoteMotionAlarm->registerDelegate(serviceObject, universe()->silo());
}

bool Provider::registerForNotification(int client, Notification n) {
    return registerForNotification(client, n, defaultRegInfo());
}

bool Provider::registerForNotification(int client, Notification n, const RegInfo& info) {
    // Held across both the cache look-up for the log and the registration. The data found is only
    // reported as present or absent; the registration does not use it.
    MutexLock lock(mutex());
    NotificationData cached;
    PVLOG_INFO(QJStreamingLog(), "{\"msg%{public}.0s\":\"#Stream cached location\", \"found\":%{public}d}",
               "", getLastNotificationData(n, cached));
    // Qualified with Notifier, so an override in QJLocationProvider is bypassed and the kind goes
    // on exactly as the client asked for it.
    return Notifier::registerForNotification(client, n, info);
}

bool Provider::unregisterForNotification(int client, Notification n) {
    return Notifier::unregisterForNotification(client, n);
}

bool Provider::registerForNotificationInternal(Notification n) {
    QJLocationProvider::registerForNotificationInternal(n);
    // There are three routes. The location kinds only tell the machine, which picks the source.
    // LocationUnavailable registers nothing here, because setLocationRegistration adds it with a
    // source's first kind. Other kinds go straight to the local source, and the two named below go
    // to the remote source as well.
    if (n == kNotificationLocation || n == kNotificationLocationFine || n == kNotificationLocationCoarse) {
        fMachine->clientInterestChanged(n, true, PVAbsoluteTimeGetCurrent());
    } else if (n != kNotificationLocationUnavailable) {
        fLocalSource->registerForNotification(n);
        if (n == kNotificationInFitnessSession || n == kNotificationActivityTypeAirborne)
            fRemoteSource->registerForNotification(n);
    }
    return true;
}

bool Provider::unregisterForNotificationInternal(Notification n) {
    QJLocationProvider::unregisterForNotificationInternal(n);
    QJ_COMMON_LOG(QJStreamingLog(), kPVLogTypeDefault, 2, "Stream clearing cached notification for %d",
                  static_cast<int>(n));
    // Drops the stored data of this kind, so that a later look-up does not find a fix from before
    // the gap.
    clearLastNotificationData(n);
    // Must mirror the routing in registerForNotificationInternal; a kind routed differently here
    // would leave its registration behind at a source.
    if (n == kNotificationLocation || n == kNotificationLocationFine || n == kNotificationLocationCoarse) {
        fMachine->clientInterestChanged(n, false, PVAbsoluteTimeGetCurrent());
    } else if (n != kNotificationLocationUnavailable) {
        fLocalSource->unregisterForNotification(n);
        if (n == kNotificationInFitnessSession || n == kNotificationActivityTypeAirborne)
            fRemoteSource->unregisterForNotification(n);
    }
    return true;
}

// Filters nothing: both branches only log, and the registration info is left as it was. The unary
// plus turns a record field into a plain value, so the log call does not bind to the field itself.
bool Provider::shouldNotifyClient(int client, Notification n, const NotificationData& data, char&, RegInfo&) {
    if (n == kNotificationLocation)
        PVLOG_INFO(QJStreamingLog(),
                   "{\"msg%{public}.0s\":\"#Stream notifying location\", \"client\":%{public}d, "
                   "\"accuracy\":%{public}.1f, \"type\":%{public}d, \"origin device\":%{public}d}",
                   "", client, +data.location.horizontalAccuracy, +data.location.type,
                   data.locationPrivate.originDevice);
    else
        PVLOG_INFO(
            QJStreamingLog(),
            "{\"msg%{public}.0s\":\"#Stream notifying\", \"client\":%{public}d, \"notification\":%{public}d}",
            "", client, static_cast<int>(n));
    return true;
}

// The finest assertion decides. With none held, local GPS is forbidden. With 200 and 50 held, the
// finest is 50, below 100, so it is allowed; once the 50 is released, 200 remains and it is
// forbidden again. Exactly 100 still forbids.
bool Provider::isLocalGpsForbidden() const {
    if (fAccuracyAssertions.empty())
        return true;
    double finest = std::numeric_limits<double>::max();
    for (const auto& [client, accuracy] : fAccuracyAssertions)
        finest = std::min(finest, accuracy);
    return finest >= kFineAccuracy;
}

void Provider::takeAccuracyEnablementAssertion(const std::string& client, double desiredAccuracy) {
    PVLOG_DEFAULT(
        QJStreamingLog(),
        "{\"msg%{public}.0s\":\"#Stream Accuracy enablement assertion taken\", \"client\":\"%{public}s\", "
        "\"accuracy\":%{public}.1f}",
        "", client.c_str(), desiredAccuracy);
    // There is one entry per client name: a second take by the same client replaces its accuracy
    // and does not stack, so a single release ends it.
    fAccuracyAssertions[client] = desiredAccuracy;
    MutexLock lock(mutex());
    // The answer is worked out afresh over all holders, since a coarse request from one client
    // must not cancel a finer one from another.
    fMachine->setLocalGpsForbidden(isLocalGpsForbidden(), PVAbsoluteTimeGetCurrent());
}

void Provider::releaseAccuracyEnablementAssertion(const std::string& client) {
    auto it = fAccuracyAssertions.find(client);
    // A release without a matching take ends here, with no log line and no call to the machine.
    if (it == fAccuracyAssertions.end())
        return;
    PVLOG_DEFAULT(
        QJStreamingLog(),
        "{\"msg%{public}.0s\":\"#Stream Accuracy enablement assertion released\", \"client\":\"%{public}s\"}",
        "", client.c_str());
    fAccuracyAssertions.erase(it);
    MutexLock lock(mutex());
    fMachine->setLocalGpsForbidden(isLocalGpsForbidden(), PVAbsoluteTimeGetCurrent());
}

void Provider::remoteDeviceMotionUpdate(MotionDetected motion, double time) {
    MutexLock lock(mutex());
    // Hands on the time that came with the motion event, whereas the location, workout and
    // step-count handlers pass the current time.
    fMachine->handleRemoteMotion(motion, time);
}

// Brings one kind at one source to the wanted state and sends only the difference from what is
// already held there. The machine can therefore repeat a request without causing another
// registration.
void Provider::setLocationRegistration(Machine::LocationSource source, Notification n, bool enable,
                                       const RegInfo& info) {
    PV_ASSERT((source == Machine::kLocal || source == Machine::kRemote) && "#Stream Invalid location source");
    auto& registrations = source == Machine::kRemote ? fRemoteRegistrations : fLocalRegistrations;
    auto& client = source == Machine::kRemote ? fRemoteSource : fLocalSource;
    // The three location kinds index a fixed array by their value; other kinds live in a map,
    // where a first look-up creates an empty entry. The reference lets the code below update
    // either place in the same way.
    std::optional<RegInfo>& held = n >= kNotificationLocation && n <= kNotificationLocationCoarse
                                       ? registrations.kinds[size_t(n)]
                                       : registrations.otherKinds[n];
    if (enable) {
        RegInfo copy = info;
        // These two fields are overwritten before the comparison, so whatever the caller put in
        // them can neither reach the source nor cause an update.
        copy.operatingMode = minimumRegistrationValue(n);
        copy.relaysToClients = true;
        if (!held)
            client->registerWithInfo(n, copy);
        else if (!sameRegistration(*held, copy))
            client->updateRegistrationInfo(n, copy);
        // Remembers the adjusted copy, not the caller's info. Comparing the next request against
        // the raw values could report a change where the source would see none.
        held = copy;
        // Each source has one LocationUnavailable registration shared by its kinds; the flag keeps
        // a second kind from registering it again.
        if (!registrations.unavailable)
            client->registerForNotification(kNotificationLocationUnavailable);
        registrations.unavailable = true;
        return;
    }
    // Disabling a kind that is not held sends nothing for that kind, but the check for remaining
    // kinds below still runs.
    if (held)
        client->unregisterForNotification(n);
    held.reset();
    // LocationUnavailable stays until the last location kind goes. With entries 1 and 2 held,
    // disabling 1 leaves it registered because 2 remains; disabling 2 then removes it.
    const bool anyLeft = registrations.kinds[0] || registrations.kinds[1] || registrations.kinds[2];
    if (!anyLeft && registrations.unavailable) {
        client->unregisterForNotification(kNotificationLocationUnavailable);
        registrations.unavailable = false;
    }
}

// Publishes fixes of whichever location kind as Location, and passes other notifications through
// under their own kind.
void Provider::forwardNotification(Notification n, const NotificationData& data) {
    if (!Machine::isLocationNotification(n)) {
        notifyClientsWithData(n, data, true);
        return;
    }
    const QJDaemonLocation& l = data.location;
    // A source may send the same fix under several kinds. If it comes as Location and then, with
    // equal time, coordinate and accuracy, as LocationFine, the second is dropped. The same values
    // under the same kind again are published, because the kinds must differ for a drop.
    if (fLastPublished && fLastPublishedKind != n && fLastPublished->timestamp == l.timestamp &&
        fLastPublished->coordinate.latitude == l.coordinate.latitude &&
        fLastPublished->coordinate.longitude == l.coordinate.longitude &&
        fLastPublished->horizontalAccuracy == l.horizontalAccuracy)
        return; // already published, as the kind the source sent first
    // Only published fixes are remembered. A dropped copy leaves the first kind in place, so a
    // third copy under yet another kind is dropped as well.
    fLastPublished = l;
    fLastPublishedKind = n;
    notifyClientsWithData(kNotificationLocation, data, true);
}

void Provider::setMotionAlarmRegistration(bool enable) {
    if (!fRemoteMotionAlarm)
        return;
    // The machine asks again at every fix; the alarm holds one registration of ours either way, so only
    // a change is sent (each send is a hop to the alarm's silo).
    if (fMotionAlarmRegistered == enable)
        return;
    // Recorded before sending, as the state last asked for; no reply from the alarm is awaited.
    fMotionAlarmRegistered = enable;
    if (enable)
        fRemoteMotionAlarm->registerClientForRemoteMotionAlarm(nullptr);
    else
        fRemoteMotionAlarm->unregisterClientForRemoteMotionAlarm(nullptr);
}

void Provider::setStepCountRegistration(bool enable) {
    if (enable)
        QJ_COMMON_LOG(QJStreamingLog(), kPVLogTypeDefault, 2, "Turning on step count notifications");
    else
        QJ_COMMON_LOG(QJStreamingLog(), kPVLogTypeDefault, 2, "Turning off step count notifications");
    // In a daemon without the step count service there is no client. The machine may still ask,
    // and the request ends here after the log line.
    if (!fStepCountClient)
        return;
    if (enable)
        fStepCountClient->registerForNotification(
            QJStepCountNotifier_Type::kNotificationExtendedStepCountUpdate);
    else
        fStepCountClient->unregisterForNotification(
            QJStepCountNotifier_Type::kNotificationExtendedStepCountUpdate);
}

// Each call wraps a new silo timer, and the machine owns the wrapper. Destroying the wrapper
// invalidates the timer.
std::unique_ptr<Provider::Machine::Timer> Provider::createTimer() {
    return std::make_unique<TimerWrapper>(universe()->silo()->newTimer());
}

void Provider::onSourceNotification(Machine::LocationSource source, Notification n,
                                    const NotificationData& data) {
    // The sources' callbacks have to arrive on the provider's silo; the lock below is taken in
    // addition to that.
    universe()->silo()->assertInside();
    MutexLock lock(mutex());
    fReceivedLog.log(QJStreamingLog(), kPVLogTypeDebug,
                     "{\"msg%{public}.0s\":\"#Stream Received notification\", \"notification\":%{public}d}",
                     "", static_cast<int>(n));
    // What the machine decides after forwarding (the sources' registrations, the motion alarm's) runs
    // after the fix's way to the apps (its publication names the relaying client's hop), on its thread.
    const PVDispatchDeferOtherHops defer;
    // Locals go in reverse order, so the deferral ends after the machine has returned but while
    // the mutex is still held.
    fMachine->handleLocationNotification(source, n, data, PVAbsoluteTimeGetCurrent());
}

void Provider::onLocalLocationNotification(int, const Notification& n, const NotificationData& data,
                                           void* context) {
    // The context is the pointer given to Client::create in the constructor. Each source has its
    // own callback, so the origin of a fix follows from which function runs and is not read from
    // the data.
    auto* self = static_cast<Provider*>(context);
    const QJNotificationEntry entry("QJStreamingAwareLocationProvider::onLocalLocationNotification",
                                    *self->universe()->silo(), self);
    self->onSourceNotification(Machine::kLocal, n, data);
}

void Provider::onStreamedLocationNotification(int, const Notification& n, const NotificationData& data,
                                              void* context) {
    auto* self = static_cast<Provider*>(context);
    const QJNotificationEntry entry("QJStreamingAwareLocationProvider::onStreamedLocationNotification",
                                    *self->universe()->silo(), self);
    self->onSourceNotification(Machine::kRemote, n, data);
}

void Provider::onMotionStateMediatorNotification(int, const QJMotionStateMediator_Type::Notification& n,
                                                 const QJMotionStateMediator_Type::NotificationData& data,
                                                 void* context) {
    auto* self = static_cast<Provider*>(context);
    const QJNotificationEntry entry("QJStreamingAwareLocationProvider::onMotionStateMediatorNotification",
                                    *self->universe()->silo(), self);
    if (n != QJMotionStateMediator_Type::kNotificationMotionOverride)
        return;
    MutexLock lock(self->mutex());
    PVLOG_DEFAULT(QJStreamingLog(), "#Stream Received motion mediator notification");
    const auto& motionOverride = data.motionOverride;
    // The workout type counts only in state 1. State 1 with type 5 reaches the machine as 5; type
    // 5 in another state reaches it as 0.
    self->fMachine->handleWorkoutChange(motionOverride.state == 1 ? motionOverride.workoutType : 0,
                                        PVAbsoluteTimeGetCurrent());
}

void Provider::onStepCountNotification(int, const QJStepCountNotifier_Type::Notification&,
                                       const QJStepCountNotifier_Type::NotificationData& data,
                                       void* context) {
    auto* self = static_cast<Provider*>(context);
    const QJNotificationEntry entry("QJStreamingAwareLocationProvider::onStepCountNotification",
                                    *self->universe()->silo(), self);
    MutexLock lock(self->mutex());
    PVLOG_DEFAULT(QJStreamingLog(), "#Stream Received step count notification");
    // The kind is not checked, since the client registers for the extended update alone and
    // data.extended is the part that goes with it.
    self->fMachine->handleStepCount(data.extended, PVAbsoluteTimeGetCurrent());
}

void Provider::onManagerNotification(int, const QJClientManager_Type::Notification& n,
                                     const QJClientManager_Type::NotificationData&, void* context) {
    auto* self = static_cast<Provider*>(context);
    const QJNotificationEntry entry("QJStreamingAwareLocationProvider::onManagerNotification",
                                    *self->universe()->silo(), self);
    // Either event can make stored fixes wrong for the clients that follow, so the cached
    // locations are dropped.
    if (n == QJClientManager_Type::kNotificationClientsReset ||
        n == QJClientManager_Type::kNotificationLocationServicesEnabledStatus)
        self->clearCachedLocations();
}

// --- timer wrapper

Provider::TimerWrapper::TimerWrapper(std::shared_ptr<QJTimer> timer)
    : fTimer(std::move(timer)), fFireTime(std::numeric_limits<double>::max()) {
    // The handler captures a bare this, which is why the destructor invalidates the timer. The
    // largest double serves throughout as the fire time for never.
    fTimer->setHandler([this] {
        QJCallbackProfilerSetName("QJStreamingAwareLocationProvider::onTimer");
        // The state is cleared before the handler is called, so that the handler can set a new
        // time and enable the timer again. Clearing it afterwards would wipe out that new setting.
        fFireTime = std::numeric_limits<double>::max();
        fEnabled = false;
        if (fHandler)
            fHandler(PVAbsoluteTimeGetCurrent());
    });
}

Provider::TimerWrapper::~TimerWrapper() {
    fTimer->invalidate();
}

// While disabled, this only stores the time. After a firing the timer is disabled, so
// setFireTime(130) alone arms nothing; the following enable() arms it for 130.
void Provider::TimerWrapper::setFireTime(double time) {
    fFireTime = time;
    if (fEnabled)
        fTimer->setNextFireTime(time);
}

void Provider::TimerWrapper::setHandler(std::function<void(double)> handler) {
    fHandler = std::move(handler);
}

// Arms the stored time. If none was set since creation or the last firing, that is the largest
// double and the timer stays idle.
void Provider::TimerWrapper::enable() {
    fEnabled = true;
    fTimer->setNextFireTime(fFireTime);
}

// fFireTime is kept, so a later enable() without a new time arms the old one again, even if it has
// passed meanwhile.
void Provider::TimerWrapper::disable() {
    fEnabled = false;
    fTimer->setNextFireTime(std::numeric_limits<double>::max());
}

// --- service object

QJStreamingAwareLocationProviderAdapter::QJStreamingAwareLocationProviderAdapter()
    : QJLocationProviderAdapter(&QJStreamingAwareLocationProviderProtocol::protocolDescriptor(),
                                &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJStreamingAwareLocationProviderAdapter::~QJStreamingAwareLocationProviderAdapter() {
    // Moves the last owning reference of this object into the block, so the provider and its
    // clients are let go on the silo that their callbacks use.
    if (fProvider)
        getSilo()->async([provider = std::move(fProvider)] {});
}

QJSiloRef QJStreamingAwareLocationProviderAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJStreamingAwareLocationProviderSilo");
    return sSilo;
}

void QJStreamingAwareLocationProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJStreamingAwareLocationProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJStreamingAwareLocationProviderAdapter>(
        "QJStreamingAwareLocationProviderAdapter");
}

void QJStreamingAwareLocationProviderAdapter::setMachineFactoryForTesting(
    std::unique_ptr<QJStreamingAwareLocationProviderStateMachine> (*factory)()) {
    sMachineFactory = factory;
}

void QJStreamingAwareLocationProviderAdapter::beginService() {
    // Later starts keep the existing provider and its machine with all its state; neither the
    // factory nor the platform choice is consulted again.
    const bool first = !fProvider;
    if (first)
        fProvider = std::make_shared<QJStreamingAwareLocationProvider>(
            universe(),
            sMachineFactory ? sMachineFactory() : QJStreamingAwareLocationProvider::machineForPlatform());
    // The provider is attached as notifier before connect registers this object with the motion
    // alarm, so a motion update finds it in place.
    setAdaptedNotifier(fProvider.get());
    PV_ASSERT(nullptr != notifier() && "__null != self.notifier");
    if (first)
        fProvider->connect(std::static_pointer_cast<QJIntersiloProxyDelegateProtocol>(shared_from_this()));
}

void QJStreamingAwareLocationProviderAdapter::endService() {
    if (fProvider)
        fProvider->shutdown();
}

void QJStreamingAwareLocationProviderAdapter::takeAccuracyEnablementAssertionForClientWithDesiredAccuracy(
    std::string client, double desiredAccuracy) {
    if (fProvider)
        fProvider->takeAccuracyEnablementAssertion(client, desiredAccuracy);
}

void QJStreamingAwareLocationProviderAdapter::releaseAccuracyEnablementAssertionForClient(
    std::string client) {
    if (fProvider)
        fProvider->releaseAccuracyEnablementAssertion(client);
}

void QJStreamingAwareLocationProviderAdapter::remoteDeviceMotionUpdateAtTime(int32_t motion, double time) {
    // The alarm's word: a value outside the three known ones counts as unknown.
    const auto detected = motion == kMotionMoving || motion == kMotionNotMoving
                              ? static_cast<MotionDetected>(motion)
                              : kMotionUnknown;
    // A motion value replaced by unknown still goes to the machine, together with its original
    // time.
    if (fProvider)
        fProvider->remoteDeviceMotionUpdate(detected, time);
}
