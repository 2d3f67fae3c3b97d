/*
 * Republishes the location controller's propagated accessory fixes as the provider's own and
 * reports the location unavailable once they stop. A registration for kNotificationLocation leads
 * to startLocation, which subscribes to the controller; its notifications come back through the
 * static callbacks to onLocationNotification, where unfiltered fixes feed fLastFixes and the
 * screener, while propagated ones go to the clients and push the unavailability timer back.
 * Methods holding the mutex call others that take it again, so it has to be recursive. The adapter
 * creates the provider in beginService and shuts it down in endService.
 */
#include "Daemon/Positioning/Accessory/QJAccessoryLocationProvider.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Odometer/QJGnssOdometer.h"
#include "Daemon/Shared/LocationController/QJLocationControllerAdapter.h"
#include "Daemon/Shared/TimeManager/QJTimeManagerProtocol.h"
#include "Daemon/Shared/TimeManager/QJTimeManager_Type.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace QJLocationProvider_Type;

namespace {

PVLogRef accessoryLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Accessory");
    return log;
}
PVLogRef deprecatedLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Location_deprecated");
    return log;
}

// __VA_OPT__ drops the comma when a call passes a format alone, so ACC_LOG works with and without
// arguments.
#define ACC_LOG(format, ...)                                                                                 \
    QJ_COMMON_LOG(accessoryLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

// Both the directory check and nmeaPipePath() resolve this constant through PVRoot::path, so the
// directory that is checked is the one the pipe is opened in.
constexpr const char* kNmeaDirectory = "/var/run/vantaged/nmea";

// The context is the raw provider pointer given to Client::create, so the provider has to outlive
// its clients; shutdown() drops them.
void onControllerCallback(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<QJAccessoryLocationProvider*>(context)->onLocationNotification(n, data);
}

// Only the second member of the data is passed on; onClientManagerNotification takes it as the
// status.
void onManagerCallback(int, const QJClientManager_Type::Notification& n,
                       const QJClientManager_Type::NotificationData& data, void* context) {
    static_cast<QJAccessoryLocationProvider*>(context)->onClientManagerNotification(n, data.second);
}

void onTimeCallback(int, const QJTimeManager_Type::Notification& n,
                    const QJTimeManager_Type::NotificationData&, void* context) {
    static_cast<QJAccessoryLocationProvider*>(context)->onTimeNotification(n);
}

void onEphemerisUpdated(QJFileUpdate*, QJFileUpdate::UpdateStatus, void*) {
    // No download source is ever set: the accessory transport that would take the file is not part of
    // this system.
}

// The pipe's directory below the root, made 0700 and checked to be ours and private: the pipe is never
// opened in a directory that someone else can swap a link into.
bool privateDirectory(const std::string& directory) {
    std::string error;
    if (!PVRoot::makeDirectories(directory, 0700, &error)) {
        ACC_LOG("could not create path %{public}s", directory.c_str());
        return false;
    }
    // Success above does not prove the mode or owner of a directory that already existed, hence
    // this check. lstat does not follow a link in the last component, so a link fails S_ISDIR. The
    // mask finds any group or other permission: 0750 & 0077 is 0050 and is refused, 0700 gives 0
    // and passes.
    struct stat st {};
    if (lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0077) != 0) {
        ACC_LOG("#Warning nmea pipe directory %{public}s is not private; not opening the pipe",
                directory.c_str());
        return false;
    }
    return true;
}

} // namespace

QJAccessoryLocationProvider::QJAccessoryLocationProvider(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJLocationProvider("accessory", std::move(universe)) {
    // Created with a fire date of never, the timer stays idle until sendPropagatedLocation() sets
    // a date. Its block holds a plain this, which is why shutdown() and the destructor both
    // invalidate it.
    fUnavailableTimer =
        PVRunLoopTimer::create(kPVRunLoopTimerNever, kPVRunLoopTimerNever, 0, [this](PVRunLoopTimer&) {
            // The block waits for the silo to run its work; entered from the silo itself, it would
            // wait for itself.
            this->universe()->silo()->assertOutside();
            this->universe()->silo()->sync([this] { onLocationUnavailableTimer(); });
        });
    if (PVRunLoopRef loop = QJCommonGetRunLoop())
        loop->addTimer(fUnavailableTimer, kPVRunLoopCommonModes);

    fEphemerisUpdate = std::make_unique<QJFileUpdate>(this->universe(), &onEphemerisUpdated, this);
    fEphemerisDirectory = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    // The empty() test has to come first, since back() is undefined on an empty string. A store
    // path of "/a/b" and one of "/a/b/" both end as "/a/b/ephemeris/".
    if (!fEphemerisDirectory.empty() && fEphemerisDirectory.back() != '/')
        fEphemerisDirectory += '/';
    fEphemerisDirectory += "ephemeris/";
    // A failure is only logged; the provider is still built and its other work does not depend on
    // this directory.
    if (!QJCommonMakeDirectories(fEphemerisDirectory.c_str(), geteuid(), getegid()))
        ACC_LOG("could not create path %{public}s", fEphemerisDirectory.c_str());

    fGnssOdometer = std::make_unique<QJGnssOdometer>();
    fLocationController =
        QJLocationController_Type::Client::create(&onControllerCallback, this, this->universe());
    fTimeClient = QJTimeManager_Type::Client::create(&onTimeCallback, this, this->universe());
    // Registered through the local pointer before the move: the field keeps only the base type,
    // and all that is done with it later is its release in shutdown().
    auto manager = QJClientManager_Type::Client::create(&onManagerCallback, this, this->universe());
    manager->registerForNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    fClientManager = std::move(manager);
    // In an isolated universe fTimeManager stays null, and onTimeNotification() then treats the
    // reference time as absent.
    if (!this->universe()->isIsolated())
        fTimeManager = this->universe()->vendor()->proxyForService<QJTimeManagerProtocol>("QJTimeManager");

    QJDaemonSettings::instance()->getExact("GraniteNmeaPipeEnabled", fNmeaPipeEnabled);
    bool screening = false;
    QJDaemonSettings::instance()->getExact("EnableAccessoryNMEAScreening", screening);
    ACC_LOG("EnableAccessoryNMEAScreening,%d", screening ? 1 : 0);
    fScreener.setEnabled(screening);
    // Puts the screener's four references into their "no fix" state, so screening starts without
    // any external location.
    fScreener.reset();
}

// Covers a provider destroyed without shutdown() or stopLocation(): the timer must not call into a
// dead object, and a pipe still open would leak its descriptor.
QJAccessoryLocationProvider::~QJAccessoryLocationProvider() {
    if (fUnavailableTimer)
        fUnavailableTimer->invalidate();
    if (fNmeaPipe >= 0)
        ::close(fNmeaPipe);
}

void QJAccessoryLocationProvider::shutdown() {
    QJLocationProvider::shutdown();
    MutexLock lock(mutex());
    if (fEphemerisUpdate)
        fEphemerisUpdate->cancelUpdate();
    // Once the pointer is released, setUnavailableTimer() does nothing and
    // unavailableTimerFireDate() answers never, so a late call after shutdown stays harmless to
    // the timer.
    if (fUnavailableTimer) {
        fUnavailableTimer->invalidate();
        fUnavailableTimer.reset();
    }
    fLocationController.reset();
    fClientManager.reset();
    fTimeClient.reset();
    fTimeManager.reset();
}

// The base class records the registration before startLocation() runs, because startLocation()
// sends a notification at once. Other kinds start nothing.
bool QJAccessoryLocationProvider::registerForNotificationInternal(Notification n) {
    QJLocationProvider::registerForNotificationInternal(n);
    if (n == kNotificationLocation)
        startLocation();
    return true;
}

bool QJAccessoryLocationProvider::unregisterForNotificationInternal(Notification n) {
    QJLocationProvider::unregisterForNotificationInternal(n);
    if (n == kNotificationLocation)
        stopLocation();
    return true;
}

bool QJAccessoryLocationProvider::isAccessoryConnected() {
    MutexLock lock(mutex());
    return fAccessoryConnected;
}

std::string QJAccessoryLocationProvider::nmeaPipePath() {
    return PVRoot::path(kNmeaDirectory) + "/pty.nmea";
}

int QJAccessoryLocationProvider::nmeaPipeDescriptor() {
    MutexLock lock(mutex());
    return fNmeaPipe;
}

// Copies the fix while the lock is held, since the entry can be overwritten by the next unfiltered
// fix. When the type has no entry, out is left as it was.
bool QJAccessoryLocationProvider::lastFixOfType(int32_t type, QJDaemonLocation& out) {
    MutexLock lock(mutex());
    const QJLastLocationByType::Entry* entry = fLastFixes.entryOfType(type);
    if (!entry)
        return false;
    out = entry->location;
    return true;
}

PVAbsoluteTime QJAccessoryLocationProvider::unavailableTimerFireDate() const {
    return fUnavailableTimer ? fUnavailableTimer->nextFireDate() : kPVRunLoopTimerNever;
}

void QJAccessoryLocationProvider::setUnavailableTimer(PVAbsoluteTime fireDate) {
    if (fUnavailableTimer)
        fUnavailableTimer->setNextFireDate(fireDate);
}

void QJAccessoryLocationProvider::startLocation() {
    MutexLock lock(mutex());
    // The flags keep a repeated start from registering twice with the controller, and tell
    // stopLocation() which registrations to undo.
    if (fLocationController && !fUnfilteredRegistered) {
        fLocationController->registerForNotification(kNotificationLocationUnfiltered);
        ACC_LOG("registered for unfiltered location notifications");
        fUnfilteredRegistered = true;
    }
    if (fLocationController && !fPropagatedRegistered) {
        fLocationController->registerForNotification(kNotificationLocationPropagated);
        ACC_LOG("registered for propagated location notifications");
        fPropagatedRegistered = true;
    }
    // Clients begin from a declared unavailable state, which lasts until the first propagated fix.
    // The timer is not armed here, so without such a fix there is no second announcement from it.
    notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, true);
    openNmeaPipe();
}

void QJAccessoryLocationProvider::stopLocation() {
    MutexLock lock(mutex());
    // Parks the timer first, so that a fix received just before the stop does not lead to an
    // unavailable notification seconds later.
    setUnavailableTimer(kPVRunLoopTimerNever);
    // The bystander and reference-time registrations are never made here (no accessory transport): these
    // reach the notifiers' unknown-registration path only.
    if (fLocationController)
        fLocationController->unregisterForNotification(kNotificationLocationBystander);
    if (fTimeClient)
        fTimeClient->unregisterForNotification(QJTimeManager_Type::kNotificationReferenceTime);
    if (fLocationController && fUnfilteredRegistered) {
        fLocationController->unregisterForNotification(kNotificationLocationUnfiltered);
        ACC_LOG("unregistered for unfiltered location notifications");
    }
    if (fLocationController && fPropagatedRegistered) {
        fLocationController->unregisterForNotification(kNotificationLocationPropagated);
        ACC_LOG("unregistered for propagated location notifications");
    }
    // Cleared so that the next startLocation() registers again.
    fUnfilteredRegistered = fPropagatedRegistered = false;
    closeNmeaPipe();
}

void QJAccessoryLocationProvider::onTimeNotification(int32_t kind) {
    universe()->silo()->assertInside();
    if (kind != QJTimeManager_Type::kNotificationReferenceTime)
        return;
    // Asked without the provider's lock: the answer comes from the time manager's silo.
    const std::optional<QJTimeManager_Type::ReferenceTime> reference =
        fTimeManager ? fTimeManager->syncgetReferenceTime() : std::nullopt;
    // The value is empty both when there is no time manager and when the manager has no reference
    // time to give.
    if (!reference)
        ACC_LOG("#Warning no reference time available, not sending reference time");
}

void QJAccessoryLocationProvider::openNmeaPipe() {
    MutexLock lock(mutex());
    // A pipe that is already open is kept; opening again would overwrite fNmeaPipe and leak the
    // earlier descriptor.
    if (!fNmeaPipeEnabled || fNmeaPipe >= 0)
        return;
    // Below the root in a private directory, 0600, never through a link: a fixed path in a shared
    // directory, created as root, would let anyone aim it at another file.
    if (!privateDirectory(PVRoot::path(kNmeaDirectory)))
        return;
    const std::string path = nmeaPipePath();
    // O_NOFOLLOW makes the open fail if the last component is a link, O_NONBLOCK keeps a pipe from
    // stalling the silo, and O_CLOEXEC keeps the descriptor out of programs started by exec. The
    // mode 0600 applies only when this call creates the file.
    fNmeaPipe = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fNmeaPipe < 0) {
        // errno is saved before anything else runs, as the logging could change it. The negative
        // descriptor left behind lets the next startLocation() try again.
        const int error = errno;
        ACC_LOG("Unable to open nmea fifo FD %d %{public}s.", fNmeaPipe, strerror(error));
    }
}

void QJAccessoryLocationProvider::closeNmeaPipe() {
    MutexLock lock(mutex());
    if (fNmeaPipe >= 0) {
        ::close(fNmeaPipe);
        // Back to -1 so that neither a second close nor the destructor closes a number the system
        // may have given to another file since.
        fNmeaPipe = -1;
    }
}

void QJAccessoryLocationProvider::onLocationNotification(Notification n, const NotificationData& data) {
    MutexLock lock(mutex());
    switch (n) {
    case kNotificationLocationUnfiltered: {
        // Both receivers filter for themselves: fLastFixes drops accessory and zero-coordinate
        // fixes, and the screener ignores the fix while it is disabled.
        fLastFixes.recordLastLocationByType(data.location);
        fScreener.updateExternalLocation(data);
        break;
    }
    case kNotificationLocationPropagated:
        sendPropagatedLocation(data);
        break;
    case kNotificationLocation:
    case kNotificationLocationFine:
    case kNotificationLocationCoarse:
    case kNotificationLocationBystander:
        // The reference location for an accessory: no accessory transport here to hand it to.
        break;
    default:
        ACC_LOG("#Warning received an unknown location notification %d", static_cast<int>(n));
        break;
    }
}

void QJAccessoryLocationProvider::sendPropagatedLocation(const NotificationData& data) {
    // Only an accessory fix whose coordinates the matcher propagated goes further; anything else
    // is dropped without touching the timer, so it does not count as a sign of life.
    const QJDaemonLocation& l = data.location;
    if (l.type != kQJLocationTypeAccessory || !data.locationPrivate.isMatcherPropagatedCoordinates)
        return;
    static constexpr const char* kFormat =
        "Type,%s,Pos,%d,%+.10f,%+.10f,Accuracy,%.3f,Speed,%.2f,Course,%.2f,"
        "timestampGps,%.2lf,GgaOnly,integrity,%d";
    // Tested first so that the format string, with its added newline, is built only when this log
    // is enabled.
    if (QJCommonLogIsEnabled(kQJCommonLogCategoryLocation, 2))
        QJCommonLogWrite("LOCATION", 1, 1, 2, __PRETTY_FUNCTION__, (std::string(kFormat) + "\n").c_str(),
                         "QJ-AccessoryPropagated", 1, +l.coordinate.latitude, +l.coordinate.longitude,
                         +l.horizontalAccuracy, +l.speed, +l.course, data.locationPrivate.timestampGps,
                         static_cast<int>(l.integrity));
    // Carries the same fields in the same order as kFormat, but with privacy marks that hide the
    // coordinates; a change to the fields has to be made in both formats.
    PVLOG_DEFAULT(
        deprecatedLog(),
        "Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,Speed,%.2f,Course,%.2f,"
        "timestampGps,%.2lf,GgaOnly,integrity,%d",
        "QJ-AccessoryPropagated", 1, +l.coordinate.latitude, +l.coordinate.longitude, +l.horizontalAccuracy,
        +l.speed, +l.course, data.locationPrivate.timestampGps, static_cast<int>(l.integrity));
    MutexLock lock(mutex());
    notifyClientsWithData(kNotificationLocation, data, false);
    // Each fix replaces the fire date rather than adding one. With fixes at 100 s and 103 s the
    // date moves from 105 to 108, and clients hear of unavailability at 108 if nothing more
    // arrives.
    setUnavailableTimer(PVAbsoluteTimeGetCurrent() + kUnavailableDelay);
}

void QJAccessoryLocationProvider::onLocationUnavailableTimer() {
    QJCallbackProfilerSetName("QJAccessoryLocationProvider::onLocationUnavailableTimer");
    MutexLock lock(mutex());
    notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, true);
    // One silence gives one notification: the timer stays parked until the next propagated fix
    // arms it again.
    setUnavailableTimer(kPVRunLoopTimerNever);
}

void QJAccessoryLocationProvider::onClientManagerNotification(int32_t kind, int32_t status) {
    MutexLock lock(mutex());
    // Any status other than 1 clears the screener's references, so positions gathered before the
    // change are not kept as references. A status of 1 leaves them in place.
    if (kind == QJClientManager_Type::kNotificationLocationServicesEnabledStatus && status != 1) {
        fScreener.reset();
        ACC_LOG("Screener reset");
    }
}

// ---- QJAccessoryLocationProviderAdapter ----

namespace {
struct WorkingObject {
    std::shared_ptr<QJAccessoryLocationProvider> provider;
};
// The holder is allocated once and never deleted, so the provider in it is not destroyed by static
// destructors at process exit.
WorkingObject& workingObject() {
    static auto* object = new WorkingObject();
    return *object;
}
} // namespace

QJAccessoryLocationProviderAdapter::QJAccessoryLocationProviderAdapter()
    : QJLocationProviderAdapter(&QJAccessoryLocationProviderProtocol::protocolDescriptor(),
                                &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// The function's static gives the whole process a single silo, created on the first call.
QJSiloRef QJAccessoryLocationProviderAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJAccessoryLocationProviderSilo");
    return sSilo;
}

void QJAccessoryLocationProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

// Tests one bit of the provider mask and keeps the answer for the life of the process: a mask of
// 0x31 gives 0x10 and true, 0x0f gives 0 and false.
bool QJAccessoryLocationProviderAdapter::isSupported() {
    static const bool supported = (QJPlatformInfo::getProviders() & 0x10u) != 0;
    return supported;
}

void QJAccessoryLocationProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJAccessoryLocationProviderAdapter>("QJAccessoryLocationProviderAdapter");
}

void QJAccessoryLocationProviderAdapter::beginService() {
    WorkingObject& object = workingObject();
    // A provider ended with its vendor (a test's) is replaced; the daemon begins it once.
    if (!object.provider || object.provider->isShutdown())
        object.provider = std::make_shared<QJAccessoryLocationProvider>(universe());
    // The adapter gets a plain pointer; ownership stays with the working object, which has to hold
    // the provider as long as the adapter uses it.
    setAdaptedNotifier(object.provider.get());
    PV_ASSERT(nullptr != notifier() && "__null != self.notifier");
}

// The provider is shut down but stays in the working object. Its isShutdown() state is what makes
// the next beginService() build a new one.
void QJAccessoryLocationProviderAdapter::endService() {
    if (QJAccessoryLocationProvider* provider = adaptee())
        provider->shutdown();
}

// The cast holds because beginService() sets nothing but a QJAccessoryLocationProvider as the
// notifier; a null notifier stays null, and callers check for it.
QJAccessoryLocationProvider* QJAccessoryLocationProviderAdapter::adaptee() const {
    return static_cast<QJAccessoryLocationProvider*>(notifier());
}

// Without a provider the answer is false, and an empty reply is not called.
void QJAccessoryLocationProviderAdapter::fetchIsAccessoryConnectedWithReply(QJReply<void(bool)> reply) {
    const bool connected = adaptee() && adaptee()->isAccessoryConnected();
    if (reply)
        reply(connected);
}
