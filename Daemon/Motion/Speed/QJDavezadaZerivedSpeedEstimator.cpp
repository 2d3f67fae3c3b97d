/*
 * Two paths share one object here. Location fixes enter through feedLocation, which compares each
 * Wi-Fi fix with the baseline in fPrevLoc and leaves a speed in fCurrentEstimate, using the scan
 * timer to ask for an extra fix when a fast speed needs confirming. Motion activities enter
 * through handleMotionStateNotification, which opens an episode, gathers hint timings while it
 * lasts, and on exit logs, submits and resets them. The paths meet in fHintsAvailable, which fixes
 * fill and the episode report sends. The state has no lock, so callbacks from elsewhere must be
 * moved to the silo first. Outgoing events, metrics and requests pass through External.
 */
#include "Daemon/Motion/Speed/QJDavezadaZerivedSpeedEstimator.h"

#include "Daemon/Core/PlatformInfo/QJPlatformAnswerOverride.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifiLocationUpdateRequest.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderProtocol.h"
#include "Daemon/Shared/Context/QJMotionStateProtocol.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/DiagnosticLog/PVDiagnosticLog.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/PVPlatformStatistics.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// The function-local static creates the log handle on first use, and later calls share it.
PVLogRef activityLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Activity");
    return log;
}

// __VA_OPT__ supplies the comma only when there are arguments, so a bare message such as
// "startWsbClient" compiles too.
#define VLOG(type, level, format, ...)                                                                       \
    QJ_COMMON_LOG(activityLog(), (type), (level), format __VA_OPT__(, ) __VA_ARGS__)

// Stands for "no value" in two places: as a fire time it pushes the scan timer out of reach, and
// as the latency of a hint that was not seen it loses every std::min against a real latency.
constexpr double kLargest = std::numeric_limits<double>::max();

// One shared object holds the platform's answer and any replacement for it, so an answer set
// through setSupportedForTesting is the one isSupported and create() consult.
QJPlatformAnswerOverride& supported() {
    static QJPlatformAnswerOverride sSupported(
        [] { return QJPlatformInfo::isPhone() && QJPlatformInfo::motionCaps().vehicularState(); });
    return sSupported;
}

// Log text only. snprintf cuts anything beyond the buffer, so extreme coordinate values shorten
// the line and do not overrun it.
std::string describe(const QJDaemonLocation& l) {
    char text[160];
    std::snprintf(text, sizeof text, "lat %.6f, lon %.6f, hacc %.1f, type %d, time %.1f",
                  l.coordinate.latitude, l.coordinate.longitude, l.horizontalAccuracy, int(l.type),
                  l.timestamp);
    return text;
}

// The clients take plain functions, so the estimator travels as the context pointer. It is the
// "this" passed to Client::create, which means the clients must be gone before the estimator is.
void onWifi(int, const QJWifiService_Type::Notification& n, const QJWifiService_Type::NotificationData& data,
            void* context) {
    static_cast<QJDavezadaZerivedSpeedEstimator*>(context)->onWifiServiceNotification(n, data);
}
void onMotion(int, const int32_t& n, const QJMotionActivity& activity, void* context) {
    static_cast<QJDavezadaZerivedSpeedEstimator*>(context)->onMotionStateNotification(n, activity);
}

PVTypeRef number(double value) {
    return PVNumber::createDouble(value);
}
PVTypeRef integer(int64_t value) {
    return PVNumber::createSInt64(value);
}

// An entry of the latency event as the event's log line shows it: "(null)" when it is not in the event.
std::string shown(const PVDictionary::Map& entries, const char* key) {
    const auto it = entries.find(key);
    const auto n = it == entries.end() ? nullptr : PVCast<PVNumber>(it->second);
    if (!n)
        return "(null)";
    // A value that is not a float type, or that fails to read as a double, is printed as an
    // integer; whole starts at 0, so there is a defined value to print in either case.
    char text[64];
    double real = 0;
    int64_t whole = 0;
    if (n->isFloatType() && n->getDouble(real))
        std::snprintf(text, sizeof text, "%g", real);
    else {
        n->getSInt64(whole);
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(whole));
    }
    return text;
}

} // namespace

// ---- the default external: the platform's analytics-event and metrics services, the Wi-Fi location
// provider and the motion state ----

void QJDavezadaZerivedSpeedEstimator::External::sendAnalyticsEvent(const std::string& name,
                                                                   const PVDictionaryRef& payload) {
    PVAnalytics::sendEvent(name, payload);
}

void QJDavezadaZerivedSpeedEstimator::External::postSimpleMetric(uint32_t metric) {
    mtx::postSimpleMetric(metric);
}

// The provider proxy is looked up on the first request and then kept. When the lookup finds
// nothing, the request is dropped with a log line and the next request looks again, so a service
// enabled later is still picked up.
void QJDavezadaZerivedSpeedEstimator::External::requestWifiLocationUpdate(
    const QJWifiLocationUpdateRequest& request) {
    if (!fWifiLocationProvider && fUniverse) {
        const auto& vendor = fUniverse->vendor();
        if (vendor && vendor->isServiceEnabled("QJWifiLocationProvider"))
            fWifiLocationProvider =
                vendor->proxyForService<QJWifiLocationProviderProtocol>("QJWifiLocationProvider");
    }
    if (!fWifiLocationProvider) {
        PVLOG_DEBUG(activityLog(), "VEHICULAR: no Wi-Fi location provider for the extra scan");
        return;
    }
    fWifiLocationProvider->requestLocationUpdateWithParameters(request);
}

// Without a proxy the reply is discarded uncalled, so a caller must not wait for it after a false
// result.
bool QJDavezadaZerivedSpeedEstimator::External::fetchVehicularFalsePositiveSuppressionStatus(
    const QJMotionActivity&, std::function<void(bool)> reply) {
    if (!fMotionStateProxy)
        return false;
    fMotionStateProxy->fetchVehicularFalsePositiveSuppressionStatusWithReply(
        QJReply<void(bool)>(std::move(reply)));
    return true;
}

// ---- construction ----

bool QJDavezadaZerivedSpeedEstimator::isSupported() {
    // The first call fetches the shared answer object and the second evaluates it.
    return supported()();
}

void QJDavezadaZerivedSpeedEstimator::setSupportedForTesting(std::function<bool()> answer) {
    supported().set(std::move(answer));
}

// The universe is checked here because the constructor dereferences it straight away. A missing
// universe is logged as a fault, while an unsupported device is an ordinary outcome and gets null
// without a log line.
std::unique_ptr<QJDavezadaZerivedSpeedEstimator>
QJDavezadaZerivedSpeedEstimator::create(std::shared_ptr<QJIntersiloUniverse> universe,
                                        std::unique_ptr<External> external) {
    if (!universe) {
        VLOG(kPVLogTypeFault, 0, "Invalid parameter not satisfying: %s", "universe");
        return nullptr;
    }
    if (!isSupported())
        return nullptr;
    return std::make_unique<QJDavezadaZerivedSpeedEstimator>(std::move(universe), std::move(external));
}

// A null external selects the default one. Registration runs inside the constructor, so
// notifications can be requested before the caller holds the pointer.
QJDavezadaZerivedSpeedEstimator::QJDavezadaZerivedSpeedEstimator(
    std::shared_ptr<QJIntersiloUniverse> universe, std::unique_ptr<External> external)
    : fUniverse(std::move(universe)),
      fExternal(external ? std::move(external) : std::make_unique<External>()) {
    // The default External finds the Wi-Fi provider through this pointer, so it has to be set
    // before the first scan request.
    fExternal->fUniverse = fUniverse;
    // The two display settings are read on internal builds only; elsewhere both flags stay false
    // and fMotionVehicular follows the system notification.
    if (QJPlatformInfo::isInternalBuild()) {
        auto settings = QJDaemonSettings::instance();
        settings->getExact("ShowActivityVehicular", fShowActivityVehicular);
        settings->getExact("ShowActivityVehicularMounted", fShowActivityVehicularMounted);
        VLOG(kPVLogTypeDefault, 2, "%s, %d, %s, %d", "ShowActivityVehicular", fShowActivityVehicular,
             "ShowActivityVehicularMounted", fShowActivityVehicularMounted);
    }
    registerForNotifications();
    // feedLocation uses the timer without a null check and relies on it being made here.
    fScanTimer = fUniverse->silo()->newTimer();
    fScanTimer->setHandler([this] { onScanTimer(); });
}

// The timer handler captures a bare "this", so the timer is invalidated before the members go
// away. fAlive is the last member declared and therefore the first destroyed, which makes the weak
// pointers held by pending blocks expire.
QJDavezadaZerivedSpeedEstimator::~QJDavezadaZerivedSpeedEstimator() {
    invalidate();
    if (fScanTimer)
        fScanTimer->invalidate();
}

// Stops the notifications and clears the estimate. The baseline fix and any open episode are left
// as they are. The destructor calls this again, so each step has to tolerate being repeated.
void QJDavezadaZerivedSpeedEstimator::invalidate() {
    unregisterForNotifications();
    invalidateSpeedEstimate();
}

double QJDavezadaZerivedSpeedEstimator::scanTimerFireTime() const {
    return fScanTimer ? fScanTimer->nextFireTime() : kQJTimerNever;
}

// Each service is optional: when the vendor does not have it enabled, its client stays null and
// the remaining registrations go ahead. The Wi-Fi client is made before startWsbClient, which
// registers through it.
void QJDavezadaZerivedSpeedEstimator::registerForNotifications() {
    const auto& vendor = fUniverse->vendor();
    if (vendor->isServiceEnabled("QJWifiService")) {
        fWifiServiceClient = QJWifiService_Type::Client::create(&onWifi, this, fUniverse);
        fWifiServiceClient->registerForNotification(QJWifiService_Type::kNotificationLinkStatus);
    }
    // Scan-cache notifications start on before the link state is known; the first link status that
    // reports an association turns them off.
    startWsbClient();
    if (vendor->isServiceEnabled("QJMotionState")) {
        fMotionStateClient = QJMotionState_Type::Client::create(&onMotion, this, fUniverse);
        fMotionStateClient->registerForNotification(QJMotionState_Type::kNotificationActivity);
        // The false-positive status comes back through the client's own delegate, on this silo.
        auto proxy = vendor->proxyForService<QJMotionStateProtocol>(QJMotionState_Type::kServiceName);
        if (proxy) {
            proxy->registerDelegate(fMotionStateClient->adapter(), fUniverse->silo());
            proxy->setDelegateEntityName("QJDavezadaZerivedSpeedEstimator");
            // Handing over the proxy is what makes the false-positive query possible. Without it
            // fetchVehicularFalsePositiveSuppressionStatus returns false and no false detections
            // are reported.
            fExternal->fMotionStateProxy = std::move(proxy);
        }
    }
    // The observer fires on a global queue, so it touches no member there and only posts to the
    // silo, which it holds through its own shared pointer. The weak token is tested inside the
    // posted block because the estimator may be destroyed between the post and the run.
    std::weak_ptr<bool> alive = fAlive;
    std::shared_ptr<QJSilo> silo = fUniverse->silo();
    fVehicularToken =
        PVNotify::observe(kVehicularStateChangedNotification, PVDispatchQueue::global(PVQoS::UserInteractive),
                          [this, alive, silo](PVNotifyToken) {
                              silo->async([this, alive] {
                                  if (alive.lock())
                                      handleVehicularStateChanged();
                              });
                          });
}

// stopWsbClient comes first since it unregisters through the Wi-Fi client that the next line
// destroys. The token is set to none after cancelling, so a second call does not cancel it twice.
void QJDavezadaZerivedSpeedEstimator::unregisterForNotifications() {
    stopWsbClient();
    fWifiServiceClient.reset();
    fMotionStateClient.reset();
    if (fVehicularToken != kPVNotifyTokenNone)
        PVNotify::cancel(fVehicularToken);
    fVehicularToken = kPVNotifyTokenNone;
}

// fWsbClientStartTime doubles as the "on" flag, so repeated link notifications with the same state
// register once. It is set even without a Wi-Fi client, which keeps start and stop paired.
void QJDavezadaZerivedSpeedEstimator::startWsbClient() {
    if (fWsbClientStartTime)
        return;
    if (fWifiServiceClient)
        fWifiServiceClient->registerWithInfo(QJWifiService_Type::kNotificationScanCache,
                                             QJWifiService_Type::RegInfo{3600, true, true});
    fWsbClientStartTime = PVAbsoluteTimeGetCurrent();
    VLOG(kPVLogTypeDefault, 2, "startWsbClient");
}

void QJDavezadaZerivedSpeedEstimator::stopWsbClient() {
    if (!fWsbClientStartTime)
        return;
    // Only the scan-cache registration is dropped. Link status stays registered, as it is the
    // signal that turns the scan cache on again after the association ends.
    if (fWifiServiceClient)
        fWifiServiceClient->unregisterForNotification(QJWifiService_Type::kNotificationScanCache);
    fWsbClientStartTime.reset();
    VLOG(kPVLogTypeDefault, 2, "stopWsbClient");
}

void QJDavezadaZerivedSpeedEstimator::updateWsbClient(bool associated) {
    if (associated)
        stopWsbClient();
    else
        startWsbClient();
}

void QJDavezadaZerivedSpeedEstimator::onWifiServiceNotification(
    QJWifiService_Type::Notification n, const QJWifiService_Type::NotificationData& data) {
    if (n == QJWifiService_Type::kNotificationLinkStatus) {
        const bool associated = QJWifiService_Type::isAssociated(data.associatedState);
        VLOG(kPVLogTypeDefault, 2, "VEHICULAR: wifi associated state, %d", associated);
        // Associated means scan-cache notifications off, not associated means on.
        updateWsbClient(associated);
    } else if (n == QJWifiService_Type::kNotificationScanCache) {
        VLOG(kPVLogTypeDefault, 2, "VEHICULAR: notification ScanCache received %d", static_cast<int>(n));
    } else {
        VLOG(kPVLogTypeError, 0, "VEHICULAR: received unhandled WifiService notification %d",
             static_cast<int>(n));
    }
}

void QJDavezadaZerivedSpeedEstimator::onMotionStateNotification(int32_t n, const QJMotionActivity& activity) {
    if (n == QJMotionState_Type::kNotificationActivity)
        handleMotionStateNotification(activity);
    else
        VLOG(kPVLogTypeError, 0, "VEHICULAR: received unhandled notification %d", n);
}

// Any other value of the system state, such as 7, reads as 0, so callers need to handle just three
// results.
int QJDavezadaZerivedSpeedEstimator::vehicularState() {
    const uint64_t state = PVNotify::getState(kVehicularStateNotification);
    return state == 1 ? 1 : state == 2 ? 2 : 0;
}

void QJDavezadaZerivedSpeedEstimator::handleVehicularStateChanged() {
    // With this setting on, fMotionVehicular is derived from the motion activity and its mounted
    // state, so the system notification must not overwrite it.
    if (fShowActivityVehicularMounted)
        return;
    fMotionVehicular = vehicularState() == 2;
    // The status display has no face here (updateStatusBarLabel does nothing).
}

// Runs after a first vehicular speed was seen. The fix it asks for is meant to arrive late enough
// to count as the confirming one in feedLocation.
void QJDavezadaZerivedSpeedEstimator::onScanTimer() {
    VLOG(kPVLogTypeDefault, 2, "VEHICULAR: start extra scan");
    fExternal->requestWifiLocationUpdate(QJWifiLocationUpdateRequest(
        QJWifiLocationUpdateRequest::kTypeClientUpdate, true, PVAbsoluteTimeGetCurrent()));
}

// ---- speed from Wi-Fi fixes ----

bool QJDavezadaZerivedSpeedEstimator::feedLocation(const QJDaemonLocation& fix) {
    VLOG(kPVLogTypeDebug, 2, "VEHICULAR: leeched location, %s", describe(fix).c_str());
    // The available hints are noted before any check, so a GPS fix, or a Wi-Fi fix that is
    // rejected below, still counts as a source that was available during the episode.
    if (fix.type == kQJLocationTypeGPS)
        fHintsAvailable |= QJMotionActivity::kHintGps;
    else if (fix.type == kQJLocationTypeWifi)
        fHintsAvailable |= QJMotionActivity::kHintWifi;
    if (fix.type != kQJLocationTypeWifi) {
        VLOG(kPVLogTypeDefault, 2, "VEHICULAR: disqualified leeched location, type, %d", int(fix.type));
        return false;
    }
    // An equal timestamp is rejected like an older one, so elapsed time is positive from here on.
    // This exit and the type check above leave the current estimate in place, unlike the later
    // rejections.
    if (fPrevLoc && !(fPrevLoc->timestamp < fix.timestamp)) {
        VLOG(kPVLogTypeDefault, 2, "VEHICULAR: location timestamp out of order");
        return false;
    }
    // NaN accuracy or time disqualifies like a value out of range.
    if (!(fix.horizontalAccuracy <= kMaximumAccuracy)) {
        VLOG(kPVLogTypeDefault, 2, "VEHICULAR: disqualified leeched location, horizontal accuracy, %f",
             fix.horizontalAccuracy);
        // The estimate is cleared but fPrevLoc stays, so one poor fix does not cost the baseline.
        invalidateSpeedEstimate();
        return false;
    }
    // The absolute value also turns away fixes stamped too far in the future: 200 s ahead fails
    // just like 200 s old.
    const double age = std::fabs(fix.timestamp - PVAbsoluteTimeGetCurrent());
    if (!(age <= kMaximumAge)) {
        VLOG(kPVLogTypeDefault, 2, "VEHICULAR: disqualified leeched location, age, %f", age);
        invalidateSpeedEstimate();
        return false;
    }
    VLOG(kPVLogTypeDefault, 2, "VEHICULAR: qualified leeched location, type, %d", int(fix.type));
    // A single fix gives no speed; it only becomes the baseline for the next one.
    if (!fPrevLoc) {
        VLOG(kPVLogTypeDefault, 2, "VEHICULAR: first qualifying location");
        fPrevLoc = fix;
        invalidateSpeedEstimate();
        return false;
    }
    // An old baseline would average the speed over too long a stretch, so the new fix replaces it
    // and measuring starts again. A gap of exactly 240 s is still used.
    if (fix.timestamp - fPrevLoc->timestamp > kRenewAge) {
        VLOG(kPVLogTypeDefault, 2, "VEHICULAR: renew previous location older than age of %f seconds",
             kRenewAge);
        fPrevLoc = fix;
        invalidateSpeedEstimate();
        return false;
    }
    VLOG(kPVLogTypeDebug, 2, "VEHICULAR: previous location, type, %d, %s", int(fPrevLoc->type),
         describe(*fPrevLoc).c_str());
    const double distance = QJDistanceCalc::distanceBetween(fPrevLoc->coordinate, fix.coordinate);
    const double difference = fix.timestamp - fPrevLoc->timestamp;
    const double elapsed = std::fabs(difference);
    // The two accuracies are combined as the root of the sum of squares: 30 m and 40 m give 50 m.
    // With 1000 m moved in 100 s, the conservative distance is 950 m, the conservative speed 9.5
    // m/s, the effective speed 10 m/s and the speed uncertainty 0.5 m/s.
    const double uncertainty = std::sqrt(fPrevLoc->horizontalAccuracy * fPrevLoc->horizontalAccuracy +
                                         fix.horizontalAccuracy * fix.horizontalAccuracy);
    // Movement smaller than the uncertainty counts as none, so the conservative speed cannot be
    // negative.
    const double conservativeDistance = distance - uncertainty > 0 ? distance - uncertainty : 0;
    VLOG(kPVLogTypeDebug, 2, "VEHICULAR: distanceMoved, %f, elapsedTime, %f", distance, elapsed);
    // The baseline is kept so that the interval can grow. With fixes at 0, 40 and 100 s, the one
    // at 40 is dropped and the one at 100 is measured against 0, over 100 s.
    if (elapsed <= kMinimumElapsed) {
        VLOG(kPVLogTypeDefault, 2, "VEHICULAR: drop leeched location within %f sec", kMinimumElapsed);
        invalidateSpeedEstimate();
        return false;
    }
    VLOG(kPVLogTypeDefault, 2, "VEHICULAR: accept qualified leeched location, type, %d", int(fix.type));
    if (difference == 0 || std::isnan(difference)) {
        invalidateSpeedEstimate();
        fPrevLoc = fix;
        return false;
    }
    const double conservativeSpeed = conservativeDistance / elapsed;
    const double effectiveSpeed = distance / elapsed;
    const double speedUncertainty = uncertainty / elapsed;
    // The conservative speed is tested, so a fix is an outlier only when the position errors
    // cannot account for the excess. The baseline stays, and the next fix is measured against it
    // again.
    if (conservativeSpeed > kOutlierSpeed) {
        VLOG(kPVLogTypeDefault, 2,
             "VEHICULAR: outlier, conservativeSpeed, %f, effectiveSpeed, %f, speedUncertainty, %f, "
             "distanceMoved, "
             "%f, elapsedTime, %f, type, %d",
             conservativeSpeed, effectiveSpeed, speedUncertainty, distance, elapsed, int(fix.type));
        invalidateSpeedEstimate();
        return false;
    }
    // Stored before the vehicular check; the branches below that still wait for confirmation clear
    // it again before returning false.
    fCurrentEstimate = Estimate{effectiveSpeed, fix.timestamp, speedUncertainty};
    if (conservativeSpeed > kVehicularSpeed) {
        VLOG(kPVLogTypeDefault, 2,
             "VEHICULAR: vehicular speed detected, consecutive observations, %d, elapsedTime, %f, "
             "lastElapsedTime, "
             "%f, delta, %f",
             fNumConsecutiveVehicularSpeedObservations, elapsed, fLastElapsedTime,
             elapsed - fLastElapsedTime);
        // The first fast fix is held back and its interval remembered. fPrevLoc is not moved, so
        // the confirming fix is measured from the same baseline and the two intervals can be
        // compared. The count only takes the values 0 and 1.
        if (fNumConsecutiveVehicularSpeedObservations <= 0) {
            fNumConsecutiveVehicularSpeedObservations = 1;
            fLastElapsedTime = elapsed;
            fLastDistanceMoved = distance;
            invalidateSpeedEstimate();
            fScanTimer->setNextFireAfterDelay(kConfirmDelay);
            return false;
        }
        // If the first fast fix came 70 s after the baseline, one at 80 s is 10 s later and is
        // refused, while one at 90 s is 20 s later and confirms the speed.
        if (elapsed - fLastElapsedTime < kConfirmDelay) {
            invalidateSpeedEstimate();
            return false;
        }
        // The speed is confirmed, so a scan still pending is no longer needed and the fire time
        // moves out of reach.
        fScanTimer->setNextFireTime(kLargest);
    } else {
        // A slower fix is accepted at once and forgets the earlier fast one, so the next fast fix
        // needs confirming again.
        fNumConsecutiveVehicularSpeedObservations = 0;
    }
    VLOG(kPVLogTypeDefault, 2,
         "VEHICULAR: conservativeSpeed, %f, effectiveSpeed, %f, speedUncertainty, %f, distanceMoved, %f, "
         "elapsedTime, %f, type, %d",
         conservativeSpeed, effectiveSpeed, speedUncertainty, distance, elapsed, int(fix.type));
    // The baseline advances only now that the estimate is accepted.
    fPrevLoc = fix;
    return true;
}

// ---- vehicular episodes ----

void QJDavezadaZerivedSpeedEstimator::handleMotionStateNotification(const QJMotionActivity& activity) {
    VLOG(kPVLogTypeInfo, 2, "MotionState, %s, type, %d, conf, %d, mounted, %d, startTime, %f",
         QJMotionActivity::activityTypeToString(activity.type), int(activity.type), int(activity.confidence),
         int(activity.mountedState), activity.startTime);
    const bool inVehicle = activity.isInVehicle();
    if (inVehicle) {
        if (fVehicularStartTime == 0) {
            fVehicularStartTime = activity.startTime;
            // Episodes close together are numbered as a run. If the last one ended at 1000, a
            // start at 1100 adds one to the index, while a start at 1300 sets it back to 0.
            fSequentialVehicularIndex = std::fabs(activity.startTime - fLastSeenVehicularTime) < 180
                                            ? fSequentialVehicularIndex + 1
                                            : 0;
            VLOG(kPVLogTypeDefault, 2, "VEHICULAR: vehicularStartTime, %f, seq, %d", fVehicularStartTime,
                 fSequentialVehicularIndex);
            const uint32_t hints = activity.hints;
            std::weak_ptr<bool> alive = fAlive;
            // Asked once per episode, with the hints of the activity that opened it. They are
            // copied into the reply because the activity reference may not outlive this call. The
            // weak token keeps a late reply from reaching a destroyed estimator.
            fExternal->fetchVehicularFalsePositiveSuppressionStatus(
                activity, [this, alive, hints](bool suppressed) {
                    if (!alive.lock() || !suppressed)
                        return;
                    for (uint32_t hint : {1u, 2u, 4u, 8u, 16u})
                        if (hints & hint)
                            submitFalseDetectionMetricsWithType(hint);
                });
        }
        // Measured from the start of the episode, so hints present in its first activity get 0. In
        // an episode begun at 1000, a Wi-Fi hint first seen at 1012 gets 12, and later sightings
        // leave it unchanged because its bit is then set in fVehicularHints.
        const double latency = activity.startTime - fVehicularStartTime;
        const uint32_t hints = activity.hints;
        auto firstSeen = [&](uint32_t hint, double& latencyOut) {
            if ((hints & hint) && !(fVehicularHints & hint)) {
                latencyOut = latency;
                fVehicularHints |= hint;
            }
        };
        firstSeen(QJMotionActivity::kHintMotion, fAccelDetectionLatency);
        // The motion hint was there in the previous activity and is gone in this one. The time of
        // that change is kept, and it is counted when Bluetooth is still present.
        if (!(hints & QJMotionActivity::kHintMotion) &&
            (fPrevVehicularHints & QJMotionActivity::kHintMotion)) {
            fVehicularLastMotionHintTime = activity.startTime;
            if (hints & QJMotionActivity::kHintBluetooth)
                ++fNumMotionExitsWithBT;
        }
        firstSeen(QJMotionActivity::kHintGps, fGpsDetectionLatency);
        firstSeen(QJMotionActivity::kHintBaseband, fBasebandDetectionLatency);
        firstSeen(QJMotionActivity::kHintWifi, fWifiDetectionLatency);
        if (hints & QJMotionActivity::kHintBluetooth) {
            firstSeen(QJMotionActivity::kHintBluetooth, fBtDetectionLatency);
            fVehicularLastNoHintsTime = 0;
        } else {
            // Marks the moment the Bluetooth hint went away; if it comes back and goes again, the
            // later time replaces this one.
            if (fPrevVehicularHints & QJMotionActivity::kHintBluetooth)
                fVehicularLastBTHintTime = activity.startTime;
            if (hints == 0) {
                // Keeps the start of the present stretch without hints. Further activities without
                // hints do not move it, and one with a hint sets it back to 0.
                if (fVehicularLastNoHintsTime == 0) {
                    fVehicularLastNoHintsTime = activity.startTime;
                    VLOG(kPVLogTypeInfo, 2, "VEHICULAR: vehicularLastNoHintsTime, %f",
                         fVehicularLastNoHintsTime);
                }
            } else {
                fVehicularLastNoHintsTime = 0;
            }
        }
        // Updated last, since the checks above compare this activity with the one before it.
        fPrevVehicularHints = hints;
    } else {
        if (fVehicularStartTime > 0) {
            const double end = activity.startTime;
            fVehicularDuration = end - fVehicularStartTime;
            // The activity's start is the coprocessor's: clamped to the field (NaN: 0).
            fLastSeenVehicularTime = PVSaturateToInteger<int32_t>(end);
            // -1 marks a duration that was not measured. For an episode from 1000 to 1320 without
            // hints since 1300, this gives 20 against a total duration of 320.
            fVehicularDurationExitFromNoHints =
                fVehicularLastNoHintsTime > 0 ? end - fVehicularLastNoHintsTime : -1;
            fVehicularDurationExitFromLastBTHint =
                fVehicularLastBTHintTime > 0 ? end - fVehicularLastBTHintTime : -1;
            // Needs both hints to have gone away, motion first. Motion lost at 1480 and Bluetooth
            // at 1500 give 20; the opposite order gives -1.
            fVehicularDurationLastBTHintFromLastMotionHint =
                fVehicularLastBTHintTime > 0 && fVehicularLastMotionHintTime > 0 &&
                        fVehicularLastBTHintTime > fVehicularLastMotionHintTime
                    ? fVehicularLastBTHintTime - fVehicularLastMotionHintTime
                    : -1;
            // An episode with no non-vehicular activity before it may have begun before the
            // estimator was listening, so its latencies would be measured from an uncertain start
            // and are not reported.
            if (fSeenNonVehicularState) {
                logLatencyMetricsInternal();
                submitLatencyMetrics();
            } else {
                VLOG(kPVLogTypeDefault, 2, "VEHICULAR: skipping LatencyMetrics, seenNonVehicularState, %d",
                     fSeenNonVehicularState);
            }
            // Must follow both reports, which read the fields it clears.
            resetEpisode();
        }
        // Set after the check above, so the activity that ends the very first episode does not
        // qualify that episode for reporting.
        fSeenNonVehicularState = true;
    }
    if (fShowActivityVehicularMounted)
        fMotionVehicular = inVehicle && activity.isMounted();
}

// fLastSeenVehicularTime, fSequentialVehicularIndex and fSeenNonVehicularState are deliberately
// outside the reset, because the next episode is numbered and qualified by them.
void QJDavezadaZerivedSpeedEstimator::resetEpisode() {
    fVehicularStartTime = 0;
    fVehicularLastNoHintsTime = 0;
    fVehicularLastBTHintTime = 0;
    fVehicularLastMotionHintTime = 0;
    fNumMotionExitsWithBT = 0;
    fVehicularHints = 0;
    fPrevVehicularHints = 0;
    // 21 is 1 + 4 + 16, the same bits as kAllHintsAlways. The GPS and Wi-Fi bits are added again
    // once feedLocation sees such a fix.
    fHintsAvailable = 21;
    fAccelDetectionLatency = fGpsDetectionLatency = fBasebandDetectionLatency = fWifiDetectionLatency =
        fBtDetectionLatency = -1;
    fVehicularDuration = fVehicularDurationExitFromNoHints = fVehicularDurationExitFromLastBTHint =
        fVehicularDurationLastBTHintFromLastMotionHint = -1;
    VLOG(kPVLogTypeInfo, 2, "VEHICULAR: reset vehicular latency measures");
}

void QJDavezadaZerivedSpeedEstimator::logLatencyMetricsInternal() {
    if (!QJPlatformInfo::isInternalBuild())
        return;
    // Every value goes into the entry as text, including -1 for what was not measured, so the
    // internal record has the same keys each time.
    auto text = [](const char* format, auto value) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, format, value);
        return PVString::create(buffer);
    };
    const PVDictionaryRef entry = PVDictionary::create(
        {{"accelLatency", text("%f", fAccelDetectionLatency)},
         {"gpsLatency", text("%f", fGpsDetectionLatency)},
         {"basebandLatency", text("%f", fBasebandDetectionLatency)},
         {"wifiLatency", text("%f", fWifiDetectionLatency)},
         {"btLatency", text("%f", fBtDetectionLatency)},
         {"exitFromNoHints", text("%f", fVehicularDurationExitFromNoHints)},
         {"exitFromLastBTHint", text("%f", fVehicularDurationExitFromLastBTHint)},
         {"BTHintFromLastMotionHintDuration", text("%f", fVehicularDurationLastBTHintFromLastMotionHint)},
         {"motionExitsWithBTCount", text("%d", int(fNumMotionExitsWithBT))},
         {"sequentialVehicularIndex", text("%d", int(fSequentialVehicularIndex))},
         {"vehicularDuration", text("%f", fVehicularDuration)}});
    // The facility is looked up by name: a device may lack it, and then nothing is submitted.
    auto submit = reinterpret_cast<PVDiagnosticLog::CreateForSubmissionFunction>(
        const_cast<void*>(PVDiagnosticLog::lookup(PVDiagnosticLog::kCreateForSubmissionSymbol)));
    std::string json;
    bool success = false;
    // Without the facility or the JSON text, success stays false and the log line below still
    // carries the figures. The writer captures json by reference, so it has to run before submit
    // returns.
    if (submit && PVJSONWrite(entry, json))
        success = submit("212", "VehicleConnection_NOT_A_CRASH", nullptr,
                         [&json](int fd) { PVWriteAll(fd, json.data(), json.size()); });
    VLOG(kPVLogTypeDefault, 2,
         "VEHICULAR: logLatencyMetricsInternal, accel, %f, gps, %f, bb, %f, wifi, %f, bt, %f, "
         "exitFromNoHints, %f, "
         "exitFromLastBTHint, %f, BTHintFromLastMotionHintDuration, %f, motionExitsWithBTCount, %d, "
         "sequentialVehicularIndex, %d, duration, %f, success, %d",
         fAccelDetectionLatency, fGpsDetectionLatency, fBasebandDetectionLatency, fWifiDetectionLatency,
         fBtDetectionLatency, fVehicularDurationExitFromNoHints, fVehicularDurationExitFromLastBTHint,
         fVehicularDurationLastBTHintFromLastMotionHint, fNumMotionExitsWithBT, fSequentialVehicularIndex,
         fVehicularDuration, int(success));
}

// Reads the episode's fields, so it has to run before resetEpisode. Unlike the internal record,
// the event leaves out what was not measured, and a missing key means "not seen" rather than -1.
void QJDavezadaZerivedSpeedEstimator::submitLatencyMetrics() {
    PVDictionary::Map entries{{"duration", number(fVehicularDuration)},
                              {"hintsAvailable", integer(fHintsAvailable)},
                              {"hintsDetected", integer(fVehicularHints)},
                              {"sequentialVehicularIndex", integer(fSequentialVehicularIndex)}};
    if (fVehicularDurationExitFromNoHints >= 0)
        entries.emplace("durationExitFromNoHints", number(fVehicularDurationExitFromNoHints));
    struct Hint {
        uint32_t bit;
        const char* key;
        double latency;
    } const hints[] = {{QJMotionActivity::kHintMotion, "accel", fAccelDetectionLatency},
                       {QJMotionActivity::kHintWifi, "wifi", fWifiDetectionLatency},
                       {QJMotionActivity::kHintBaseband, "baseband", fBasebandDetectionLatency},
                       {QJMotionActivity::kHintGps, "gps", fGpsDetectionLatency},
                       {QJMotionActivity::kHintBluetooth, "bt", fBtDetectionLatency}};
    // Gives an unseen hint the largest double in place of its -1, which would otherwise win every
    // minimum below.
    auto seen = [&](uint32_t bit, double latency) { return (fVehicularHints & bit) ? latency : kLargest; };
    for (const Hint& h : hints)
        if (fVehicularHints & h.bit)
            entries.emplace(h.key, number(h.latency));
    // The Bluetooth figures have a meaning only if that hint appeared during the episode.
    if (fVehicularHints & QJMotionActivity::kHintBluetooth) {
        entries.emplace("countMotionExitsWithBT", integer(fNumMotionExitsWithBT));
        if (fVehicularDurationExitFromLastBTHint >= 0)
            entries.emplace("durationExitFromLastBTHint", number(fVehicularDurationExitFromLastBTHint));
        if (fVehicularDurationLastBTHintFromLastMotionHint >= 0)
            entries.emplace("durationBTHintFromLastMotionHint",
                            number(fVehicularDurationLastBTHintFromLastMotionHint));
    }
    const double accel = seen(QJMotionActivity::kHintMotion, fAccelDetectionLatency);
    const double wifi = seen(QJMotionActivity::kHintWifi, fWifiDetectionLatency);
    const double baseband = seen(QJMotionActivity::kHintBaseband, fBasebandDetectionLatency);
    const double gps = seen(QJMotionActivity::kHintGps, fGpsDetectionLatency);
    const double accelWifi = std::min(accel, wifi);
    // The combined figures tell how early a set of sources would have noticed the vehicle, and are
    // added only if motion or Wi-Fi did. With accel 12, baseband 5, gps 3 and no Wi-Fi, accelWifi
    // is 12, accelBaseband and accelWifiBaseband are 5, and accelWifiBasebandGPS is 3.
    if (accelWifi < kLargest) {
        entries.emplace("accelWifi", number(accelWifi));
        entries.emplace("accelBaseband", number(std::min(accel, baseband)));
        entries.emplace("accelWifiBaseband", number(std::min({accel, wifi, baseband})));
        entries.emplace("accelWifiBasebandGPS", number(std::min({accel, wifi, baseband, gps})));
    }
    // The log line reads its values back from the entries, so it shows what the event carries.
    auto at = [&entries](const char* key) { return shown(entries, key); };
    VLOG(
        kPVLogTypeDefault, 2,
        "VEHICULAR: submitLatencyMetrics, accel, %@, gps, %@, baseband, %@, wifi, %@, bt, %@, accelWifi, %@, "
        "accelBaseband, %@, accelWifiBaseband, %@, accelWifiBasebandGPS, %@, exitFromNoHints, %@, "
        "durationExitFromLastBTHint, %@, durationBTHintFromLastMotionHint, %@, countMotionExitsWithBT, %@, "
        "sequentialVehicularIndex, %@, duration, %@, hintsAvailable, %@, hintsDetected, %@",
        at("accel").c_str(), at("gps").c_str(), at("baseband").c_str(), at("wifi").c_str(), at("bt").c_str(),
        at("accelWifi").c_str(), at("accelBaseband").c_str(), at("accelWifiBaseband").c_str(),
        at("accelWifiBasebandGPS").c_str(), at("durationExitFromNoHints").c_str(),
        at("durationExitFromLastBTHint").c_str(), at("durationBTHintFromLastMotionHint").c_str(),
        at("countMotionExitsWithBT").c_str(), at("sequentialVehicularIndex").c_str(), at("duration").c_str(),
        at("hintsAvailable").c_str(), at("hintsDetected").c_str());
    // The entries are moved into the payload, so this has to come after the log line that reads
    // them.
    fExternal->sendAnalyticsEvent("com.veltrix.carexperience.detectionLatency",
                                  PVDictionary::create(std::move(entries)));
}

// Called once for each hint bit of a suppressed episode. Hints 1 and 8 together therefore send the
// "all" event twice, plus one accel and one wifi event, so "all" counts hints and not episodes.
void QJDavezadaZerivedSpeedEstimator::submitFalseDetectionMetricsWithType(uint32_t hint) {
    VLOG(kPVLogTypeDefault, 2, "VEHICULAR: false positive detected, hint, %lu",
         static_cast<unsigned long>(hint));
    auto count = [] { return PVDictionary::create({{"count", PVNumber::createSInt32(1)}}); };
    fExternal->sendAnalyticsEvent("com.veltrix.carexperience.falseDetection.all", count());
    const char* name = nullptr;
    switch (hint) {
    case 1:
        name = "com.veltrix.carexperience.falseDetection.accel";
        break;
    case 2:
        name = "com.veltrix.carexperience.falseDetection.gps";
        break;
    case 4:
        VLOG(kPVLogTypeDefault, 2, "VEHICULAR: submit baseband false detection metric, id, %u", 0x630000u);
        // Baseband is the one kind that also posts a simple metric besides its event.
        fExternal->postSimpleMetric(0x630000);
        name = "com.veltrix.carexperience.falseDetection.baseband";
        break;
    case 8:
        name = "com.veltrix.carexperience.falseDetection.wifi";
        break;
    case 16:
        name = "com.veltrix.carexperience.falseDetection.bt";
        break;
    default:
        // A value that is not exactly one of the five bits, such as a combination like 3, has sent
        // the "all" event and gets no event of its own.
        return;
    }
    fExternal->sendAnalyticsEvent(name, count());
}
