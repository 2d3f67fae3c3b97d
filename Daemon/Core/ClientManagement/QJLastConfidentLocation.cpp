/*
 * Keeps the most recent location fix that passes accuracy and coordinate tests, and hands it out
 * while it is young enough. Fixes arrive through onNewLocations, and update decides whether each
 * one replaces the cached fix. A batch also ends in an attempt to push the cached fix to the
 * notifier. fNotificationCount rations those pushes: enabling, disabling and querying each set it
 * to a different starting point. The cached location controller's notifications are only logged
 * and leave the cache alone.
 */
#include "Daemon/Core/ClientManagement/QJLastConfidentLocation.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

using namespace QJLocationProvider_Type;

namespace {

PVLogRef lclLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

#define LCL_LOG(format, ...) QJ_COMMON_LOG(lclLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

// The forgotten fix: invalid, time stamp 0.
QJDaemonLocation noLocation() {
    // Time stamp 0 lets a new fix stamped 0 or later pass the age test in
    // isPreviousLocationPreferred.
    QJDaemonLocation l;
    l.timestamp = 0;
    return l;
}

// 0, 0 is a legal latitude and longitude, so a range check alone would not reject it.
bool isNullIsland(const QJClientLocationCoordinate& c) {
    return QJCommonIsZeroCoordinate(c.latitude, c.longitude);
}

} // namespace

// Any services state other than 1 starts the object disabled. The notifier is a plain pointer that
// is not owned here and may be null.
QJLastConfidentLocation::QJLastConfidentLocation(std::shared_ptr<QJIntersiloUniverse> universe,
                                                 INotifier* notifier)
    : fUniverse(std::move(universe)), fNotifier(notifier),
      fEnabled(QJCommonGetLocationServicesEnabled() == 1), fLastConfidentLocation(noLocation()) {
    if (fUniverse && fUniverse->vendor() &&
        fUniverse->vendor()->isServiceEnabled("QJCachedLocationController")) {
        // this is passed as the raw callback context, so the registration must end before the
        // object does; the destructor sees to that.
        fCachedControllerClient =
            QJCachedLocationController_Type::Client::create(
                &QJLastConfidentLocation::onCachedLocationControllerNotification, this, fUniverse);
        fCachedControllerClient->registerForNotification(
            QJCachedLocationController_Type::kNotificationCachedLocationControllerStateUpdate);
    }
}

QJLastConfidentLocation::~QJLastConfidentLocation() {
    if (fCachedControllerClient) {
        fCachedControllerClient->unregisterForNotification(
            QJCachedLocationController_Type::kNotificationCachedLocationControllerStateUpdate);
        fCachedControllerClient.reset();
    }
}

void QJLastConfidentLocation::onNewLocations(Notification kind, const NotificationData& data) {
    if (!fEnabled)
        return;
    // The range test relies on the enum keeping the single-fix kinds contiguous between these two
    // values. Single fixes update the cache without a push.
    if (kind >= kNotificationLocation && kind <= kNotificationLocationLeech) {
        update(data.location, false);
        return;
    }
    if (kind == kNotificationWifiLocationBatched) {
        // A missing batch counts as empty, yet the push below is still attempted with whatever is
        // cached.
        const uint32_t size = data.batchedLocations ? data.batchedLocations->count() : 0;
        LCL_LOG("Received kNotificationWifiLocationBatched, num,%{public}u,Size, %{public}lu",
                fNotificationCount, static_cast<unsigned long>(size));
        // Newest first: the first accepted entry ends the walk.
        for (uint32_t i = size; i-- > 0;) {
            if (update(data.batchedLocations->locationAt(i), true))
                break;
        }
        notifyConfidentLocationIfNecessary();
        return;
    }
    LCL_LOG("Received unknown notification %{public}d", static_cast<int>(kind));
}

// Both the reported and the raw coordinate must pass, and the accuracy bounds are inclusive.
bool QJLastConfidentLocation::isQualifiedAsConfident(const QJDaemonLocation& l) {
    // Written so that an accuracy that is not a number is not confident either.
    if (!(l.horizontalAccuracy >= 0 && l.horizontalAccuracy <= kMaximumAccuracy))
        return false;
    const QJClientLocationCoordinate coordinate = l.coordinate, raw = l.rawCoordinate;
    if (!QJCommonIsValidLatLon(coordinate.latitude, coordinate.longitude)) {
        LCL_LOG("Skipping new location with invalid coordinate");
        return false;
    }
    if (!QJCommonIsValidLatLon(raw.latitude, raw.longitude)) {
        LCL_LOG("Skipping new location with invalid rawCoordinate");
        return false;
    }
    if (isNullIsland(coordinate)) {
        LCL_LOG("Skipping new location with coordinate in null-island");
        return false;
    }
    if (isNullIsland(raw)) {
        LCL_LOG("Skipping new location with rawCoordinate in null-island");
        return false;
    }
    return true;
}

bool QJLastConfidentLocation::isPreviousLocationPreferred(const QJDaemonLocation& l, bool fromBatch) {
    double cachedTimestamp = fLastConfidentLocation.timestamp;
    // A cached stamp ahead of the clock would block genuine fixes until the clock caught up. With
    // 500 cached and the clock at 400, a fix stamped 399 would lose; after the reset it is
    // compared with -1 and passes.
    if (cachedTimestamp > PVAbsoluteTimeGetCurrent()) {
        LCL_LOG("#Warning Last confident location is in future, timestamp,%{public}.03lf", cachedTimestamp);
        fLastConfidentLocation = noLocation();
        cachedTimestamp = -1;
    }
    // A time stamp that is not a number counts as older: it must never replace a sound fix.
    if (!(l.timestamp >= cachedTimestamp)) {
        LCL_LOG("Skipping new location with an older timestamp,%{public}.03lf,cached,%{public}.03lf",
                +l.timestamp, cachedTimestamp);
        return true;
    }
    // An accurate cached fix holds its place for kPreferredInterval. Within that time a single fix
    // replaces it only if its own accuracy is also below kPreferredAccuracy, while a batched fix
    // never does.
    if (fLastConfidentLocation.horizontalAccuracy < kPreferredAccuracy &&
        l.timestamp - cachedTimestamp < kPreferredInterval &&
        (fromBatch || l.horizontalAccuracy >= kPreferredAccuracy)) {
        LCL_LOG("Skipping new location, since having recent more confident location");
        return true;
    }
    return false;
}

// True means the fix was stored, which is what ends the batch walk. Even a refused fix can empty
// the cache, because the preference test drops a cached fix from the future.
bool QJLastConfidentLocation::update(const QJDaemonLocation& l, bool fromBatch) {
    if (!isQualifiedAsConfident(l) || isPreviousLocationPreferred(l, fromBatch))
        return false;
    fLastConfidentLocation = l;
    return true;
}

bool QJLastConfidentLocation::isLastConfidentLocationValid() {
    const QJDaemonLocation& l = fLastConfidentLocation;
    if (l.horizontalAccuracy <= 0) {
        LCL_LOG("Last confident location not available");
        return false;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    // A fix aged exactly kMaximumAge is too old, and so is one whose time stamp is not a number.
    // It stays cached, so its time stamp still takes part in later comparisons.
    if (!(now < l.timestamp + kMaximumAge)) {
        LCL_LOG("Last confident location too old, maxAge = %{public}.1lf", kMaximumAge);
        return false;
    }
    // l refers to the cached fix itself, so the time stamp has to be logged before the reset
    // overwrites it.
    if (now < l.timestamp) {
        LCL_LOG("#Warning Last confident location is in future, timestamp,%{public}.03lf", +l.timestamp);
        fLastConfidentLocation = noLocation();
        return false;
    }
    return true;
}

void QJLastConfidentLocation::notifyConfidentLocationIfNecessary() {
    if (fNotificationCount > 1)
        return;
    // Counted before the validity check, so an attempt with nothing valid to send is used up too.
    // After enable with an empty cache the count goes from 0 to 1 silently, the next batch takes
    // it to 2 and may push, and later batches stay quiet.
    ++fNotificationCount;
    if (!isLastConfidentLocationValid())
        return;
    const QJDaemonLocation& l = fLastConfidentLocation;
    LCL_LOG(
        "Notifying cached location,num,%{public}u,accuracy,%{public}.01lf,timestamp,%{public}.03lf,lifespan,"
        "%{public}.04lf",
        fNotificationCount, +l.horizontalAccuracy, +l.timestamp, +l.lifespan);
    if (fNotifier)
        fNotifier->lastConfidentLocationNotification(l);
}

bool QJLastConfidentLocation::getLastConfidentLocation(QJDaemonLocation& out) {
    // A query, even one that fails, leaves room for exactly one more push attempt, made by the
    // next batch handled. out is written only on success.
    fNotificationCount = 1;
    if (!isLastConfidentLocationValid())
        return false;
    out = fLastConfidentLocation;
    return true;
}

void QJLastConfidentLocation::enable() {
    fEnabled = true;
    fNotificationCount = 0;
    notifyConfidentLocationIfNecessary();
}

void QJLastConfidentLocation::disable() {
    // 2 is past the limit in notifyConfidentLocationIfNecessary, so no push follows until enable
    // or a query lowers the count.
    fNotificationCount = 2;
    fEnabled = false;
    clear();
}

void QJLastConfidentLocation::clear() {
    fLastConfidentLocation = noLocation();
}

void QJLastConfidentLocation::onCachedLocationControllerNotification(
    int client, QJCachedLocationController_Type::Notification kind,
    const QJCachedLocationController_Type::NotificationData& data) {
    (void)client;
    if (kind == QJCachedLocationController_Type::kNotificationCachedLocationControllerStateUpdate)
        LCL_LOG("Received a kNotificationCachedLocationControllerStateUpdate notification, state, %{public}d",
                static_cast<int>(data.state));
    else
        LCL_LOG("Recieved unknown notification %{public}d", static_cast<int>(kind));
}

// Static entry point that recovers the object from the context. Dereferencing fUniverse is sound
// because the client is created only when the universe exists. The entry object lives until the
// member handler returns.
void QJLastConfidentLocation::onCachedLocationControllerNotification(
    int client, const QJCachedLocationController_Type::Notification& kind,
    const QJCachedLocationController_Type::NotificationData& data, void* context) {
    auto* self = static_cast<QJLastConfidentLocation*>(context);
    QJNotificationEntry entry("QJLastConfidentLocation::onCachedLocationControllerNotification",
                              *self->fUniverse->silo(), self);
    self->onCachedLocationControllerNotification(client, kind, data);
}
