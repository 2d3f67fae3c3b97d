/*
 * Runs a location fix through the map matcher and writes the outcome back into the fix and its
 * private part. The base engine turns the fix and the latest motion and signal reports into a
 * crumb, has the geometry shift it and the matcher match it, then copies the results out. The road
 * engine adds a country check before this, and full snapping, assistance records and match details
 * after it. Its match() calls the base one with the mutex held, so that mutex has to be recursive.
 */
#include "Daemon/Positioning/MapMatching/QJMapMatchingEngine.h"

#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantProtocol.h"
#include "Daemon/Positioning/MapMatching/QJMapMatcher.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Net/PVCountryConfiguration.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>

namespace {

// Accessory fixes count here, which decides the crumb's time and the tunnel and bridge records,
// but not in isGnssOrCoarse(), which gates the other assistance records and the static check in
// propagateCoordinates().
bool isGnssLikeType(int32_t type) {
    return type == kQJLocationTypeGPS || type == kQJLocationTypeAccessory || type == kQJLocationTypeGPSCoarse;
}

bool isGnssOrCoarse(int32_t type) {
    return type == kQJLocationTypeGPS || type == kQJLocationTypeGPSCoarse;
}

// The engine's own broken invariant: no geometry or matcher to work with.
[[noreturn]] void engineAssertionFailed(const char* message, const char* condition, int line) {
    QJMM_FAULT("{\"msg%{public}.0s\":\"%s\", \"event\":%{public, location:escape_only}s, "
               "\"condition\":%{private, location:escape_only}s}",
               "", message, "assert", condition);
    PVAssertFail("Daemon/Positioning/MapMatching/QJMapMatchingEngine", line, "QJMapMatchingEngine",
                 condition);
}

} // namespace

// ---- base ----

QJMapMatchingEngineBase::QJMapMatchingEngineBase(const char* mutexName,
                                                 std::shared_ptr<QJIntersiloUniverse> universe)
    : fMutex(std::make_unique<BasicMutex>(mutexName, true, true)), fUniverse(std::move(universe)) {}

QJMapMatchingEngineBase::~QJMapMatchingEngineBase() = default;

// The base engine may hold no geometry or matcher, so both are checked. The road engine's
// constructor insists on both, and its own methods use fMatcher without a test.
void QJMapMatchingEngineBase::reset() {
    std::lock_guard<BasicMutex> lock(*fMutex);
    if (fGeometry)
        fGeometry->clearCache();
    if (fMatcher)
        fMatcher->reset();
}

void QJMapMatchingEngineBase::disable() {
    std::lock_guard<BasicMutex> lock(*fMutex);
    if (fGeometry)
        fGeometry->disable();
    if (fMatcher)
        fMatcher->disable();
}

void QJMapMatchingEngineBase::enable() {
    std::lock_guard<BasicMutex> lock(*fMutex);
    if (fGeometry)
        fGeometry->enable();
    if (fMatcher)
        fMatcher->enable();
}

// The setting reaches the geometry by way of the matcher, so without a matcher it goes nowhere.
void QJMapMatchingEngineBase::setForceNetworkUsage(bool force) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    QJMM_DEBUG("QJMM, ForceNetworkUsage %{public}d", int(force));
    if (fMatcher)
        fMatcher->setForceNetworkUsage(force);
}

void QJMapMatchingEngineBase::setDisallowNetworkUsage(bool disallow) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    QJMM_DEBUG("QJMM, DisallowNetworkUsage %{public}d", int(disallow));
    if (fMatcher)
        fMatcher->setDisallowNetworkUsage(disallow);
}

void QJMapMatchingEngineBase::updateLocation(const QJDaemonLocation& fix,
                                             const QJDaemonLocationPrivate& privatePart) {
    if (fMatcher)
        fMatcher->updateLocation(fix, privatePart);
}

bool QJMapMatchingEngineBase::updateMotion(double time, const QJMotionActivity& activity) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    // Only the step from a non-static to a static activity sets the time, so fStaticSetAt marks
    // the start of the still period. Static reports at 100 and 105 leave it at 100; a moving
    // report at 110 and a static one at 120 make it 120. The test needs the previous fActivity, so
    // it has to come before the assignment below.
    if (QJMotionActivity::isTypeStatic(activity.type) && !QJMotionActivity::isTypeStatic(fActivity.type))
        fStaticSetAt = time;
    fLastMotionTime = time;
    fActivity = activity;
    return true;
}

void QJMapMatchingEngineBase::updateGpsSignalQuality(int32_t quality, double time) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    fSignalQuality = quality;
    fSignalQualityTime = time;
}

void QJMapMatchingEngineBase::setVerbose(bool verbose) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    if (fMatcher)
        fMatcher->setVerbose(verbose);
}

void QJMapMatchingEngineBase::fillCrumb(QJMapCrumb& crumb, const QJDaemonLocation& fix,
                                        const QJDaemonLocationPrivate& privatePart) {
    // All three coordinate pairs start at the fix itself, so if neither shift() nor the matcher
    // touches the rwSnapOffset pair, match() writes the original position back.
    crumb.latitude = crumb.rwLatitude = crumb.rwSnapOffsetLatitude = fix.coordinate.latitude;
    crumb.longitude = crumb.rwLongitude = crumb.rwSnapOffsetLongitude = fix.coordinate.longitude;
    crumb.isShifted = fix.referenceFrame == kQJLocationReferenceFrameChinaShifted;
    crumb.course = fix.course;
    crumb.courseUncertainty = fix.courseAccuracy;
    crumb.altitude = fix.altitude;
    crumb.horizontalUncertainty = fix.horizontalAccuracy;
    crumb.verticalUncertainty = fix.verticalAccuracy;
    crumb.speed = fix.speed;
    crumb.speedUncertainty = fix.speedAccuracy;
    // A timestampGps of zero means there is none, and the fix's own timestamp is used. Types that
    // are not GNSS-like use their own timestamp even when timestampGps is set.
    crumb.time =
        isGnssLikeType(fix.type) && privatePart.timestampGps != 0 ? privatePart.timestampGps : fix.timestamp;
    crumb.activityType = int32_t(fActivity.type);
    crumb.activityConfidence = int32_t(fActivity.confidence);
    crumb.isStatic = QJMotionActivity::isTypeStatic(fActivity.type);
    crumb.isMounted = fActivity.mountedState == QJMotionActivity::kMounted;
    crumb.staticSetAt = fStaticSetAt;
    crumb.isPropagated = privatePart.isMatcherPropagatedCoordinates;
    // A quality of 2 counts for less than 60 seconds: reported at 1000, it favours GPS for a fix
    // at 1059 but no longer at 1060.
    crumb.favorGps = fSignalQuality == 2 && fix.timestamp - fSignalQualityTime < 60;
    // The ellipse is taken whole or not at all. Both axes must be positive, while an azimuth of 0
    // is valid and a negative one is not; otherwise the crumb keeps the ellipse values it came
    // with.
    if (privatePart.horzUncSemiMaj > 0 && privatePart.horzUncSemiMin > 0 &&
        privatePart.horzUncSemiMajAz >= 0) {
        crumb.ellipseA95 = privatePart.horzUncSemiMaj;
        crumb.ellipseB95 = privatePart.horzUncSemiMin;
        crumb.ellipseTheta = privatePart.horzUncSemiMajAz;
    }
    crumb.machTime = privatePart.machTime;
    crumb.continuousTime = privatePart.machContinuousTime;
    crumb.gnssContinuity = privatePart.gnssContinuity;
}

// The fix and its private part are written only after both the shift and the match succeed. The
// crumb is filled before either can fail, so the caller can read it after a false return too.
bool QJMapMatchingEngineBase::match(QJDaemonLocation& fix, QJDaemonLocationPrivate& privatePart,
                                    QJMapCrumb& crumb) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    fillCrumb(crumb, fix, privatePart);
    bool shifted = false;
    if (!fGeometry || !fGeometry->shift(crumb, shifted)) {
        QJMM_DEBUG("QJMM, shift() returned false");
        return false;
    }
    // The matcher works on the crumb as the geometry left it, so shift() has to run first.
    if (!fMatcher || !fMatcher->match(crumb)) {
        QJMM_DEBUG("QJMM, match() returned false");
        return false;
    }
    // An ambiguous match leaves the fix's position, course and horizontal accuracy alone, yet it
    // still updates the course accuracy and counts as matched.
    if (!crumb.isAmbiguous) {
        fix.coordinate.latitude = crumb.rwSnapOffsetLatitude;
        fix.coordinate.longitude = crumb.rwSnapOffsetLongitude;
        fix.course = crumb.snapCourse;
        fix.rawCourse = crumb.course;
        fix.horizontalAccuracy = crumb.horizontalUncertainty;
    }
    fix.courseAccuracy = crumb.courseUncertainty;
    // Quality 1 is the plain result; the road engine changes it to 2 or 3 when the crumb is usable
    // and not rail.
    privatePart.matchQuality = 1;
    privatePart.isFitnessMatch = crumb.isFitness;
    return true;
}

// ---- road engine ----

QJMapMatchingEngine::QJMapMatchingEngine(std::shared_ptr<QJIntersiloUniverse> universe,
                                         QJMapGeometryPtr geometry)
    : QJMapMatchingEngine(universe, geometry,
                          geometry ? QJMapMatcher::create(geometry, "particle") : nullptr) {}

// The shorter constructor delegates here with a "particle" matcher, or with none when the geometry
// is null, so a missing geometry is caught by the first check and not by the matcher's. Past the
// two checks both pointers are set, which the methods below rely on.
QJMapMatchingEngine::QJMapMatchingEngine(std::shared_ptr<QJIntersiloUniverse> universe,
                                         QJMapGeometryPtr geometry, std::shared_ptr<QJMapMatcher> matcher)
    : QJMapMatchingEngineBase("MapMatchingEngine", std::move(universe)) {
    fGeometry = std::move(geometry);
    if (!fGeometry)
        engineAssertionFailed("MapMatching Geometry,Assertion failed", "fGeometry", 44);
    fMatcher = std::move(matcher);
    if (!fMatcher)
        engineAssertionFailed("MapMatching Matcher,Assertion failed", "fMatcher", 47);
    readSettings();
    // The records go to the GPS assistant as asynchronous messages on its proxy, through its protocol
    // only: the assistant itself links the location controller, which owns this engine.
    if (fUniverse && !fUniverse->isIsolated() && fUniverse->vendor()->isServiceEnabled("QJGpsAssistant"))
        if (auto assistant = fUniverse->vendor()->proxyForService<QJGpsAssistantProtocol>("QJGpsAssistant")) {
            // Each function holds its own copy of the proxy. If the universe is isolated or the
            // service is off or gives no proxy, the functions stay as they were, which is why the
            // senders test each one before calling it.
            fAssistant.directionOfTravel = [assistant](const auto& r) { assistant->setDirectionOfTravelAssistance(r); };
            fAssistant.mapMatchedPosition = [assistant](const auto& r) {
                assistant->setMapMatchedPositionAssistance(r);
            };
            fAssistant.tunnelBridge = [assistant](const auto& r) { assistant->setTunnelBridgeAssistance(r); };
            fAssistant.tunnelEndPoint = [assistant](const auto& r) {
                assistant->setTunnelEndPointPositionAssistance(r);
            };
        }
}

// The matcher is let go before the engine's own reference to the geometry, so a matcher destroyed
// here still has a live geometry behind it.
QJMapMatchingEngine::~QJMapMatchingEngine() {
    fAssistant = {};
    fMatcher.reset();
    fGeometry.reset();
}

void QJMapMatchingEngine::readSettings() {
    auto settings = QJDaemonSettings::instance();
    settings->getExact("UseFullSnap", fUseFullSnap);
    settings->getExact("enableDotGpsFeedback", fEnableDotGpsFeedback);
    QJMM_DEBUG("QJMM, UseFullSnap, %{public}d", int(fUseFullSnap));
    QJMM_DEBUG("QJMM, enableDotGpsFeedback,%{public}d", int(fEnableDotGpsFeedback));
}

// The answer is cached and looked up again once more than kRecheckInterval seconds have passed, or
// while fLastCheckTime is negative. With no country code known, directions count as supported, and
// that answer is cached like the others.
bool QJMapMatchingEngine::CountryChecker::isDirectionsSupported() {
    double now = double(PVMachContinuousTime()) / 1e9;
    if (fLastCheckTime >= 0 && now - fLastCheckTime <= kRecheckInterval)
        return fDirectionsSupported;
    fLastCheckTime = now;
    fDirectionsSupported = true;
    if (std::optional<std::string> country = PVCountryConfiguration::currentCountryCode()) {
        fDirectionsSupported =
            PVCountryConfiguration::supportsFeature(PVCountryConfiguration::kFeatureTurnByTurn);
        QJMM_DEBUG("QJMM,Country,%s,supportsTBTFeature,%d", country->c_str(), int(fDirectionsSupported));
    }
    return fDirectionsSupported;
}

bool QJMapMatchingEngine::match(QJDaemonLocation& fix, QJDaemonLocationPrivate& privatePart) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    QJMM_DEBUG("QJMM, calling match(),nav,%d", int(fCountryChecker.cachedAnswer()));
    // Leaves before the fix, the private part or the matcher has been touched.
    if (!fCountryChecker.isDirectionsSupported())
        return false;
    // The base match() overwrites the course and its accuracy in the fix, so the incoming values
    // have to be saved first.
    privatePart.preMatchCourse = fix.course;
    privatePart.preMatchCourseAccuracy = fix.courseAccuracy;
    QJMapCrumb crumb;
    bool matched = QJMapMatchingEngineBase::match(fix, privatePart, crumb);
    // These are set on failure as well, since the base fills the crumb before its first early
    // return.
    privatePart.preMatchIsStatic = crumb.isStatic;
    privatePart.preMatchIsMounted = crumb.isMounted;
    if (!matched)
        return false;
    // Replaces the offset position the base has just written. Either the UseFullSnap setting or
    // setFullSnapEnabled() is enough to ask for it, but an unusable or ambiguous crumb never gets
    // it.
    if (crumb.isUsable && !crumb.isAmbiguous && (fUseFullSnap || fFullSnapEnabled)) {
        fix.coordinate.latitude = crumb.rwFullSnapOffsetLatitude;
        fix.coordinate.longitude = crumb.rwFullSnapOffsetLongitude;
    }
    provideTunnelBridgeAssistance(fix, privatePart);
    // Feedback goes out below a speed of 18, or at any speed on the two hardware groups. A record
    // is built only when it has both a client and a function to take it, and sent only if the
    // matcher could fill it.
    if (fEnableDotGpsFeedback && crumb.isUsable && !crumb.isAmbiguous &&
        (crumb.speed < 18 || QJPlatformInfo::isHardwareGnssGroupA() ||
         QJPlatformInfo::isHardwareGnssGroupB()) &&
        isGnssOrCoarse(fix.type)) {
        if (fDotClients && fAssistant.directionOfTravel) {
            QJGpsAssistant_Type::DirectionOfTravelAssistance record;
            if (fMatcher->getDirectionOfTravelAssistance(record))
                fAssistant.directionOfTravel(record);
        }
        if (fPositionClients && fAssistant.mapMatchedPosition) {
            QJGpsAssistant_Type::MapMatchedPositionAssistance record;
            if (fMatcher->getPosAssistanceForGps(record))
                fAssistant.mapMatchedPosition(record);
        }
    }
    // An ambiguous crumb still gets these details, with quality 3, although the fix itself was not
    // moved. For an unusable or rail crumb these fields stay untouched and the quality remains 1.
    if (crumb.isUsable && !crumb.isRail) {
        privatePart.matchCoordinate.latitude = crumb.fullSnapLatitude;
        privatePart.matchCoordinate.longitude = crumb.fullSnapLongitude;
        privatePart.matchCourse = crumb.fullSnapCourse;
        privatePart.matchQuality = crumb.isAmbiguous ? 3 : 2;
        privatePart.matchFormOfWay = crumb.formOfWay;
        privatePart.matchRoadClass = crumb.functionalRoadClass;
        privatePart.matchShifted = crumb.isShifted;
    }
    return true;
}

// Called after the snapping in match(), so the record carries the position as matched, not as
// received. The values are set before the matcher is asked, so it can read them while filling in
// the flags.
void QJMapMatchingEngine::provideTunnelBridgeAssistance(const QJDaemonLocation& fix,
                                                        const QJDaemonLocationPrivate& privatePart) {
    if (!isGnssLikeType(fix.type) || !fTunnelBridgeClients)
        return;
    QJGpsAssistant_Type::TunnelBridgeAssistance record;
    record.values[0] = privatePart.machContinuousTime;
    record.values[1] = fix.timestamp;
    record.values[2] = fix.coordinate.latitude;
    record.values[3] = fix.coordinate.longitude;
    // Keeps the accuracy between 50 and 100: 12 becomes 50, 70 stays, 300 becomes 100, and a
    // negative accuracy also becomes 50.
    record.values[4] = std::clamp(double(fix.horizontalAccuracy), 50.0, 100.0);
    if (!fMatcher->getTunnelBridgeAssistance(record))
        return;
    QJ_COMMON_LOG(qjMapMatchingGnssLog(), kPVLogTypeDebug, 2,
                  "QJMM,TBA,setTunnelBridgeAssistance,lat,%{private}.8lf,lon,%{private}.8lf,isCloseToTunnel,"
                  "%{public}d,isCloseToBridge,%{public}d,isTunnel,%{public}d,isBridge,%{public}d",
                  record.values[2], record.values[3], int(record.closeToTunnel), int(record.closeToBridge),
                  int(record.inTunnel), int(record.onBridge));
    if (fAssistant.tunnelBridge)
        fAssistant.tunnelBridge(record);
}

// A static device ends propagation for GPS and coarse GPS fixes, and the matcher is told so; fixes
// of other types go on to propagate() even then.
bool QJMapMatchingEngine::propagateCoordinates(QJDaemonLocation& fix) {
    if (isGnssOrCoarse(fix.type) && QJMotionActivity::isTypeStatic(fActivity.type)) {
        fMatcher->stopPropagation();
        return false;
    }
    if (!fMatcher->propagate(fix))
        return false;
    if (isGnssOrCoarse(fix.type) && fTunnelEndPointClients) {
        QJGpsAssistant_Type::TunnelEndPositionAssistance record;
        if (fMatcher->getTunnelEndPointAssistance(fix.timestamp, record)) {
            // Set after the matcher has filled the record, so this value is the one sent. The
            // record is a by-product: the method returns true whether or not one goes out.
            record.index = fix.referenceFrame;
            if (fAssistant.tunnelEndPoint)
                fAssistant.tunnelEndPoint(record);
        }
    }
    return true;
}

void QJMapMatchingEngine::setFullSnapEnabled(bool enabled) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    QJMM_DEBUG("QJMM, FullSnapEnabled %{public}d", int(enabled));
    fFullSnapEnabled = enabled;
}

void QJMapMatchingEngine::setRouteHint(const std::vector<int64_t>& roadIds) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    QJMM_DEBUG("QJMM, setRouteHint,count,%{public}zu", roadIds.size());
    // The hint is stamped with the time it arrives, and the matcher keeps the two together.
    fMatcher->setRouteHint(roadIds, PVAbsoluteTimeGetCurrent());
}

// The base matcher clears its counters when they are read, so a second reader sees just what was
// counted after the first.
void QJMapMatchingEngine::getMetrics(QJDaemonStats_Type::LocationMapMatching& record) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    fMatcher->getMetrics(record);
}

// Notifications 0, 1, 4 and 5 each have a record in this engine, and no record is built while its
// flag is off. Other numbers are ignored here and answered with false by assistantHasClients(), so
// the two switches must stay in step.
void QJMapMatchingEngine::setGpsAssistantHasClients(int32_t notification, bool hasClients) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    switch (notification) {
    case 0:
        fDotClients = hasClients;
        break;
    case 1:
        fPositionClients = hasClients;
        break;
    case 4:
        fTunnelBridgeClients = hasClients;
        break;
    case 5:
        fTunnelEndPointClients = hasClients;
        break;
    default:
        break;
    }
}

bool QJMapMatchingEngine::assistantHasClients(int32_t notification) const {
    switch (notification) {
    case 0:
        return fDotClients;
    case 1:
        return fPositionClients;
    case 4:
        return fTunnelBridgeClients;
    case 5:
        return fTunnelEndPointClients;
    default:
        return false;
    }
}

// Replaces all four functions at once, including those the constructor set; one left empty in the
// new sink stops that record from being sent.
void QJMapMatchingEngine::setAssistantSink(AssistantSink sink) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    fAssistant = std::move(sink);
}

