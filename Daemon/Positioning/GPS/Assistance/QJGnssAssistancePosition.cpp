/*
 * Decides which positions from the location providers are handed to the satellite receiver as
 * assistance, and with what age, confidence and uncertainty. Notifications come in through
 * trampolines and meet in handlePositionAssistance, which filters a candidate and sends it down
 * one of two paths: a coarse reference position, or a tightly coupled one, called CPI in the logs.
 * Both paths end in the callback given at construction, usually by way of feedPositionAssistance,
 * which corrects the altitude and widens the uncertainties. The last position fed is kept
 * separately for each path, because new candidates are judged against it. Starting registers for
 * the unfiltered and tunnel notifications and replays a cached reference; stopping undoes the
 * registrations and forgets what was fed, but keeps the cached reference for the next start.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistancePosition.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Positioning/GPS/Baseband/QJGeoidModel.h"
#include "Daemon/Positioning/GPS/CPI/QJGpsCpiHandler.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace LP = QJLocationProvider_Type;

namespace {
constexpr int32_t kEmptyHunc = -1;
// Size of the window of recent speeds. Only when the window is full does its average decide about
// tight coupling and replace the assumed worst-case speed in feedPositionAssistance.
constexpr double kMaxSpeedCount = 20;
// Used twice in feedPositionAssistance: as the average speed above which tight coupling is
// withdrawn, and as the speed assumed for propagation while the window is not yet full.
constexpr double kHighSpeed = 13.4112; // m/s
// The comparisons are strict, so the reduced confidence 69 handed out by the cross checks still
// counts as good while 68 does not.
constexpr double kGoodConfidence = 68; // above: good

// Groups both Wi-Fi types for the tunnel, recent-Wi-Fi and CPI filters. The confidence cross
// checks compare with kQJLocationTypeWifi alone, so the second type is not cross checked outside
// an emergency and is refused during one.
bool isWifiType(int32_t type) {
    return type == kQJLocationTypeWifi || type == kQJLocationTypeWifi2;
}

// Each location handler names itself to the profiling hook and in its activity.
constexpr char kOnLocation[] = "QJGnssAssistancePosition::onLocationNotification";
constexpr char kOnStreamedLocation[] = "QJGnssAssistancePosition::onStreamedLocationNotification";
constexpr char kOnWifiLocation[] = "QJGnssAssistancePosition::onWifiLocationProviderNotification";
constexpr char kOnCellLocation[] = "QJGnssAssistancePosition::onCellLocationProviderNotification";

// Turns the client's plain function callback into a member call, with one instantiation for each
// handler. Name is a template argument, so it has to be a named array with static storage; a
// string literal would not compile here.
template <void (QJGnssAssistancePosition::*Handler)(int, const LP::NotificationData&), const char* Name>
void locationTrampoline(int, const LP::Notification& n, const LP::NotificationData& data, void* context) {
    // The context is the raw pointer given to the client at construction. The object therefore has
    // to drop its registrations before it goes away, which the destructor does.
    auto* self = static_cast<QJGnssAssistancePosition*>(context);
    // Built before the handler call and destroyed after it, so the handler runs within the entry's
    // lifetime. The universe is dereferenced without a test because clients are only created when
    // there is one.
    QJNotificationEntry entry(Name, *self->universe()->silo(), self);
    (self->*Handler)(int(n), data);
}

// Counterpart of locationTrampoline for the GPS assistant client, whose notification and data
// types differ.
void gpsAssistantTrampoline(int, const QJGpsAssistant_Type::Notification& n,
                            const QJGpsAssistant_Type::NotificationData& data, void* context) {
    auto* self = static_cast<QJGnssAssistancePosition*>(context);
    QJNotificationEntry entry("QJGnssAssistancePosition::onGpsAssistantNotification",
                              *self->universe()->silo(), self);
    self->onGpsAssistantNotification(n, data);
}

// Accepts a string only if the whole of it is one finite number, and leaves out untouched
// otherwise. "12.5" gives 12.5, while "", "12.5m", "nan" and "1e999" (which overflows to infinity)
// all return false.
bool parseNumber(const std::string& text, double& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // An end pointer still at the start means nothing was converted; one that is not at the
    // terminator means text was left over.
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v))
        return false;
    out = v;
    return true;
}
} // namespace

// Reads the settings first, so that a forced reference position also works without services, and
// then creates the clients. In an isolated or absent universe every client and the CPI handler
// stay null, which is why the other methods test them before use.
QJGnssAssistancePosition::QJGnssAssistancePosition(std::shared_ptr<QJIntersiloUniverse> universe,
                                                   GnssPositionAssistanceCallback callback,
                                                   EpochConverter converter)
    : fUniverse(std::move(universe)), fPositionAssistanceCallback(std::move(callback)),
      fConverter(std::move(converter)), fDistanceCalc(std::make_unique<QJDistanceCalc>()) {
    // The feed paths call the callback without testing it, so an empty one has to be caught here.
    PV_ASSERT(fPositionAssistanceCallback && "fPositionAssistanceCallback");
    fTightlyCoupled.assistanceType = gnss::kUnknown;
    fReference.assistanceType = gnss::kUnknown;
    SATD_LOG("#GnssAssistancePosition, initializing QJGnssAssistancePosition feature");
    readSettings();
    clearVesperMetrics();
    // A universe without services (tests) has nothing to listen to and no Wi-Fi positioning to ask.
    if (!fUniverse || fUniverse->isIsolated())
        return;
    fCpiHandler = std::make_unique<QJGpsCpiHandler>(fUniverse);
    // The receiver function is empty: this client is only asked for the power state, in
    // wifiPowered.
    fWifiServiceClient =
        std::make_unique<QJWifiServiceClient>(fUniverse, QJWifiServiceClient::ReceiverFunc());
    fLocationControllerClient = std::make_unique<LP::Client>(
        "QJLocationController", fUniverse, &locationTrampoline<&QJGnssAssistancePosition::onLocationNotification, kOnLocation>,
        this);
    fGpsAssistantClient = QJGpsAssistant_Type::Client::create(&gpsAssistantTrampoline, this, fUniverse);
    // On other platforms fStreamedClient stays null and the reference path is served by the
    // location controller alone.
    if (QJPlatformInfo::isWatch())
        fStreamedClient = std::make_unique<LP::Client>(
            "QJStreamedLocationProvider", fUniverse,
            &locationTrampoline<&QJGnssAssistancePosition::onStreamedLocationNotification, kOnStreamedLocation>, this);
    // The Wi-Fi and cell clients are created here but not registered. That happens on entering an
    // emergency, in setEmergencyRegistrations.
    fWifiLocationClient = std::make_unique<LP::Client>(
        "QJWifiLocationProvider", fUniverse,
        &locationTrampoline<&QJGnssAssistancePosition::onWifiLocationProviderNotification, kOnWifiLocation>, this);
    fCellLocationClient = std::make_unique<LP::Client>(
        "QJUnifiedCellLocationProvider", fUniverse,
        &locationTrampoline<&QJGnssAssistancePosition::onCellLocationProviderNotification, kOnCellLocation>, this);
    // Registered for the whole life of the object and not just while running, so that
    // feedReferenceLocation can keep a cached position ready for the next start.
    fLocationControllerClient->registerForNotification(LP::kNotificationLocationLeech);
    if (fStreamedClient)
        fStreamedClient->registerForNotification(LP::kNotificationLocationLeech);
}

QJGnssAssistancePosition::~QJGnssAssistancePosition() {
    // Registrations are removed while the clients still exist, since the trampolines hold a raw
    // pointer to this object. Both calls do nothing if there is nothing registered.
    unregisterRunning();
    setEmergencyRegistrations(false);
    if (fLocationControllerClient)
        fLocationControllerClient->unregisterForNotification(LP::kNotificationLocationLeech);
    if (fStreamedClient)
        fStreamedClient->unregisterForNotification(LP::kNotificationLocationLeech);
}

// Applies the overrides from the daemon settings; a missing key leaves the member at its present
// value. The forced reference position at the end is all or nothing as to its coordinates: unless
// both latitude and longitude parse, fTightlyCoupled is not touched.
void QJGnssAssistancePosition::readSettings() {
    auto settings = QJDaemonSettings::instance();
    double throttle = 0;
    if (settings->getExact("GpsWifi2PositionInjectionThrottle", throttle)) {
        fWifi2Throttle = throttle;
        SATD_LOG("GpsWifi2PositionInjectionThrottle override, %.01lf", throttle);
    }
    int value = 0;
    // Only the value 1 enables CPI, whereas the two switches below take any non-zero value as on.
    if (settings->getExact("GpsPositionInjectionEnable", value)) {
        fCpiEnabled = value == 1;
        SATD_LOG(fCpiEnabled ? "#GnssAssistancePosition, CPI,enabled" : "#GnssAssistancePosition, CPI,disabled");
    }
    value = 1;
    if (settings->getExact("GpsUseCachedLocation", value))
        fUseCachedLocationAssist = value != 0;
    value = 0;
    if (settings->getExact("GpsUseDefaultLocationInFarStartTest", value))
        fUseDefaultLocInFarStartTest = value != 0;

    QJSiloSettings::StringDictionary forced;
    double latitude = 0, longitude = 0;
    if (!settings->getDictionary("GpsReferenceLocation", forced) || !forced.count("Latitude") ||
        !forced.count("Longitude") || !parseNumber(forced["Latitude"], latitude) ||
        !parseNumber(forced["Longitude"], longitude))
        return;
    // Reports whether the key exists and parses, and leaves its output alone if not. The variable
    // v is shared by all the reads below, so each use has to test the result first or it would
    // pick up the previous key's number.
    auto number = [&forced](const char* key, double& out) {
        auto it = forced.find(key);
        return it != forced.end() && parseNumber(it->second, out);
    };
    QJDaemonLocation& l = fTightlyCoupled.location;
    l = QJDaemonLocation();
    l.coordinate.latitude = latitude;
    l.coordinate.longitude = longitude;
    l.referenceFrame = 1;
    double v = 0;
    // A type past int32 (or NaN) is as unknown as a missing one.
    l.type = number("LocationType", v) ? PVTruncateToInteger<int32_t>(v).value_or(kQJLocationTypeUnknown)
                                       : kQJLocationTypeUnknown;
    // A missing or unreadable uncertainty becomes 3000 m, but one that is present and not positive
    // becomes -1. The latter makes the router drop the position, as it demands a positive
    // horizontal accuracy.
    l.horizontalAccuracy = number("HorizontalUncertainty", v) ? v : 3000;
    if (l.horizontalAccuracy <= 0) {
        SATD_LOG("#GnssAssistancePosition, invalid defaults: HorizontalUncertainty for GpsReferenceLocation");
        l.horizontalAccuracy = -1;
    }
    if (number("HorizontalReliability", v)) {
        // The range is tested before the conversion to the enumeration: 4.9 becomes 4, while 5 or
        // -1 is logged and leaves the reliability as it was.
        if (v < 5 && v >= 0)
            fTightlyCoupled.horizontalReliability = GNSS::ReliabilityIndication(int32_t(v));
        else
            SATD_LOG("#GnssAssistancePosition, invalid defaults: HorizontalReliability");
    }
    if (number("Altitude", v)) {
        // Has to be stored before the next line, which reuses v for the vertical uncertainty.
        l.altitude = v;
        l.verticalAccuracy = number("VerticalUncertainty", v) ? v : 3000;
        if (l.verticalAccuracy <= 0) {
            SATD_LOG("#GnssAssistancePosition, invalid defaults: VerticalUncertainty for GpsReferenceLocation");
            l.verticalAccuracy = -1;
        }
        if (number("VerticalReliability", v)) {
            if (v < 5 && v >= 0)
                fTightlyCoupled.verticalReliability = GNSS::ReliabilityIndication(int32_t(v));
            else
                SATD_LOG("#GnssAssistancePosition, invalid defaults: VerticalReliability");
        }
    } else {
        // A vertical accuracy of -1 marks the altitude as absent, so the 0 is not taken for sea
        // level by computeAltitudeAssistance or the altitude range check.
        l.altitude = 0;
        l.verticalAccuracy = -1;
    }
    l.timestamp = number("timestamp", v) ? v : PVAbsoluteTimeGetCurrent();
    // A negative age would fail isValidAssistanceLocation, so it is replaced by 0.
    fTightlyCoupled.age = number("Age", v) && v >= 0 ? v : 0;
    // Set last, once the record is complete. From here on feedCpiLocation sends this record in
    // place of its candidates, and feedReferenceLocation stays silent unless the far-start test is
    // on.
    fForcedReference = true;
    if (fTightlyCoupled.horizontalReliability > 0 || fTightlyCoupled.verticalReliability > 0)
        SATD_LOG("#GnssAssistancePosition, forcing tightly-coupled assistance");
    SATD_LOG("#GnssAssistancePosition, QJ-force reference location,lat,%{private}.7lf,lon,%{private}.7lf,"
             "timestamp,%{public}.3lf,age,%{public}.1lf",
             latitude, longitude, l.timestamp, fTightlyCoupled.age);
}

// ---- lifecycle ----

void QJGnssAssistancePosition::start() {
    // Set before the cached position is fed, since feedReferenceLocation only hands a position
    // over while this is true and otherwise just caches it again.
    fRunning = true;
    SATD_LOG("#GnssAssistancePosition,start");
    registerRunning();
    feedCachedReferenceLocation();
    if (fCpiHandler)
        fCpiHandler->fCpiAllowed = fCpiEnabled;
}

void QJGnssAssistancePosition::stop() {
    // Cleared before the registrations are removed, so a notification that still arrives meanwhile
    // is turned away by droppedAfterStop.
    fRunning = false;
    SATD_LOG("#GnssAssistancePosition,stop");
    unregisterRunning();
    SATD_LOG("#GnssAssistancePosition, Clearing info in CPI handler");
    if (fCpiHandler)
        fCpiHandler->reset();
    // An empty location stands for nothing fed yet, so the first candidate of the next session is
    // not measured against this one. fCachedReferenceLocation is left alone on purpose of that
    // next start, which replays it.
    fLastFedReference = QJDaemonLocation();
    fLastFedCpi = QJDaemonLocation();
    fLastGnssFix = GNSS::DaemonLocation();
    fSignalEnvironment = 0;
}

// Feeds the cached reference once without registering for anything. As it finishes through stop,
// it also ends a session that was already running.
void QJGnssAssistancePosition::singleShot() {
    SATD_LOG("#GnssAssistancePosition,singleShot");
    fRunning = true;
    feedCachedReferenceLocation();
    stop();
}

void QJGnssAssistancePosition::registerRunning() {
    // The flag makes repeated starts harmless: a second one does not register again, and one
    // unregisterRunning undoes it all.
    if (fRunningRegistrations)
        return;
    fRunningRegistrations = true;
    if (fLocationControllerClient)
        fLocationControllerClient->registerForNotification(LP::kNotificationLocationUnfiltered);
    SATD_LOG("#GnssAssistancePosition, registered for unfiltered location notifications");
    if (fGpsAssistantClient) {
        fGpsAssistantClient->registerForNotification(QJGpsAssistant_Type::kNotificationTunnelBridge);
        fGpsAssistantClient->registerForNotification(QJGpsAssistant_Type::kNotificationTunnelEndPosition);
    }
    SATD_LOG("#GnssAssistancePosition,TBA, registered for tunnel and bridge assistance notifications");
    SATD_LOG("#GnssAssistancePosition, registered for tunnel end point notifications");
}

// Undoes registerRunning and nothing more. The leech registrations stay, so reference positions go
// on being cached after a stop.
void QJGnssAssistancePosition::unregisterRunning() {
    if (!fRunningRegistrations)
        return;
    fRunningRegistrations = false;
    if (fLocationControllerClient)
        fLocationControllerClient->unregisterForNotification(LP::kNotificationLocationUnfiltered);
    SATD_LOG("#GnssAssistancePosition, unregistered for unfiltered location notifications");
    if (fGpsAssistantClient) {
        fGpsAssistantClient->unregisterForNotification(QJGpsAssistant_Type::kNotificationTunnelBridge);
        fGpsAssistantClient->unregisterForNotification(QJGpsAssistant_Type::kNotificationTunnelEndPosition);
    }
    SATD_LOG("#GnssAssistancePosition,TAB, unregistered for tunnel and bridge assistance notifications");
    SATD_LOG("#GnssAssistancePosition, unregistered for tunnel end point notifications");
}

bool QJGnssAssistancePosition::wifiPowered() const {
    // Without services there is no client, and Wi-Fi then counts as switched off.
    return fWifiServiceClient && fWifiServiceClient->isPowerOn();
}

// Takes the engine's result for one epoch. With a valid fix the CPI handler gets the engine's time
// and speed, and the converter writes the fix into fLastGnssFix, against which later candidates
// are judged.
void QJGnssAssistancePosition::feedPerEpoch(const GNSS::PerEpochData& epoch) {
    const auto env = QJSignalEnvironmentProvider_Type::SignalEnvironmentType(fSignalEnvironment);
    if (epoch.hunc > 0) {
        if (fCpiHandler)
            fCpiHandler->manageCPI(epoch.time.pvTime, float(epoch.speed), epoch.powerMode == 1, -1, wifiPowered(),
                                   env);
        if (fConverter)
            fConverter(fLastGnssFix, epoch);
    } else if (fCpiHandler) {
        // Without a fix the handler is still driven, now with the system time and an unknown speed
        // of -1. fLastGnssFix keeps the older fix, whose growing age then loosens the freshness
        // rules in handlePositionAssistance.
        fCpiHandler->manageCPI(PVAbsoluteTimeGetCurrent(), -1, false, -1, wifiPowered(), env);
    }
}

// Only stores the flag; the router reads it to ignore Wi-Fi positions outside an emergency.
void QJGnssAssistancePosition::feedAirborneActivity(bool airborne) {
    fIsAirborne = airborne;
    SATD_LOG_INFO("#GnssAssistancePosition,fIsAirborne,%{public}d", airborne);
}

// The feed paths read this flag for each position, so a change acts on them at once. The emergency
// registrations are decided only at the moment an emergency begins, so a change during one does
// not add or remove them.
void QJGnssAssistancePosition::setVesperEnabled(bool enabled) {
    SATD_LOG("#GnssAssistancePosition, Updating Vesper permission,old,%{public}d,new,%{public}d", fVesperEnabled,
             enabled);
    fVesperEnabled = enabled;
}

// After this a start has nothing to replay, unless the far-start test supplies a position, until
// feedReferenceLocation fills the cache again.
void QJGnssAssistancePosition::clearCachedReferenceLocation() {
    SATD_LOG("#GnssAssistancePosition, Clearing cached refLoc");
    fCachedReferenceLocation = GNSS::DaemonLocation();
}

// Returns a copy, so the caller's values do not change when the next emergency position arrives.
QJGnssAssistancePosition::VesperMTXData QJGnssAssistancePosition::getVesperMTXData() const {
    SATD_LOG("#GnssAssistancePosition,getVesperMTXData");
    return fVesperMTXData;
}

void QJGnssAssistancePosition::clearVesperMetrics() {
    fVesperMTXData = VesperMTXData();
}

// Any non-zero state means emergency. Work is done only when the state flips, so repeating the
// same state merely logs it.
void QJGnssAssistancePosition::setEmergencyState(int32_t state) {
    const bool was = fInEmergency;
    fInEmergency = state != 0;
    SATD_LOG("#GnssAssistancePosition, Updating emergency state,wasInEmergency,%{public}d,fInEmergency,%{public}d",
             was, fInEmergency);
    if (fInEmergency && !was) {
        SATD_LOG("#GnssAssistancePosition, Entering emergency mode");
        // The metrics are cleared on entry and again on exit. Whoever wants the figures of an
        // emergency has to call getVesperMTXData before the state goes back to 0.
        clearVesperMetrics();
        if (fVesperEnabled)
            setEmergencyRegistrations(true);
    } else if (!fInEmergency && was) {
        SATD_LOG("#GnssAssistancePosition, Exiting emergency mode");
        // Called whether or not Vesper is enabled now, because the permission may have changed
        // since entry; the flag inside knows whether there is anything to remove.
        setEmergencyRegistrations(false);
        SATD_LOG("#GnssAssistancePosition, Clearing cached Vesper location");
        // Otherwise a position from this emergency could raise the confidence of one in the next,
        // through crossCheckWithCachedVesper.
        fCachedVesperLocation = GNSS::DaemonLocation();
        clearVesperMetrics();
    }
}

// The emergency registrations: the location controller's 4 and the Wi-Fi and cell providers' 0. Only
// registrations that were made are removed.
void QJGnssAssistancePosition::setEmergencyRegistrations(bool on) {
    if (on == fEmergencyRegistrations)
        return;
    fEmergencyRegistrations = on;
    // Only the first element spells out std::pair and the others take its type, so all the clients
    // in the list must be of the same class.
    for (auto [client, n] : {std::pair{fLocationControllerClient.get(), LP::kNotificationLocationBystander},
                             {fWifiLocationClient.get(), LP::kNotificationLocation},
                             {fCellLocationClient.get(), LP::kNotificationLocation}}) {
        // Null in a universe without services, where just the flag above changes.
        if (!client)
            continue;
        if (on)
            client->registerForNotification(n);
        else
            client->unregisterForNotification(n);
    }
}

// ---- notifications ----

// The unfiltered and tunnel end-point registrations belong to a running feeder, but a delivery published
// before the stop's unregistration reached its service still comes afterwards: it would be handed to a
// stopped engine and become the last position fed, against which the next session's first is judged.
bool QJGnssAssistancePosition::droppedAfterStop(int notification) const {
    if (fRunning)
        return false;
    SATD_LOG("#GnssAssistancePosition, not running, dropping a late notification,%{public}d", notification);
    return true;
}

// The notification decides the path: unfiltered positions are CPI candidates, leeched ones
// reference candidates. Other notifications, such as the bystander one registered in an emergency,
// are logged at debug level and go no further.
void QJGnssAssistancePosition::onLocationNotification(int notification, const LP::NotificationData& data) {
    SATD_LOG_DEBUG("#GnssAssistancePosition, Received location notification,%{public}d", notification);
    GNSS::DaemonLocation location;
    location.location = data.location;
    location.locationPrivate = data.locationPrivate;
    if (notification == LP::kNotificationLocationUnfiltered) {
        if (droppedAfterStop(notification))
            return;
        // Must come before the router call below. That call may store this very position in
        // fLastFedCpi, after which it would be compared with itself and no longer look new.
        if (fCpiHandler && isWifiType(location.location.type) && isNewAssistanceLocation(location, fLastFedCpi))
            fCpiHandler->addLocation(location.location);
        handlePositionAssistance(location, true);
    } else if (notification == LP::kNotificationLocationLeech) {
        handlePositionAssistance(location, false);
    }
}

// Streamed positions go down the reference path only, so they are never tightly coupled.
void QJGnssAssistancePosition::onStreamedLocationNotification(int notification, const LP::NotificationData& data) {
    SATD_LOG_DEBUG("#GnssAssistancePosition, Received streamed location notification.");
    if (notification != LP::kNotificationLocationLeech) {
        SATD_LOG_FAULT("#GnssAssistancePosition, Unhandled notification,%{public}d", notification);
        return;
    }
    handlePositionAssistance(GNSS::DaemonLocation{data.location, data.locationPrivate}, false);
}

// Logs the delivery and feeds nothing; positions reach the router through the location, streamed
// and tunnel handlers.
void QJGnssAssistancePosition::onWifiLocationProviderNotification(int, const LP::NotificationData& data) {
    SATD_LOG("#GnssAssistancePosition, WiFi location notification received,fInEmergency,%{public}d,lat,"
             "%{private}.7lf,lon,%{private}.7lf,hunc,%{public}.1lf,conf,%{public}d",
             fInEmergency, data.location.coordinate.latitude, data.location.coordinate.longitude,
             data.location.horizontalAccuracy, data.location.confidence);
}

// Like the Wi-Fi handler, this only logs. The cell position used by the cross checks is stored by
// the router instead.
void QJGnssAssistancePosition::onCellLocationProviderNotification(int, const LP::NotificationData& data) {
    SATD_LOG("#GnssAssistancePosition, Cell location notification received,fInEmergency,%{public}d,lat,"
             "%{private}.7lf,lon,%{private}.7lf,hunc,%{public}.1lf",
             fInEmergency, data.location.coordinate.latitude, data.location.coordinate.longitude,
             data.location.horizontalAccuracy);
}

// Handles two kinds of record: one says that the user is in a tunnel, which only updates state,
// and the other gives the position of the tunnel's end, which is fed as a CPI candidate. Their
// value arrays are laid out differently: latitude and longitude are at 2 and 3 in the first, but
// at 1 and 2 in the second.
void QJGnssAssistancePosition::onGpsAssistantNotification(int notification,
                                                          const QJGpsAssistant_Type::NotificationData& data) {
    if (notification == QJGpsAssistant_Type::kNotificationTunnelBridge) {
        const auto record = data.as<QJGpsAssistant_Type::TunnelBridgeAssistance>();
        // A record that denies the tunnel is skipped and does not clear the stored one. The tunnel
        // state ends by going stale in isInTunnel.
        if (!record.inTunnel)
            return;
        SATD_LOG("#GnssAssistancePosition,received TBA,time,%{public}.3lf,lat,%{private}.7lf,lon,%{private}.7lf,"
                 "isTunnel,%{public}d",
                 record.values[0], record.values[2], record.values[3], record.inTunnel);
        fLastTunnel = record;
        fLastTunnelTime = record.values[0];
        return;
    }
    if (notification != QJGpsAssistant_Type::kNotificationTunnelEndPosition) {
        SATD_LOG("#Warning, #GnssAssistancePosition, Unsupported notification,%{public}d", notification);
        return;
    }
    if (droppedAfterStop(notification))
        return;
    const auto r = data.as<QJGpsAssistant_Type::TunnelEndPositionAssistance>();
    // values: time, latitude, longitude, horizontal uncertainty, altitude, vertical uncertainty.
    SATD_LOG("#GnssAssistancePosition, Received TEPA,time,%{public}.3lf,lat,%{private}.7lf,lon,%{private}.7lf,"
             "hunc,%{public}.1lf,alt,%{private}.1lf,vunc,%{public}.1lf,frame,%{public}d",
             r.values[0], r.values[1], r.values[2], r.values[3], r.values[4], r.values[5], r.index);
    // Rebuilds the record as an ordinary location. The unknown type together with
    // isMatcherPropagatedCoordinates is the mark by which isTepa recognises it later, so both have
    // to be set.
    GNSS::DaemonLocation tepa;
    QJDaemonLocation& l = tepa.location;
    l.timestamp = r.values[0];
    l.coordinate.latitude = r.values[1];
    l.coordinate.longitude = r.values[2];
    l.horizontalAccuracy = r.values[3];
    l.altitude = r.values[4];
    l.verticalAccuracy = r.values[5];
    l.type = kQJLocationTypeUnknown;
    // High enough for the top reliability, which reliabilityFromConfidence gives from 79 upwards.
    l.confidence = 90;
    l.referenceFrame = r.index;
    tepa.locationPrivate.isMatcherPropagatedCoordinates = true;
    const double tepaAge = PVAbsoluteTimeGetCurrent() - l.timestamp;
    // The age test is written as a negation so that a NaN age, which fails every comparison, is
    // refused too.
    if (r.values[0] < 0 || !(tepaAge <= 10) || !l.isValid()) {
        SATD_LOG("#GnssAssistancePosition,not feeding TEPA,invalid data or timedout,age,%{public}.1lf", tepaAge);
        return;
    }
    // In an emergency the position is passed on as a weaker one: 69 lowers the reliability to
    // medium. At 149 m it also misses the router's 100 m limit, so it is held back until the last
    // GNSS fix is 10 s old, where a more accurate tunnel exit waits for 3 s.
    if (fInEmergency) {
        l.horizontalAccuracy = 149.0;
        l.confidence = 69;
    }
    handlePositionAssistance(tepa, true);
}

// ---- the router ----

bool QJGnssAssistancePosition::isTepa(const GNSS::DaemonLocation& location) {
    // The type alone is not enough, because other positions of unknown type also pass through the
    // router.
    return location.location.type == kQJLocationTypeUnknown && location.locationPrivate.isMatcherPropagatedCoordinates;
}

// Only writes the log line; the caller still has to return.
void QJGnssAssistancePosition::notFeeding(const GNSS::DaemonLocation& location) const {
    const QJDaemonLocation& l = location.location;
    SATD_LOG("#GnssAssistancePosition, not feeding location,type,%{public}d,lat,%{private}.7lf,lon,%{private}.7lf,"
             "alt,%{private}.1lf,conf,%{public}d",
             l.type, l.coordinate.latitude, l.coordinate.longitude, l.altitude, l.confidence);
}

// The single gate for all candidates. It works on its own copy, since it widens accuracies and
// replaces the confidence. State is updated on the way (speeds, stored cell and LAC positions,
// throttle times), so even a candidate refused further down leaves its mark there; the order of
// the checks therefore matters.
void QJGnssAssistancePosition::handlePositionAssistance(GNSS::DaemonLocation location, bool isCpiCandidate) {
    QJDaemonLocation& l = location.location;
    // Each path has its own last fed position. A leeched reference does not make the same position
    // look old to the CPI path.
    const QJDaemonLocation& lastFed = isCpiCandidate ? fLastFedCpi : fLastFedReference;
    SATD_LOG_DEBUG("#GnssAssistancePosition,handlePositionAssistance,type,%{public}d,lat,%{private}.7lf,lon,"
                   "%{private}.7lf,hunc,%{public}.1lf,isCpiCandidate,%{public}d",
                   l.type, l.coordinate.latitude, l.coordinate.longitude, l.horizontalAccuracy, isCpiCandidate);
    // The negated form also turns away NaN.
    if (!(l.horizontalAccuracy > 0))
        return;
    // In an emergency Wi-Fi positions are kept even in a tunnel or in the air, because
    // crossCheckConfidence accepts no other provider type then.
    if (isWifiType(l.type) && !fInEmergency && (isInTunnel() || fIsAirborne)) {
        SATD_LOG("#GnssAssistancePosition Ignoring wifi location assistance in tunnel or airborne");
        return;
    }
    // Skipped while no cell position is stored, so that one can get past this point to be stored
    // even right after a good Wi-Fi position.
    if (fStoredCellLocation.horizontalAccuracy > 0 && isRecentGoodWifi(l, lastFed)) {
        SATD_LOG("#GnssAssistancePosition Ignoring location assistance,type,%{public}d", l.type);
        return;
    }
    const double locationAge = age(location);
    // Speeds are dropped once the last one is more than 10 s old or lies in the future. This runs
    // before the current speed is added, so after a gap the window starts again with the current
    // one.
    if (fHasSpeedLocation) {
        const double speedAge = age(fLastSpeedLocation);
        if (speedAge < 0 || speedAge > 10)
            fRecentSpeeds.clear();
    }
    // A negative speed or a speed accuracy that is not positive means there is no usable speed.
    // The oldest entry leaves when the window exceeds 20.
    if (l.speed >= 0 && l.speedAccuracy > 0) {
        fLastSpeedLocation = location;
        fHasSpeedLocation = true;
        fRecentSpeeds.push_back(double(l.speed)); // a copy: the record is packed
        if (fRecentSpeeds.size() > kMaxSpeedCount)
            fRecentSpeeds.pop_front();
    }
    // A position older than a minute, or dated in the future, gets its accuracy raised to at least
    // 500 m horizontally and 200 m vertically: 30 m becomes 500 m, while 800 m stays. A vertical
    // accuracy that is not positive is left alone, since it means there is no altitude.
    if (locationAge > 60 || locationAge < 0) {
        if (l.horizontalAccuracy < 500)
            l.horizontalAccuracy = 500.0;
        if (l.verticalAccuracy > 0 && l.verticalAccuracy < 200)
            l.verticalAccuracy = 200.0;
    }
    const bool tepa = isTepa(location);
    // While this holds, a CPI candidate has to be a Wi-Fi position. Only a tunnel exit clears it.
    bool cpiFilter = true;
    switch (l.type) {
    case kQJLocationTypeUnknown:
        if (tepa) {
            SATD_LOG("TEPA,received tunnel end point assistance,timestamp,%{public}.3lf", l.timestamp);
            cpiFilter = false;
        }
        break;
    case kQJLocationTypeGPS:
    case kQJLocationTypeGPSCoarse:
        // A GPS position up to 6 s old would just return to the engine what it already knows, so
        // it is dropped if the engine's fix is held. An older one may still help and goes on
        // through the checks below.
        if (locationAge >= 0 && locationAge <= 6 && fLastGnssFix.location.horizontalAccuracy >= 0)
            return;
        SATD_LOG("#GnssAssistancePosition feeding a GPS location back to GPS as assistance,lat,%{private}.7lf,lon,"
                 "%{private}.7lf,alt,%{private}.1lf,hunc,%{public}.1lf,vunc,%{public}.1lf,age,%{public}.1lf",
                 l.coordinate.latitude, l.coordinate.longitude, l.altitude, l.horizontalAccuracy,
                 l.verticalAccuracy, locationAge);
        break;
    case kQJLocationTypeAccessory:
    case kQJLocationTypePipelined: {
        const double now = PVAbsoluteTimeGetCurrent();
        // Accessory and pipelined positions share one slot every 10 s. The clock used here can be
        // set back, hence the absolute difference: after a large jump in either direction the next
        // position passes instead of being blocked for the length of the jump.
        if (std::fabs(now - fLastAccessoryTime) < 10) {
            SATD_LOG("#GnssAssistancePosition Ignoring location,type,%{public}d,last,%{public}.3lf", l.type,
                     fLastAccessoryTime);
            return;
        }
        fLastAccessoryTime = now;
        break;
    }
    case kQJLocationTypeCell:
        // Stored before the CPI filter below refuses cell positions on that path. In this way
        // unfiltered cell positions still serve the confidence cross checks.
        fStoredCellLocation = l;
        SATD_LOG("#GnssAssistancePosition Storing Cell location");
        break;
    case kQJLocationTypeLAC:
        // Kept for the emergency check, which falls back on it when the cell comparison fails.
        fStoredLacLocation = l;
        SATD_LOG("#GnssAssistancePosition Storing LAC location");
        break;
    case kQJLocationTypeWifi2: {
        const double now = QJCommonGetMachContinuousTimeSeconds();
        // The continuous clock only runs forwards, so a plain difference is enough, and a stored
        // time of 0 lets the first position through. The slot is taken even if a later check
        // refuses the position.
        if (fLastWifi2Time > 0 && now - fLastWifi2Time < fWifi2Throttle) {
            SATD_LOG("#GnssAssistancePosition Ignoring location,type,%{public}d,last,%{public}.3lf", l.type,
                     fLastWifi2Time);
            return;
        }
        fLastWifi2Time = now;
        break;
    }
    case kQJLocationTypeNMEA:
    case kQJLocationTypeWifi:
    case kQJLocationTypeMCC:
        break;
    default:
        // Only logged; a position of an unlisted type goes on to the checks below.
        SATD_LOG_FAULT("#GnssAssistancePosition Unhandled case,type,%{public}d", l.type);
    }
    // A cell position delivered as unfiltered ends here, for instance, and can reach the engine
    // only as a reference, when it is leeched.
    if (cpiFilter && isCpiCandidate && !isWifiType(l.type)) {
        SATD_LOG("#GnssAssistancePosition Not feeding location,type,%{public}d,isTunnelEndPointAssistance,0", l.type);
        notFeeding(location);
        return;
    }
    // Newness is judged against the last position fed on the same path, and validity with the age
    // taken before the accuracies were widened.
    if (!isNewAssistanceLocation(location, lastFed) || !isValidAssistanceLocation(l, locationAge)) {
        notFeeding(location);
        return;
    }
    // With a usable engine fix, assistance has to be worth more than what the engine already has.
    if (fLastGnssFix.location.horizontalAccuracy > 0) {
        const double u = age(fLastGnssFix);
        // A tunnel exit is pointless while satellites are still being tracked, so it is held back
        // if the last fix is less than 3 s old.
        if (tepa && u >= 0 && u < 3) {
            SATD_LOG("#GnssAssistancePosition,Not feeding tunnel end point assistance,as Gnss is still fresh,"
                     "timestamp,%{public}.3lf,age,%{public}.1lf",
                     l.timestamp, u);
            notFeeding(location);
            return;
        }
        // Against a fix younger than 10 s only a confident and accurate position gets through:
        // confidence 80 with 40 m passes, confidence 80 with 150 m does not.
        if (u < 10 && !(l.confidence > kGoodConfidence && l.horizontalAccuracy <= 100)) {
            notFeeding(location);
            return;
        }
    }
    // Comes after all the filters because in an emergency it also rewrites the Vesper metrics and
    // may replace the cached Vesper position; filtered candidates must not show up there. A result
    // of -1 means refusal.
    const int32_t confidence = crossCheckConfidence(location);
    if (confidence == -1) {
        SATD_LOG("#GnssAssistancePosition, Rejecting assistance. Cell cross check produced invalid confidence");
        SATD_LOG("#GnssAssistancePosition,fVesperMTXData,rejected,wasVesperInjected,%{public}d,"
                 "wasLastVesperInjected,%{public}d,wasLastVesperRejected,%{public}d,vesperRejectReason,%{public}u",
                 fVesperMTXData.wasVesperInjected, fVesperMTXData.wasLastVesperInjected,
                 fVesperMTXData.wasLastVesperRejected, fVesperMTXData.vesperRejectReason);
        notFeeding(location);
        return;
    }
    // The feed paths derive the reliability from this value, so the checked confidence has to be
    // in place before they are called.
    l.confidence = confidence;
    SATD_LOG("#GnssAssistancePosition, location assistance,type,%{public}d,lat,%{private}.7lf,lon,%{private}.7lf,"
             "alt,%{private}.1lf,conf,%{public}d,isCpi,%{public}d",
             l.type, l.coordinate.latitude, l.coordinate.longitude, l.altitude, l.confidence, isCpiCandidate);
    // The location compared with was written by the emergency cross check just above, or emptied
    // if that check marked the position as rejected, so this has to follow it.
    if (l == fVesperMTXData.lastReceivedVesperLocation) {
        fVesperMTXData.wasLastVesperInjected = true;
        fVesperMTXData.wasVesperInjected = true;
    } else {
        fVesperMTXData.wasLastVesperInjected = false;
    }
    if (isCpiCandidate) {
        feedCpiLocation(location);
        SATD_LOG("#GnssAssistancePosition,fVesperMTXData,injected,wasVesperInjected,%{public}d,"
                 "wasLastVesperInjected,%{public}d,wasLastVesperRejected,%{public}d,vesperRejectReason,%{public}u",
                 fVesperMTXData.wasVesperInjected, fVesperMTXData.wasLastVesperInjected,
                 fVesperMTXData.wasLastVesperRejected, fVesperMTXData.vesperRejectReason);
    } else {
        feedReferenceLocation(location);
    }
}

// Replays a position at start, preferring the one for the far-start test. It goes through the
// router like any other reference candidate, so a cached position over a minute old is widened to
// at least 500 m, and that widened form goes back into the cache.
void QJGnssAssistancePosition::feedCachedReferenceLocation() {
    if (useTightlyCoupledPosInFarStartTest()) {
        const QJDaemonLocation& l = fTightlyCoupled.location;
        SATD_LOG("#GnssAssistancePosition, feed tightly coupled location as assistance location,type,%{public}d,"
                 "lat,%{private}.7lf,lon,%{private}.7lf,alt,%{private}.1lf,hunc,%{public}.1lf,vunc,%{public}.1lf",
                 l.type, l.coordinate.latitude, l.coordinate.longitude, l.altitude, l.horizontalAccuracy,
                 l.verticalAccuracy);
        handlePositionAssistance(GNSS::DaemonLocation{fTightlyCoupled.location, fTightlyCoupled.locationPrivate},
                                 false);
    } else if (fCachedReferenceLocation.location.horizontalAccuracy > 0) {
        SATD_LOG("#GnssAssistancePosition, feed cached reference location as assistance location");
        handlePositionAssistance(fCachedReferenceLocation, false);
    } else {
        SATD_LOG("#GnssAssistancePosition, cached reference location not available");
    }
}

// ---- the selection rules ----

double QJGnssAssistancePosition::age(const GNSS::DaemonLocation& location) const {
    // The private part is passed along because it carries further time stamps of the position. A
    // negative result means the position is dated in the future.
    return QJCommonGetLocationAge(location.location, &location.locationPrivate);
}

double QJGnssAssistancePosition::distance(const QJDaemonLocation& a, const QJDaemonLocation& b) const {
    return fDistanceCalc->calculateDistance(a, b);
}

// Runs through all the tests instead of stopping at the first failure, so the log shows everything
// wrong with a position. The range tests are written as negations so that NaN fails them.
bool QJGnssAssistancePosition::isValidAssistanceLocation(const QJDaemonLocation& l, double locationAge) const {
    bool valid = true;
    auto fail = [&valid](const char* what, double value) {
        SATD_LOG("#Warning #GnssAssistancePosition invalid assistance location,%{public}s,%{public}f", what, value);
        valid = false;
    };
    if (!(l.horizontalAccuracy > 0))
        fail("horizontal accuracy", l.horizontalAccuracy);
    if (l.horizontalAccuracy > 200000)
        fail("horizontalAccuracy,maximumAccuracy 200000", l.horizontalAccuracy);
    if (!(locationAge >= 0)) {
        SATD_LOG("#Warning #GnssAssistancePosition invalid assistance location, age < 0");
        valid = false;
    }
    // Both coordinates have to be practically zero: a position on the equator at longitude 10 is
    // accepted.
    if (std::fabs(l.coordinate.latitude) < 1e-7 && std::fabs(l.coordinate.longitude) < 1e-7) {
        SATD_LOG("#Warning #GnssAssistancePosition invalid assistance location,null island");
        valid = false;
    }
    if (!(l.coordinate.latitude >= -90 && l.coordinate.latitude <= 90))
        fail("latitude", l.coordinate.latitude);
    if (!(l.coordinate.longitude >= -180 && l.coordinate.longitude <= 180))
        fail("longitude", l.coordinate.longitude);
    // The altitude only counts if the vertical accuracy is positive; otherwise the field may hold
    // any number.
    if (l.verticalAccuracy > 0 && !(l.altitude >= -450 && l.altitude <= 8850))
        fail("altitude", l.altitude);
    return valid;
}

// Tells whether a candidate adds anything to the last position fed on its path. Tunnel exits count
// as new, and so does everything while nothing has been fed yet.
bool QJGnssAssistancePosition::isNewAssistanceLocation(const GNSS::DaemonLocation& location,
                                                       const QJDaemonLocation& lastFed) {
    const QJDaemonLocation& l = location.location;
    if (isTepa(location) || lastFed.horizontalAccuracy <= 0)
        return true;
    // After 6 s, or if time went backwards, the position is new without further tests. The feed
    // paths remember the time stamp as received and not the shifted one they send, so the
    // difference is between like values.
    const double dt = l.timestamp - lastFed.timestamp;
    if (dt < 0 || dt >= 6)
        return true;
    // Within 6 s it takes a gain: an altitude where there was none, one that differs by more than
    // 1 m, a higher confidence, or a move of more than 1 m. The same spot 2 s later with an
    // altitude 0.5 m off is not new; with 2 m off it is.
    if (l.verticalAccuracy > 0 &&
        (lastFed.verticalAccuracy < 0 ||
         (lastFed.verticalAccuracy > 0 && std::fabs(l.altitude - lastFed.altitude) > 1)))
        return true;
    if (l.confidence > lastFed.confidence)
        return true;
    return distance(l, lastFed) > 1.0;
}

// True for a cell or LAC position stamped within 1 s of a confident Wi-Fi position that was the
// last one fed, so that the coarser one does not follow on the better one.
bool QJGnssAssistancePosition::isRecentGoodWifi(const QJDaemonLocation& l, const QJDaemonLocation& lastFed) const {
    if ((l.type == kQJLocationTypeCell || l.type == kQJLocationTypeLAC) && isWifiType(lastFed.type) &&
        lastFed.confidence > kGoodConfidence && lastFed.horizontalAccuracy > 0 &&
        std::fabs(l.timestamp - lastFed.timestamp) < 1) {
        SATD_LOG("#GnssAssistancePosition Ignoring location assistance, recentGoodWifi,type,%{public}d", l.type);
        return true;
    }
    return false;
}

bool QJGnssAssistancePosition::isInTunnel() const {
    // The stored record counts for as long as its time is within 10 s of the continuous clock, and
    // then lapses by itself.
    if (std::fabs(QJCommonGetMachContinuousTimeSeconds() - fLastTunnelTime) > 10 || !fLastTunnel.inTunnel)
        return false;
    SATD_LOG_INFO("#GnssAssistancePosition, TBA,isTunnel,%{public}d,lat,%{private}.7lf,lon,%{private}.7lf",
                  fLastTunnel.inTunnel, fLastTunnel.values[2], fLastTunnel.values[3]);
    return true;
}

// Returns the confidence to use for a candidate, or -1 to refuse it. Tunnel exits keep theirs, as
// they were graded when the record was received.
int32_t QJGnssAssistancePosition::crossCheckConfidence(const GNSS::DaemonLocation& location) {
    const QJDaemonLocation& l = location.location;
    if (isTepa(location))
        return l.confidence;
    // Only a valid position of the first Wi-Fi type is accepted in an emergency. It is graded
    // against the stored cell and LAC positions first, and the cached Vesper position may then
    // raise the result.
    if (fInEmergency) {
        if (l.type == kQJLocationTypeWifi && l.isValid())
            return crossCheckWithCachedVesper(getVerifiedConfidenceForEmergency(l), location);
        SATD_LOG("#GnssAssistancePosition, invalid assistance during emergency,type,%{public}d,conf,%{public}d,"
                 "reducedConf,-1",
                 l.type, l.confidence);
        return -1;
    }
    // Below 70 there is nothing to reduce, as the reduced value would be 69.
    if (l.type != kQJLocationTypeWifi || l.confidence < 70 || !(l.horizontalAccuracy > 0))
        return l.confidence;
    double d = -1, threshold = -1;
    // The Wi-Fi position has to lie within the accuracy radius of the stored cell position. With a
    // radius of 2000 m, confidence 80 stays 80 at a distance of 1200 m and becomes 69 at 3000 m.
    if (fStoredCellLocation.isValid()) {
        d = distance(l, fStoredCellLocation);
        threshold = fStoredCellLocation.horizontalAccuracy;
        if (d >= 0 && d <= threshold)
            return l.confidence;
    } else {
        SATD_LOG("#GnssAssistancePosition, No previous cell location stored,dist,-1,threshold,-1");
    }
    SATD_LOG("#GnssAssistancePosition,distFromWifiToCellOrLAC,%{public}.1lf,crossCheckThreshold,%{public}.1lf,"
             "confPrior,%{public}d,reducedConf,69",
             d, threshold, l.confidence);
    // Also reached when no cell position is stored, so Wi-Fi that cannot be confirmed is reduced
    // as well. 69 means medium reliability and is still above kGoodConfidence.
    return 69;
}

// Grades an emergency Wi-Fi position against the stored cell and LAC positions and records the
// outcome in the metrics on every call. The flag rejected concerns the metrics alone; it is the
// returned -1 that makes the router drop a position.
int32_t QJGnssAssistancePosition::getVerifiedConfidenceForEmergency(const QJDaemonLocation& l) {
    SATD_LOG("getVerifiedConfidenceForEmergency,called");
    const bool cellValid = fStoredCellLocation.isValid();
    const bool lacValid = fStoredLacLocation.isValid();
    // The reason starts with 1 if no cell position is stored and 2 if no LAC position is. Later
    // outcomes add to this, so both facts remain readable in the sum.
    const uint32_t base = (cellValid ? 0 : 1) + (lacValid ? 0 : 2);
    uint32_t reason = base;
    bool rejected = false;
    // Stays -1 in the two refusing branches that follow.
    int32_t result = -1;
    if (!l.isValid()) {
        SATD_LOG_ERROR("#GnssAssistancePosition, Invalid location assistance");
        reason = 16;
        rejected = true;
    } else if (l.confidence <= 64) {
        SATD_LOG("#GnssAssistancePosition, conf doesn't meet E911 requirement,confPrior,%{public}d,reducedConf,-1",
                 l.confidence);
        reason = 8;
        rejected = true;
    } else {
        // A distance of -1 stands for a missing stored position and fails the comparisons below
        // like one that is too far away.
        const double dCell = cellValid ? distance(fStoredCellLocation, l) : -1;
        const double dLac = lacValid ? distance(fStoredLacLocation, l) : -1;
        SATD_LOG("#GnssAssistancePosition,CellLocationValid,%{public}d,LacLocationValid,%{public}d,"
                 "distFromWifiToCell,%{public}.1lf,distFromWifiToLAC,%{public}.1lf",
                 cellValid, lacValid, dCell, dLac);
        if (cellValid || lacValid) {
            // Being within 40 km of the cell position settles it: the confidence is kept and the
            // LAC position is not consulted.
            if (dCell > 0 && dCell < 40000) {
                SATD_LOG("#GnssAssistancePosition, cell cross check passed,conf,%{public}d", l.confidence);
                result = l.confidence;
            } else {
                SATD_LOG("#GnssAssistancePosition, cell cross check failed,threshold,40000");
                // Only a confidence above 78 earns the second test against the LAC position.
                // Suppose the cell is 50 km away and no LAC is stored, so base is 2: confidence 80
                // gives 69 with reason 66, and confidence 70 gives 65 with reason 74 and is marked
                // as rejected.
                if (l.confidence > 78) {
                    if (dLac < 0 || dLac > 150000) {
                        SATD_LOG("#GnssAssistancePosition, LAC cross check failed,threshold,150000,confPrior,"
                                 "%{public}d,reducedConf,69",
                                 l.confidence);
                        result = 69;
                    } else {
                        SATD_LOG("#GnssAssistancePosition, LAC cross check passed,conf,%{public}d", l.confidence);
                        result = l.confidence;
                    }
                    reason = base + 64;
                } else {
                    SATD_LOG("#GnssAssistancePosition, not qualified for LAC cross check,confPrior,%{public}d,"
                             "reducedConf,65",
                             l.confidence);
                    reason = base + 72;
                    rejected = true;
                    // The position is marked as rejected in the metrics but still goes on, with a
                    // confidence that means low reliability unless the cached Vesper position
                    // raises it.
                    result = 65;
                }
            }
        } else {
            // With neither position stored nothing can be confirmed: 66 and above are cut to 65,
            // and 65 is refused.
            result = l.confidence >= 66 ? 65 : -1;
            SATD_LOG("#GnssAssistancePosition,confPrior,%{public}d,reducedConf,%{public}d", l.confidence, result);
            rejected = true;
            reason = 3;
        }
    }
    fVesperMTXData.isInfoValid = true;
    // The injected flags are reset for each position graded; the router sets them again if the
    // position gets that far.
    fVesperMTXData.wasLastVesperInjected = false;
    fVesperMTXData.wasVesperInjected = false;
    fVesperMTXData.wasLastVesperRejected = rejected;
    fVesperMTXData.vesperRejectReason = reason;
    fVesperMTXData.lastReceivedVesperLocation = rejected ? QJDaemonLocation() : l;
    fVesperMTXData.lastReceivedCellLocation = fStoredCellLocation;
    fVesperMTXData.lastReceivedWifiLocation = l;
    fVesperMTXData.lastReceivedLACLocation = fStoredLacLocation;
    return result;
}

// Can raise a low confidence when an earlier, better position of the same emergency agrees. A
// refusal from the first grading is passed on unchanged.
int32_t QJGnssAssistancePosition::crossCheckWithCachedVesper(int32_t c, const GNSS::DaemonLocation& location) {
    const QJDaemonLocation& l = location.location;
    if (c == -1)
        return -1;
    if (!l.isValid()) {
        SATD_LOG_ERROR("#GnssAssistancePosition, Invalid location assistance");
        return -1;
    }
    const QJDaemonLocation& cached = fCachedVesperLocation.location;
    if (c <= 68 && cached.isValid() && cached.confidence > 68) {
        const double d = distance(l, cached);
        // Agreement means being within three times the sum of both accuracies: with 40 m cached
        // and 60 m new, the positions may be up to 300 m apart.
        if (d >= 0 && d <= 3 * (cached.horizontalAccuracy + l.horizontalAccuracy)) {
            SATD_LOG("#GnssAssistancePosition, Cross-check with cached Vesper passed. Bumping confidence to HIGH");
            // 79 is the lowest confidence that reliabilityFromConfidence turns into high
            // reliability.
            c = 79;
        } else {
            SATD_LOG("#GnssAssistancePosition, Cross-check with cached Vesper failed. Not bumping confidence");
        }
    }
    // Done after the comparison, so a position is not confirmed by itself. The original confidence
    // decides and not the adjusted one, and on a tie the newer position wins.
    if (cached.horizontalAccuracy < 0 || l.confidence >= cached.confidence)
        fCachedVesperLocation = location;
    return c;
}

// Stricter than isValidAssistanceLocation: the type has to be listed, the accuracy within 10 km
// and the age between 0 and 10 s. All the failures are logged, and NaN fails the range tests.
bool QJGnssAssistancePosition::isValidForTightCoupling(const GNSS::DaemonLocation& location, double locationAge) const {
    const QJDaemonLocation& l = location.location;
    bool valid = true;
    auto fail = [&valid](const char* what, double value, double limit) {
        SATD_LOG("#Warning #GnssAssistancePosition TIGHT-COUPLING: invalid assistance location,%{public}s,"
                 "%{public}f,limit,%{public}f",
                 what, value, limit);
        valid = false;
    };
    if (!(l.type == kQJLocationTypeWifi || l.type == kQJLocationTypeCell || l.type == kQJLocationTypeWifi2 ||
          isTepa(location)))
        fail("type", l.type, 0);
    if (!(l.horizontalAccuracy <= 10000))
        fail("horizontal accuracy", l.horizontalAccuracy, 10000);
    if (!(locationAge >= 0 && locationAge <= 10))
        fail("age", locationAge, 10);
    return valid;
}

// Gives high from 79, medium from 69 to 78 and low up to 68. The adjusted confidences 79, 69 and
// 65 each fall into a different class.
GNSS::ReliabilityIndication QJGnssAssistancePosition::reliabilityFromConfidence(int32_t confidence) {
    if (confidence >= 79)
        return GNSS::kHigh;
    if (confidence > 68)
        return GNSS::kMedium;
    return GNSS::kLow;
}

// Fills the shared tightly coupled record. On failure it returns before the first assignment, so
// the record still holds the previous position.
bool QJGnssAssistancePosition::setTightlyCoupledLocation(const GNSS::DaemonLocation& location) {
    const double locationAge = age(location);
    if (!isValidForTightCoupling(location, locationAge)) {
        SATD_LOG("#Warning #GnssAssistancePosition CPI: invalid assistance location");
        return false;
    }
    fTightlyCoupled.location = location.location;
    fTightlyCoupled.locationPrivate = location.locationPrivate;
    fTightlyCoupled.age = locationAge;
    // Reset first, so the reliability of an earlier altitude does not survive when this position
    // has none.
    fTightlyCoupled.verticalReliability = GNSS::kNotSet;
    fTightlyCoupled.horizontalReliability = reliabilityFromConfidence(location.location.confidence);
    // A low confidence does not go with a fine accuracy: at confidence 60, 20 m is raised to 65 m.
    // Only the record changes, not the caller's location.
    if (location.location.confidence <= 68 && fTightlyCoupled.location.horizontalAccuracy < 65)
        fTightlyCoupled.location.horizontalAccuracy = 65.0;
    if (fTightlyCoupled.location.verticalAccuracy > 0)
        fTightlyCoupled.verticalReliability = reliabilityFromConfidence(location.location.confidence);
    return true;
}

// Looks at fTightlyCoupled as it stands, whether the settings or the last CPI position filled it.
// It is asked both when a start looks for a position to replay and at the end of
// feedPositionAssistance.
bool QJGnssAssistancePosition::useTightlyCoupledPosInFarStartTest() const {
    if (!fUseDefaultLocInFarStartTest)
        return false;
    const bool use = isValidAssistanceLocation(fTightlyCoupled.location, fTightlyCoupled.age);
    SATD_LOG("#GnssAssistancePosition, useTightlyCoupledPosInFarStartTest,flag,%{public}d,result,%{public}d,age,"
             "%{public}.1lf",
             fUseDefaultLocInFarStartTest, use, fTightlyCoupled.age);
    return use;
}

QJGnssAssistancePosition::AltitudeAssistance
QJGnssAssistancePosition::computeAltitudeAssistance(double latitude, double longitude, double altitude,
                                                    double verticalAccuracy) const {
    // Turns an altitude above sea level into one above the ellipsoid, with an adjusted
    // uncertainty. The early returns hand back the struct's defaults, and feedPositionAssistance
    // copies altitude and uncertainty without testing valid, so those defaults are what goes out
    // for a position without an altitude.
    AltitudeAssistance result;
    if (verticalAccuracy > 0 && !(altitude >= -450 && altitude <= 8850)) {
        SATD_LOG("#Warning #GnssAssistancePosition bad altitude,%{private}.1lf", altitude);
        return result;
    }
    if (!(verticalAccuracy > 0))
        return result;
    // Capped before the geoid step, so a missing undulation can still take the result slightly
    // above 3000 m.
    double uncertainty = std::min(verticalAccuracy, 3000.0);
    float undulation = 0;
    double wgs84 = altitude;
    // With an undulation of -30 m, 100 m above sea level becomes 70 m above the ellipsoid. If the
    // model has no answer, the altitude stays as it is and a 30 m error is added in squares: an
    // uncertainty of 40 m becomes 50 m.
    if (QJGeoidModel::getUndulationFromDefenseMappingAgency10by10Geoid(latitude, longitude, undulation))
        wgs84 = altitude + double(undulation);
    else
        uncertainty = std::sqrt(uncertainty * uncertainty + 900);
    result.valid = true;
    result.altitude = wgs84;
    const double terrainAge = age(fTerrainLocation);
    // The floor for the uncertainty is 15 m with a terrain position less than 30 s old, and 5 m
    // otherwise.
    const double bound =
        fTerrainLocation.location.horizontalAccuracy > 0 && terrainAge > 0 && terrainAge < 30 ? 15 : 5;
    if (uncertainty > 0 && uncertainty < bound) {
        SATD_LOG("#GnssAssistancePosition ApplyingVuncLowerBound,lat,%{private}.7lf,lon,%{private}.7lf,altWGS84,"
                 "%{private}.1lf,priorVunc,%{public}.2lf,vuncLowerBound,%{public}.0lf",
                 latitude, longitude, wgs84, uncertainty, bound);
        uncertainty = bound;
    }
    result.uncertainty = uncertainty;
    return result;
}

// ---- the hand-over paths ----

void QJGnssAssistancePosition::feedReferenceLocation(const GNSS::DaemonLocation& location) {
    // Hands over a coarse reference position, but only when it tells the engine something
    // substantially different. While the feeder is stopped it merely fills the cache for the next
    // start.
    const QJDaemonLocation& l = location.location;
    auto notUsing = [&l] {
        SATD_LOG("#GnssAssistancePosition, Not using location assistance,type,%{public}d,lat,%{private}.7lf,lon,"
                 "%{private}.7lf,alt,%{private}.1lf,hunc,%{public}.1lf,vunc,%{public}.1lf",
                 l.type, l.coordinate.latitude, l.coordinate.longitude, l.altitude, l.horizontalAccuracy,
                 l.verticalAccuracy);
    };
    // A forced position rules out other references, except in the far-start test, where
    // feedPositionAssistance replaces the contents anyway.
    if (fForcedReference && !fUseDefaultLocInFarStartTest)
        return;
    if (!fUseCachedLocationAssist) {
        notUsing();
        return;
    }
    const QJDaemonLocation& p = fLastFedReference;
    if (p.horizontalAccuracy < 0) {
        // An empty last position means the first reference of this session, which goes out without
        // a comparison.
        SATD_LOG("#GnssAssistancePosition, assistance location now available, sending to GPS");
    } else if (!(p.horizontalAccuracy > 10000 && l.horizontalAccuracy < 10000)) {
        // A position within 10 km of the last one is not sent again, unless the last was coarser
        // than 10 km and this one is finer. After a 500 m reference, one 3 km away is dropped;
        // after a 20 km reference, one with 200 m is sent even from the same spot.
        const double d = distance(l, p);
        if (d <= 10000) {
            SATD_LOG("#GnssAssistancePosition, new assistance location differ slightly from prev, not sending to "
                     "GPS,newLat,%{private}.7lf,newLon,%{private}.7lf,oldLat,%{private}.7lf,oldLon,%{private}.7lf,"
                     "dist,%{public}.1lf",
                     l.coordinate.latitude, l.coordinate.longitude, p.coordinate.latitude, p.coordinate.longitude, d);
            notUsing();
            return;
        }
        SATD_LOG("#GnssAssistancePosition, #Warning new assistance location differ from prev, sending to GPS");
    }
    fReference.location = l;
    fReference.locationPrivate = location.locationPrivate;
    fReference.horizontalReliability = GNSS::kNotSet;
    fReference.verticalReliability = GNSS::kNotSet;
    // Keeps feedPositionAssistance from moving the record to the present, so a reference goes out
    // with its own time and age.
    fReference.tightlyCoupled = false;
    fReference.assistanceType = gnss::kNormalReference;
    fReference.age = age(location);
    // fLastFedReference changes only when a position is really handed over. A position cached
    // while stopped is therefore still sent at the next start.
    if (!fRunning) {
        SATD_LOG("#GnssAssistancePosition, Position assistance engine not running, caching location");
    } else if (!fInEmergency || fVesperEnabled) {
        feedPositionAssistance(fReference);
        fLastFedReference = l;
    } else {
        SATD_LOG("#GnssAssistancePosition, Rejecting reference location,fInEmergency,%{public}d,fVesperEnabled,"
                 "%{public}d",
                 fInEmergency, fVesperEnabled);
    }
    // The record as it was before propagation is cached, since feedPositionAssistance works on a
    // copy. Caching the widened values would make them grow with every replay.
    fCachedReferenceLocation = GNSS::DaemonLocation{fReference.location, fReference.locationPrivate};
}

void QJGnssAssistancePosition::feedCpiLocation(const GNSS::DaemonLocation& location) {
    // Hands over a tightly coupled position. With a forced reference the candidate only acts as
    // the trigger and the forced record is sent instead, provided CPI is enabled and a horizontal
    // reliability was configured.
    const QJDaemonLocation& l = location.location;
    if (fForcedReference) {
        if (fCpiEnabled && fTightlyCoupled.location.horizontalAccuracy > 0 &&
            fTightlyCoupled.horizontalReliability > 0) {
            // The forced record is presented as current and goes straight to the callback, so its
            // configured uncertainties are neither propagated nor diluted.
            fTightlyCoupled.age = 0;
            fTightlyCoupled.location.timestamp = PVAbsoluteTimeGetCurrent();
            const QJDaemonLocation& f = fTightlyCoupled.location;
            SATD_LOG("#GnssAssistancePosition, forcing tightly-coupled assistance,type,%{public}d,lat,%{private}.7lf,"
                     "lon,%{private}.7lf,alt,%{private}.1lf,hunc,%{public}.1lf,vunc,%{public}.1lf,reliability,"
                     "%{public}d",
                     f.type, f.coordinate.latitude, f.coordinate.longitude, f.altitude, f.horizontalAccuracy,
                     f.verticalAccuracy, int(fTightlyCoupled.horizontalReliability));
            fTightlyCoupled.tightlyCoupled = true;
            fTightlyCoupled.assistanceType = gnss::kSuitableForTightCoupling;
            fPositionAssistanceCallback(fTightlyCoupled);
        }
        // Remembers the candidate and not the forced position, since the router compares the next
        // candidate with this.
        fLastFedCpi = l;
        return;
    }
    // The shared record is only filled if CPI is enabled. A refused position does not become the
    // last one fed, so it does not stand in the way of the next.
    if (!fCpiEnabled || !setTightlyCoupledLocation(location)) {
        SATD_LOG("#GnssAssistancePosition, Not using location assistance,type,%{public}d,lat,%{private}.7lf,lon,"
                 "%{private}.7lf,alt,%{private}.1lf,hunc,%{public}.1lf,vunc,%{public}.1lf",
                 l.type, l.coordinate.latitude, l.coordinate.longitude, l.altitude, l.horizontalAccuracy,
                 l.verticalAccuracy);
        return;
    }
    SATD_LOG("#GnssAssistancePosition, CPI: feeding location assistance to GPS,type,%{public}d,lat,%{private}.7lf,"
             "lon,%{private}.7lf,alt,%{private}.1lf,hunc,%{public}.1lf,vunc,%{public}.1lf,matcherPropagated,%{public}d",
             l.type, l.coordinate.latitude, l.coordinate.longitude, l.altitude, l.horizontalAccuracy,
             l.verticalAccuracy, location.locationPrivate.isMatcherPropagatedCoordinates);
    // Has to be set before the hand-over, because feedPositionAssistance tests it both for
    // withdrawing tight coupling and for moving the record to the present.
    fTightlyCoupled.tightlyCoupled = true;
    if (fInEmergency && !fVesperEnabled) {
        SATD_LOG("#GnssAssistancePosition, Rejecting CPI,fInEmergency,%{public}d,fVesperEnabled,%{public}d",
                 fInEmergency, fVesperEnabled);
        return;
    }
    // A tunnel exit takes its own route, which leaves the uncertainties as they are.
    if (isTepa(location)) {
        fTightlyCoupled.assistanceType = gnss::kTunnelExit;
        feedTepaLocation(fTightlyCoupled);
    } else {
        fTightlyCoupled.assistanceType = gnss::kSuitableForTightCoupling;
        feedPositionAssistance(fTightlyCoupled);
    }
    fLastFedCpi = l;
    // The feed calls above took copies, so the log entry shows the position before propagation and
    // dilution, with the altitude conversion worked out again for it.
    if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
        const QJDaemonLocation& s = fTightlyCoupled.location;
        const auto altitude =
            computeAltitudeAssistance(s.coordinate.latitude, s.coordinate.longitude, s.altitude, s.verticalAccuracy);
        QJP::LogEntry::PublicData::PositionAssistance record;
        QJGnssAssistanceConvertLocationToProtobuf(s, int(fTightlyCoupled.horizontalReliability), altitude.valid,
                                                  altitude.altitude, altitude.uncertainty, &record);
        log.logPositionAssistance(record);
    }
}

// Takes a copy and stamps it with the present on all the clocks, with age 0. Coordinates, altitude
// and uncertainties go out as they came in, without the steps of feedPositionAssistance.
void QJGnssAssistancePosition::feedTepaLocation(QJGnssPositionAssistanceData r) {
    r.location.timestamp = PVAbsoluteTimeGetCurrent();
    r.locationPrivate.machTime = QJCommonGetMachAbsoluteTimeSeconds();
    r.locationPrivate.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
    r.machContinuousTime = r.locationPrivate.machContinuousTime;
    r.age = 0;
    const QJDaemonLocation& l = r.location;
    SATD_LOG("#GnssAssistancePosition, feeding TEPA assistance location,lat,%{private}.7lf,lon,%{private}.7lf,alt,"
             "%{private}.1lf,hunc,%{public}.1lf,vunc,%{public}.1lf,hReliability,%{public}d,vReliability,%{public}d,"
             "tightlyCoupled,%{public}d",
             l.coordinate.latitude, l.coordinate.longitude, l.altitude, l.horizontalAccuracy, l.verticalAccuracy,
             int(r.horizontalReliability), int(r.verticalReliability), r.tightlyCoupled);
    fPositionAssistanceCallback(r);
}

// Prepares a record for the engine and hands it over. It works on a copy, so the caller's record
// keeps its original time, accuracy and coupling flag. The steps build on each other: coupling is
// settled before the record is moved in time, and the uncertainty is propagated before it is
// padded and diluted.
void QJGnssAssistancePosition::feedPositionAssistance(QJGnssPositionAssistanceData r) {
    QJDaemonLocation& l = r.location;
    // 1. The time stamp on the GPS clock, from the last engine fix when the position has none of its own.
    double t = r.locationPrivate.timestampGps;
    // The last fix links the two clocks if it lies within 10 s of the position. With a fix stamped
    // 1000.0 locally and 1018.0 on the GPS clock, a position at 1003.5 becomes 1021.5. Without
    // such a fix the local time stamp is used as it is.
    if (t <= 0) {
        t = l.timestamp;
        const QJDaemonLocation& fix = fLastGnssFix.location;
        if (fix.horizontalAccuracy > 0 && std::fabs(l.timestamp - fix.timestamp) < 10 &&
            fLastGnssFix.locationPrivate.timestampGps > 0)
            t = l.timestamp - fix.timestamp + fLastGnssFix.locationPrivate.timestampGps;
    }
    l.timestamp = t;
    // 2. The age.
    const double e = r.age;
    // An age that is zero, negative or NaN is reported as 1 s. The original stays in e, so later
    // steps can tell a known age from this substitute.
    const double f = e > 0 ? e : 1;
    r.age = f;
    // 3. The altitude above the ellipsoid.
    const auto altitude =
        computeAltitudeAssistance(l.coordinate.latitude, l.coordinate.longitude, l.altitude, l.verticalAccuracy);
    // Overwritten for every record, including those without a valid altitude, which get the
    // defaults of the result.
    l.altitude = altitude.altitude;
    l.verticalAccuracy = altitude.uncertainty;
    const double huncOriginal = l.horizontalAccuracy, vuncOriginal = l.verticalAccuracy;
    // On a watch of known hardware in an emergency the accuracy goes out as it is, without the
    // propagation, padding and dilution of the other branch.
    const bool undiluted = QJPlatformInfo::isWatch() &&
                           QJPlatformInfo::getHardware() != QJPlatformInfo::kHardwareUnknown && fInEmergency;
    if (undiluted) {
        SATD_LOG("#GnssAssistancePosition, Position Assistance(undiluted),assistanceAge,%{public}.1lf,huncOriginal,"
                 "%{public}.1lf,vuncOriginal,%{public}.1lf",
                 f, huncOriginal, vuncOriginal);
    } else {
        // 5. Fast users lose tight coupling.
        const size_t n = fRecentSpeeds.size();
        // With no speeds the average is 0, which also avoids a division by zero.
        const double s = n ? std::accumulate(fRecentSpeeds.begin(), fRecentSpeeds.end(), 0.0) / double(n) : 0;
        const bool full = n == size_t(kMaxSpeedCount);
        // Only a full window counts, so a few fast samples do not withdraw tight coupling. This
        // has to come before the record is moved to the present, which is done for tightly coupled
        // records only.
        if (s > kHighSpeed && full && r.tightlyCoupled) {
            SATD_LOG("#GnssAssistancePosition, Position Assistance: withdrawing tight coupling assistance due to "
                     "average user speed,averageSpeed,%{public}.2lf",
                     s);
            r.tightlyCoupled = false;
        }
        // 6. Propagated over the age at a worst-case speed.
        const double T = e > 0 && f > 1 && std::isfinite(f) ? f + 0.65 : 0.65;
        // A full window allows 1.5 times the average speed, so a user at rest adds nothing.
        // Otherwise 13.4112 m/s is assumed: with an age of 4 s, T is 4.65 s, the possible move is
        // about 62.4 m, and an accuracy of 50 m grows to about 79.9 m.
        const double U = full ? 1.5 * s : kHighSpeed;
        if (l.horizontalAccuracy > 0)
            l.horizontalAccuracy = std::sqrt(l.horizontalAccuracy * l.horizontalAccuracy + (U * T) * (U * T));
        // The vertical uncertainty grows at 1 m/s: 10 m becomes about 11 m over 4.65 s.
        if (l.verticalAccuracy > 0)
            l.verticalAccuracy = std::sqrt(l.verticalAccuracy * l.verticalAccuracy + T * T);
        const double huncPropagated = l.horizontalAccuracy, vuncPropagated = l.verticalAccuracy;
        // 7. A tightly coupled record is moved to now.
        if (e > 0 && std::isfinite(f) && r.tightlyCoupled) {
            // The age is added to the time stamps and then set to 0, so it is not counted twice.
            // The growth in uncertainty for that time was added just before.
            l.timestamp += f;
            r.locationPrivate.timestampGps += f;
            r.locationPrivate.machTime = QJCommonGetMachAbsoluteTimeSeconds();
            r.locationPrivate.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
            r.age = 0;
        }
        // 8. Moment matched.
        if (l.horizontalAccuracy > 0)
            l.horizontalAccuracy = (l.horizontalAccuracy * 1.7308183826022818 + 25) / 1.7308183826022818;
        // Both lines amount to adding a constant, 25 divided by the factor: about 14.4 m
        // horizontally and 12.8 m vertically. The 79.9 m from above becomes about 94.4 m. Values
        // that are not positive stay as they are and go on meaning unknown.
        if (l.verticalAccuracy > 0)
            l.verticalAccuracy = (l.verticalAccuracy * 1.95996398454005 + 25) / 1.95996398454005;
        const double huncMatched = l.horizontalAccuracy, vuncMatched = l.verticalAccuracy;
        // 9. Diluted against the engine's own fix.
        double innovation = -1;
        if (fLastGnssFix.location.horizontalAccuracy > 0) {
            innovation = distance(fLastGnssFix.location, l);
            // Gives the weight of the dilution, between 0 and 1. The first factor falls from 1 at
            // rest to 0 at about 2.1 m/s; the second is 1 up to 25 m from the engine's fix and 0
            // from 250 m. At 1 m/s and 100 m the factors are 0.52 and about 0.67, so a is about
            // 0.35.
            const double a = std::clamp(1 - 0.48 * s, 0.0, 1.0) *
                             std::clamp(1.1111111111111112 - 0.0044444444444444444 * innovation, 0.0, 1.0);
            // Sets a floor and never lowers a value. With the weight of the example the floors are
            // about 123 m horizontally and 87 m vertically, so 94.4 m becomes about 123 m. The
            // casts make plain double copies, as std::max needs two arguments of one type.
            if (l.horizontalAccuracy > 0)
                l.horizontalAccuracy = std::max(double(l.horizontalAccuracy), a * 1.4142135623731 * 250);
            if (l.verticalAccuracy > 0)
                l.verticalAccuracy = std::max(double(l.verticalAccuracy), a * 250);
        }
        SATD_LOG("#GnssAssistancePosition, Position Assistance,assistanceAge,%{public}.1lf,validRecentSpeeds,"
                 "%{public}zu,averageSpeed,%{public}.2lf,assistanceInnovation,%{public}.1lf,huncOriginal,%{public}.1lf,"
                 "vuncOriginal,%{public}.1lf,huncPropagated,%{public}.1lf,vuncPropagated,%{public}.1lf,huncMatched,"
                 "%{public}.1lf,vuncMatched,%{public}.1lf,huncDiluted,%{public}.1lf,vuncDiluted,%{public}.1lf",
                 f, n, s, innovation, huncOriginal, vuncOriginal, huncPropagated, vuncPropagated, huncMatched,
                 vuncMatched, l.horizontalAccuracy, l.verticalAccuracy);
    }
    // 10. The far-start test hands the forced position over in place of the candidate.
    if (useTightlyCoupledPosInFarStartTest()) {
        // Comes after all the adjustments, so the configured figures go out unchanged. Time, age,
        // confidence and reliability remain those of the candidate.
        const QJDaemonLocation& forced = fTightlyCoupled.location;
        l.coordinate = forced.coordinate;
        l.altitude = forced.altitude;
        l.horizontalAccuracy = forced.horizontalAccuracy;
        l.verticalAccuracy = forced.verticalAccuracy;
        l.type = forced.type;
    }
    // Copied at the end, because moving a tightly coupled record to the present may have renewed
    // the private value.
    r.machContinuousTime = r.locationPrivate.machContinuousTime;
    SATD_LOG("#GnssAssistancePosition, feeding assistance location,lat,%{private}.7lf,lon,%{private}.7lf,alt,"
             "%{private}.1lf,hunc,%{public}.1lf,vunc,%{public}.1lf,age,%{public}.1lf,isCPI,%{public}d",
             l.coordinate.latitude, l.coordinate.longitude, l.altitude, l.horizontalAccuracy, l.verticalAccuracy, r.age,
             r.tightlyCoupled);
    fPositionAssistanceCallback(r);
}
