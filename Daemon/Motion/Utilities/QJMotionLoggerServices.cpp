// The motion logger's service subscriptions and coprocessor streams: what each notification becomes in
// the binary sensor log and the motion-sensor log (docs/MotionLogger.md).
#include "Daemon/Motion/Activity/QJMotionSpeedSource.h"
#include "Daemon/Motion/Utilities/QJMotionLogger.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Utilities/QJMotionLoggerClients.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorLogging.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslCalorimetryWorkout.h"
#include "Shared/Motion/Msl/JXMslCompassDeviceMotion.h"
#include "Shared/Motion/Msl/JXMslFitnessStatus.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

namespace {

// The context is the logger pointer that was handed over when a client or dispatcher was created,
// so any callback that uses this helper must have been registered with a QJMotionLogger as its
// context. The cast has no check of its own.
const QJSilo& siloOf(void* context) {
    return *static_cast<QJMotionLogger*>(context)->clientUniverse()->silo();
}

// A notifier client's callback: the entry (profiling name, silo check, activity), then the handler.
template <class Data, void (QJMotionLogger::*Handler)(int32_t, const Data&)>
void enter(const char* name, int32_t n, const Data& data, void* context) {
    // The entry is a local declared ahead of the call, so it lives until the handler has returned
    // and covers the whole of it. It takes its silo from the same context that is cast to the
    // logger on the next line.
    QJNotificationEntry entry(name, siloOf(context), context);
    (static_cast<QJMotionLogger*>(context)->*Handler)(n, data);
}

// The raw and Wi-Fi location records share one layout; the Wi-Fi ones leave the odometer fields absent
// and give an undulation model of -1.
template <class R>
void fillLocation(const QJDaemonLocation& l, const QJDaemonLocationPrivate& p, bool wifi, double now, R& r,
                  JXMsl::MotionGPSLocation& m) {
    // The binary record is filled first and the message is then copied from the record, not from
    // the location again. Both logs therefore carry the values as the record's field types hold
    // them, and a new field has to be added in both halves.
    r.Time = now;
    r.timestamp = l.timestamp, r.latitude = l.coordinate.latitude, r.longitude = l.coordinate.longitude;
    r.speed = l.speed, r.speedAccuracy = l.speedAccuracy, r.horizontalAccuracy = l.horizontalAccuracy;
    r.course = l.course, r.courseAccuracy = l.courseAccuracy, r.altitude = l.altitude;
    r.verticalAccuracy = l.verticalAccuracy, r.type = l.type;
    r.timestampGPS = p.timestampGps, r.undulation = p.undulation;
    // The -1 also reaches the message through a cast to uint32_t further down. Held in a signed
    // field, it shows up there as 4294967295, so a reader of the sensor log has to expect that
    // number for Wi-Fi records.
    r.undulationModel = wifi ? -1 : p.undulationModel;
    r.horzUncSemiMaj = p.horzUncSemiMaj, r.horzUncSemiMin = p.horzUncSemiMin;
    r.horzUncSemiMajAz = p.horzUncSemiMajAz;
    // For Wi-Fi records these four members keep whatever the record type was constructed with. The
    // matching block for the message leaves both the value and its presence flag alone, so a
    // reader can tell an absent odometer from one that reads zero.
    if (!wifi) {
        r.odometer = p.odometer, r.deltaDistance = p.deltaDistance;
        r.deltaDistanceAccuracy = p.deltaDistanceAccuracy, r.originDevice = p.originDevice;
    }
    // Each value is paired with its flag in has, which is what marks the field as present in the
    // message. Setting one without the other would either lose the value or announce a field that
    // was not filled.
    m.timestamp = r.timestamp, m.has.timestamp = 1;
    m.latitude = r.latitude, m.has.latitude = 1;
    m.longitude = r.longitude, m.has.longitude = 1;
    m.speed = r.speed, m.has.speed = 1;
    m.speedAccuracy = r.speedAccuracy, m.has.speedAccuracy = 1;
    m.horizontalAccuracy = r.horizontalAccuracy, m.has.horizontalAccuracy = 1;
    m.course = r.course, m.has.course = 1;
    m.courseAccuracy = r.courseAccuracy, m.has.courseAccuracy = 1;
    m.altitude = r.altitude, m.has.altitude = 1;
    m.verticalAccuracy = r.verticalAccuracy, m.has.verticalAccuracy = 1;
    m.type = uint32_t(r.type), m.has.type = 1;
    m.timestampGps = r.timestampGPS, m.has.timestampGps = 1;
    m.undulation = r.undulation, m.has.undulation = 1;
    m.undulationModel = uint32_t(r.undulationModel), m.has.undulationModel = 1;
    m.horzUncSemiMaj = r.horzUncSemiMaj, m.has.horzUncSemiMaj = 1;
    m.horzUncSemiMin = r.horzUncSemiMin, m.has.horzUncSemiMin = 1;
    m.horzUncSemiMajAz = r.horzUncSemiMajAz, m.has.horzUncSemiMajAz = 1;
    if (!wifi) {
        m.odometer = r.odometer, m.has.odometer = 1;
        m.deltaDistance = r.deltaDistance, m.has.deltaDistance = 1;
        m.deltaDistanceAccuracy = r.deltaDistanceAccuracy, m.has.deltaDistanceAccuracy = 1;
        m.originDevice = uint32_t(r.originDevice), m.has.originDevice = 1;
    }
}

} // namespace

QJBodyMetrics QJMotionLogger::defaultBodyMetrics() {
    return QJBodyMetricsLoggerDefaults();
}

// Creates the clients but asks for no notification; the registerForNotification calls come from
// the enable methods. The callbacks capture nothing and find the logger through the context
// argument, so the logger must outlive every client made here. Each callback goes through enter,
// which names the handler for the entry and then calls it.
QJMotionLogger::Clients::Clients(QJMotionLogger* logger, const std::shared_ptr<QJIntersiloUniverse>& u,
                                 bool localGnss) {
    using Od = QJOdometerNotifier_Type;
    using Hr = QJMarigoldNotifier_Type;
    using Vc = QJVehicleConnectionNotifier_Type;
    namespace Lp = QJLocationProvider_Type;
    using Cal = QJVerbenametryNotifier_Type;
    using Ms = QJMotionState_Type;
    using Wo = QJWatchOrientationSettingsNotifier_Type;
    odometer = Od::Client::create(
        [](int, const Od::Notification& n, const Od::NotificationData& d, void* c) {
            enter<Od::NotificationData, &QJMotionLogger::onOdometerNotification>(
                "QJMotionLogger::onOdometerNotification", n, d, c);
        },
        logger, u);
    heartRate = Hr::Client::create(
        [](int, const Hr::Notification& n, const Hr::NotificationData& d, void* c) {
            enter<Hr::NotificationData, &QJMotionLogger::onMarigoldNotification>(
                "QJMotionLogger::onMarigoldNotification", n, d, c);
        },
        logger, u);
    vehicle = Vc::Client::create(
        [](int, const Vc::Notification& n, const Vc::NotificationData& d, void* c) {
            enter<Vc::NotificationData, &QJMotionLogger::onVehicleConnectionNotification>(
                "QJMotionLogger::onVehicleConnectionNotification", n, d, c);
        },
        logger, u);
    // One callback serves both the calibration client and the GNSS client, so fixes from either
    // source end in onLocationNotification and produce the same kind of record. Nothing in that
    // record says which client delivered it.
    const Lp::Client::Callback onLocation = [](int, const Lp::Notification& n, const Lp::NotificationData& d,
                                               void* c) {
        enter<Lp::NotificationData, &QJMotionLogger::onLocationNotification>(
            "QJMotionLogger::onLocationNotification", int32_t(n), d, c);
    };
    // The provider has to exist first, because the calibration client is built on a reference to
    // it. The shared pointer kept here holds it alive, and the destructor releases the two in the
    // opposite order.
    calibrationProvider = std::make_shared<QJServiceLocationProvider>("MotionCalibration", u);
    calibration = std::make_unique<Lp::Client>(*calibrationProvider, u, onLocation, logger);
    // Without a local GNSS provider this pointer stays empty. enableRawLocations and
    // disableRawLocations test it to choose between the local source and the mediated one.
    if (localGnss)
        gnss = Lp::Client::create("QJGnssProvider", u, onLocation, logger);
    // The adapter is a shared object because it is also passed to the routine monitor, as its
    // delegate and as the client that visits are monitored for. It stands between the monitor and
    // the logger, whose raw pointer it is given.
    adapter = std::make_shared<QJMotionLoggerAdapter>(logger);
    // The proxy is requested only when there is a vendor and the service is enabled. Otherwise
    // routineMonitor stays empty, which the code that starts visit monitoring checks for as well.
    if (u->vendor() && u->vendor()->isServiceEnabled("QJRoutineMonitor"))
        routineMonitor = u->vendor()->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
    if (routineMonitor) {
        routineMonitor->registerDelegate(adapter, u->silo());
        routineMonitor->setDelegateEntityName("QJMotionLogger");
    }
    calorimetry = Cal::Base::create(
        Cal::kServiceName, "QJMotionLogger",
        [](int, const int32_t& n, const Cal::NotificationData& d, void* c) {
            enter<Cal::NotificationData, &QJMotionLogger::onCalorieUpdate>("QJMotionLogger::onCalorieUpdate", n,
                                                                          d, c);
        },
        logger, u);
    motionState = Ms::Client::create(
        [](int, const Ms::Notification& n, const Ms::NotificationData& d, void* c) {
            enter<Ms::NotificationData, &QJMotionLogger::onMotionStateUpdate>("QJMotionLogger::onMotionStateUpdate",
                                                                             n, d, c);
        },
        logger, u);
    // This client has a callback of its own, because its locations are logged as Wi-Fi records.
    // Sending them through onLocation would write them as GPS records, with odometer fields that
    // do not belong to them.
    locationController = Lp::Client::create(
        "QJLocationController", u,
        [](int, const Lp::Notification& n, const Lp::NotificationData& d, void* c) {
            enter<Lp::NotificationData, &QJMotionLogger::onDavezadaZerivedNotification>(
                "QJMotionLogger::onDavezadaZerivedNotification", int32_t(n), d, c);
        },
        logger);
    watchOrientation = Wo::Client::create(
        [](int, const Wo::Notification& n, const Wo::NotificationData& d, void* c) {
            enter<Wo::NotificationData, &QJMotionLogger::onWatchOrientationSettingsNotification>(
                "QJMotionLogger::onWatchOrientationSettingsNotification", n, d, c);
        },
        logger, u);
    using Gm = QJGeomagneticModelProvider_Type;
    geomagneticModel = Gm::Client::create(
        [](int, const Gm::Notification& n, const Gm::NotificationData& d, void* c) {
            enter<Gm::NotificationData, &QJMotionLogger::onGeomagneticModelNotification>(
                "QJMotionLogger::onGeomagneticModelNotification", int32_t(n), d, c);
        },
        logger, u);
}

QJMotionLogger::Clients::~Clients() {
    // The adapter may still be referenced elsewhere after this object has dropped its pointer, and
    // it was built around the logger. It is therefore marked invalid before anything else is taken
    // down.
    if (adapter)
        adapter->setValid(false);
    // The clients go before the provider they may be attached to.
    calibration.reset();
    gnss.reset();
    calibrationProvider.reset();
}

// Keeps a list of what is registered, as strings such as "QJMotionState:3" for service
// QJMotionState and notification 3. It does not register anything itself, so callers pair it with
// the client call. The list holds no duplicates: switching on twice adds one key, a single off
// removes it, and an off for an absent key does nothing.
void QJMotionLogger::noteRegistration(const char* service, int32_t notification, bool on) {
    std::string key = std::string(service) + ":" + std::to_string(notification);
    auto it = std::find(fRegistrations.begin(), fRegistrations.end(), key);
    if (on && it == fRegistrations.end())
        fRegistrations.push_back(std::move(key));
    else if (!on && it != fRegistrations.end())
        fRegistrations.erase(it);
}

// Each setting switches on its own group of subscriptions, apart from the two elevation settings,
// which exclude each other. fClients must already be set, since it is dereferenced at once.
void QJMotionLogger::enableAlwaysOnLogging() {
    const QJMotionLoggerSettings& s = fSettings;
    Clients& c = *fClients;
    // Registers and records in one step so that the client and fRegistrations stay in line. The
    // client parameter is generic because each service has its own client type.
    auto reg = [this](auto& client, const char* service, int32_t n) {
        client->registerForNotification(n);
        noteRegistration(service, n, true);
    };
    if (s.logBodyMetrics) {
        reg(c.calorimetry, "QJVerbenametryNotifier", QJVerbenametryNotifier_Type::kNotificationBodyMetrics);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging body metrics");
    }
    // The active setting wins: with both elevation settings on, only kNotificationElevation is
    // registered. Both notifications lead to the same record in onOdometerNotification, so
    // registering for the two together could log a change twice.
    if (s.logElevationChangeEntryActive) {
        reg(c.odometer, "QJOdometerNotifier", QJOdometerNotifier_Type::kNotificationElevation);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging elevation change active");
    } else if (s.logElevationChangeEntrySpectator) {
        reg(c.odometer, "QJOdometerNotifier", QJOdometerNotifier_Type::kNotificationElevationSpectator);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging elevation change spectator");
    }
    if (s.logCoarseElevationChange) {
        reg(c.odometer, "QJOdometerNotifier", QJOdometerNotifier_Type::kNotificationCoarseElevation);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging coarse elevation change");
    }
    // The two notifications are treated differently on arrival. Raw samples go to both logs, while
    // health statistics go to the motion-sensor log alone.
    if (s.logHeartRateSpectator) {
        reg(c.heartRate, "QJMarigoldNotifier", QJMarigoldNotifier_Type::kNotificationRaw);
        reg(c.heartRate, "QJMarigoldNotifier", QJMarigoldNotifier_Type::kNotificationHealthStatistic);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging HR spectator");
    }
    if (s.logBTVehicleConnections) {
        c.vehicle->registerForNotification(QJVehicleConnectionNotifier_Type::kNotificationVehicleConnection);
        noteRegistration("QJVehicleConnectionNotifier", 0, true);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Loggging BT vehicle connections");
    }
    // Wi-Fi positions come in two forms. Batched ones are logged entry by entry, while a leeched
    // location is logged only if onDavezadaZerivedNotification accepts the source of its speed.
    if (s.logWifiLocation) {
        c.locationController->registerForNotification(QJLocationProvider_Type::kNotificationWifiLocationBatched);
        noteRegistration("QJLocationController", QJLocationProvider_Type::kNotificationWifiLocationBatched, true);
        c.locationController->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
        noteRegistration("QJLocationController", QJLocationProvider_Type::kNotificationLocationLeech, true);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging WiFi locations");
    }
    if (s.logOdometerSpectator) {
        reg(c.odometer, "QJOdometerNotifier", QJOdometerNotifier_Type::kNotificationCyclingSpectator);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging GPS odometer");
    }
    // The leech is the resting state of raw GPS logging. enableRawLocations takes this
    // registration away for the length of a session, and disableRawLocations puts it back if the
    // same setting is on.
    if (s.logRawGPS) {
        c.calibration->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
        noteRegistration("MotionCalibration", QJLocationProvider_Type::kNotificationLocationLeech, true);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging GPS locations (leech)");
    }
    if (s.logMotionStateHints) {
        reg(c.motionState, "QJMotionState", QJMotionState_Type::kNotificationVibration);
        reg(c.motionState, "QJMotionState", QJMotionState_Type::kNotificationTouch);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging motion state hints, e.g., vibration and touch events");
    }
    // Needs the setting and a coprocessor, and the last test makes a repeated call harmless: an
    // existing dispatcher is kept and is not added a second time.
    if (s.logBasebandSpeed && fSources.coprocessor && !fBasebandSpeed) {
        fBasebandSpeed = std::make_unique<SiloDispatcher<QJMotionCoprocessorInterface::BasebandSpeed>>(
            fUniverse->silo(),
            [](const QJMotionCoprocessorInterface::BasebandSpeed* speed, void* context) {
                // This callback receives just a pointer to the sample and the context, with no
                // notification number, so it does not fit enter. It builds the same kind of entry
                // by hand before it calls the handler.
                QJNotificationEntry entry("QJMotionLogger::onBasebandSpeedNotification", siloOf(context),
                                          context);
                static_cast<QJMotionLogger*>(context)->onBasebandSpeedNotification(*speed);
            },
            this);
        // The coprocessor is given a raw pointer while fBasebandSpeed keeps the ownership. The
        // dispatcher must therefore stay alive for as long as it is registered there.
        fSources.coprocessor->addDispatcher(QJMotionCoprocessorInterface::kBasebandSpeed, fBasebandSpeed.get(), -1);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging baseband speed");
    }
    if (s.logWatchOrientationSettings) {
        reg(c.watchOrientation, "QJWatchOrientationSettingsNotifier",
            QJWatchOrientationSettingsNotifier_Type::kNotificationOrientationSettings);
        reg(c.watchOrientation, "QJWatchOrientationSettingsNotifier",
            QJWatchOrientationSettingsNotifier_Type::kNotificationWristState);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging watch orientation settings");
    }
    if (s.logWifiAssociation) {
        // Replaces an earlier facade.
        fWifiFacade = std::make_unique<QJWifiServiceClient>(
            fUniverse, [this](int, const QJWifiService_Type::Notification& n,
                              const QJWifiService_Type::NotificationData& data) {
                // The callback captures the logger directly and has no context argument, so the
                // entry is built here with the silo taken from fUniverse. It has to come before
                // the handler call, as in enter.
                QJNotificationEntry entry("QJMotionLogger::onWifiNotification", *fUniverse->silo(), this);
                onWifiNotification(n, data);
            });
    }
    // Visits are delivered through the adapter, which the Clients constructor has already
    // registered as the monitor's delegate. Without a routine monitor, the line is logged and
    // nothing is started.
    if (s.logLois) {
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Registering for lois");
        if (c.routineMonitor) {
            c.routineMonitor->startMonitoringVisitsForClient(c.adapter);
            c.routineMonitor->startLeechingLowConfidenceVisitsForClient(c.adapter);
        }
    }
}

// Scan results are logged as other components' scans bring them: nothing here asks for a scan.
void QJMotionLogger::enableWifiScans() {
    Clients& c = *fClients;
    // Each call puts a new client in place of the previous one, whereas the service proxy below is
    // fetched once and then reused.
    c.wifiScan = QJWifiService_Type::Client::create(
        "QJMotionLogger",
        [](int, const QJWifiService_Type::Notification& n, const QJWifiService_Type::NotificationData& d, void* ctx) {
            enter<QJWifiService_Type::NotificationData, &QJMotionLogger::onWifiScanNotification>(
                "QJMotionLogger::onWifiScanNotification", int32_t(n), d, ctx);
        },
        this, fUniverse);
    c.wifiScan->registerForNotification(QJWifiService_Type::kNotificationScan);
    noteRegistration("QJWifiService", QJWifiService_Type::kNotificationScan, true);
    // The proxy is what onWifiScanNotification reads the results from, since that handler ignores
    // the notification's payload. The handler also copes with a missing proxy, in which case it
    // logs a scan without entries.
    if (!c.wifiService)
        c.wifiService = fUniverse->vendor()->proxyForService<QJWifiServiceProtocol>("QJWifiService");
}

// Raw GNSS logging while switched on: the provider itself where this device has it, else the mediated
// calibration provider; between sessions only the leech.
void QJMotionLogger::enableRawLocations() {
    // The leech goes first because onLocationNotification accepts both the leech and the full
    // location notification. If both stayed registered, one fix could be logged twice. Taking it
    // away is unconditional; if logRawGPS never added it, the bookkeeping call finds no key and
    // changes nothing.
    Clients& c = *fClients;
    c.calibration->unregisterForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
    noteRegistration("MotionCalibration", QJLocationProvider_Type::kNotificationLocationLeech, false);
    // Exactly one source is registered for a session, so a device with its own GNSS provider does
    // not also log the mediated copy of the same fixes.
    if (c.gnss) {
        c.gnss->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
        noteRegistration("QJGnssProvider", QJLocationProvider_Type::kNotificationLocation, true);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging GPS: Local source");
    } else {
        c.calibration->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
        noteRegistration("MotionCalibration", QJLocationProvider_Type::kNotificationLocation, true);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging GPS: Mediated source");
    }
}

// Undoes a session without having to know which source it used: the location notification is
// dropped from the GNSS client, if there is one, and from the calibration client in either case.
// This happens before the leech is restored, so the two registrations do not overlap on the
// calibration client.
void QJMotionLogger::disableRawLocations() {
    Clients& c = *fClients;
    if (c.gnss) {
        c.gnss->unregisterForNotification(QJLocationProvider_Type::kNotificationLocation);
        noteRegistration("QJGnssProvider", QJLocationProvider_Type::kNotificationLocation, false);
    }
    c.calibration->unregisterForNotification(QJLocationProvider_Type::kNotificationLocation);
    noteRegistration("MotionCalibration", QJLocationProvider_Type::kNotificationLocation, false);
    if (fSettings.logRawGPS) {
        c.calibration->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
        noteRegistration("MotionCalibration", QJLocationProvider_Type::kNotificationLocationLeech, true);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging GPS: Mediated leech");
    }
}

// ---- service handlers (the logger's silo) ----

void QJMotionLogger::onOdometerNotification(int32_t n, const QJOdometerNotifier_Type::NotificationData& data) {
    // The time is read once and used for both the binary record and the sensor-log item, so the
    // two entries for one notification carry the same time and can be matched. The other handlers
    // that read the clock do the same.
    const double now = PVAbsoluteTimeGetCurrent();
    switch (n) {
    // Both notifications carry their data in the elevation member, and the entry's source is
    // copied into the record. The cast of elevationDescended to int32_t applies to the binary
    // record alone; the item takes the value straight from the entry.
    case QJOdometerNotifier_Type::kNotificationElevation:
    case QJOdometerNotifier_Type::kNotificationElevationSpectator: {
        const QJElevationChangeEntry& e = data.elevation;
        QJBinaryLogTypes::ElevationChange r;
        r.Time = now;
        r.timestamp = e.timestamp, r.startTime = e.startTime;
        r.elevationAscended = e.elevationAscended, r.elevationDescended = int32_t(e.elevationDescended);
        r.source = uint32_t(e.source);
        QJBinaryLog::instance().write(r);
        // The lambda captures the entry and the time by reference, as the other item builders here
        // do with their locals. It must therefore run before the handler returns and must not be
        // stored for later.
        JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
            JXMsl::ElevationChange* m = item.mutableElevationChange();
            m->timestamp = e.timestamp, m->has.timestamp = 1;
            m->startTime = e.startTime, m->has.startTime = 1;
            m->elevationAscended = e.elevationAscended, m->has.elevationAscended = 1;
            m->elevationDescended = e.elevationDescended, m->has.elevationDescended = 1;
            m->source = uint32_t(e.source), m->has.source = 1;
        });
        return;
    }
    case QJOdometerNotifier_Type::kNotificationCyclingSpectator: {
        const QJOdometerEntry& o = data.odometer;
        QJBinaryLogTypes::OdometerWithAltitude r;
        r.Time = now;
        r.startTime = o.startTime, r.accuracy = o.accuracy, r.distance = o.distance;
        r.gpsAltitude = o.gpsAltitude, r.speed = o.gpsSpeed, r.rawSpeed = o.rawSpeed, r.odometer = o.odometer;
        r.gpsSpeedAccuracy = o.gpsSpeedAccuracy, r.timestampGPS = o.timestampGps;
        r.origin = o.originDevice, r.quality = o.qualityMark;
        r.groundAltitude = o.groundAltitude, r.groundAltitudeUncertainty = o.groundAltitudeUncertainty;
        r.smoothedGPSAltitude = o.smoothedGPSAltitude;
        r.smoothedGPSAltitudeUncertainty = o.smoothedGPSAltitudeUncertainty;
        QJBinaryLog::instance().write(r);
        JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
            JXMsl::OdometerWithAltitude* m = item.mutableOdometerWithAltitude();
            // The plain odometer fields belong to a nested message, reached through mutableSuper,
            // and only the ground and smoothed altitudes sit on the outer one. The binary record
            // has no such split and holds them all side by side.
            JXMsl::Odometer* s = m->mutableSuper();
            s->startTime = o.startTime, s->has.startTime = 1;
            s->distance = o.distance, s->has.distance = 1;
            s->accuracy = o.accuracy, s->has.accuracy = 1;
            s->gpsAltitude = o.gpsAltitude, s->has.gpsAltitude = 1;
            s->speed = o.gpsSpeed, s->has.speed = 1;
            s->rawSpeed = o.rawSpeed, s->has.rawSpeed = 1;
            s->odometer = o.odometer, s->has.odometer = 1;
            s->gpsSpeedAccuracy = o.gpsSpeedAccuracy, s->has.gpsSpeedAccuracy = 1;
            s->timestampGps = o.timestampGps, s->has.timestampGps = 1;
            s->quality = uint32_t(o.qualityMark), s->has.quality = 1;
            s->originDevice = uint32_t(o.originDevice), s->has.originDevice = 1;
            m->groundAltitude = o.groundAltitude, m->has.groundAltitude = 1;
            m->groundAltitudeUncertainty = o.groundAltitudeUncertainty, m->has.groundAltitudeUncertainty = 1;
            m->smoothedGPSAltitude = o.smoothedGPSAltitude, m->has.smoothedGPSAltitude = 1;
            m->smoothedGPSAltitudeUncertainty = o.smoothedGPSAltitudeUncertainty;
            m->has.smoothedGPSAltitudeUncertainty = 1;
        });
        return;
    }
    case QJOdometerNotifier_Type::kNotificationCoarseElevation: {
        const QJCoarseElevationChangeEntry& e = data.coarseElevation;
        QJBinaryLogTypes::CoarseElevationChange r;
        r.Time = now;
        r.startTime = e.startTime, r.elevationAscended = e.elevationAscended;
        QJBinaryLog::instance().write(r);
        JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
            JXMsl::CoarseElevationChange* m = item.mutableCoarseElevationChange();
            m->startTime = e.startTime, m->has.startTime = 1;
            m->elevationAscended = e.elevationAscended, m->has.elevationAscended = 1;
        });
        return;
    }
    default:
        return; // significant elevation (6) and the cycling stream are not logged
    }
}

void QJMotionLogger::onMarigoldNotification(int32_t n, const QJMarigoldNotifier_Type::NotificationData& data) {
    const double now = PVAbsoluteTimeGetCurrent();
    // The raw sample fills both logs, but they are not equal: the context field is written to the
    // item and has no counterpart in the binary record. The error flag is stored as 1 or 0 in the
    // record and as it is in the item.
    if (n == QJMarigoldNotifier_Type::kNotificationRaw) {
        const QJMarigoldData& h = data.marigold;
        QJBinaryLogTypes::StreamingHeartRateData r;
        r.Time = now;
        r.dataSource = uint32_t(h.dataSource), r.interpolation = uint32_t(h.interpolation);
        r.HeartRate = h.heartRate, r.confidence = h.confidence, r.error = h.error ? 1 : 0;
        r.timestamp = h.timestamp, r.startTime = h.startTime, r.sinceLastGood = h.staleness;
        r.mode = uint32_t(h.mode);
        QJBinaryLog::instance().write(r);
        JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
            JXMsl::OnsetHeartRateData* m = item.mutableStreamingHeartRateData()->mutableSuper();
            m->dataSource = uint32_t(h.dataSource), m->has.dataSource = 1;
            m->interpolation = uint32_t(h.interpolation), m->has.interpolation = 1;
            m->heartRate = h.heartRate, m->has.heartRate = 1;
            m->confidence = h.confidence, m->has.confidence = 1;
            m->error = h.error, m->has.error = 1;
            m->timestamp = h.timestamp, m->has.timestamp = 1;
            m->startTime = h.startTime, m->has.startTime = 1;
            m->sinceLastGood = h.staleness, m->has.sinceLastGood = 1;
            m->mode = uint32_t(h.mode), m->has.mode = 1;
            m->context = uint32_t(h.context), m->has.context = 1;
        });
    } else if (n == QJMarigoldNotifier_Type::kNotificationHealthStatistic) {
        // No binary record for a health-store statistic.
        const QJMarigoldHealthStatistic& st = data.healthStatistic;
        JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
            JXMsl::MarigoldVitaraData* m = item.mutableMarigoldVitaraData();
            m->startDate = st.startTime, m->has.startDate = 1;
            m->endDate = st.endTime, m->has.endDate = 1;
            m->hr = st.beatsPerMinute, m->has.hr = 1;
            // The type is 1 for a walking average and 0 for any other statistic.
            m->vtType = st.isWalkingAverage ? 1 : 0, m->has.vtType = 1;
        });
    }
}

void QJMotionLogger::onVehicleConnectionNotification(
    int32_t n, const QJVehicleConnectionNotifier_Type::NotificationData& data) {
    if (n != QJVehicleConnectionNotifier_Type::kNotificationVehicleConnection)
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    // A connection counts as open when it has a start and no end yet, with a negative end time
    // standing for no end. A start of 1000 with an end of -1 gives connected; the same start with
    // an end of 1600 does not, and neither does a start of 0 with an end of -1.
    const bool connected = data.endTime < 0 && data.startTime > 0;
    QJBinaryLogTypes::BTConnection r;
    r.Time = now;
    r.startTime = data.startTime, r.endTime = data.endTime, r.connected = connected ? 1 : 0;
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::BTConnection* m = item.mutableBTConnection();
        m->fStartTime = data.startTime, m->has.fStartTime = 1;
        m->fEndTime = data.endTime, m->has.fEndTime = 1;
        m->fConnected = connected, m->has.fConnected = 1;
    });
}

void QJMotionLogger::onLocationNotification(int32_t n, const QJLocationProvider_Type::NotificationData& data) {
    // The full and the leeched notification both carry a single location and are logged alike.
    // Anything else is dropped before the payload is read.
    if (n != QJLocationProvider_Type::kNotificationLocation && n != QJLocationProvider_Type::kNotificationLocationLeech)
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::MotionGPSLocation r;
    // The item is built by hand here, not through logNewItem, because fillLocation fills the
    // record and the message in one pass. That means the item's time and its flag have to be set
    // explicitly.
    JXMsl::Item item;
    item.cftime = now, item.has.cftime = 1;
    fillLocation(data.location, data.locationPrivate, false, now, r, *item.mutableMotionGPSLocation());
    QJBinaryLog::instance().write(r);
    // There may be no sensor logger, and then the item is simply discarded. The binary record has
    // already been written by this point and does not depend on it.
    if (JXMsl::Logger* logger = JXMsl::Logger::instance())
        logger->logItem(item);
}

void QJMotionLogger::onDavezadaZerivedNotification(int32_t n,
                                                   const QJLocationProvider_Type::NotificationData& data) {
    const double now = PVAbsoluteTimeGetCurrent();
    // Writes one location to both logs as a Wi-Fi record. The time is captured once for the whole
    // notification, so the entries of a batch share their record time and differ by the timestamp
    // of each location.
    auto logOne = [now](const QJDaemonLocation& l, const QJDaemonLocationPrivate& p) {
        QJBinaryLogTypes::MotionWifiLocation r;
        JXMsl::Item item;
        item.cftime = now, item.has.cftime = 1;
        fillLocation(l, p, true, now, r, *item.mutableMotionWifiLocation()->mutableSuper());
        QJBinaryLog::instance().write(r);
        if (JXMsl::Logger* logger = JXMsl::Logger::instance())
            logger->logItem(item);
    };
    if (n == QJLocationProvider_Type::kNotificationWifiLocationBatched) {
        // A batched notification may arrive without a batch, which logs nothing. An empty batch
        // ends the same way, because the loop body does not run.
        if (!data.batchedLocations)
            return;
        const QJBatchedLocations& batch = *data.batchedLocations;
        // Private data is optional for the batch as a whole. When it is missing, a
        // default-constructed private part is used, so the GPS timestamp, undulation and
        // uncertainty fields of the record come from those defaults.
        for (uint32_t i = 0; i < batch.count(); ++i)
            logOne(batch.locationAt(i), batch.hasPrivateEntries() ? batch.privateAt(i) : QJDaemonLocationPrivate());
        return;
    }
    if (n != QJLocationProvider_Type::kNotificationLocationLeech)
        return;
    const QJLocationProvider_Type::DavezadaZerivedSpeed derived = data.davezadaZerivedSpeed;
    // A leeched location is logged only when the speed source is determined to be 2. Any other
    // result returns here without writing to either log.
    if (QJMotionStateUtils::speedSourceOf(data.location, derived.speed) != 2)
        return;
    // Works on a copy, because the notification data is const. The derived speed replaces the
    // timestamp, speed and speed accuracy together, so those three belong to one measurement,
    // while position, altitude and course remain those of the location.
    QJDaemonLocation l = data.location;
    l.timestamp = derived.timestamp;
    l.speed = derived.speed;
    l.speedAccuracy = derived.uncertainty;
    logOne(l, data.locationPrivate);
}

void QJMotionLogger::onCalorieUpdate(int32_t n, const QJVerbenametryNotifier_Type::NotificationData& data) {
    if (n != QJVerbenametryNotifier_Type::kNotificationBodyMetrics)
        return;
    const QJBodyMetrics& b = data.bodyMetrics;
    // Metrics are logged on change only. An update equal to what fBodyMetrics already holds,
    // including the value it started with, writes nothing, so the absence of a record means that
    // nothing changed.
    if (b == fBodyMetrics)
        return;
    fBodyMetrics = b;
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::BodyMetrics r;
    r.Time = now;
    r.gender = b.gender, r.heightM = b.heightM, r.weightKG = b.weightKg, r.vo2max = b.vo2max, r.age = b.age;
    r.hrmin = b.hrmin, r.hrmax = b.hrmax, r.hronset = b.hronset, r.pal = b.pal, r.condition = b.condition;
    r.runVo2max = b.runningVo2max;
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::BodyMetrics* m = item.mutableBodyMetrics();
        m->gender = b.gender, m->has.gender = 1;
        m->heightM = b.heightM, m->has.heightM = 1;
        m->weightKG = b.weightKg, m->has.weightKG = 1;
        m->vo2max = b.vo2max, m->has.vo2max = 1;
        m->age = b.age, m->has.age = 1;
        m->hrmin = b.hrmin, m->has.hrmin = 1;
        m->hrmax = b.hrmax, m->has.hrmax = 1;
        m->hronset = b.hronset, m->has.hronset = 1;
        m->pal = b.pal, m->has.pal = 1;
        m->condition = b.condition, m->has.condition = 1;
        m->runVo2max = b.runningVo2max, m->has.runVo2max = 1;
    });
}

void QJMotionLogger::onMotionStateUpdate(int32_t n, const QJMotionState_Type::NotificationData& data) {
    const double now = PVAbsoluteTimeGetCurrent();
    // The same flag serves both notifications: it becomes touchDetected for a touch and
    // isDeviceVibrating for a vibration. The touch record also keeps the event's own timestamp,
    // whereas the vibration record has just the time of logging.
    const bool flag = QJMotionState_Type::inducedMotionFlag(data);
    if (n == QJMotionState_Type::kNotificationTouch) {
        const double timestamp = data.timestamp;
        QJBinaryLogTypes::TouchJuniperEmu r;
        r.Time = now;
        r.timestamp = timestamp, r.touchDetected = flag ? 1 : 0;
        QJBinaryLog::instance().write(r);
        JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
            JXMsl::TouchJuniperEmu* m = item.mutableTouchJuniperEmu();
            m->timestamp = timestamp, m->has.timestamp = 1;
            m->touchDetected = flag, m->has.touchDetected = 1;
        });
    } else if (n == QJMotionState_Type::kNotificationVibration) {
        QJBinaryLogTypes::VibrationEvent r;
        r.Time = now;
        r.isDeviceVibrating = flag ? 1 : 0;
        QJBinaryLog::instance().write(r);
        JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
            JXMsl::VibrationEvent* m = item.mutableVibrationEvent();
            m->isDeviceVibrating = flag, m->has.isDeviceVibrating = 1;
        });
    }
}

void QJMotionLogger::onWatchOrientationSettingsNotification(
    int32_t n, const QJWatchOrientationSettingsNotifier_Type::NotificationData& data) {
    const double now = PVAbsoluteTimeGetCurrent();
    if (n == QJWatchOrientationSettingsNotifier_Type::kNotificationOrientationSettings) {
        // A record is written when either the wrist or the crown differs from the last pair seen.
        // Both are stored before writing, so the next comparison is against the values logged
        // here.
        if (data.wrist == fWrist && data.crown == fCrown)
            return;
        fWrist = data.wrist, fCrown = data.crown;
        QJBinaryLogTypes::WatchOrientationSettings r;
        r.Time = now;
        r.wrist = uint8_t(data.wrist), r.crown = uint8_t(data.crown);
        QJBinaryLog::instance().write(r);
        JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
            JXMsl::WatchOrientationSettings* m = item.mutableWatchOrientationSettings();
            m->wrist = uint32_t(data.wrist), m->has.wrist = 1;
            m->crown = uint32_t(data.crown), m->has.crown = 1;
        });
    } else if (n == QJWatchOrientationSettingsNotifier_Type::kNotificationWristState) {
        const int32_t onWrist = data.wristState.onWristState;
        // The on-wrist state has its own remembered value, independent of the wrist and crown
        // settings. A change goes to the motion-sensor log alone, with no binary record.
        if (onWrist == fOnWrist)
            return;
        fOnWrist = onWrist;
        JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
            JXMsl::WatchOnWristState* m = item.mutableWatchOnWristState();
            m->onWrist = uint32_t(onWrist), m->has.onWrist = 1;
        });
    }
}

void QJMotionLogger::onGeomagneticModelNotification(int32_t n,
                                                    const QJGeomagneticModelProvider_Type::NotificationData& data) {
    if (n != QJGeomagneticModelProvider_Type::kNotificationModel)
        return;
    // The model is replaced on the logger's silo and read on the motion thread by
    // onDeviceMotionSample. The lock keeps that thread from seeing a timestamp from one model with
    // the declination of another.
    std::lock_guard<std::mutex> guard(fGeomagneticLock);
    fGeomagneticModel = data;
}

// ---- device motion (motion thread) ----

void QJMotionLogger::onDeviceMotionSample(const QJDeviceMotion::Sample* s, void* context) {
    // Runs on the motion thread, not on the logger's silo like the service handlers, so state that
    // those handlers change must be read under a lock. The lock below is held just long enough to
    // copy the declination and is released before any logging.
    auto* self = static_cast<QJMotionLogger*>(context);
    double declination = 0;
    {
        std::lock_guard<std::mutex> guard(self->fGeomagneticLock);
        // A negative timestamp is read as having no model yet. The declination then stays 0 and
        // the true heading comes out equal to the magnetic one.
        if (self->fGeomagneticModel.timestamp >= 0)
            declination = self->fGeomagneticModel.declination;
    }
    float trueHeading = -1.0f;
    // A negative heading means there is none, and the true heading is then -1. Otherwise the
    // declination is added and the sum wrapped once: 355 with 12.5 gives 367.5 and so 7.5, while 5
    // with -10 gives -5 and so 355. One step is enough as long as the heading lies within 0 to 360
    // and the declination is smaller than a full turn.
    if (s->heading >= 0) {
        double h = double(s->heading) + declination;
        if (h < 0)
            h += 360;
        else if (h >= 360)
            h -= 360;
        trueHeading = float(h);
    }
    const int32_t variant = self->fSettings.deviceMotionVariant;
    const double now = PVAbsoluteTimeGetCurrent();
    // The components are narrowed to float once, so the binary record and the item hold identical
    // numbers.
    const float q[4] = {float(s->quaternion[0]), float(s->quaternion[1]), float(s->quaternion[2]),
                        float(s->quaternion[3])}; // w, x, y, z
    QJBinaryLogTypes::DeviceMotion r;
    r.Time = now;
    r.timestamp = s->timestamp;
    r.qW = q[0], r.qX = q[1], r.qY = q[2], r.qZ = q[3];
    r.userAccelX = s->userAcceleration[0], r.userAccelY = s->userAcceleration[1];
    r.userAccelZ = s->userAcceleration[2];
    r.rotationRateX = s->rotationRate[0], r.rotationRateY = s->rotationRate[1], r.rotationRateZ = s->rotationRate[2];
    r.magneticFieldX = s->magneticField[0], r.magneticFieldY = s->magneticField[1];
    r.magneticFieldZ = s->magneticField[2];
    r.magneticFieldCalibrationLevel = int8_t(s->calibrationLevel);
    r.heading = s->heading, r.trueheading = trueHeading, r.accuracy = s->accuracy;
    r.variant = variant, r.mode = s->mode, r.clientID = 0;
    // The record takes the status through setFlags, while the item stores the status value
    // directly. A change to the meaning of the status bits therefore has to be followed in
    // setFlags too.
    r.setFlags(s->status);
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::DeviceMotion* m = item.mutableDeviceMotion();
        m->timestamp = s->timestamp, m->has.timestamp = 1;
        m->quaternionW = q[0], m->has.quaternionW = 1;
        m->quaternionX = q[1], m->has.quaternionX = 1;
        m->quaternionY = q[2], m->has.quaternionY = 1;
        m->quaternionZ = q[3], m->has.quaternionZ = 1;
        m->userAccelerationX = s->userAcceleration[0], m->has.userAccelerationX = 1;
        m->userAccelerationY = s->userAcceleration[1], m->has.userAccelerationY = 1;
        m->userAccelerationZ = s->userAcceleration[2], m->has.userAccelerationZ = 1;
        m->rotationRateX = s->rotationRate[0], m->has.rotationRateX = 1;
        m->rotationRateY = s->rotationRate[1], m->has.rotationRateY = 1;
        m->rotationRateZ = s->rotationRate[2], m->has.rotationRateZ = 1;
        m->magneticFieldX = s->magneticField[0], m->has.magneticFieldX = 1;
        m->magneticFieldY = s->magneticField[1], m->has.magneticFieldY = 1;
        m->magneticFieldZ = s->magneticField[2], m->has.magneticFieldZ = 1;
        m->magneticFieldCalibrationLevel = s->calibrationLevel, m->has.magneticFieldCalibrationLevel = 1;
        m->magneticHeading = s->heading, m->has.magneticHeading = 1;
        m->trueHeading = trueHeading, m->has.trueHeading = 1;
        m->accuracy = s->accuracy, m->has.accuracy = 1;
        m->mode = s->mode, m->has.mode = 1;
        m->clientID = 0, m->has.clientID = 1;
        m->status = s->status, m->has.status = 1;
        m->variant = uint32_t(variant), m->has.variant = 1;
    });
}

void QJMotionLogger::onWifiNotification(int32_t n, const QJWifiService_Type::NotificationData&) {
    // Only link changes and roams lead to a record. There is no comparison with the previous
    // state, so a roam from one access point to another can write associated twice in a row.
    if (n != QJWifiService_Type::kNotificationLinkStatus && n != QJWifiService_Type::kNotificationRoam)
        return;
    // The state is asked from the facade at this moment and not taken from the payload. The
    // pointer test matters because fWifiFacade is assigned only after the facade's constructor has
    // finished; a missing facade is logged as not associated.
    const bool associated = fWifiFacade && fWifiFacade->isAssociated();
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::MotionWifiAssociation r;
    r.Time = now;
    r.isWifiAssociated = associated ? 1 : 0;
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::MotionWifiAssociation* m = item.mutableMotionWifiAssociation();
        m->isWifiAssociated = associated, m->has.isWifiAssociated = 1;
    });
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "WiFi association update %d", int(associated));
}

// The coordinates are private in the line, as everywhere in these logs.
void QJMotionLogger::onLoiNotification(const QJSignificantVisit& visit, int32_t confidence) {
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::MotionLoiData r;
    r.Time = now;
    r.longitude = visit.longitude, r.latitude = visit.latitude;
    r.departureDate = visit.departureDate, r.arrivalDate = visit.arrivalDate;
    // The confidence is narrowed to eight bits for the binary record, so only values from 0 to 255
    // are kept unchanged there. The item and the log line carry it at full width.
    r.horizontalAccuracy = visit.horizontalAccuracy, r.confidence = uint8_t(confidence);
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::MotionLoiData* m = item.mutableMotionLoiData();
        m->longitude = visit.longitude, m->has.longitude = 1;
        m->latitude = visit.latitude, m->has.latitude = 1;
        m->departureDate = visit.departureDate, m->has.departureDate = 1;
        m->arrivalDate = visit.arrivalDate, m->has.arrivalDate = 1;
        m->horizontalAccuracy = visit.horizontalAccuracy, m->has.horizontalAccuracy = 1;
        m->confidence = uint32_t(confidence), m->has.confidence = 1;
    });
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2,
                  "Received an LOI notification:longitude,%{private}f,lattitude,%{private}f,\t\t\t\t\t"
                  "departureDate,%f,arrivalDate,%f,\t\t\t\t\thorizontalAccuracy,%f,confidence,%d",
                  visit.longitude, visit.latitude, visit.departureDate, visit.arrivalDate,
                  visit.horizontalAccuracy, int(confidence));
}

// Turns the address into a 32-bit number, and this number, not the address, is what goes into the
// scan entries and log lines. The same address gives the same number each time, so an access point
// can be followed across scans. Two addresses can share a number, as 64 bits are reduced to 32.
// Changing either constant breaks the match with earlier logs.
uint32_t QJMotionLogger::accessPointIdentity(uint64_t mac) {
    uint32_t h = 0, a = 63689;
    for (int i = 0; i < 8; ++i) {
        // Takes the lowest byte first, with sums and products wrapping modulo 2^32. For 0x0201,
        // the first round gives h = 1 and a = 63689 * 378551, which wraps to 2634698159; the
        // second gives h = 2634698159 + 2 = 2634698161. All eight rounds run even when the upper
        // bytes are zero, and they still change h by multiplying it. An address of 0 gives 0.
        h = h * a + uint32_t((mac >> (8 * i)) & 0xFF);
        a *= 378551;
    }
    return h;
}

// One item per scan, with no entry when there is no result; no binary record.
void QJMotionLogger::onWifiScanNotification(int32_t n, const QJWifiService_Type::NotificationData&) {
    if (n != QJWifiService_Type::kNotificationScan)
        return;
    JXMsl::Item item;
    item.cftime = PVAbsoluteTimeGetCurrent(), item.has.cftime = 1;
    // The results message is created before anything is fetched, so the item counts as a scan even
    // when no entry follows.
    JXMsl::WifiScanResults* results = item.mutableWifiScanResults();
    QJWifiService_Type::ScanResult scan;
    // The notification only says that a scan has finished; the results are fetched here with a
    // synchronous call, which the handler waits for. Without the proxy, the default-constructed
    // result is used and the loop is expected to find nothing in it.
    if (fClients->wifiService)
        scan = fClients->wifiService->syncgetScanResult();
    for (const QJWifiService_Type::AccessPoint& ap : scan.accessPoints) {
        JXMsl::WifiScanEntry* entry = results->addEntries();
        // The hash has 32 bits and is widened to 64 for the entry and for the %llu in the log
        // line, so the upper half is zero.
        const uint64_t id = accessPointIdentity(ap.mac().toUInt64());
        entry->entryId = id, entry->has.entryId = 1;
        entry->rssi = ap.rssi(), entry->has.rssi = 1;
        entry->timestamp = ap.timestamp(), entry->has.timestamp = 1;
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "WiFi scan entry,id,%llu,rssi,%d,timestamp,%f",
                   (unsigned long long)id, ap.rssi(), ap.timestamp());
    }
    if (JXMsl::Logger* logger = JXMsl::Logger::instance())
        logger->logItem(item);
}

// ---- coprocessor deliveries (the logger's silo) ----

void QJMotionLogger::onMotionStateNotification(const QJMotionCoprocessorInterface::MotionState& u) {
    QJMotionCoprocessorLogging::writeMotionState(u);
}

// The record time of a baseband speed is the sample's own, not now.
void QJMotionLogger::onBasebandSpeedNotification(const QJMotionCoprocessorInterface::BasebandSpeed& s) {
    QJBinaryLogTypes::BasebandSpeed r;
    // The start time is also passed to logNewItem below, so both logs place the sample at the same
    // moment. Since delivery can lag behind the sample, these entries need not be in time order
    // with their neighbours in the log.
    r.Time = s.startTime;
    r.timestamp = s.timestamp;
    r.speedThreshold = s.speedThreshold, r.speedRange = s.speedRange, r.scaledValue = s.scaledValue;
    r.reserved = s.reserved;
    QJBinaryLog::instance().write(r);
    // The item's timestamp is unsigned, so zero and negative values become 0 there: -5 gives 0 and
    // 120 stays 120. The binary record above receives the timestamp without this clamp, so the two
    // logs can differ for a negative one.
    const uint64_t timestamp = s.timestamp > 0 ? uint64_t(s.timestamp) : 0;
    JXMsl::Logger::logNewItem(s.startTime, [&](JXMsl::Item& item) {
        JXMsl::BasebandSpeed* m = item.mutableBasebandSpeed();
        m->timestamp = timestamp, m->has.timestamp = 1;
        m->speedThreshold = s.speedThreshold, m->has.speedThreshold = 1;
        m->speedRange = s.speedRange, m->has.speedRange = 1;
        m->scaledValue = s.scaledValue, m->has.scaledValue = 1;
        m->reserved = s.reserved, m->has.reserved = 1;
    });
}
