/*
 * Picks the GPS controller class for the hardware and runs the engine sessions that the controller
 * classes share. A session moves from stopped to running to debouncing and back, driven by client
 * registrations, two timers and status changes such as sleep or airplane mode. Notifications enter
 * through plain trampoline functions, which pass them to methods of the controller given as
 * context. The session state is guarded by mutex(), which has to be re-entrant because handlers
 * holding it call startLocation(), which locks it again. The constructor creates the clients and
 * timers, but telephony, status and client manager registrations wait for start().
 */
#include "Daemon/Positioning/GPS/Baseband/QJGpsController.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerKestrel.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerMerlin.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Emergency/QJEmergencyControllerProtocol.h"
#include "Daemon/Positioning/Emergency/QJEmergencyMonitoring.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Positioning/GPS/Baseband/QJBasebandServiceTypes.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TimeManager/QJTimeManager_Type.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace {

// The notifier callbacks' shared prologue: the profiling name, the silo check and the notifier trace.
QJNotificationEntry enterControllerCallback(const QJGpsController& controller, const char* name) {
    return controller.enterSiloCallback(name);
}

// The clients take a plain function and a context pointer, so each trampoline casts the context
// back to the controller. This holds because the constructor and the later create calls pass this
// as the context; a client made with another pointer would break the cast.
void controllerStatusTrampoline(int client, const QJDaemonStatus_Type::Notification& n,
                                const QJDaemonStatus_Type::NotificationData& data, void* context) {
    static_cast<QJGpsController*>(context)->onStatusNotification(client, n, data);
}
void controllerManagerTrampoline(int, const QJClientManager_Type::Notification& n,
                                 const QJClientManager_Type::NotificationData& data, void* context) {
    static_cast<QJGpsController*>(context)->onManagerNotification(n, data);
}
void motionTrampoline(int, const QJMotionState_Type::Notification& n, const QJMotionActivity& activity,
                      void* context) {
    static_cast<QJGpsController*>(context)->onMotionNotificationBase(n, activity);
}
void locationTrampoline(int client, const QJLocationProvider_Type::Notification& n,
                        const QJLocationProvider_Type::NotificationData& data, void* context) {
    static_cast<QJGpsController*>(context)->onLocationNotification(client, n, data);
}
void timeTrampoline(int, const QJTimeManager_Type::Notification& n,
                    const QJTimeManager_Type::NotificationData&, void* context) {
    static_cast<QJGpsController*>(context)->onTimeNotification(n);
}
void gpsAssistantTrampoline(int, const QJGpsAssistant_Type::Notification& n,
                            const QJGpsAssistant_Type::NotificationData& data, void* context) {
    static_cast<QJGpsController*>(context)->onGpsAssistantNotification(n, data);
}
void controllerTelephonyTrampoline(int client, const QJTelephonyService_Type::Notification& n,
                                   const QJTelephonyService_Type::NotificationData& data, void* context) {
    static_cast<QJGpsController*>(context)->onTelephonyNotification(client, n, data);
}
// Handler for the fake location client, which exists to keep a registration open and has no use
// for the fixes it receives.
void ignoreLocation(int, const QJLocationProvider_Type::Notification&,
                    const QJLocationProvider_Type::NotificationData&, void*) {}

} // namespace

// Accepts a text only when the whole of it is one finite number. "12.5" gives 12.5, while
// "12.5abc" is refused because strtod stops after four of its seven characters. Range limits are
// left to the caller.
std::optional<double> QJGpsController::parseReferenceCoordinate(const std::string& text) {
    // An empty text needs its own test: strtod would convert nothing and leave end at the start,
    // which is also the end of an empty text, so the comparison below would let 0 through as a
    // coordinate.
    if (text.empty())
        return std::nullopt;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would otherwise look like an overflow here.
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Three different failures are caught: trailing characters, a number too large for a double
    // such as "1e999", and the words "nan" and "inf", which strtod parses without an error.
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value))
        return std::nullopt;
    return value;
}

namespace {

// Can switch a flag on but not off: a missing key or a stored 0 leaves the member at its default
// and returns false. The return value lets the caller log that the setting took effect.
bool readFlag(const QJDaemonSettings& settings, const char* key, bool& flag) {
    int value = 0;
    if (settings.getExact(key, value) && value != 0) {
        flag = true;
        return true;
    }
    return false;
}

} // namespace

// Maps a hardware number to the controller class to build, without building it, so
// hasControllerForDevice() and buildForDevice() share one table and cannot disagree. A new
// hardware number must be added here; until then it falls to the default case and gets no
// controller.
QJGpsController::ControllerClass QJGpsController::controllerClassForHardware(int hardware) {
    switch (hardware) {
    case 4:
    case 6:
        GPS_LOG_FAULT("Grayling unsupported");
        return ControllerClass::kNone;
    case 14:
    case 15:
    case 19:
        GPS_LOG_DEBUG("Kestrel instance %d", hardware);
        return ControllerClass::kKestrel;
    // The one number whose class depends on a setting: 16 gives Kestrel unless UseMerlinForMarten
    // is present and true.
    case 16: {
        bool merlin = false;
        if (QJDaemonSettings::instance()->getExact("UseMerlinForMarten", merlin) && merlin) {
            GPS_LOG_DEBUG("UseMerlinForMarten: Using Merlin instance for Marten");
            return ControllerClass::kMerlin;
        }
        GPS_LOG_DEBUG("Kestrel instance %d", hardware);
        return ControllerClass::kKestrel;
    }
    case 20:
    case 21:
    case 27:
    case 28:
    case 30:
    case 31:
    case 33:
    case 34:
    case 35:
    case 36:
    case 38:
    case 39:
    case 41:
    case 42:
    case 45:
    case 46:
    case 47:
    case 48:
    case 52:
    case 53:
    case 54:
    case 55:
    case 56:
    case 57:
    case 58:
    case 60:
    case 62:
    case 66:
    case 75:
    case 77:
    case 84:
    case 85:
    case 86:
    case 93:
    case 95:
    case 96:
    case 97:
    case 101:
    case 102:
    case 103:
    case 107:
        GPS_LOG_DEBUG("Merlin instance %d", hardware);
        return ControllerClass::kMerlin;
    case 80:
    case 81:
    case 87:
    case 88:
    case 89:
    case 98:
    case 99:
    case 100:
    case 104:
    case 105:
        GPS_LOG_DEBUG("Sorrel not supported in old QJGpsController %d", hardware);
        return ControllerClass::kNone;
    default:
        GPS_LOG("#Warning Unsupported GPS HW type %d", hardware);
        return ControllerClass::kNone;
    }
}

// Builds the controller once per process, and concurrent first callers wait for that one build.
// The universe of the first call is the one used; later calls get the same pointer whatever they
// pass. A null result for hardware without a controller is kept too, so it is not tried again. The
// pointer is released from its owner and nothing here deletes it.
QJGpsController* QJGpsController::createInUniverse(std::shared_ptr<QJIntersiloUniverse> universe) {
    static QJGpsController* controller = nullptr;
    static std::once_flag once;
    std::call_once(once, [&] { controller = buildForDevice(std::move(universe)).release(); });
    return controller;
}

namespace {
// The number used to choose the class. GpsFakeHardwareType replaces the platform's number when
// present, so with a fake value of 16 the choice follows the case for 16 on whatever device this
// runs.
int controllerHardware() {
    int hardware = int(QJPlatformInfo::getHardware());
    int fake = 0;
    if (QJDaemonSettings::instance()->getExact("GpsFakeHardwareType", fake)) {
        GPS_LOG("#Warning Gps controller instatiating with fake hw model, original: %d, faked model: %d",
                hardware, fake);
        hardware = fake;
    }
    return hardware;
}
} // namespace

bool QJGpsController::hasControllerForDevice() {
    return controllerClassForHardware(controllerHardware()) != ControllerClass::kNone;
}

// Requires a platform that reports the GPS provider. Even then the result can be null, since a
// number mapped to kNone has no class to build, so callers must test it or ask
// hasControllerForDevice() beforehand.
std::unique_ptr<QJGpsController>
QJGpsController::buildForDevice(std::shared_ptr<QJIntersiloUniverse> universe) {
    PV_ASSERT_MSG(QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderLocationGps,
                  "QJPlatformInfo::instance()->getProviders() & QJPlatformInfo::kProviderLocationGps");
    switch (controllerClassForHardware(controllerHardware())) {
    case ControllerClass::kKestrel:
        return std::make_unique<QJGpsControllerKestrel>(std::move(universe));
    case ControllerClass::kMerlin:
        return std::make_unique<QJGpsControllerMerlin>(std::move(universe));
    case ControllerClass::kNone:
        break;
    }
    return nullptr;
}

// An isolated universe gets timers and settings but no service clients, which is why later code
// tests the client pointers before use.
QJGpsController::QJGpsController(std::string name, std::shared_ptr<QJIntersiloUniverse> universe)
    : QJLocationProvider(std::move(name), std::move(universe)), fAlive(std::make_shared<bool>(true)) {
    // This is the platform's own number; the GpsFakeHardwareType override applies to the class
    // choice and is not consulted here.
    fHardware = int(QJPlatformInfo::getHardware());
    GPS_LOG_DEBUG("Firing up GPS HW version: %d %{public}s", fHardware, QJPlatformInfo::getHwModel().c_str());
    const bool connected = !this->universe()->isIsolated();
    if (connected) {
        fDaemonStatusClient =
            QJDaemonStatus_Type::Client::create(&controllerStatusTrampoline, this, this->universe());
        fClientManagerClient =
            QJClientManager_Type::Client::create(&controllerManagerTrampoline, this, this->universe());
    }
    readSettings();

    // Timers of the controller's own silo: their work runs here, and the main run loop never waits for
    // the silo (the silo makes synchronous calls into other services that may need the main loop).
    std::weak_ptr<bool> alive = fAlive;
    fLocationTimer = this->universe()->silo()->newTimer();
    // The handler captures a weak reference to fAlive next to this. Once the destructor has
    // dropped the token, lock() fails and the handler returns before it touches the controller.
    fLocationTimer->setHandler([this, alive] {
        if (!alive.lock())
            return;
        QJCallbackProfilerSetName("QJGpsController::onLocationTimer");
        onLocationTimer();
    });
    fDebounceTimer = this->universe()->silo()->newTimer();
    fDebounceTimer->setHandler([this, alive] {
        if (!alive.lock())
            return;
        QJCallbackProfilerSetName("QJGpsController::onDebounceTimer");
        onDebounceTimer();
    });

    if (connected) {
        fMotionStateClient = QJMotionState_Type::Client::create(&motionTrampoline, this, this->universe());
        fLocationControllerClient = std::make_unique<QJLocationProvider_Type::Client>(
            "QJLocationController", this->universe(), &locationTrampoline, this);
        fTimeManagerClient = QJTimeManager_Type::Client::create(&timeTrampoline, this, this->universe());
    }

    int fakeClient = 0;
    // With this setting the controller's own process registers as a location client of
    // QJGnssProvider and keeps the client as a member, so there is a standing request for location
    // with no real client behind it.
    if (QJDaemonSettings::instance()->getExact("GpsFakeLocationClient", fakeClient) && fakeClient != 0) {
        GPS_LOG("#Warning Fake GPS client, run GPS forever");
        if (connected) {
            fFakeLocationClient = std::make_unique<QJLocationProvider_Type::Client>(
                "QJGnssProvider", this->universe(), &ignoreLocation, nullptr);
            for (Notification n : {QJLocationProvider_Type::kNotificationLocation,
                                   QJLocationProvider_Type::kNotificationLocationSpectator,
                                   QJLocationProvider_Type::kNotificationLocationUnavailable})
                fFakeLocationClient->registerForNotification(n);
        }
    }
    // The return address (null) becomes the proxy's peer half: the GNSS provider's service, whose
    // QJEmergencyClientProtocol calls reach this controller. The request makes the emergency controller's
    // service where the daemon has none yet.
    fEmergencyController = QJEmergencyMonitoring::controllerForClient(this->universe(), "QJGnssProvider");
    if (fEmergencyController)
        fEmergencyController->startMonitoringEmergencyState(nullptr);
}

// The order matters. Emergency monitoring ends while the object is still whole, then the token
// goes so that a timer handler starting from now on returns at once, and last the timers are
// invalidated.
QJGpsController::~QJGpsController() {
    *fAlive = false;
    if (fEmergencyController) {
        fEmergencyController->stopMonitoringEmergencyState(nullptr);
        fEmergencyController.reset();
    }
    fAlive.reset();
    if (fLocationTimer)
        fLocationTimer->invalidate();
    if (fDebounceTimer)
        fDebounceTimer->invalidate();
}

// Loads overrides over the members' defaults. A key that is absent leaves its default alone, so
// the defaults in the class are the real configuration of a device without settings.
void QJGpsController::readSettings() {
    const auto& settings = *QJDaemonSettings::instance();
    settings.getExact("ShowTTFF", fShowTTFF);
    settings.getExact("GpsAssistance", fAssistanceEnabled);
    settings.getExact("GpsAssistanceTimeout", fAssistanceTimeout);
    // GpsSensorAiding is a fallback for the same member and is read only when GpsMotionAiding is
    // absent; if both exist, GpsMotionAiding wins.
    if (!settings.getExact("GpsMotionAiding", fMotionAiding))
        settings.getExact("GpsSensorAiding", fMotionAiding);
    // An interval replaces its default only when it is one: a debounce of none or of negative seconds
    // would stop the engine the moment its last client leaves.
    int debounce = 0;
    if (settings.getExact("GpsDebounceTimeout", debounce) && debounce > 0) {
        fDebounceTimeout = double(debounce);
        // Records that the debounce time came from the settings, so that a chosen value can be
        // told apart from the default even when the two are equal.
        fDebounceTimeoutSet = true;
    }
    readFlag(settings, "GpsNmeaPipeEnabled", fNmeaPipeEnabled);
    readFlag(settings, "GpsLoggingVerbose", fLoggingVerbose);
    readFlag(settings, "GpsForceUseSystemTime", fForceUseSystemTime);
    int ignoreAirplane = 0;
    // Unlike the readFlag() settings, an explicit 0 counts here and turns the option off.
    if (settings.getExact("GpsIgnoreAirplaneMode", ignoreAirplane))
        fIgnoreAirplaneMode = ignoreAirplane != 0;
    if (settings.getExact("GpsForceDisableINS", fForceDisableINS) && fForceDisableINS)
        GPS_LOG_DEBUG("Force not to inject sensor data.");
    if (readFlag(settings, "GpsForceMounted", fForceMounted))
        GPS_LOG_DEBUG("GpsForceMounted: Forcing mounted state to always mounted.");
    int value = 0;
    // A value of 1 turns monitoring on, a negative value turns it off, and 0 is treated like a
    // missing key and keeps the default. registerNotifications() reads the result when it decides
    // whether to ask for temperature changes.
    if (settings.getExact("GpsMonitorBBTemp", value) && value != 0)
        fMonitorBasebandTemperature = value > 0;
    value = 0;
    if (settings.getExact("GpsDisablePredictedOrbitsDownload", value) && value != 0) {
        fDisablePredictedOrbitsDownload = value > 0;
        if (fDisablePredictedOrbitsDownload)
            GPS_LOG_DEBUG("Disabling predicted orbits download.");
    }
    QJNameValuePair reference;
    if (settings.getExact("GpsReferenceLocation", reference))
        readReferenceLocation(reference);
    GPS_LOG_DEBUG("GPS assistance %d / assistance timeout %.2f / motion aiding %d ", fAssistanceEnabled,
                  fAssistanceTimeout, fMotionAiding);
}

// Fills two locations from one settings pair: fReferenceLocation and fTightlyCoupledLocation get
// the same coordinate, altitude and timestamp, while the type, reliabilities and age apply to the
// tightly coupled one alone. A missing or refused coordinate returns before anything is written,
// so neither location is left half filled.
void QJGpsController::readReferenceLocation(const QJNameValuePair& reference) {
    std::string latitudeText, longitudeText;
    if (!reference.get("Latitude", latitudeText) || !reference.get("Longitude", longitudeText))
        return;
    // The coordinates come from a settings text: anything that is not a coordinate is refused rather
    // than handed to the engine as assistance.
    auto latitude = parseReferenceCoordinate(latitudeText);
    auto longitude = parseReferenceCoordinate(longitudeText);
    // The limits are inclusive: a latitude of 90 passes and 90.1 is refused. Both values are
    // already known to be finite, so the comparisons cannot be slipped past by a NaN.
    if (!latitude || !longitude || std::fabs(*latitude) > 90 || std::fabs(*longitude) > 180) {
        GPS_LOG_FAULT("invalid defaults: Latitude or Longitude for GpsReferenceLocation");
        return;
    }
    for (QJDaemonLocation* location : {&fReferenceLocation, &fTightlyCoupledLocation}) {
        location->coordinate.latitude = *latitude;
        location->coordinate.longitude = *longitude;
        location->referenceFrame = kQJLocationReferenceFrameWGS84;
    }
    // Set only after the coordinate has passed its checks, so the flag implies a usable latitude
    // and longitude.
    fReferenceLocationForced = true;
    fReferenceLocation.horizontalAccuracy = 3000;
    int type = 0;
    if (reference.get("LocationType", type))
        fTightlyCoupledLocation.type = type;
    double horizontal = 0;
    // Three outcomes: no uncertainty gives 3000 for both locations, a negative one gives -1 for
    // both, and a value such as 50 is taken as it is. A negative accuracy marks the position as
    // not valid, the same reading hasRecentLocation() uses.
    if (!reference.get("HorizontalUncertainty", horizontal)) {
        fTightlyCoupledLocation.horizontalAccuracy = 3000;
    } else if (horizontal < 0) {
        GPS_LOG_FAULT("invalid defaults: HorizontalUncertainty for GpsReferenceLocation");
        fReferenceLocation.horizontalAccuracy = -1;
        fTightlyCoupledLocation.horizontalAccuracy = -1;
    } else {
        fReferenceLocation.horizontalAccuracy = horizontal;
        fTightlyCoupledLocation.horizontalAccuracy = horizontal;
    }
    // Cleared first so that a missing or refused value means 0. A reliability of 4 is taken; 5 is
    // logged as a fault and leaves 0.
    fTightlyCoupledHorizontalReliability = 0;
    int reliability = 0;
    if (reference.get("HorizontalReliability", reliability)) {
        if (reliability < 5)
            fTightlyCoupledHorizontalReliability = reliability;
        else
            GPS_LOG_FAULT("invalid defaults: HorizontalReliability");
    }
    fTightlyCoupledVerticalReliability = 0;
    double altitude = 0;
    // The vertical uncertainty and reliability are read only when there is an altitude to go with
    // them. Given an altitude alone, the accuracy is 3000; given an uncertainty of -2, the
    // altitude is still stored but its accuracy becomes -1.
    if (reference.get("Altitude", altitude)) {
        double vertical = 0;
        double verticalAccuracy = 3000;
        if (reference.get("VerticalUncertainty", vertical)) {
            if (vertical < 0) {
                GPS_LOG_FAULT("invalid defaults: VerticalUncertainty for GpsReferenceLocation");
                verticalAccuracy = -1;
            } else {
                verticalAccuracy = vertical;
            }
        }
        for (QJDaemonLocation* location : {&fReferenceLocation, &fTightlyCoupledLocation}) {
            location->altitude = altitude;
            location->verticalAccuracy = verticalAccuracy;
        }
        reliability = 0;
        if (reference.get("VerticalReliability", reliability)) {
            if (reliability < 5)
                fTightlyCoupledVerticalReliability = reliability;
            else
                GPS_LOG_FAULT("invalid defaults: VerticalReliability");
        }
    } else {
        // Without an altitude, the 0 stored here is a filler and the accuracy of -1 says not to
        // use it. Any vertical uncertainty or reliability in the pair is ignored.
        for (QJDaemonLocation* location : {&fReferenceLocation, &fTightlyCoupledLocation}) {
            location->altitude = 0;
            location->verticalAccuracy = -1;
        }
    }
    // Affects the log only. The locations and reliabilities are already stored by this point,
    // whether or not either reliability is above 0.
    if (fTightlyCoupledHorizontalReliability > 0 || fTightlyCoupledVerticalReliability > 0) {
        const QJDaemonLocation& l = fTightlyCoupledLocation;
        GPS_LOG_DEBUG(
            "forcing tightly-coupled assistance,type,%d,%{private}.9lf,%{private}.9lf,%.1lf,hunc,%.1lf,"
            "vunc,%.1lf,horizontalReliability,%d,verticalReliability,%d",
            int(l.type), double(l.coordinate.latitude), double(l.coordinate.longitude), double(l.altitude),
            double(l.horizontalAccuracy), double(l.verticalAccuracy), fTightlyCoupledHorizontalReliability,
            fTightlyCoupledVerticalReliability);
    }
    // The current time stands in when the pair has no timestamp of its own. Both locations must
    // carry the same one, as they describe the same position.
    double timestamp = PVAbsoluteTimeGetCurrent();
    reference.get("timestamp", timestamp);
    fReferenceLocation.timestamp = timestamp;
    fTightlyCoupledLocation.timestamp = timestamp;
    double age = 0;
    // An age has to be finite and not negative; anything else, like a missing one, counts as 0.
    if (reference.get("Age", age) && std::isfinite(age) && age >= 0)
        fTightlyCoupledAge = age;
    else
        fTightlyCoupledAge = 0;
    GPS_LOG_DEBUG("QJ-force reference location,lat,%{private}.7lf,lon,%{private}.7lf,timestamp,%{public}.3lf,"
                  "age,%{public}.3lf",
                  *latitude, *longitude, timestamp, fTightlyCoupledAge);
}

// --- provider operations ----------------------------------------------------------------------------

void QJGpsController::shutdown() {
    // The base class shuts down before the mutex is taken here. The session then ends without a
    // debounce, since no client is expected back.
    QJLocationProvider::shutdown();
    MutexLock lock(mutex());
    GPS_LOG_DEBUG("GpsController shutdown stop");
    stopLocationImmediately_nl();
}

// Of these notifications only the location one starts a session; the other two are just logged
// here. The result is true even when startLocation() declines, for instance while the device
// sleeps: the registration stands, and a wake or status change later tries the start again.
bool QJGpsController::registerForNotificationInternal(Notification n) {
    QJLocationProvider::registerForNotificationInternal(n);
    if (n == QJLocationProvider_Type::kNotificationLocation) {
        GPS_LOG_DEBUG("Start location in location notification.");
        startLocation();
    } else if (n == QJLocationProvider_Type::kNotificationNavigation) {
        GPS_LOG_DEBUG("registered for navigation apps.");
    } else if (n == QJLocationProvider_Type::kNotificationSignalQuality) {
        GPS_LOG_DEBUG("registered for signal quality.");
    }
    return true;
}

// Leaving the location notification begins the debounce and does not end the session at once. The
// mutex is taken here because stopLocation_nl() expects its caller to hold it.
bool QJGpsController::unregisterForNotificationInternal(Notification n) {
    QJLocationProvider::unregisterForNotificationInternal(n);
    if (n == QJLocationProvider_Type::kNotificationLocation) {
        MutexLock lock(mutex());
        stopLocation_nl();
    } else if (n == QJLocationProvider_Type::kNotificationNavigation) {
        GPS_LOG_DEBUG("unregistered for no navigation apps.");
    } else if (n == QJLocationProvider_Type::kNotificationSignalQuality) {
        GPS_LOG_DEBUG("unregistered for signal quality.");
    }
    return true;
}

void QJGpsController::start() {
    QJLocationProvider::start();
    MutexLock lock(mutex());
    registerNotifications();
}

// True while a session is running or debouncing and its last fix has a valid horizontal accuracy
// and is younger than kLocationTimeout. Stopping resets the last fix, so a fix from an earlier
// session cannot satisfy this.
bool QJGpsController::hasRecentLocation() {
    MutexLock lock(mutex());
    return fLocationState != kStopped && fLastLocation.horizontalAccuracy >= 0 &&
           PVAbsoluteTimeGetCurrent() - fLastLocation.timestamp < kLocationTimeout;
}

void QJGpsController::stopLocationImmediately() {
    MutexLock lock(mutex());
    stopLocationImmediately_nl();
}

void QJGpsController::setUseAccuracyMedianFilter(bool use) {
    MutexLock lock(mutex());
    fUseAccuracyMedianFilter = use;
}

void QJGpsController::resetControlPlaneStatus() {
    GPS_LOG_FAULT("Control plane reporting not supported.");
}

// Declines the request: the report stays as the caller passed it, and the false result says it was
// not filled.
bool QJGpsController::getControlPlaneStatusReport(QJGnssControlPlaneStatusReport&) {
    GPS_LOG_FAULT("Control plane reporting not supported.");
    return false;
}

void QJGpsController::cacheEmergencyMTXStatistics(const QJDaemonLocation&) {
    GPS_LOG_FAULT("#mtx #Pounder cacheEmergencyMTXStatistics is not supported");
}

// No terrain altitude is available at this level. The output is zeroed so that it is defined, but
// the false result means the 0 is not an altitude.
bool QJGpsController::getDemAltitude(double& altitude) {
    altitude = 0;
    return false;
}

// --- sessions ------------------------------------------------------------------------------------------

bool QJGpsController::hasClientsFor(Notification n) {
    return numberOfClientsForNotifications({n}) > 0;
}

// The data is default constructed because the notification itself is the message. Callers check
// first that somebody is registered for it, and they hold the mutex.
void QJGpsController::notifyLocationUnavailable_nl() {
    notifyClientsWithData(QJLocationProvider_Type::kNotificationLocationUnavailable, NotificationData{},
                          true);
}

// Brings the session to running from either other state, and does nothing when it already runs, so
// repeated requests cost nothing. Sleep and service limits are tested before any timer or state
// changes, which means a refused start leaves the session exactly as it was.
void QJGpsController::startLocation() {
    MutexLock lock(mutex());
    if (fLocationState == kRunning)
        return;
    // The flag is set by the sleep notification and cleared by the wake one, which starts location
    // again if clients are still registered. A request refused here is therefore deferred, not
    // lost.
    if (fDeviceSleeping) {
        GPS_LOG("#Warning Location start requested while device sleeping.");
        return;
    }
    if (isServiceLimited()) {
        GPS_LOG_DEBUG("#Warning service is limited, not starting location");
        if (hasClientsFor(QJLocationProvider_Type::kNotificationLocationUnavailable))
            notifyLocationUnavailable_nl();
        return;
    }
    // Armed only after the refusals above, and for both a resumed and a new session, so each gets
    // a full kLocationTimeout before its clients are told that location is unavailable.
    fLocationTimer->setNextFireAfterDelay(kLocationTimeout);
    // A client came back during the debounce. The earlier session is still held, transaction
    // included, so it is enough to change the state and disarm the timer; going on would try to
    // create a second transaction.
    if (fLocationState == kDebouncing) {
        GPS_LOG_DEBUG("canceling debounce timer");
        fLocationState = kRunning;
        fDebounceTimer->setNextFireTime(kQJTimerNever);
        return;
    }
    // The transaction spans the whole session, debounce included, and stopLocationImmediately_nl()
    // releases it. One already present means a stop was missed; it is logged and the existing one
    // is kept.
    if (fGpsOnTransaction)
        GPS_LOG_FAULT("GNSS, os transaction non-nil");
    else
        fGpsOnTransaction = std::make_unique<PVTransaction>(kGpsOnTransaction);
    // The state changes before the engine is started, so a nested startLocation() on the same
    // thread returns at once and does not start it a second time.
    fLocationState = kRunning;
    if (fAssistanceEnabled) {
        startLocationAssisted();
    } else {
        GPS_LOG("#Warning starting standalone GPS as instructed");
        startLocationStandalone();
    }
    GPS_LOG_DEBUG("location started, first timeout scheduled %.3f out", kLocationTimeout);
}

void QJGpsController::stopLocation() {
    MutexLock lock(mutex());
    GPS_LOG_DEBUG("GpsController stop");
    stopLocation_nl();
}

// Turns a running session into a debouncing one; the caller holds the mutex. With a debounce of 10
// s, a stop at 0 s followed by a start at 4 s resumes the same session, while without a start the
// timer ends it at 10 s. The location timer stays armed, but onLocationTimer() ignores it in this
// state.
void QJGpsController::stopLocation_nl() {
    // A second stop during the debounce returns here, so it cannot push the deadline further out.
    if (fLocationState != kRunning)
        return;
    fLocationState = kDebouncing;
    fDebounceTimer->setNextFireAfterDelay(fDebounceTimeout);
    GPS_LOG_DEBUG("location debouncing, timeout scheduled %.3f out", fDebounceTimeout);
    unregisterMotionNotifications();
    registerLingerNotification();
}

// Ends the session from running or debouncing with no grace period; the caller holds the mutex. A
// stopped session returns early, so sleep, service limits and shutdown can each call this without
// checking the state, and the transaction is released once.
void QJGpsController::stopLocationImmediately_nl() {
    if (fLocationState == kStopped)
        return;
    fDebounceTimer->setNextFireTime(kQJTimerNever);
    fLocationTimer->setNextFireTime(kQJTimerNever);
    unregisterLingerNotification();
    fSatellitesInFix.clear();
    // The last fix and its private part are cleared together with the satellites, so the next
    // session starts without data from this one and hasRecentLocation() has nothing old to judge.
    fLastLocation = QJDaemonLocation{};
    fLastLocationPrivate = QJDaemonLocationPrivate{};
    fLocationState = kStopped;
    GPS_LOG_DEBUG("location stopped");
    if (fGpsOnTransaction)
        fGpsOnTransaction.reset();
    else
        GPS_LOG_FAULT("GNSS, os transaction already nil");
}

// No fix arrived in time. Clients are told, but the session stays in kRunning and the engine is
// not stopped here; the timer is left disarmed, so one timeout gives one notice.
void QJGpsController::onLocationTimer() {
    MutexLock lock(mutex());
    if (fLocationState != kRunning)
        return;
    GPS_LOG("#Warning location unavailable timed out");
    // The accuracies gathered before the gap should not weigh on the fixes that follow it.
    fAccuracyMedianFilter.reset();
    fLocationTimer->setNextFireTime(kQJTimerNever);
    if (hasClientsFor(QJLocationProvider_Type::kNotificationLocationUnavailable))
        notifyLocationUnavailable_nl();
    unregisterMotionNotifications();
}

void QJGpsController::onDebounceTimer() {
    MutexLock lock(mutex());
    // A firing that was already under way when startLocation() resumed the session gets the mutex
    // afterwards, finds kRunning and does nothing. Without this test it would stop a session that
    // has just been reclaimed.
    if (fLocationState == kDebouncing)
        handleDebounceTimer();
}

void QJGpsController::handleDebounceTimer() {
    GPS_LOG_DEBUG("debounce timeout, stopping GPS");
    stopLocationImmediately_nl();
}

// The flag follows the request and not the client, so it is set even in an isolated universe,
// where there is no status client to register with.
void QJGpsController::registerLingerNotification() {
    fLingerRegistered = true;
    if (fDaemonStatusClient)
        fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationLingerRequest);
}

void QJGpsController::unregisterLingerNotification() {
    fLingerRegistered = false;
    if (fDaemonStatusClient)
        fDaemonStatusClient->unregisterForNotification(QJDaemonStatus_Type::kNotificationLingerRequest);
}

// --- notifications -------------------------------------------------------------------------------------

void QJGpsController::onStatusNotification(int client, QJDaemonStatus_Type::Notification n,
                                           const QJDaemonStatus_Type::NotificationData& data) {
    const QJNotificationEntry entry = enterControllerCallback(*this, "QJGpsController::onStatusNotification");
    GPS_LOG_DEBUG("status notification");
    onStatusNotificationInternal(client, n, data);
}

// Handles airplane mode, wake and sleep; other statuses the controller registers for, such as
// battery saver, pass through without effect here. The mutex is held across startLocation(), which
// takes it again.
void QJGpsController::onStatusNotificationInternal(int, QJDaemonStatus_Type::Notification n,
                                                   const QJDaemonStatus_Type::NotificationData&) {
    GPS_LOG_DEBUG("status notification");
    MutexLock lock(mutex());
    if (n == QJDaemonStatus_Type::kNotificationAirplaneMode) {
        handleStatusChange();
    } else if (n == QJDaemonStatus_Type::kNotificationWake) {
        GPS_LOG_DEBUG("kNotificationWake - startLocation()");
        // Must be cleared before startLocation(), which refuses to start while it is set.
        fDeviceSleeping = false;
        if (hasClientsFor(QJLocationProvider_Type::kNotificationLocation)) {
            GPS_LOG_DEBUG("Start location in wake notification");
            startLocation();
        }
        GPS_LOG_DEBUG("kNotificationWake - startLocation() - done");
    } else if (n == QJDaemonStatus_Type::kNotificationSleep) {
        GPS_LOG_DEBUG("kNotificationSleep - stopLocationImmediately_nl()");
        // Sleep skips the debounce, and the flag then blocks new starts until the wake
        // notification arrives.
        fDeviceSleeping = true;
        stopLocationImmediately_nl();
        GPS_LOG_DEBUG("kNotificationSleep - stopLocationImmediately_nl() - done");
    }
}

void QJGpsController::onManagerNotification(int notification,
                                            const QJClientManager_Type::NotificationData& data) {
    const QJNotificationEntry entry =
        enterControllerCallback(*this, "QJGpsController::onManagerNotification");
    GPS_LOG_DEBUG("Settings Notification (%d)", notification);
    MutexLock lock(mutex());
    if (notification == QJClientManager_Type::kNotificationClientsReset) {
        GPS_LOG("#Warning Location Services reset, stopping debounce immediately");
        stopLocationImmediately_nl();
    } else if (notification == QJClientManager_Type::kNotificationLocationServicesEnabledStatus) {
        // The second half of the data carries the state of location services, where 1 means
        // enabled.
        handleLocationServiceStatus(data.second);
    }
}

// The mutex is not taken here, unlike in the assistant and motion callbacks, so
// setAssistanceTime() is entered without it.
void QJGpsController::onTimeNotification(int notification) {
    const QJNotificationEntry entry = enterControllerCallback(*this, "QJGpsController::onTimeNotification");
    if (notification == QJTimeManager_Type::kNotificationReferenceTime)
        setAssistanceTime();
}

void QJGpsController::onGpsAssistantNotification(int notification,
                                                 const QJGpsAssistant_Type::NotificationData& data) {
    const QJNotificationEntry entry =
        enterControllerCallback(*this, "QJGpsController::onGpsAssistantNotification");
    MutexLock lock(mutex());
    onGpsAssistantNotificationInternal(notification, data);
}

// Empty at this level, but it is called with the mutex held, which an implementation has to take
// into account.
void QJGpsController::onGpsAssistantNotificationInternal(int, const QJGpsAssistant_Type::NotificationData&) {}

void QJGpsController::createGpsAssistantClient() {
    // The old client is dropped before the checks, so an isolated universe or a disabled service
    // leaves no client at all and not a stale one.
    fGpsAssistantClient.reset();
    if (universe()->isIsolated() || !universe()->vendor()->isServiceEnabled("QJGpsAssistant"))
        return;
    fGpsAssistantClient = QJGpsAssistant_Type::Client::create(&gpsAssistantTrampoline, this, universe());
}

void QJGpsController::onLocationNotification(int client, Notification n, const NotificationData& data) {
    const QJNotificationEntry entry =
        enterControllerCallback(*this, "QJGpsController::onLocationNotification");
    onLocationNotificationHelper(client, n, data);
}

// The callbacks keep the returned entry in a local variable so that it lasts until the callback
// ends; a discarded temporary would end at once.
QJNotificationEntry QJGpsController::enterSiloCallback(const char* name) const {
    return QJNotificationEntry(name, *universe()->silo(), this);
}

// Keeps the latest motion activity and the mounted state, then passes the notification on to
// onMotionNotification() with the mutex still held. Kinds that are only logged here are passed on
// as well; a duplicate is not.
void QJGpsController::onMotionNotificationBase(int notification, const QJMotionActivity& activity) {
    const QJNotificationEntry entry =
        enterControllerCallback(*this, "QJGpsController::onMotionNotificationBase");
    MutexLock lock(mutex());
    if (notification == QJMotionState_Type::kNotificationMovementCoarse ||
        notification == QJMotionState_Type::kNotificationContext) {
        const double now = PVAbsoluteTimeGetCurrent();
        const double elapsed = now - fLastMotionNotificationTime;
        // Repeats are measured from the last accepted activity, because a dropped one does not
        // move the time. If the window were 10 s, equal activities at 4 s and 8 s would be dropped
        // and one at 12 s would pass. A negative elapsed time means the clock was set back, and
        // the activity then counts as new.
        if (activity.type == fMotionActivity.type && activity.confidence == fMotionActivity.confidence &&
            activity.mountedState == fMotionActivity.mountedState &&
            activity.mountedConfidence == fMotionActivity.mountedConfidence && elapsed >= 0 &&
            elapsed < kMotionDuplicateWindow)
            return;
        fMotionActivity = activity;
        fLastMotionNotificationTime = now;
        if (activity.mountedState == QJMotionActivity::kMounted) {
            fIsMounted = true;
        } else {
            // The exit time is taken only on the change from mounted to not mounted; later
            // unmounted reports leave it alone, so it keeps marking when the mount ended.
            if (fIsMounted)
                fMountExitTime = now;
            fIsMounted = false;
        }
        // Has to come after the normal update: it overrides the state just derived and wipes an
        // exit time that may have been set a moment ago.
        if (fForceMounted) {
            fMountExitTime = 0;
            fIsMounted = true;
        }
    } else if (notification == QJMotionState_Type::kNotificationContextSpectator) {
        GPS_LOG("#Warning unexpected kNotificationContextSpectator");
    } else {
        GPS_LOG("#Warning Unhandled motion notification %d", notification);
    }
    onMotionNotification(notification, activity);
}

// --- service limits and emergencies -----------------------------------------------------------------

std::optional<bool> QJGpsController::syncgetAirplaneMode() {
    if (universe()->isIsolated())
        return std::nullopt;
    auto status = universe()->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    if (!status)
        return std::nullopt;
    return status->syncgetAirplaneMode();
}

// Location services being off limits the service whatever the airplane setting says, which is why
// it is tested first. GpsIgnoreAirplaneMode lifts the airplane limit alone.
bool QJGpsController::isServiceLimited() {
    if (QJCommonGetLocationServicesEnabled() != 1) {
        GPS_LOG_DEBUG("Location services is turned off, limiting service");
        return true;
    }
    auto airplane = syncgetAirplaneMode();
    // An unknown airplane mode counts as off, so a missing status service does not keep GPS from
    // starting.
    if (!airplane || !*airplane)
        return false;
    if (fIgnoreAirplaneMode) {
        GPS_LOG_DEBUG("airplane mode in progress, gps ignoring and not limiting service");
        return false;
    }
    GPS_LOG_DEBUG("airplane mode in progress, limiting service");
    return true;
}

// Reconciles the session with the current limits and needs the mutex held, which it asserts. It
// asks isServiceLimited() afresh and does not rely on the notification's data. If nothing limits
// the service and a session already runs, startLocation() returns early, so a repeated
// notification changes nothing.
void QJGpsController::handleStatusChange() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    if (isServiceLimited()) {
        if (hasClientsFor(QJLocationProvider_Type::kNotificationLocationUnavailable)) {
            GPS_LOG_DEBUG("GPS service is limited");
            notifyLocationUnavailable_nl();
        }
        stopLocationImmediately_nl();
    } else if (hasClientsFor(QJLocationProvider_Type::kNotificationLocation)) {
        GPS_LOG_DEBUG("resuming location serivce");
        startLocation();
    }
}

// Acts only on the services being turned off. Enabling returns without starting anything here.
void QJGpsController::handleLocationServiceStatus(int state) {
    if (state == 1)
        return;
    GPS_LOG_DEBUG("Location Services disabled, stopping debounce immediately");
    stopLocationImmediately_nl();
}

// Reduces the emergency state to a single flag; no session is started or stopped by the change
// itself.
void QJGpsController::handleEmergencyStateChange(QJEmergencyController::EmergencyState state) {
    GPS_LOG_DEBUG("EMERGENCY: state,%d", int(state));
    fInCellularEmergency = QJEmergencyController::isCellularEmergency(state);
}

// Writes the argument only when telephony answers with success. In an isolated universe, without a
// proxy or on a failed query it keeps its old content, so the caller should pass a string whose
// initial value means "not known".
void QJGpsController::copyImsi(std::string& imsi) {
    if (universe()->isIsolated())
        return;
    if (auto telephony =
            universe()->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService"))
        if (auto result = telephony->syncgetCopyIMSI(); result.ok)
            imsi = result.value;
}

// Clients hear about changes only: setting the value it already has is logged and then dropped.
// The member is updated before the notification goes out, so both agree when a client reacts.
void QJGpsController::setControlPlaneRequestActive(bool active) {
    GPS_LOG("{\"msg%{public}.0s\":\"Control Plane Request status changed\", \"active\":%{public}hhd}", "",
            static_cast<char>(active));
    MutexLock lock(mutex());
    if (active == fControlPlaneRequestActive)
        return;
    fControlPlaneRequestActive = active;
    NotificationData data;
    data.active = active;
    notifyClientsWithData(QJLocationProvider_Type::kNotificationControlPlaneRequest, data, false);
}

void QJGpsController::onBasebandClosed() {
    GPS_LOG_DEBUG("*** baseband closed ***");
}

// --- notification registration -----------------------------------------------------------------------

void QJGpsController::registerNotifications() {
    GPS_LOG_DEBUG("register notifications");
    if (!universe()->isIsolated() && !fTelephonyClient)
        fTelephonyClient =
            QJTelephonyService_Type::Client::create(&controllerTelephonyTrampoline, this, universe());
    if (fTelephonyClient) {
        for (const char* name :
             {"kYVPowerRadioModuleResetNotification", "kYVSIMSupportSIMStatusChangeNotification",
              "kYVRegistrationDataStatusChangedNotification"})
            fTelephonyClient->registerForNotification(name);
        // Depends on readSettings() having run, which the constructor guarantees before start()
        // can be called.
        if (fMonitorBasebandTemperature)
            fTelephonyClient->registerForNotification("kYVIndicatorsTemperatureChangeNotification");
        for (const char* name :
             {"kUplinkFreqBwNotification", "kSubscriberMccAndMncNotification", "kDataStatusNotification",
              "kSubscriptionChangeNotification", "kPrefDataSimChangedNotification", "kCellInfoNotification"})
            fTelephonyClient->registerForNotification(name);
    }
    if (fDaemonStatusClient)
        for (auto n : {QJDaemonStatus_Type::kNotificationSleep, QJDaemonStatus_Type::kNotificationWake,
                       QJDaemonStatus_Type::kNotificationAirplaneMode,
                       QJDaemonStatus_Type::kNotificationBatterySaverMode})
            fDaemonStatusClient->registerForNotification(n);
    if (fClientManagerClient) {
        fClientManagerClient->registerForNotification(
            QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
        fClientManagerClient->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
    }
}

// Drops the three clients along with the motion registrations. Registering again makes a new
// telephony client only, because the other two are created in the constructor.
void QJGpsController::unregisterNotifications() {
    GPS_LOG_DEBUG("unregister notifications");
    // Both stored readings and their count are reset together, so temperatures from before the gap
    // are not mixed with later ones.
    if (fMonitorBasebandTemperature) {
        fBasebandTemperature[0] = fBasebandTemperature[1] = -999.0f;
        fBasebandTemperatureCount = 0;
    }
    fTelephonyClient.reset();
    fDaemonStatusClient.reset();
    fClientManagerClient.reset();
    unregisterMotionNotifications();
}
