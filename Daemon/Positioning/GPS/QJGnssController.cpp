/*
 * Runs the GNSS receiver for the daemon: it starts and stops sessions as clients, emergencies,
 * sleep and location services demand, and turns the device's epochs into published fixes. The
 * device facade reports through callbacks, each epoch is corrected in a fixed order and converted,
 * and the finished batch goes to the location observer. Feeders for time, position, motion,
 * terrain, pressure and other aiding are started and stopped with the session through a pair of
 * stored actions. Most feeders may be null, depending on hardware and test mode, so their uses are
 * guarded. The state flags are plain members, and the work is expected on the universe's silo.
 */
#include "Daemon/Positioning/GPS/QJGnssController.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Motion/Odometer/QJGnssOdometer.h"
#include "Daemon/Motion/PedometerAssistance/QJGNSSPedometerAssistanceController.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceDem.h"
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceInertial.h"
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceMapVector.h"
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceMotion.h"
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistancePosition.h"
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistancePressure.h"
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceSignalEnv.h"
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceTime.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJGnssAssistanceFileCheck.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJGnssAssistanceFileDownloader.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Positioning/GPS/Components/Nmea.h"
#include "Daemon/Positioning/GPS/Components/QJGnssAltitudeSmoother.h"
#include "Daemon/Positioning/GPS/Components/QJGnssInterference.h"
#include "Daemon/Positioning/GPS/Components/QJGnssSimulationAndSpoofingMonitor.h"
#include "Daemon/Positioning/GPS/Components/QJGnssTimeTransfer.h"
#include "Daemon/Positioning/GPS/Components/QJGnssUndulationCache.h"
#include "Daemon/Positioning/GPS/Components/QJGnssWattlogger.h"
#include "Daemon/Positioning/GPS/Metrics/QJGnssMTX.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrInterfaceController.h"
#include "Daemon/Positioning/GPS/QJGnssSensorAdapter.h"
#include "Daemon/Positioning/GPS/ScheduledDwell/QJScheduledDwellController.h"
#include "Daemon/Positioning/GPS/TBF/QJGnssTBFController.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/Utilities/QJGpsSpeedFilter.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

#include <cmath>
#include <string>

// The "%.0s" in the key prints no characters but still takes an argument, so the empty string must
// stay in front of the event text.
#define GNSS_EVENT(event)                                                                                    \
    SATD_LOG_DEBUG("{\"msg%{public}.0s\":\"GnssEvent\", \"event\":%{public, location:escape_only}s}", "",    \
                   event)
#define GNSS_EVENT_DEFAULT(event)                                                                            \
    SATD_LOG("{\"msg%{public}.0s\":\"GnssEvent\", \"event\":%{public, location:escape_only}s}", "", event)

namespace {
// Allocated once and never freed, so the factory stays usable during process exit whatever the
// order of static destruction. It is empty unless a test sets it, and the constructor then falls
// back to the real device.
QJGnssController::DeviceFactory& deviceFactory() {
    static auto* factory = new QJGnssController::DeviceFactory();
    return *factory;
}
QJGnssController::DemModelFactory& demModelFactory() {
    static auto* factory = new QJGnssController::DemModelFactory();
    return *factory;
}

constexpr double kEmptyResponseInterval = 0.75; // s between empty responses that reach the feeders
constexpr double kPressureReportRate = 1.0;     // Hz: pressure batches of one second
constexpr size_t kMaxSensorBatch = 100;         // samples

// Entry point of the pressure stream; the context is the controller passed when the stream was
// started. A batch that is null, empty or longer than 100 samples is dropped whole with a fault
// rather than cut, so the feeder gets complete batches or nothing.
void pressureTrampoline(const QJPressure::Sample* samples, size_t count, void* context) {
    QJCallbackProfilerSetName("QJGnssController::setPressureData");
    if (!samples || count < 1 || count > kMaxSensorBatch) {
        SATD_LOG_FAULT("numsamples,%{public}u", unsigned(count));
        return;
    }
    GNSS::RawPressureSampleVector batch;
    batch.reserve(count);
    for (size_t i = 0; i < count; ++i)
        batch.push_back({double(samples[i].timestamp), samples[i].pressure, samples[i].temperature});
    static_cast<QJGnssController*>(context)->setPressureData(batch);
}

constexpr double kInertialSampleRate = 100; // Hz
constexpr double kInertialReportRate = 10;  // Hz

// Shared body of the two inertial streams, which differ only in the type tag and in the vector
// they take from a sample. The same limits apply as for pressure: 1 to 100 samples, or the batch
// is dropped.
template <class Sample, class Axes>
void inertialBatch(const Sample* samples, size_t count, void* context, uint8_t type, Axes axes) {
    if (!samples || count < 1 || count > kMaxSensorBatch) {
        SATD_LOG_FAULT("numsamples,%{public}u", unsigned(count));
        return;
    }
    GNSS::RawSensorSampleVector batch;
    batch.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // The lambdas return the vector by value; binding it to a const reference keeps that
        // temporary alive until the end of the iteration.
        const auto& v = axes(samples[i]);
        batch.push_back({double(samples[i].timestamp), type, v.x, v.y, v.z});
    }
    static_cast<QJGnssController*>(context)->setInertialData(batch);
}
// Entered like the notification callbacks: named for profiling, checked to be on the silo, an activity.
void accelTrampoline(const QJAccelerometer::Sample* samples, size_t count, void* context) {
    const auto* controller = static_cast<const QJGnssController*>(context);
    const QJNotificationEntry entry("QJGnssController::setAccelData", controller->callbackSilo(), controller);
    inertialBatch(samples, count, context, QJGnssAssistanceInertial::kAccel,
                  [](const QJAccelerometer::Sample& s) { return s.acceleration; });
}
void gyroTrampoline(const QJGyro::Sample* samples, size_t count, void* context) {
    const auto* controller = static_cast<const QJGnssController*>(context);
    const QJNotificationEntry entry("QJGnssController::setGyroData", controller->callbackSilo(), controller);
    inertialBatch(samples, count, context, QJGnssAssistanceInertial::kGyro,
                  [](const QJGyro::Sample& s) { return s.rotationRate; });
}
constexpr double kStaticCourseTimeout = 30; // s without speed before a loose course is dropped
constexpr double kGoodAccuracy = 149;       // m

// The fix line's log, beside the legacy log's "LOCATION" category.
PVLogRef fixLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Location_deprecated");
    return log;
}
// The satellite map of an epoch as the private record's report. The report has no BeiDou list, and the
// summary keys nothing else, so BeiDou satellites stay out of it.
SatelliteReport toSatelliteReport(const GNSS::SatelliteSummary& satellites) {
    SatelliteReport report;
    for (const auto& [system, list] : satellites) {
        std::vector<QJClientSatelliteInfo>* target = nullptr;
        switch (system) {
        case GNSS::SatSystem::kGps:
            target = &report.gps;
            break;
        case GNSS::SatSystem::kGlonass:
            target = &report.glonass;
            break;
        case GNSS::SatSystem::kQzss:
            target = &report.qzss;
            break;
        case GNSS::SatSystem::kGalileo:
            target = &report.galileo;
            break;
        default:
            // Inside the switch this still continues the loop, so a system without a list is
            // skipped before the null target could be used.
            continue;
        }
        target->reserve(list.size());
        for (const auto& sv : list)
            target->push_back({sv.svNumber, sv.cn0, sv.azimuth, sv.elevation, sv.usedInFix});
    }
    return report;
}

} // namespace

// The client manager's notifications: the location-services switch (4) and the privacy reset (0).
struct QJGnssController::ManagerClient {
    std::unique_ptr<QJClientManager_Type::Client> client;
    static void onNotification(int, const QJClientManager_Type::Notification& n,
                               const QJClientManager_Type::NotificationData& data, void* context) {
        // The context is the controller handed over when the client was created. The entry object
        // is built before the call, so the handler runs inside the named and checked callback.
        auto* controller = static_cast<QJGnssController*>(context);
        const QJNotificationEntry entry("QJGnssController::onClientManagerNotification",
                                        *controller->fUniverse->silo(), controller);
        controller->onClientManagerNotification(n, data.second);
    }
};

// The telephony notifications the device follows (cells, SIM, data, subscriptions, SUPL INIT payloads).
struct QJGnssController::TelephonyClient {
    std::unique_ptr<QJTelephonyService_Type::Client> client;
    static void onNotification(int, const QJTelephonyService_Type::Notification& n,
                               const QJTelephonyService_Type::NotificationData& data, void* context) {
        auto* controller = static_cast<QJGnssController*>(context);
        const QJNotificationEntry entry("QJGnssController::onTelephonyNotification",
                                        *controller->fUniverse->silo(), controller);
        controller->onTelephonyNotification(n, data);
    }
};

// In an isolated universe no client is made and fTelephonyClient stays null. Everywhere else all
// the names go to one callback, which passes each notification to the device and to the emergency
// metrics.
void QJGnssController::registerForTelephonyNotifications() {
    if (fUniverse->isIsolated())
        return;
    fTelephonyClient = std::make_unique<TelephonyClient>();
    fTelephonyClient->client =
        QJTelephonyService_Type::Client::create(&TelephonyClient::onNotification, this, fUniverse);
    for (const char* name :
         {kYVDaemonReadyNotification, kYVConnectionInvalidatedNotification,
          "kQJTelephonyServiceDisconnectedNotification", "kHandsetInfoNotification",
          "kQJTelephonyServiceConnectedNotification", "kCellRefreshNotification", "kCellInfoNotification",
          "kSimStatusChangeNotification", "kSuplInitPayloadNotification", "kUplinkFreqBwNotification",
          "kSubscriberMccAndMncNotification", "kDataStatusNotification", "kSubscriptionChangeNotification",
          "kPrefDataSimChangedNotification", "kTwinnedCapabilityNotification"})
        fTelephonyClient->client->registerForNotification(name);
    if (!QJPlatformInfo::supportsPairedCellularGnss())
        return;
    if (auto telephony =
            fUniverse->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService"))
        for (const char* name :
             {"kSubscriptionChangeNotification", "kSubscriberMccAndMncNotification",
              "kSimStatusChangeNotification", "kCellInfoNotification", "kDataStatusNotification"})
            telephony->queryForYvqjNotification(name);
}

void QJGnssController::onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                               const QJTelephonyService_Type::NotificationData& data) {
    SATD_LOG(
        "{\"msg%{public}.0s\":\"GnssEvent\", \"received YV notification\":%{public, location:escape_only}s}",
        "", notification.name().c_str());
    fDevice->onTelephonyNotification(notification, data);
    // The emergency metrics keep the serving cell, the SIM's network and the uplink from these.
    if (fEmergencyMTX)
        fEmergencyMTX->onTelephonyNotification(notification, data);
}

// The factory is read once, while a controller is constructed, so it has to be set before that; a
// controller already built keeps its device.
void QJGnssController::setDeviceFactoryForTesting(DeviceFactory factory) {
    deviceFactory() = std::move(factory);
}

void QJGnssController::setDemModelFactoryForTesting(DemModelFactory factory) {
    demModelFactory() = std::move(factory);
}

// Builds the controller in dependency order: the operating mode's actions, the stop timer,
// settings, metrics, then the device, and after it the feeders that send to the device. The mode
// settings come before the device because they are passed to it and decide which metrics exist. In
// simulator mode construction ends early, before the feeders.
QJGnssController::QJGnssController(std::shared_ptr<QJIntersiloUniverse> universe,
                                   LocationObserverCallback location, MeasurementObserverCallback measurement)
    : fUniverse(std::move(universe)), fLocationObserver(std::move(location)),
      fMeasurementObserver(std::move(measurement)), fAlive(std::make_shared<bool>(true)) {
    // The stored actions are still empty, so the mode is set up even though it may equal the
    // current one. This relies on no session running yet, since applying a context to a running
    // session would reach for the device, which does not exist here.
    updateOperatingMode(0);

    fStopTimer = fUniverse->silo()->newTimer();
    // Callbacks hold a weak reference to fAlive instead of keeping the controller alive. One that
    // outlives the controller finds nothing to lock and returns without touching it.
    std::weak_ptr<bool> alive = fAlive;
    fStopTimer->setHandler([this, alive] {
        if (alive.lock())
            onDebounceTimeout();
    });

    if (!fUniverse->isIsolated()) {
        fManagerClient = std::make_unique<ManagerClient>();
        fManagerClient->client =
            QJClientManager_Type::Client::create(&ManagerClient::onNotification, this, fUniverse);
        fManagerClient->client->registerForNotification(
            QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
        fManagerClient->client->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
    }
    fDistanceCalc = std::make_unique<QJDistanceCalc>();
    fAccelerometerStream = std::make_unique<QJGnssSensorAdapter<QJAccelerometer, 0>>();
    fGyroStream = std::make_unique<QJGnssSensorAdapter<QJGyro, 0>>();
    fPressureStream = std::make_unique<QJGnssSensorAdapter<QJPressure, 0>>();

    auto settings = QJDaemonSettings::instance();
    settings->getExact("GpsSimulatorTestMode", fIsSimulatorMode);
    if (fIsSimulatorMode)
        SATD_LOG("#Warning,GpsSimulatorTestMode,1");
    settings->getExact("GpsConformanceTestMode", fIsConformanceMode);
    if (fIsConformanceMode)
        SATD_LOG("#Warning,GpsConformanceTestMode,1");
    settings->getExact("GpsSupportMTXInSimulatorMode", fSupportMTXInSimulatorMode);
    if (fSupportMTXInSimulatorMode)
        SATD_LOG("{\"msg%{public}.0s\":\"#Warning,#mtx,Support MTX in Simulator mode\"}", "");
    settings->getExact("GpsSupportGnssMTXInTestMode", fSupportGnssMTXInTestMode);
    if (fSupportGnssMTXInTestMode)
        SATD_LOG("{\"msg%{public}.0s\":\"#Warning,#gnssmtx,GpsSupportGnssMTXInTestMode,1\"}", "");
    // The platform's default stands unless the setting can be read, and then only the value 1
    // enables low power: a setting of 0 or 2 turns it off.
    fLowPowerEnable = QJPlatformInfo::getGnssLowPowerDefault();
    int lowPower = 0;
    if (settings->getExact("GpsLowPowerEnable", lowPower))
        fLowPowerEnable = lowPower == 1;
    SATD_LOG("GpsLowPowerEnable,%{public}d", fLowPowerEnable);

    // Either test mode removes time transfer and, unless its own override setting is on, each kind
    // of metrics. The matching members then stay null, which is why they are tested before use.
    const bool testMode = fIsSimulatorMode || fIsConformanceMode;
    // The path by which feeders reach the device. It returns false both when the controller is
    // gone and when sendToDevice refuses, so a feeder can tell that its command was not carried
    // out.
    QJSetCommandToExecute send = [this, alive](QJGnssDeviceCommand command) {
        return alive.lock() && sendToDevice(std::move(command));
    };
    if (!testMode)
        fTimeTransfer = QJGnssTimeTransfer::create(fUniverse, send);

    fWattlogger = std::make_unique<QJGnssWattlogger>(fUniverse);
    fWattlogger->start();

    QJGnssDeviceFacade::EmergencyMTXCallback emergencyMetrics;
    if (!testMode || fSupportMTXInSimulatorMode) {
        fEmergencyMTX = std::make_unique<QJEmergencyMTX>(fUniverse);
        // The report is taken by value because the Vesper figures are written into it before it is
        // passed on. fEmergencyMTX is tested as well, since the destructor resets it long before
        // the device that holds this callback.
        emergencyMetrics = [this, alive](Emergency::QJEmergencySessionReport report) {
            if (!alive.lock() || !fEmergencyMTX)
                return;
            SATD_LOG("{\"msg%{public}.0s\":\"#mtx,fEmergencyMTX CB\"}", "");
            // The report carries how the coarse emergency position (Vesper) stood for the session. The
            // permission is the carrier's whether or not position assistance runs (it does not in
            // simulator mode).
            if (fAssistancePosition)
                report.vesperData = fAssistancePosition->getVesperMTXData();
            if (QJPlatformInfo::isHardware96Or97()) {
                report.vesperEnabled = fVesperPermission;
                if (report.vesperData.isInfoValid)
                    report.vesperInjected = report.vesperData.wasVesperInjected;
            }
            fEmergencyMTX->handleEmergencySessionReport(report);
        };
    } else {
        // With the metrics off, the device still gets a callable that only logs, so it need not
        // tell the two cases apart.
        emergencyMetrics = [](Emergency::QJEmergencySessionReport) {
            SATD_LOG("{\"msg%{public}.0s\":\"#mtx,#Warning, Emergency MTX is disabled in "
                     "simulator/conformance mode\"}",
                     "");
        };
    }
    if (!testMode || fSupportGnssMTXInTestMode)
        fGnssMTX = std::make_unique<QJGnssMTX>(fUniverse->isIsolated() ? nullptr : fUniverse);

    registerForTelephonyNotifications();

    std::string pipeName;
    bool pipeEnabled = false;
    // A pipe name takes precedence. If it is absent or empty, the second setting can still open
    // the pipe at its default path.
    if (settings->getExact("GpsNmeaPipeName", pipeName) && !pipeName.empty())
        Nmea::setupPipe(pipeName);
    else if (settings->getExact("GpsNmeaPipeEnabled", pipeEnabled) && pipeEnabled)
        Nmea::setupPipe("/tmp/pty.nmea");

    std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback> events;
    // Turns a member function into an event callback with the lifetime test built in, so that each
    // event below needs only its handler.
    auto bind = [this, alive](void (QJGnssController::*handler)()) {
        return [this, alive, handler] {
            if (alive.lock())
                (this->*handler)();
        };
    };
    events[QJGnssDeviceFacade::DeviceDisconnect] = bind(&QJGnssController::handleDeviceDisconnect);
    events[QJGnssDeviceFacade::DeviceConnect] = bind(&QJGnssController::handleDeviceConnect);
    events[QJGnssDeviceFacade::ApSleep] = bind(&QJGnssController::handleApSleep);
    events[QJGnssDeviceFacade::ApWake] = bind(&QJGnssController::handleApWake);
    events[QJGnssDeviceFacade::NilrBegin] = bind(&QJGnssController::handleNilrBegin);
    events[QJGnssDeviceFacade::NilrEnd] = bind(&QJGnssController::handleNilrEnd);
    auto onLocation = [this, alive](std::vector<GNSS::PerEpochData> epochs) {
        if (alive.lock())
            handleLocationResponse(std::move(epochs));
    };
    auto onMeasurement = [this, alive](gnss::MeasurementData&& data) {
        if (alive.lock() && fMeasurementObserver)
            fMeasurementObserver(std::move(data));
    };
    auto onSleep = [this, alive](std::shared_ptr<PVDispatchGroup> group) {
        if (alive.lock())
            handleDeviceSleep(std::move(group));
    };
    auto onPower = [this, alive](GNSS::PwrMeasurement measurement) {
        if (alive.lock() && fWattlogger)
            fWattlogger->addMeasurement(measurement);
    };
    // The device works on the dispatch queue behind the silo, so the universe's silo must be a
    // QJDispatchSilo. With another kind the cast gives null, and there would be no queue to pass
    // on.
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(fUniverse->silo());
    PV_ASSERT(silo != nullptr);
    if (deviceFactory())
        fDevice = deviceFactory()(silo->queue(), std::move(events), onLocation, onMeasurement, onSleep,
                                  onPower, emergencyMetrics, fIsSimulatorMode, fIsConformanceMode);
    else
        fDevice =
            QJGnssDeviceFacade::create(silo->queue(), std::move(events), onLocation, onMeasurement, onSleep,
                                       onPower, emergencyMetrics, fIsSimulatorMode, fIsConformanceMode);
    PV_ASSERT(fDevice != nullptr);
    // Network-initiated location lives with the GNSS daemon device, where the hardware answers the
    // network's location requests during an emergency call.
    if (auto* daemonDevice = dynamic_cast<QJGnssDaemonDevice*>(fDevice.get());
        daemonDevice && QJNilrInterfaceController::isSupported())
        QJNilrInterfaceController::attachTo(*daemonDevice, silo->queue(), fIsConformanceMode, emergencyMetrics);

    // The interference monitor calls back when the uplink enters or leaves LTE band 13. That may
    // change the operating context and so restart a running session.
    fInterference = QJGnssInterference::createObject(fUniverse, [this, alive](bool inBand13) {
        if (alive.lock())
            handleLTEBand13State(inBand13);
    });

    if (fIsSimulatorMode) {
        SATD_LOG("#Warning,NilrDbg,fIsSimulatorMode,1,Position/Time/DEM/Motion/Map assistance disabled");
        auto file = fDevice->getSimulatorAssistanceFileInfo();
        // An assistance file is injected directly here, because the downloaders that would
        // otherwise bring one are not created in this mode.
        if (file && !file->destination().empty()) {
            if (fDevice->injectAssistanceFile(file->destination(), {}))
                SATD_LOG("#simu,assistanceFileInjected");
            else
                SATD_LOG("#simu,assistanceFileInjectionFailed");
        } else {
            SATD_LOG("#simu,assistanceFileInjectionUnsupported");
        }
        // Returning here leaves the position, motion, time, terrain, pressure and inertial feeders
        // null, together with the TBF and dwell controllers, the undulation cache, the speed
        // filter and the odometer. The null tests throughout the session code depend on this, so a
        // new use of any of them needs one too.
        return;
    }

    // The feeder gets two functions: one that injects its reference position into the device, and
    // one that converts epochs. The second is the conversion used for published fixes, so the
    // feeder's positions and the clients' agree in every field.
    fAssistancePosition = std::make_unique<QJGnssAssistancePosition>(
        fUniverse,
        [this, alive](QJGnssPositionAssistanceData assistance) {
            if (!alive.lock() || !fDevice)
                return;
            SATD_LOG("{\"msg%{public}.0s\":\"GnssEvent\", \"event\":%{public, location:escape_only}s, "
                     "\"location\":%{private, location:QJClientLocation}.*P}",
                     "", "Injecting position assistance to GNSS platform", int(sizeof(QJDaemonLocation)),
                     reinterpret_cast<const unsigned char*>(&assistance.location));
            fDevice->injectPositionAssistance(assistance);
        },
        [this](GNSS::DaemonLocation& out, const GNSS::PerEpochData& epoch) { convertToDaemonLocation(out, epoch); });
    fAssistanceMotion = QJGnssAssistanceMotion::create(
        fUniverse,
        [this, alive](GNSS::Context context) {
            if (alive.lock())
                handleMotionContext(context);
        },
        [this](GNSS::DaemonLocation& out, const GNSS::PerEpochData& epoch) { convertToDaemonLocation(out, epoch); });
    if (QJPlatformInfo::getGnssReceiverVariant())
        fAssistanceMapVector = std::make_unique<QJGnssAssistanceMapVector>(
            fUniverse, [this, alive](int32_t notification, const QJGpsAssistant_Type::NotificationData& data) {
                if (alive.lock())
                    handleGpsAssistantNotification(notification, data);
            });
    // A new signal environment is passed to the position feeder, then to the motion feeder, and
    // last to the device. The first two are tested because they may be null.
    fAssistanceSignalEnv = QJGnssAssistanceSignalEnv::create(
        fUniverse, [this, alive](QJSignalEnvironmentProvider_Type::SignalEnvironmentType type) {
            if (!alive.lock())
                return;
            if (fAssistancePosition) {
                SATD_LOG("{\"msg%{public}.0s\":\"GnssEvent\", \"handleassistancesignalenv position "
                         "assistance\":%{public}d}",
                         "", int(type));
                fAssistancePosition->setSignalEnvironment(int32_t(type));
            }
            if (fAssistanceMotion) {
                SATD_LOG("{\"msg%{public}.0s\":\"GnssEvent\", \"handleassistancesignalenv motion "
                         "assistance\":%{public}d}",
                         "", int(type));
                fAssistanceMotion->setSignalEnvironment(int32_t(type));
            }
            SATD_LOG("{\"msg%{public}.0s\":\"GnssEvent\", \"handleassistancesignalenv\":%{public}d}", "",
                     int(type));
            if (fDevice)
                fDevice->injectAssistanceSignalEnv(type);
        });
    fAssistanceTime =
        QJGnssAssistanceTime::create(fUniverse, [this, alive](double reference, double uncertainty) {
            if (!alive.lock() || !fDevice)
                return;
            SATD_LOG("{\"msg%{public}.0s\":\"GnssEvent\", \"event\":%{public, location:escape_only}s, "
                     "\"time\":\"%{public}f\", \"timeunc\":\"%{public}f\"}",
                     "", "Injecting time assistance to GNSS platform", reference, uncertainty);
            fDevice->injectTimeAssistance(reference, uncertainty);
        });
    // The predicted-orbit and integrity files: one downloader each keeps the file fresh and hands every
    // usable copy to the device. An isolated universe (tests) has no services for the updaters to reach.
    constexpr double kAssistanceCellInterval = 259200.0, kAssistanceWifiInterval = 43200.0;
    // In hours these are 36 over cellular and 6 over Wi-Fi, half of the 72 and 12 used for the
    // predicted orbits.
    constexpr double kRtiCellInterval = 129600.0, kRtiWifiInterval = 21600.0;
    if (auto file = fDevice->getAssistanceFileInfo()) {
        // Held by shared pointer because the controller and the downloader both keep the file's
        // description.
        fAssistanceFile = std::shared_ptr<QJGnssAssistanceFile>(std::move(file));
        SATD_LOG("{\"msg%{public}.0s\":\"GnssEvent\", \"event\":%{public, location:escape_only}s, "
                 "\"source\":%{private, location:escape_only}s, \"destination\":%{private, location:escape_only}s}",
                 "", "assistancefile", fAssistanceFile->source().c_str(), fAssistanceFile->destination().c_str());
        if (!fUniverse->isIsolated())
            fAssistanceFileDownloader = std::make_unique<QJGnssAssistanceFileDownloader>(
                fUniverse, fAssistanceFile, kAssistanceCellInterval, kAssistanceWifiInterval,
                [this, alive](std::shared_ptr<QJGnssAssistanceFile> updated) {
                    if (alive.lock())
                        onAssistanceFileDownloaded(updated);
                },
                QJFileUpdateLinks::shared(),
                [](const std::string& path) {
                    // The check names the kind of file it expects, so a download that is not
                    // usable as predicted orbits does not count as one. The integrity file below
                    // has the same check with its own kind.
                    return QJGnssAssistanceFileIsUsable(QJGnssAssistanceFileKind::kPredictedOrbits, path);
                });
    } else {
        SATD_LOG("#Warning,GNSS,fAssistanceFile,null,no assistance file");
    }
    if (auto file = fDevice->getRtiFileInfo()) {
        fAssistanceRti = std::shared_ptr<QJGnssAssistanceFile>(std::move(file));
        SATD_LOG("{\"msg%{public}.0s\":\"GnssEvent\", \"event\":%{public, location:escape_only}s, "
                 "\"source\":%{private, location:escape_only}s, \"destination\":%{private, location:escape_only}s}",
                 "", "rtifile", fAssistanceRti->source().c_str(), fAssistanceRti->destination().c_str());
        if (!fUniverse->isIsolated())
            fAssistanceRtiDownloader = std::make_unique<QJGnssAssistanceFileDownloader>(
                fUniverse, fAssistanceRti, kRtiCellInterval, kRtiWifiInterval,
                [this, alive](std::shared_ptr<QJGnssAssistanceFile> updated) {
                    if (alive.lock())
                        onRtiFileDownloaded(updated);
                },
                QJFileUpdateLinks::shared(),
                [](const std::string& path) {
                    return QJGnssAssistanceFileIsUsable(QJGnssAssistanceFileKind::kIntegrity, path);
                });
    } else {
        SATD_LOG("#Warning,fAssistanceRti,null");
    }
    // Both commands go straight to the device without the readiness test of sendToDevice. The
    // device pointer itself was asserted above.
    fPedometerAssistance = QJGNSSPedometerAssistanceController::CreatePedometerAssistanceController(
        fUniverse,
        [this, alive](const QJGNSSPedometerAssistanceCommand& command) {
            if (!alive.lock())
                return;
            GNSS_EVENT("injectassistancepedometerspeed");
            fDevice->injectAssistancePedometerSpeed(command);
        },
        [this, alive](const QJGNSSPedometerConstraintAssistanceCommand& command) {
            if (!alive.lock())
                return;
            GNSS_EVENT("injectassistancepedometerspeedconstraint");
            fDevice->injectAssistancePedometerSpeedConstraint(command);
        },
        // An isolated universe has none of the services its notifier clients would reach.
        fUniverse->isIsolated() ? QJGNSSPedometerAssistanceController::LinkFactory(
                                      [](QJGNSSPedometerAssistanceController&,
                                         const std::shared_ptr<QJIntersiloUniverse>&) { return nullptr; })
                                : QJGNSSPedometerAssistanceController::defaultLinks());
    fSignalQualityFlag = std::make_unique<QJGnssSignalQualityFlag>();
    fUndulationCache = std::make_unique<QJGnssUndulationCache>();
    if (QJPlatformInfo::supportsGnssDaemonTiles())
        fAssistanceDem = std::make_unique<QJGnssAssistanceDem>(
            fUniverse, send,
            [this, alive](double undulation, double time, QJUndulationModelType model) {
                if (alive.lock() && fUndulationCache)
                    fUndulationCache->update(model, undulation, time);
            },
            [this, alive] { return alive.lock() && fSignalQualityFlag && fSignalQualityFlag->get(); },
            [this, alive](GNSS::DaemonLocation location) {
                if (alive.lock() && fAssistancePosition)
                    fAssistancePosition->feedTerrainLocation(location);
            },
            demModelFactory());
    // Creation can give null. The pressure stream is started only if this feeder exists, so
    // nothing else has to be switched off.
    fAssistancePressure = QJGnssAssistancePressure::create(send);
    if (!fAssistancePressure)
        SATD_LOG("#Warning,GBRO,Failed in creating Assistance Pressure");
    if (QJPlatformInfo::supportsGnssInertialAssistance()) {
        fAssistanceInertial = std::make_unique<QJGnssAssistanceInertial>(send);
        // The spike rule needs the gyroscope's interval: that of the stream started below.
        fAssistanceInertial->setExpectedGyroInterval(1.0 / kInertialSampleRate);
    }

    // Only the value 1 turns the filter on. With any other value fSpeedFilter stays null and the
    // receiver's speeds go through unfiltered.
    int medianFilter = 1;
    settings->getExact("GpsEnableSpeedMedianFilter", medianFilter);
    const bool speedFilter = medianFilter == 1;
    SATD_LOG("GpsEnableSpeedMedianFilter,%{public}d", speedFilter);
    if (speedFilter)
        fSpeedFilter = std::make_unique<QJGpsSpeedFilter>();

    fTBFController =
        QJGnssTBFController::CreateTBFController(fUniverse, [this, alive](const QJGnssTBFCommand& command) {
            if (alive.lock())
                manageTBF(command);
        });
    fScheduledDwellController = QJScheduledDwellController::CreateScheduledDwellController(
        fUniverse, [this, alive](const QJScheduledDwellCommand& command) {
            if (!alive.lock())
                return;
            GNSS_EVENT("injectassistancescheduleddwell");
            if (fDevice)
                fDevice->injectAssistanceScheduledDwell(command);
        });
    fOdometer = std::make_unique<QJGnssOdometer>();
    if (QJPlatformInfo::isWatch())
        fAltitudeSmoother = std::make_unique<QJGnssAltitudeSmoother>();
    if (QJPlatformInfo::supportsGnssSpoofingMonitor())
        fSpoofingMonitor = std::make_unique<QJGnssSimulationAndSpoofingMonitor>(fIsSimulatorMode);
}

// Takes the controller apart by hand because the parts use one another. Notifications and the
// timer go first so that no new work arrives, each sensor stream goes before the feeder it fills,
// and the device goes last because the others send to it. A new member that calls the device
// belongs before that final reset.
QJGnssController::~QJGnssController() {
    *fAlive = false;
    if (fManagerClient) {
        fManagerClient->client->unregisterForNotification(
            QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
        fManagerClient->client->unregisterForNotification(QJClientManager_Type::kNotificationClientsReset);
    }
    if (fWattlogger)
        fWattlogger->stop();
    if (fStopTimer) {
        fStopTimer->invalidate();
        fStopTimer.reset();
    }
    Nmea::closePipe();
    fManagerClient.reset();
    fTelephonyClient.reset();
    fOdometer.reset();
    fSpeedFilter.reset();
    fTBFController.reset();
    fScheduledDwellController.reset();
    fSpoofingMonitor.reset();
    fAltitudeSmoother.reset();
    fDistanceCalc.reset();
    fGnssMTX.reset();
    fEmergencyMTX.reset();
    fWattlogger.reset();
    fUndulationCache.reset();
    fInterference.reset();
    fSignalQualityFlag.reset();
    fPedometerAssistance.reset();
    fAssistanceTime.reset();
    fAssistanceSignalEnv.reset();
    fAssistancePosition.reset();
    fAssistanceMotion.reset();
    fAssistanceMapVector.reset();
    fAssistanceDem.reset();
    fPressureStream.reset();
    fAssistancePressure.reset();
    fGyroStream.reset();
    fAccelerometerStream.reset();
    fAssistanceInertial.reset();
    fTimeTransfer.reset();
    fSessionTransaction.reset();
    fDevice.reset();
}

// ---- operating modes ----

void QJGnssController::updateOperatingMode(OperatingMode mode) {
    if (mode == fOperatingMode && fStartActions && fStopActions)
        return;
    SATD_LOG_DEBUG("OperatingModeFrom,%{public}d,OperatingModeTo,%{public}d", fOperatingMode, mode);
    // The old actions and context are copied before setOperatingMode overwrites them. A running
    // session has to be wound down with the stop actions that match its start, or feeders of the
    // old mode would be left running.
    auto oldStopActions = fStopActions;
    auto oldContext = fOperatingContext;
    setOperatingMode(mode);
    applyOperatingContext(oldContext, oldStopActions);
}

// Mode 10 runs base assistance only and mode 0 runs the full set; both put the context mode back
// to 0. Any other number is stored but leaves the earlier actions and context as they were.
void QJGnssController::setOperatingMode(OperatingMode mode) {
    fOperatingMode = mode;
    if (mode == 10) {
        setTimeOperatingAssistanceActions();
        fOperatingContext.mode = 0;
    } else if (mode == 0) {
        setNormalOperatingAssistanceActions();
        fOperatingContext.mode = 0;
    }
}

void QJGnssController::setNormalOperatingAssistanceActions() {
    // Scheduled dwell holds the duty-cycle override while it runs, so the motion
    // context does not take the receiver's duty cycling from under it.
    fStartActions = [this] {
        startBaseAssistance();
        if (fAssistanceMotion)
            fAssistanceMotion->start();
        if (fPedometerAssistance)
            fPedometerAssistance->EnablePedometerAssistance();
        if (fScheduledDwellController) {
            incrementAssistanceMotionDutyCycleControlOverride();
            fScheduledDwellController->EnableScheduledDwell();
        }
        if (fAssistanceDem)
            fAssistanceDem->start();
        if (fAssistanceMapVector)
            fAssistanceMapVector->start();
        if (fAssistanceSignalEnv)
            fAssistanceSignalEnv->start();
    };
    fStopActions = [this] {
        // Motion goes first: its closing unknown context must not decide the duty cycling while scheduled
        // dwell still holds the override.
        if (fAssistanceMotion)
            fAssistanceMotion->stop();
        // The start actions do not open these streams; a motion context does, at any time during
        // the session. They are closed here once motion has stopped, and the call does nothing if
        // none was open.
        stopInertialStreams();
        if (fScheduledDwellController) {
            fScheduledDwellController->DisableScheduledDwell();
            decrementAssistanceMotionDutyCycleControlOverride();
        }
        if (fPedometerAssistance)
            fPedometerAssistance->DisablePedometerAssistance();
        if (fAssistanceSignalEnv)
            fAssistanceSignalEnv->stop();
        if (fAssistanceDem)
            fAssistanceDem->stop();
        if (fAssistanceMapVector)
            fAssistanceMapVector->stop();
        stopBaseAssistance();
    };
}

// The lighter pair of actions for mode 10. Motion never runs in it, so the inertial streams are
// not started and need no stop here.
void QJGnssController::setTimeOperatingAssistanceActions() {
    fStartActions = [this] { startBaseAssistance(); };
    fStopActions = [this] { stopBaseAssistance(); };
}

// Moves a running session to the current context. Without a session nothing is done, because the
// next startDevice passes the context anyway. If the device says that the change needs a restart,
// both device and feeders are restarted; otherwise only the feeders are exchanged and the receiver
// keeps running.
void QJGnssController::applyOperatingContext(const QJGnssDeviceFacade::DeviceOperatingContext_t& oldContext,
                                             const std::function<void()>& oldStopActions) {
    if (!isSessionRunning())
        return;
    if (fDevice->isRestartRequired(oldContext, fOperatingContext)) {
        // stopDevice reports the session's metrics and startDevice clears the session data, so a
        // restart is counted as two sessions. The transaction, the first-fix flag and
        // fSessionStartTime are not touched, as clients still see one session.
        stopDevice(oldStopActions);
        startDevice(fStartActions);
        return;
    }
    if (oldStopActions)
        oldStopActions();
    if (fStartActions)
        fStartActions();
}

// Both operating modes' sessions feed the receiver time and a reference position.
void QJGnssController::startBaseAssistance() {
    if (fAssistanceTime)
        fAssistanceTime->start();
    if (fInterference)
        fInterference->start();
    if (fAssistancePosition)
        fAssistancePosition->start();
    if (fTimeTransfer)
        fTimeTransfer->start();
    if (fSpoofingMonitor)
        fSpoofingMonitor->start();
    // The feeder decides whether pressure aiding exists; the stream needs a barometer rate besides.
    if (const double rate = QJPlatformInfo::getGnssPressureSampleRate();
        fAssistancePressure && fPressureStream && !fPressureStreaming && rate > 0) {
        // The report rate is the smaller of 1 Hz and the sensor's rate, since reports cannot come
        // more often than samples: at 25 Hz a batch holds about 25 samples, at 0.5 Hz each report
        // holds one. The result is kept, so a failed start is tried again at the next one and is
        // never stopped.
        fPressureStreaming = fPressureStream->start(rate, std::min(kPressureReportRate, rate),
                                                    &pressureTrampoline, fUniverse->silo(), this);
    }
}

// Undoes startBaseAssistance in exactly the reverse order. Keep the two lists in step when a
// feeder is added.
void QJGnssController::stopBaseAssistance() {
    if (fPressureStreaming) {
        fPressureStream->stop();
        fPressureStreaming = false;
    }
    if (fSpoofingMonitor)
        fSpoofingMonitor->stop();
    if (fTimeTransfer)
        fTimeTransfer->stop();
    if (fAssistancePosition)
        fAssistancePosition->stop();
    if (fInterference)
        fInterference->stop();
    if (fAssistanceTime)
        fAssistanceTime->stop();
}

// Runs the command at once on the caller's turn. Before the device has connected, or after it has
// gone, the command is refused and not queued, so a feeder has to send again if the content still
// matters.
bool QJGnssController::sendToDevice(QJGnssDeviceCommand command) {
    if (!fDeviceReady || !fDevice || !command)
        return false;
    command(*fDevice);
    return true;
}

// ---- sessions ----

void QJGnssController::clientStart() {
    GNSS_EVENT("clientStart");
    fPendingApSleep = false;
    fHasClient = true;
    startInternal();
}

// The flag is cleared first because the stop is often delayed: when the timer fires,
// onDebounceTimeout looks at it to see whether the session is still wanted.
void QJGnssController::clientStop() {
    fHasClient = false;
    stopInternal();
    GNSS_EVENT("clientStop");
}

void QJGnssController::shutdown() {
    GNSS_EVENT_DEFAULT("shutdown");
    if (fHasClient)
        clientStop();
    fDevice->shutdown();
}

// Passes three gates in order: service must not be limited, the device is engaged, and it must be
// ready. Only then is a pending stop cancelled and, if no session is running, a new one begun. It
// may be called again at any time.
void QJGnssController::startInternal() {
    SATD_LOG_DEBUG("QJGnssController::startInternal");
    if (isServiceLimited()) {
        SATD_LOG("#Warning,cant start local clients,service is limited");
        return;
    }
    // Engaging comes before the readiness test on purpose: a start that finds the device not ready
    // leaves it engaged, and handleDeviceConnect begins the session later.
    engageDevice();
    if (!fDeviceReady) {
        SATD_LOG("#Warning,Not starting,Device not ready");
        return;
    }
    // A client that returns within the debounce interval keeps the session it had: the pending
    // stop is dropped here, and the next test finds the session still running.
    cancelStopTimer();
    if (isSessionRunning()) {
        SATD_LOG("GNSS,already running");
        return;
    }
    fSessionTransaction = std::make_unique<PVTransaction>(kSessionTransaction);
    fFirstFixReported = false;
    // Taken on the continuous clock, which also counts time asleep. logGPS subtracts it from the
    // first epoch's time on the same clock to get the time to first fix.
    fSessionStartTime = QJCommonGetMachContinuousTimeSeconds();
    startDevice(fStartActions);
    // TBF is handled here and in stopImmediate, not in the start and stop actions. manageTBF can
    // itself restart the session, and with TBF among the actions it would disable and enable the
    // controller whose command it is still handling.
    if (fTBFController) {
        incrementAssistanceMotionDutyCycleControlOverride();
        fTBFController->EnableTBF();
    }
}

// Clears the session data before the device starts, so that nothing from the last session is
// reported with this one; the start time and the emergency mark must therefore be set after the
// reset. The feeders start after the device, which then is ready to take what they send.
void QJGnssController::startDevice(const std::function<void()>& actions) {
    GNSS_EVENT("deviceStart");
    fDevice->fSessionData.reset();
    fDevice->fSessionData.fStartTime = QJCommonGetMachContinuousTimeSeconds();
    fDevice->fSessionData.fIsEmergency = fEmergencySession; // the session's metric says so
    fDevice->start(fOperatingContext);
    if (actions)
        actions();
}

// The automatic way back into a session after a connect, wake, emergency or settings change. It
// does nothing without a client or while a sleep is pending, and startInternal still applies its
// own gates, so callers need not test them.
void QJGnssController::startIfHasClient() {
    SATD_LOG("QJGnssController::startIfHasClient,hasClient,%{public}d,pendingApSleep,%{public}d", fHasClient,
             fPendingApSleep);
    if (fHasClient && !fPendingApSleep)
        startInternal();
}

// Without a session only the engagement is given back. Otherwise the stop is delayed by the
// debounce timer, except in mode 10 on a device that is not a watch, where the session ends at
// once.
void QJGnssController::stopInternal() {
    SATD_LOG_DEBUG("QJGnssController::stopInternal");
    if (!isSessionRunning())
        disengageDevice();
    else if (QJPlatformInfo::isWatch() || fOperatingMode != 10)
        armStopTimer();
    else
        stopImmediate();
}

void QJGnssController::armStopTimer() {
    const double interval = QJPlatformInfo::getGnssStopDebounceInterval();
    SATD_LOG("{\"msg%{public}.0s\":\"GnssStopTimer\", \"run\":%{public}hhd, \"interval\":\"%{public}f\"}", "",
             true, interval);
    fStopTimer->setNextFireAfterDelay(interval);
    fStopTimerRunning = true;
}

// The timer is not destroyed but set to never fire, so it can be armed again. Calling this with no
// stop pending is harmless apart from the log line.
void QJGnssController::cancelStopTimer() {
    SATD_LOG("{\"msg%{public}.0s\":\"GnssStopTimer\", \"run\":%{public}hhd}", "", false);
    fStopTimer->setNextFireTime(kQJTimerNever);
    fStopTimerRunning = false;
}

void QJGnssController::onDebounceTimeout() {
    SATD_LOG_INFO("debounce timeout");
    cancelStopTimer();
    // A client may have returned without cancelling the timer, because startInternal leaves before
    // that step when service is limited or the device is not ready. Testing the flag keeps the
    // session for such a client.
    if (!fHasClient)
        stopImmediate();
}

// Ends the session without delay, whatever the clients want. fHasClient is left alone, so the
// callers that stop for sleep, disconnection or an emergency can later resume through
// startIfHasClient. With no session it returns before any counter or transaction is touched, so
// repeated calls do no harm.
void QJGnssController::stopImmediate() {
    SATD_LOG("QJGnssController::stopImmediate");
    if (!isSessionRunning())
        return;
    // The counterpart of the last step in startInternal. The count must go down exactly once per
    // session, or motion would never regain control of the duty cycling.
    if (fTBFController) {
        fTBFController->DisableTBF();
        decrementAssistanceMotionDutyCycleControlOverride();
    }
    cancelStopTimer();
    stopDevice(fStopActions);
    // The transaction covers the whole session, so it ends only after the device has stopped and
    // the metrics are handed over.
    if (fSessionTransaction)
        fSessionTransaction.reset();
    else
        SATD_LOG_FAULT("os transaction already nil");
    disengageDevice();
}

// The feeders stop before the device so that none of them feeds a stopped receiver. The metrics
// come last, when the session's figures are complete and before the next startDevice clears them.
void QJGnssController::stopDevice(const std::function<void()>& actions) {
    if (actions)
        actions();
    fDevice->stop();
    GNSS_EVENT("deviceStop");
    if (fGnssMTX) {
        // The session's metric carries the cellular uplink the interference monitor last heard.
        if (fInterference) {
            fDevice->fSessionData.fTransFreq = fInterference->uplinkFrequency();
            fDevice->fSessionData.fTransBW = fInterference->uplinkBandwidth();
        } else {
            SATD_LOG_ERROR("#gnssmtx fGnssInterference == nullptr");
        }
        // Fills in the serving cell before the report goes out; both calls work on the same
        // session data, so their order matters.
        fGnssMTX->populateServingCellFields(fDevice->fSessionData);
        fGnssMTX->handleGnssSessionReport(fDevice->fSessionData, fDevice->fPersistentDiagnostics);
    }
}

// Engagement is separate from a running session: it is asked for before each start and given back
// when a stop finds nothing left to run.
void QJGnssController::engageDevice() {
    SATD_LOG("{\"msg%{public}.0s\":\"GnssConnect\", \"connect\":%{public}hhd, \"fEngaged\":%{public}hhd, "
             "\"result\":%{public}hhd}",
             "", true, fEngaged, true);
    fEngaged = true;
    fDevice->engage();
}

void QJGnssController::disengageDevice() {
    SATD_LOG("{\"msg%{public}.0s\":\"GnssConnect\", \"connect\":%{public}hhd, \"fEngaged\":%{public}hhd, "
             "\"result\":%{public}hhd}",
             "", false, fEngaged, true);
    fEngaged = false;
    fDevice->disengage();
}

// The first holder of the override allows the receiver's dwell duty cycling; the last one to let go
// leaves the device's permission as it is until the next motion context decides it.
void QJGnssController::incrementAssistanceMotionDutyCycleControlOverride() {
    // Scheduled dwell and TBF can hold the override together, which makes the count 2. Only the
    // step from 0 to 1 tells the device, so the second holder sends nothing.
    ++fAssistanceMotionDutyCycleOverrideCounter;
    // A negative count can only come from unbalanced calls. It is set to 1, as if this caller were
    // the first holder, so the permission is still sent.
    if (fAssistanceMotionDutyCycleOverrideCounter < 0) {
        SATD_LOG_FAULT("fAssistanceMotionDutyCycleOverrideCounter,%{public}d",
                       fAssistanceMotionDutyCycleOverrideCounter);
        fAssistanceMotionDutyCycleOverrideCounter = 1;
    }
    if (fAssistanceMotionDutyCycleOverrideCounter == 1) {
        SATD_LOG("{\"msg%{public}.0s\":\"GnssEvent\", \"Event\":%{public, location:escape_only}s, "
                 "\"allow\":%{public}hhd}",
                 "", "Overriding assistance motion duty cycle control", true);
        fDevice->sendAllowGnssDwellDutyCycling(true);
    }
}

// A release without a holder is logged with the value it would have reached, and the count is held
// at 0; otherwise the next holder would not bring it to 1 and its permission would not be sent.
void QJGnssController::decrementAssistanceMotionDutyCycleControlOverride() {
    if (fAssistanceMotionDutyCycleOverrideCounter <= 0) {
        SATD_LOG_FAULT("fAssistanceMotionDutyCycleOverrideCounter,%{public}d",
                       fAssistanceMotionDutyCycleOverrideCounter - 1);
        fAssistanceMotionDutyCycleOverrideCounter = 0;
        return;
    }
    if (--fAssistanceMotionDutyCycleOverrideCounter == 0)
        SATD_LOG("Withdrawing assistance motion duty cycle control override");
}

// ---- device events ----

void QJGnssController::handleDeviceConnect() {
    SATD_LOG_DEBUG("QJGnssController::handleDeviceConnect,connected");
    // Set before the start attempt, because both startInternal and sendToDevice refuse while it is
    // false.
    fDeviceReady = true;
    startIfHasClient();
    primeAssistanceIfIdle();
}

// Readiness is dropped before the stop, so commands that feeders send while closing are refused
// instead of going to a device that has left. The client flag stays, and handleDeviceConnect
// starts the session again.
void QJGnssController::handleDeviceDisconnect() {
    SATD_LOG_DEBUG("QJGnssController::handleDeviceDisconnect,disconnected");
    fDeviceReady = false;
    stopImmediate();
}

void QJGnssController::handleApSleep() {
    SATD_LOG_DEBUG("QJGnssController::handleApSleep");
    // Set before stopping so that no event in between can restart the session. It is cleared by
    // the wake event or by a new clientStart.
    fPendingApSleep = true;
    stopImmediate();
}

void QJGnssController::handleApWake() {
    SATD_LOG_DEBUG("QJGnssController::handleApWake");
    fPendingApSleep = false;
    startIfHasClient();
}

// Here readiness falls after the stop, unlike on disconnection: the device is still there, so the
// stop actions can send their last commands. A later start then waits until handleDeviceConnect
// has run.
void QJGnssController::handleDeviceSleep(std::shared_ptr<PVDispatchGroup> group) {
    cancelStopTimer();
    if (isSessionRunning())
        stopImmediate();
    fDeviceReady = false;
    (void)group; // kept alive until the handler returns
}

// Called on connection after startIfHasClient. With a client the session's own feeders bring the
// assistance, so the single shots are only for an idle device on platforms that ask for them.
void QJGnssController::primeAssistanceIfIdle() {
    if (fHasClient || !QJPlatformInfo::shouldPrimeGnssAssistanceOnConnect())
        return;
    // At once, not queued: a client start in the same turn would otherwise be followed by the single
    // shots, and position assistance's single shot stops the feeder that session has just started.
    primeAssistance();
}

void QJGnssController::primeAssistance() {
    SATD_LOG_DEBUG("QJGnssController::primeAssistance");
    if (fAssistanceTime)
        fAssistanceTime->singleShot();
    if (fAssistancePosition)
        fAssistancePosition->singleShot();
}

// ---- service limits and the location-services switch ----

bool QJGnssController::isCellularEmergency(int32_t state) {
    // The mask 0x5CE has bits 1, 2, 3, 6, 7, 8 and 10 set, so those states are cellular
    // emergencies; state 4 gives 0, and so do 0, 5 and 9. The range is tested first because a
    // shift by a negative or too large count is undefined.
    return state >= 0 && state <= 10 && ((0x5CE >> state) & 1) != 0;
}

// Decides whether sessions for local clients may run. Both the system's switch and the state last
// notified must be 1. Beyond that, conformance mode or an active network-initiated session always
// limits service, while a cellular emergency does so only if local clients are not allowed in it
// and NILR is not locked out.
bool QJGnssController::isServiceLimited() {
    if (QJCommonGetLocationServicesEnabled() != 1 || fLocationServicesState != 1) {
        SATD_LOG_DEBUG("Location services is turned off,limiting service");
        return true;
    }
    const bool limited =
        fIsConformanceMode || fNilrActive ||
        (isCellularEmergency(fEmergencyState) && !fLocalClientsAllowedInEmergency && !fNilrLockedOut);
    if (limited)
        SATD_LOG("#Warning,fIsConformanceMode,%{public}d,fNilrActive,%{public}d,fIsSimulatorMode,%{public}d,"
                 "fEmergencyState,%{public}d",
                 fIsConformanceMode, fNilrActive, fIsSimulatorMode, int(fEmergencyState));
    return limited;
}

// Reads the current flags, so a caller has to store its new state before calling. The client flag
// survives, and the session can resume once the limit is lifted.
void QJGnssController::stopIfServiceIsLimited() {
    if (isServiceLimited()) {
        SATD_LOG("Stopping local clients due to limited service");
        stopImmediate();
    }
}

// The second argument has a meaning only for the location-services switch; the privacy reset
// ignores it.
void QJGnssController::onClientManagerNotification(int32_t notification, int32_t locationServicesState) {
    SATD_LOG("Settings Notification,%{public}d", notification);
    if (notification == QJClientManager_Type::kNotificationClientsReset)
        resetPrivacyInfo();
    else if (notification == QJClientManager_Type::kNotificationLocationServicesEnabledStatus)
        updateLocationServicesState(locationServicesState);
    else
        SATD_LOG("#Warning,unhandled notification,%{public}d", notification);
}

void QJGnssController::resetPrivacyInfo() {
    GNSS_EVENT_DEFAULT("resetprivacyinfo");
    // The reference position kept for the next session goes with the receiver's data: kept, the next
    // start would hand it straight back.
    if (fAssistancePosition)
        fAssistancePosition->clearCachedReferenceLocation();
    fDevice->resetPrivacyInfo();
}

// Only a change to or from 1 acts: going from 0 to 2 or repeating 1 does nothing. The new state is
// stored first because enabling leads to startInternal, which reads it through isServiceLimited.
void QJGnssController::updateLocationServicesState(int32_t state) {
    const int32_t previous = fLocationServicesState;
    fLocationServicesState = state;
    if (state == 1 && previous != 1)
        enableLocationService();
    else if (state != 1 && previous == 1)
        disableLocationService();
}

// The device is enabled before the session is started on it. In simulator mode the downloads are
// skipped, since that mode has no downloaders.
void QJGnssController::enableLocationService() {
    GNSS_EVENT_DEFAULT("enablelocationservice");
    fDevice->enableLocationServices();
    startIfHasClient();
    if (fIsSimulatorMode) {
        SATD_LOG("#Warning,fIsSimulatorMode,1,cannot trigger assistance download");
        return;
    }
    // Location services just came on: both files are due at once.
    if (fAssistanceFileDownloader)
        fAssistanceFileDownloader->setupDownload(true);
    if (fAssistanceRtiDownloader)
        fAssistanceRtiDownloader->setupDownload(true);
}

namespace {
constexpr int kAssistanceFileProtectionClass = 4; // class D

// False only when the file is there to protect and could not be given the class.
bool protectDownloadedFile(const std::shared_ptr<QJGnssAssistanceFile>& file) {
    // A null file or an empty path counts as success. The callers rely on that: they read the
    // file's path only after a failure, when the pointer is known to be set.
    if (!file || file->destination().empty())
        return true;
    SATD_LOG_DEBUG("file,%{public}s,ClassD", file->destination().c_str());
    return QJCommonSetFileProtectionClass(file->destination().c_str(), kAssistanceFileProtectionClass);
}
} // namespace

// A file that cannot be given its protection class is only logged and still goes to the device.
// The integrity file is treated in the same way below.
void QJGnssController::onAssistanceFileDownloaded(const std::shared_ptr<QJGnssAssistanceFile>& file) {
    if (!protectDownloadedFile(file))
        SATD_LOG("#Warning,cannot set protection class,assistance file,%{public}s", file->destination().c_str());
    handleAssistanceFileUpdated(file);
}

void QJGnssController::onRtiFileDownloaded(const std::shared_ptr<QJGnssAssistanceFile>& file) {
    if (!protectDownloadedFile(file))
        SATD_LOG("#Warning,cannot set protection class for assistance file,%{public}s",
                 file->destination().c_str());
    handleAssistanceRtiUpdated(file);
}

// Hands the file's path to the device without asking whether a session runs or the device is
// ready. A refused injection is logged and not repeated here.
void QJGnssController::handleAssistanceFileUpdated(const std::shared_ptr<QJGnssAssistanceFile>& file) {
    if (!file) {
        SATD_LOG_FAULT("assistanceFile,null,invalid parameter");
        return;
    }
    GNSS_EVENT_DEFAULT("injectassistancefile");
    if (fDevice && fDevice->injectAssistanceFile(file->destination(), {}))
        SATD_LOG("injectAssistanceFile,successful");
    else
        SATD_LOG("#Warning,injectAssistanceFile,failed");
}

void QJGnssController::handleAssistanceRtiUpdated(const std::shared_ptr<QJGnssAssistanceFile>& file) {
    if (!file) {
        SATD_LOG_FAULT("rtiFile,null,invalid parameter");
        return;
    }
    GNSS_EVENT_DEFAULT("injectrtifile");
    if (fDevice && fDevice->injectRtiFile(file->destination()))
        SATD_LOG("injectRtiFile,successful");
    else
        SATD_LOG("#Warning,injectRtiFile,failed");
}

// Called with the new state already stored, so no start can slip in during the shutdown. The
// session ends first, then the kept position is cleared, and the device is disabled last.
void QJGnssController::disableLocationService() {
    stopImmediate();
    // A reference position kept from before must not seed the receiver once location services are back.
    if (fAssistancePosition)
        fAssistancePosition->clearCachedReferenceLocation();
    GNSS_EVENT_DEFAULT("disablelocationservice");
    fDevice->disableLocationServices();
}

// ---- emergency and network-initiated sessions ----

void QJGnssController::handleNilrBegin() {
    SATD_LOG_DEBUG("QJGnssController::handleNilrBegin");
    if (fNilrLockedOut)
        SATD_LOG("NILR begin triggered when NILR is locked out");
    // Set before the stop so that isServiceLimited turns local clients away for as long as the
    // network's session lasts.
    fNilrActive = true;
    stopImmediate();
    // This is the exact opposite of the condition in handleEmergencyStateChange. There the
    // preemptive session starts with the emergency itself; when local clients were allowed or NILR
    // was locked out it did not, and it has to be started now.
    if (fNilrLockedOut || fLocalClientsAllowedInEmergency) {
        fDevice->startEmergencyPreemptiveSession(fOperatingContext);
        startEmergencyAssistance();
    }
}

// The flag is cleared first, as startIfHasClient would otherwise still find service limited. The
// preemptive session is ended only under the condition that started it in handleNilrBegin, and the
// local session resumes after that.
void QJGnssController::handleNilrEnd() {
    SATD_LOG_DEBUG("QJGnssController::handleNilrEnd");
    fNilrActive = false;
    if (fNilrLockedOut || fLocalClientsAllowedInEmergency) {
        stopEmergencyAssistance();
        fDevice->stopEmergencyPreemptiveSession();
    }
    startIfHasClient();
}

// Of the emergency assistance set interference, time transfer, time and position assistance exist in this
// daemon.
void QJGnssController::startEmergencyAssistance() {
    // Time transfer is stopped rather than started, and stopEmergencyAssistance does not bring it
    // back; the next ordinary session's base assistance does.
    if (fTimeTransfer)
        fTimeTransfer->stop();
    if (fAssistanceTime)
        fAssistanceTime->start();
    if (fInterference)
        fInterference->start();
    if (fAssistancePosition)
        fAssistancePosition->start();
}

void QJGnssController::stopEmergencyAssistance() {
    if (fAssistancePosition)
        fAssistancePosition->stop();
    if (fInterference)
        fInterference->stop();
    if (fAssistanceTime)
        fAssistanceTime->stop();
}

// Compares the old and new state and acts on the edges: entering a cellular emergency, leaving it,
// or neither, where the device is merely told. A Wi-Fi emergency, state 4 or 9, is tracked apart
// from this and matters only for the report at the end.
void QJGnssController::handleEmergencyStateChange(QJEmergencyController::EmergencyState state) {
    const bool was = isCellularEmergency(fEmergencyState);
    const bool now = isCellularEmergency(state);
    const bool wasInWifiEmergency = fInWifiEmergency;
    fInWifiEmergency = state == 4 || state == 9;
    EMERG_LOG(
        "{\"msg%{public}.0s\":\"#pounder, Updating emergency state\", \"wasInWifiEmergency\":%{public}d, "
        "\"fInWifiEmergency\":%{public}d}",
        "", wasInWifiEmergency, fInWifiEmergency);
    EMERG_LOG(
        "{\"msg%{public}.0s\":\"GnssEvent\", \"state\":%{public}d, \"wasInCellularEmergency\":%{public}hhd, "
        "\"inCellularEmergencyNow\":%{public}hhd}",
        "", int(state), was, now);
    // Stored before anything below runs, because stopIfServiceIsLimited and startIfHasClient both
    // judge by the stored state and not by the argument.
    fEmergencyState = state;
    if (fAssistancePosition)
        fAssistancePosition->setEmergencyState(int32_t(state));
    // True when the emergency belongs to the network alone. Only then is the preemptive session
    // started on entry and ended on leaving.
    const bool preemptive = !fLocalClientsAllowedInEmergency && !fNilrLockedOut;
    if (now && !was) {
        // Local clients are stopped before the device hears of the emergency, so the receiver is
        // free when the preemptive session begins.
        stopIfServiceIsLimited();
        fDevice->handleEmergencyStateChange(state);
        if (preemptive)
            fDevice->startEmergencyPreemptiveSession(fOperatingContext);
        // A session that still runs here was allowed to continue and already has its feeders on,
        // so the emergency set is started only without one.
        if (!isSessionRunning())
            startEmergencyAssistance();
        fDevice->fSessionData.fIsEmergency = true;
        fEmergencySession = true;
    } else if (was && !now) {
        // The emergency assistance is stopped before startIfHasClient further down, because an
        // ordinary session starts the same time, interference and position feeders and would have
        // them stopped under it.
        if (!isSessionRunning())
            stopEmergencyAssistance();
        if (preemptive)
            fDevice->stopEmergencyPreemptiveSession();
        fDevice->handleEmergencyStateChange(state);
        startIfHasClient();
        fEmergencySession = false;
    } else {
        fDevice->handleEmergencyStateChange(state);
    }
    // Sent once, on leaving a Wi-Fi emergency, and only if cacheEmergencyMTXStatistics stored a
    // position during it. The reset afterwards keeps the old position and source bits out of the
    // next emergency's report.
    if (wasInWifiEmergency && !fInWifiEmergency && fEmergencyReport.sessionType == Emergency::kSIP &&
        fEmergencyReport.positionValid && fEmergencyMTX) {
        if (fAssistancePosition)
            fEmergencyReport.vesperData = fAssistancePosition->getVesperMTXData();
        fEmergencyReport.logReport();
        fEmergencyMTX->handleEmergencySessionReport(fEmergencyReport);
        fEmergencyReport.reset();
    }
}

// Keeps the latest position of an emergency for the report sent when a Wi-Fi emergency ends. Each
// call replaces the coordinates and accuracies.
void QJGnssController::cacheEmergencyMTXStatistics(const QJDaemonLocation& location) {
    const double latitude = location.coordinate.latitude, longitude = location.coordinate.longitude;
    EMERG_LOG("{\"msg%{public}.0s\":\"#mtx #pounder location log\", \"lat\":\"%{private}.08f\", "
             "\"lon\":\"%{private}.08f\", \"alt\":\"%{private}f\", \"accuracy\":\"%{private}f\"}",
             "", latitude, longitude, double(location.altitude), double(location.horizontalAccuracy));
    fEmergencyReport.latitude = latitude;
    fEmergencyReport.longitude = longitude;
    fEmergencyReport.positionValid = true;
    fEmergencyReport.altitude = location.altitude;
    fEmergencyReport.accuracy = location.horizontalAccuracy;
    fEmergencyReport.verticalAccuracy = location.verticalAccuracy;
    fEmergencyReport.sessionType = Emergency::kSIP;
    fEmergencyReport.satelliteReportCount = 0;
    // The source bits add up over the calls instead of being replaced: a GPS fix followed by a
    // Wi-Fi one gives 0x01 | 0x02 = 0x03. A type not listed adds no bit.
    const int32_t type = location.type;
    if (type == kQJLocationTypeGPS || type == kQJLocationTypeGPSCoarse)
        fEmergencyReport.source |= 0x01;
    else if (type == kQJLocationTypeWifi || type == 11)
        fEmergencyReport.source |= 0x02;
    else if (type == 10)
        fEmergencyReport.source |= 0x40;
}

void QJGnssController::handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                                     int32_t reason) {
    // The carrier's Vesper permission; the device takes the settings whole.
    fVesperPermission = settings.enableCpiDuringEmergencyMode;
    if (fAssistancePosition)
        fAssistancePosition->setVesperEnabled(fVesperPermission);
    SATD_LOG("{\"msg%{public}.0s\":\"Emergency Settings\", \"Vesper state\":%{public}hhd}", "",
             fVesperPermission);
    fDevice->handleEmergencySettingsChange(settings, QJEmergencyController::SettingsChangedReason(reason));
}

// The flag is stored first because isServiceLimited reads it. Outside a cellular emergency nothing
// more is needed; inside one, the lockout decides whether the receiver serves local clients or the
// preemptive session, and the two cases below switch between them.
void QJGnssController::handleNilrLockoutStatus(bool locked) {
    fNilrLockedOut = locked;
    SATD_LOG("{\"msg%{public}.0s\":\"NILR lockout status\", \"locked\":%{public}hhd}", "", locked);
    fDevice->handleNilrLockoutStatus(locked);
    if (!isCellularEmergency(fEmergencyState))
        return;
    // Locking out hands the receiver to local clients. The emergency feeders and the preemptive
    // session end before the local start, since both sides use the same device and feeders. An
    // active network session is left to finish first.
    if (locked && !isSessionRunning() && !fNilrActive) {
        stopEmergencyAssistance();
        fDevice->stopEmergencyPreemptiveSession();
        startIfHasClient();
    } else if (!locked && isSessionRunning() && isServiceLimited()) {
        // The way back: the local session is stopped immediately, without the debounce, so that
        // the device is free for the preemptive session.
        stopImmediate();
        fDevice->startEmergencyPreemptiveSession(fOperatingContext);
        startEmergencyAssistance();
    }
}

void QJGnssController::allowLocalClientsInEmergency(bool allowed) {
    fLocalClientsAllowedInEmergency = allowed;
    SATD_LOG("{\"msg%{public}.0s\":\"local clients in emergency\", \"allowed\":%{public}hhd}", "", allowed);
    const bool cellular = isCellularEmergency(fEmergencyState);
    if (allowed) {
        // When allowing, the device is told before a local session starts; when withdrawing, it is
        // told at the end, after that session has stopped. Local clients thus run only while the
        // device permits them.
        fDevice->allowLocalClientsInEmergency(true);
        if (cellular && !isSessionRunning() && !fNilrActive) {
            stopEmergencyAssistance();
            fDevice->stopEmergencyPreemptiveSession();
            startIfHasClient();
        }
        return;
    }
    // The limit is tested as well, because a locked-out NILR still leaves local clients free to
    // run and their session must then go on.
    if (cellular && isSessionRunning() && isServiceLimited()) {
        stopImmediate();
        fDevice->startEmergencyPreemptiveSession(fOperatingContext);
        startEmergencyAssistance();
    }
    fDevice->allowLocalClientsInEmergency(false);
}

void QJGnssController::resetControlPlaneStatus() {
    if (!fDevice) {
        SATD_LOG_FAULT("NilrDbg,device not created yet");
        return;
    }
    GNSS_EVENT_DEFAULT("resetcontrolplanestatus");
    fDevice->resetControlPlaneStatus();
}

// False means there is no report to read: either the device does not exist or it has none to give.
bool QJGnssController::getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) {
    GNSS_EVENT_DEFAULT("controlplanestatusreport");
    if (!fDevice) {
        SATD_LOG_FAULT("NilrDbg,device not created yet");
        return false;
    }
    return fDevice->getControlPlaneStatusReport(report);
}

// ---- streams ----

// The GPS assistant's map records for the device: directions of travel and map-matched positions; its
// vehicle speed, gyro and tunnel records (2, 3, 6) are not the device's.
void QJGnssController::handleGpsAssistantNotification(int32_t notification,
                                                      const QJGpsAssistant_Type::NotificationData& data) {
    if (!fDevice)
        return;
    if (notification == QJGpsAssistant_Type::kNotificationDirectionOfTravel) {
        // The stored type depends on the notification, so the record may be read in this form only
        // inside this branch; the map-matched branch below reads its own.
        const auto& dot = data.as<QJGpsAssistant_Type::DirectionOfTravelAssistance>();
        SATD_LOG_DEBUG(
            "{\"msg%{public}.0s\":\"GnssEvent\", \"event\":%{public, location:escape_only}s, "
            "\"timestamp\":\"%{public}f\", \"lat\":\"%{private}.08f\", \"lon\":\"%{private}.08f\", "
            "\"directionOfTravel\":\"%{public}f\", \"directionOfTravelUnc\":\"%{public}f\", "
            "\"roadWidth\":\"%{public}f\", \"startLatitude\":\"%{private}.08f\", "
            "\"startLongitude\":\"%{private}.08f\", \"lengthOfLinearSegment\":\"%{public}f\", "
            "\"machtime\":\"%{public}f\"}",
            "", "DOT", dot.machContinuousTime, dot.latitude, dot.longitude, dot.azimuth,
            dot.azimuthUncertainty, dot.width, dot.segmentStartLatitude, dot.segmentStartLongitude,
            dot.segmentLength, dot.machTime);
        fDevice->injectAssistanceMapVector(dot);
    } else if (notification == QJGpsAssistant_Type::kNotificationMapMatchedPosition) {
        const auto& mmp = data.as<QJGpsAssistant_Type::MapMatchedPositionAssistance>();
        SATD_LOG_DEBUG(
            "{\"msg%{public}.0s\":\"GnssEvent\", \"event\":%{public, location:escape_only}s, "
            "\"timestamp\":\"%{public}f\", \"lat\":\"%{private}.08f\", \"lon\":\"%{private}.08f\", "
            "\"uncEllipseSemiMajor\":\"%{public}f\", \"uncEllipseSemiMinor\":\"%{public}f\", "
            "\"uncEllipseAzimuth\":\"%{public}f\"}",
            "", "MMP", mmp.machContinuousTime, mmp.latitude, mmp.longitude, mmp.semiMajorAxis,
            mmp.semiMinorAxis, mmp.azimuth);
        fDevice->injectMapMatchedPosition(mmp);
    } else if (notification != 2 && notification != 3 && notification != 6) {
        SATD_LOG("{\"msg%{public}.0s\":\"#Warning Unsupported notification\", "
                 "\"notification\":%{public}lld}",
                 "", (long long)notification);
    }
}

// Passes the activity to each feeder that exists. A feeder that depends on being airborne has to
// be added here, as there is no other distribution.
void QJGnssController::updateAirborneActivity(bool airborne) {
    SATD_LOG("QJGC,isAirborne,%{public}d", airborne);
    if (fAssistanceDem)
        fAssistanceDem->feedAirborneActivity(airborne);
    if (fAssistanceMotion)
        fAssistanceMotion->feedAirborneActivity(airborne);
    if (fAssistanceSignalEnv)
        fAssistanceSignalEnv->feedAirborneActivity(airborne);
    if (fAssistancePosition)
        fAssistancePosition->feedAirborneActivity(airborne);
    if (fAssistanceInertial)
        fAssistanceInertial->feedAirborneActivity(airborne);
}

void QJGnssController::handleLTEBand13State(bool isBand13Active) {
    SATD_LOG("isBand13Active,%{public}d", isBand13Active);
    if (isBand13Active == fOperatingContext.fB13)
        return;
    if (fOperatingContext.fB13) {
        // Once set, the flag stays for the life of the controller.
        SATD_LOG("fB13 currently set,not resetting it");
        return;
    }
    // The old context is copied before the flag changes, because the device compares both to
    // decide on a restart. The stop actions are the current ones, as the operating mode stays the
    // same.
    auto oldContext = fOperatingContext;
    fOperatingContext.fB13 = true;
    applyOperatingContext(oldContext, fStopActions);
}

// Matches the operating context to a TBF command and then forwards the command. In mode 0 an
// enable moves the context from 0 to 20 and a disable moves it back to 0; each move may restart a
// running session. In another mode, or in a context that is neither 0 nor 20, an enable is turned
// into a disable before it is sent, so the device is still told something definite.
void QJGnssController::manageTBF(const QJGnssTBFCommand& command) {
    constexpr int32_t kNormal = 0, kPedestrianDutyCycling = 20;
    const int32_t contextMode = fOperatingContext.mode;
    // Changed only through the copy, since the caller's command is const and an override may have
    // to clear its enable flag.
    QJGnssTBFCommand sent = command;
    auto switchContext = [this](int32_t mode) {
        auto oldContext = fOperatingContext;
        fOperatingContext.mode = mode;
        applyOperatingContext(oldContext, fStopActions);
    };
    auto overrideCommand = [&] {
        SATD_LOG("TBF,overriding command for operatingMode,%{public}d,operatingContextMode,%{public}d",
                 fOperatingMode, fOperatingContext.mode);
        SATD_LOG("TBF,Command,Disable");
        sent.enable = false;
    };
    const bool normalContext = contextMode == kNormal || contextMode == kPedestrianDutyCycling;
    if (command.enable && !normalContext) {
        overrideCommand();
    } else if (command.enable && fOperatingMode == 0) {
        if (contextMode != kPedestrianDutyCycling) {
            SATD_LOG(
                "TBF,operatingMode,%{public}d,oldOperatingContextMode,%{public}d,newOperatingContextMode,"
                "%{public}d",
                fOperatingMode, contextMode, kPedestrianDutyCycling);
            switchContext(kPedestrianDutyCycling);
        }
    } else if (command.enable) {
        if (contextMode == kPedestrianDutyCycling) {
            SATD_LOG_FAULT("TBF,encountered kPedestrianDutyCycling outside of normal operating context "
                           "mode,updating operating context mode to kNormal");
            switchContext(kNormal);
        }
        overrideCommand();
    } else if (contextMode == kPedestrianDutyCycling) {
        SATD_LOG("TBF,operatingMode,%{public}d,oldOperatingContextMode,%{public}d,newOperatingContextMode,"
                 "%{public}d",
                 fOperatingMode, contextMode, kNormal);
        switchContext(kNormal);
    }
    // Sent after the context switch, so a device restarted by the switch receives the command in
    // its new session instead of losing it with the old one.
    fDevice->injectTBF(sent);
}

// ---- fixes ----

const QJSilo& QJGnssController::callbackSilo() const {
    return *fUniverse->silo();
}

void QJGnssController::setInertialData(const GNSS::RawSensorSampleVector& samples) {
    if (fAssistanceInertial)
        fAssistanceInertial->process(samples);
}

void QJGnssController::startInertialStreams() {
    if (!fAssistanceInertial || fInertialStreaming)
        return;
    SATD_LOG("GPSSENSOR,startIns");
    const auto& silo = fUniverse->silo();
    // Samples come at 100 Hz and reports at 10 Hz, so a batch holds about ten, well below the
    // limit of 100 above which a batch is dropped.
    const bool accel =
        fAccelerometerStream->start(kInertialSampleRate, kInertialReportRate, &accelTrampoline, silo, this);
    const bool gyro =
        fGyroStream->start(kInertialSampleRate, kInertialReportRate, &gyroTrampoline, silo, this);
    // Both or neither: a lone stream would only feed half of the aiding.
    if (accel && !gyro)
        fAccelerometerStream->stop();
    if (gyro && !accel)
        fGyroStream->stop();
    // Set only when both streams run. After a failed start the next context that asks for inertial
    // aiding tries again.
    fInertialStreaming = accel && gyro;
}

// Takes each new motion context to the terrain feeder and the device, then lets it open or close
// the inertial streams, and last decides on dwell duty cycling. The streams follow the context
// even while the override is held; only the duty-cycle decision is skipped then.
void QJGnssController::handleMotionContext(const GNSS::Context& context) {
    if (!fDevice)
        return;
    if (fAssistanceDem)
        fAssistanceDem->feedMotion(context.activity);
    GNSS_EVENT("injectassistancemotion");
    fDevice->injectAssistanceMotion(context.activity);
    if (context.shouldBeInertialAiding)
        startInertialStreams();
    else
        stopInertialStreams();
    if (fAssistanceMotionDutyCycleOverrideCounter != 0)
        return;
    // Dwell duty cycling only where low power is enabled, never when the motion needs every fix, nor on
    // group A hardware while the uplink is in LTE band 13.
    const bool band13 = fOperatingContext.fB13 && QJPlatformInfo::isHardwareGnssGroupA();
    const bool allow = fLowPowerEnable && !(context.needFullDutyCycle || band13);
    SATD_LOG_DEBUG("{\"msg%{public}.0s\":\"GnssEvent\", \"event\":%{public, location:escape_only}s, "
                   "\"allow\":%{public}hhd}",
                   "", "sendAllowGnssDwellDutyCycling", allow);
    fDevice->sendAllowGnssDwellDutyCycling(allow);
}

// The flag makes this safe to call from both the motion context and the stop actions: the second
// call returns without touching the streams.
void QJGnssController::stopInertialStreams() {
    if (!fInertialStreaming)
        return;
    SATD_LOG("GPSSENSOR,stopIns");
    fAccelerometerStream->stop();
    fGyroStream->stop();
    fInertialStreaming = false;
}

void QJGnssController::setPressureData(const GNSS::RawPressureSampleVector& samples) {
    if (fAssistancePressure)
        fAssistancePressure->process(samples);
}

void QJGnssController::feedAssistancePerEpoch(const GNSS::PerEpochData& epoch) {
    if (fAssistancePosition)
        fAssistancePosition->feedPerEpoch(epoch);
    if (fAssistanceMotion)
        fAssistanceMotion->feedPerEpoch(epoch);
    if (fAssistanceTime)
        fAssistanceTime->feedPerEpoch(epoch);
    if (fAssistanceSignalEnv)
        fAssistanceSignalEnv->feedPerEpoch(epoch);
}

// Handles one response of the receiver. An empty one only keeps the feeders and the metrics going.
// Otherwise each epoch is corrected in place, converted and collected, then the last epoch updates
// the feeders, the log and the saved state, and the whole batch goes to the observer. The order of
// the corrections matters, as later ones build on the values left by earlier ones.
void QJGnssController::handleLocationResponse(std::vector<GNSS::PerEpochData> epochs) {
    const double now = QJCommonGetMachContinuousTimeSeconds();
    SATD_LOG_DEBUG("validFix,%{public}d,machCont,%{public}.3lf", !epochs.empty(), now);
    // The engine's signal-content level as the device last heard it, with every response.
    if (fAssistancePosition && fDevice) {
        // These values reach the feeder as they are if the device leaves them unset.
        PVTimeInterval interval = -1;
        gnss::GnssContent content = gnss::kContentUnknown;
        fDevice->getGnssContent(interval, content);
        fAssistancePosition->setSignalContent(content, interval);
    }
    if (epochs.empty()) {
        // Measured from the last response that got through, with or without a fix. After a fix at
        // 10.0 s, an empty response at 10.5 s is dropped and one at 10.8 s is passed on. A dropped
        // one does not move the time, so a steady stream of them is thinned and not silenced.
        if (std::fabs(now - fLastResponseTime) < kEmptyResponseInterval)
            return;
        fLastResponseTime = now;
        // The feeders take an epoch without a position; the metrics count it.
        feedAssistancePerEpoch(GNSS::PerEpochData{});
        if (fGnssMTX)
            fGnssMTX->updateEpochStatistics(fDevice->fSessionData);
        return;
    }
    std::vector<GNSS::DaemonLocation> out;
    out.reserve(epochs.size());
    GNSS::PerEpochData* last = nullptr;
    // Starts at the final epoch of the previous response and then follows the loop. Both it and
    // last point into storage that keeps its size during the loop, so they stay valid.
    const GNSS::PerEpochData* previous = fLastEpoch.posValid ? &fLastEpoch : nullptr;
    for (auto& epoch : epochs) {
        SATD_LOG_DEBUG(
            "{\"msg%{public}.0s\":\"GnssEvent\", \"event\":%{public, location:escape_only}s, "
            "\"gpsNs\":%{public}lld, "
            "\"pvTime\":\"%{public}f\", \"pvTimeGps\":\"%{public}f\", \"machTime\":\"%{public}f\", "
            "\"machContinuousTime\":\"%{public}f\", \"leapSeconds\":%{public}d, \"posValid\":%{public}hhd, "
            "\"lat\":\"%{private}.08f\", \"lon\":\"%{private}.08f\", \"altitude\":\"%{private}f\", "
            "\"undulation\":\"%{public}f\", \"undulationModel\":%{public}d, \"hunc\":\"%{public}f\", "
            "\"vunc\":\"%{public}f\", \"semiMaj\":\"%{public}f\", \"semiMin\":\"%{public}f\", "
            "\"semiMajAz\":\"%{public}f\", \"reliability\":%{public}d, \"speedValid\":%{public}hhd, "
            "\"speed\":\"%{public}f\", \"speedUnc\":\"%{public}f\", \"courseValid\":%{public}hhd, "
            "\"course\":\"%{public}f\", \"courseUnc\":\"%{public}f\", \"imag\":%{public}d, "
            "\"gnssContent\":%{public}d}",
            "", "PerEpochData", (long long)epoch.time.gpsNs, epoch.time.pvTime, epoch.pvTimeGps,
            epoch.time.machTime, epoch.time.machContinuousTime, epoch.time.leapSeconds, epoch.posValid,
            epoch.lat, epoch.lon, epoch.altitude, epoch.undulation, epoch.undulationModel, epoch.hunc,
            epoch.vunc, epoch.semiMaj, epoch.semiMin, epoch.semiMajAz, epoch.reliability, epoch.speedValid,
            epoch.speed, epoch.speedUnc, epoch.courseValid, epoch.course, epoch.courseUnc, epoch.imag,
            epoch.gnssContent);
        // The monitor runs first, so it sees the epoch as the device gave it and not as the steps
        // below have corrected it.
        if (fSpoofingMonitor)
            fSpoofingMonitor->feedAndUpdateSimulationStatus(epoch, fDevice->fSessionData);
        // The timestamps may be changed here, before the speed filter, the undulation cache and
        // the conversion make use of them.
        if (fTimeTransfer)
            fTimeTransfer->adjustLocationTimestamps(epoch);
        // fLastEpoch changes only after the loop, so the count looks at how the previous response
        // ended. If that was without a position, the count starts again at 0.
        fConsecutiveValidFixes = fLastEpoch.posValid ? fConsecutiveValidFixes + 1 : 0;
        // Judged by the receiver's own speed, before the filter or the static rules below can set
        // it to zero.
        if (epoch.speedValid && epoch.speed > 0)
            fLastMovingTime = now;
        auto invalidateCourse = [&epoch] {
            epoch.courseValid = false;
            epoch.course = -1;
            epoch.courseUnc = -1;
        };
        // With one epoch per response this covers the first ten after a gap, counts 0 to 9: a
        // course uncertain by more than 90 degrees is not published that early.
        if (fConsecutiveValidFixes <= 9 && epoch.courseUnc > 90)
            invalidateCourse();
        // After 30 s without speed only a course with an uncertainty above 0 and below 45 degrees
        // is kept. An unset uncertainty of -1 fails the test too, so such a course is dropped.
        if (now > fLastMovingTime + kStaticCourseTimeout && !(epoch.courseUnc > 0 && epoch.courseUnc < 45)) {
            SATD_LOG_DEBUG("{\"msg%{public}.0s\":\"Course invalidated due to extended static period\"}", "");
            invalidateCourse();
        }
        if (fSpeedFilter && epoch.speedValid)
            epoch.speed =
                fSpeedFilter->update(float(epoch.speed), float(epoch.speedUnc), epoch.time.pvTime, 1);
        if (fAssistanceMotion) {
            // A static user stays where the previous fix put them, at rest, heading as before.
            auto keepPreviousCourse = [&epoch, previous] {
                // Without a valid earlier course there is nothing to carry over, and the epoch
                // keeps what it has.
                if (!previous || !previous->courseValid)
                    return;
                epoch.courseValid = true;
                epoch.course = previous->course;
                epoch.courseUnc = previous->courseUnc;
            };
            // The previous epoch is the one already corrected, so during a run of held fixes each
            // takes the same position again and the point does not creep. Its position is tested
            // here because an epoch without one can be the previous one within a batch. Undulation
            // is held with the altitude, as the two are subtracted later.
            if (epoch.posValid && previous && previous->posValid && fAssistanceMotion->shouldBeClamped(epoch)) {
                SATD_LOG_DEBUG("GNSS,holding position");
                epoch.lat = previous->lat;
                epoch.lon = previous->lon;
                epoch.altitude = previous->altitude;
                epoch.undulation = previous->undulation;
                epoch.undulationModel = previous->undulationModel;
                epoch.speed = 0;
                keepPreviousCourse();
            }
            // A separate rule: here the position may move on while the speed is taken as zero. For
            // a held epoch the speed is zero already.
            if (epoch.speedValid && fAssistanceMotion->shouldZeroSpeed(epoch.speed, epoch.speedUnc)) {
                epoch.speed = 0;
                keepPreviousCourse();
            }
        }
        // The epoch's own undulation goes into the cache, and the cache's answer comes back in its
        // place. The terrain feeder writes to the same cache, so the answer can differ from what
        // the receiver sent. It has to be settled here, because the conversion below subtracts it
        // from the altitude.
        if (fUndulationCache) {
            fUndulationCache->update(QJUndulationModelType(epoch.undulationModel), epoch.undulation,
                                     epoch.time.pvTime);
            QJUndulationModelType model = QJUndulationModelType(epoch.undulationModel);
            fUndulationCache->get(epoch.undulation, model, epoch.time.pvTime);
            epoch.undulationModel = model;
        }
        // The odometry sees the motion feeder's workout (unknown without the feeder).
        if (fOdometer)
            fOdometer->updateOdometer(epoch, fAssistanceMotion ? fAssistanceMotion->getLastWorkoutActivity()
                                                               : QJMotionActivity());
        GNSS::DaemonLocation location;
        // Converted only after all corrections. Anything changed in the epoch from here on does
        // not reach the published fix.
        convertToDaemonLocation(location, epoch);
        out.push_back(std::move(location));
        // The metrics keep only the satellites used in the fix, in place: the fix's report was made from
        // them above and nothing reads them after (the device hands each fix its own copy).
        if (fGnssMTX)
            fGnssMTX->updateFixStatistics(fDevice->fSessionData, epoch.lat, epoch.lon, epoch.altitude,
                                          epoch.hunc, epoch.vunc, epoch.satellites);
        last = &epoch;
        previous = &epoch;
    }
    // The batch is not empty here, so last is set. The quality flag, the smoother, the terrain
    // feeder and the assistance feeders take only the newest epoch or location; earlier ones are
    // published as they were converted.
    if (fSignalQualityFlag)
        fSignalQualityFlag->update(*last);
    if (fAltitudeSmoother)
        fAltitudeSmoother->feedPerEpoch(out.back());
    // The terrain feeder writes the ground altitude and slope into the fix the provider publishes.
    if (fAssistanceDem)
        fAssistanceDem->feedPosition(&out.back());
    fLastResponseTime = now;
    feedAssistancePerEpoch(*last);
    // Must come before fLastEpoch is replaced, because the log line gives the time and distance
    // from the epoch stored there.
    logGPS(*last);
    // The batch is moved away, so the steps that still change or read its last location have to
    // stay above this.
    if (fLocationObserver)
        fLocationObserver(std::move(out));
    fLastEpoch = std::move(*last); // the batch goes no further
}

// Maps one corrected epoch to the daemon's location record. Clients' fixes and the positions used
// by the position and motion feeders both come through here, so a change affects all of them. It
// reads nothing but the epoch, and a speed or course that is not valid is written as -1 along with
// its accuracy.
void QJGnssController::convertToDaemonLocation(GNSS::DaemonLocation& out,
                                               const GNSS::PerEpochData& epoch) const {
    out.positionValid = epoch.posValid;
    QJDaemonLocation& l = out.location;
    l.suitability = 0xFFFF;
    l.coordinate.latitude = epoch.lat;
    l.coordinate.longitude = epoch.lon;
    l.horizontalAccuracy = epoch.hunc;
    // The undulation is the height of the geoid above the ellipsoid, so taking it off turns an
    // ellipsoidal height into one above mean sea level: 448 m with an undulation of 48 m becomes
    // 400 m.
    l.altitude = epoch.altitude - epoch.undulation;
    l.verticalAccuracy = epoch.vunc;
    l.speed = epoch.speedValid ? epoch.speed : -1;
    l.speedAccuracy = epoch.speedValid ? epoch.speedUnc : -1;
    l.course = epoch.courseValid ? epoch.course : -1;
    l.courseAccuracy = epoch.courseValid ? epoch.courseUnc : -1;
    l.timestamp = epoch.time.pvTime;
    l.lifespan = 8.0;
    l.rawCoordinate.latitude = 0;
    l.rawCoordinate.longitude = 0;
    l.rawCourse = -1;
    l.floor = 2147483647;
    l.referenceFrame = 1;
    l.rawReferenceFrame = 0;
    // An accuracy of exactly 149 m already counts as coarse, and so does NaN, since the comparison
    // is then false.
    const bool good = epoch.hunc < kGoodAccuracy;
    l.confidence = good ? 90 : 72;
    l.type = good ? kQJLocationTypeGPS : kQJLocationTypeGPSCoarse;
    // The receiver's reliability outranks the accuracy for integrity, and for low values for
    // confidence too. With an accuracy of 20 m and a reliability of 2, the type stays GPS, but
    // integrity is 25 and confidence 68 instead of 90.
    switch (epoch.reliability) {
    case 3:
    case 4:
        l.integrity = 75;
        break;
    case 1:
    case 2:
        l.integrity = 25;
        l.confidence = 68;
        break;
    default:
        l.integrity = good ? 75 : 50;
    }
    QJDaemonLocationPrivate& p = out.locationPrivate;
    // Cleared first because the caller may pass a record that was used before; without valid
    // odometry its distance fields would otherwise keep old values.
    p = QJDaemonLocationPrivate();
    if (epoch.odometryValid) {
        p.odometer = epoch.odometer;
        p.deltaDistance = epoch.deltaDistance;
        p.deltaDistanceAccuracy = epoch.deltaDistanceAccuracy;
    }
    p.timestampGps = epoch.pvTimeGps;
    p.machTime = epoch.time.machTime;
    p.machContinuousTime = epoch.time.machContinuousTime;
    p.horzUncSemiMaj = float(epoch.semiMaj);
    p.horzUncSemiMin = float(epoch.semiMin);
    p.horzUncSemiMajAz = float(epoch.semiMajAz);
    p.undulationModel = epoch.undulationModel;
    p.undulation = float(epoch.undulation);
    p.auxiliaryFlag = epoch.imag == 2;
    p.satelliteReport = toSatelliteReport(epoch.satellites);
    // Folds the receiver's levels into two classes: 0 and 1 become 1, 2 to 4 become 2, and
    // everything else, negative values included, becomes 0.
    if (epoch.gnssContent == 0 || epoch.gnssContent == 1)
        out.contentClass = 1;
    else if (epoch.gnssContent >= 2 && epoch.gnssContent <= 4)
        out.contentClass = 2;
    else
        out.contentClass = 0;
}

// Collects from the feeders which kinds of assistance were sent within the last second, for the
// log line of an epoch. A missing feeder leaves its fields at their defaults, so they read as not
// sent.
QJGnssAssistanceSentState QJGnssController::assistanceState() const {
    constexpr double kWindow = 1.0; // s
    QJGnssAssistanceSentState state;
    if (fAssistancePressure)
        fAssistancePressure->fillAssistanceState(state, kWindow);
    if (fAssistanceInertial)
        fAssistanceInertial->fillAssistanceState(state, kWindow);
    if (fAssistanceMapVector)
        fAssistanceMapVector->fillAssistanceState(state, kWindow);
    if (fAssistanceDem)
        fAssistanceDem->fillAssistanceState(state, kWindow);
    if (fAssistanceSignalEnv)
        fAssistanceSignalEnv->fillAssistanceState(state);
    return state;
}

// Writes the fix to the logs and, on the first fix of a session, records the time it took. It
// compares the epoch with fLastEpoch and changes fFirstFixReported, so it must run once for each
// response with a fix, before that epoch is stored.
void QJGnssController::logGPS(GNSS::PerEpochData& epoch) {
    int week = 0, towMs = 0;
    QJCommonPVTimeToGpsTime(epoch.pvTimeGps, week, towMs);
    double distance = -1;
    const char* label = "TTF";
    double value = 0;
    // Later fixes report the time since the previous epoch under "TTF" and the distance from it.
    // The first reports "TTFF", counted from the session's start: begun at 1000.0 s with a fix at
    // 1012.4 s gives 12.4. Its distance stays -1, as there may be no earlier fix to measure from.
    if (fFirstFixReported) {
        value = epoch.time.pvTime - fLastEpoch.time.pvTime;
        if (fDistanceCalc)
            distance = fDistanceCalc->calculateDistanceBetweenCoordinates(
                epoch.lat, epoch.lon, fLastEpoch.lat, fLastEpoch.lon, epoch.altitude);
    } else {
        fFirstFixReported = true;
        label = "TTFF";
        value = epoch.time.machContinuousTime - fSessionStartTime;
        // The epoch's time is the GNSS daemon's: a TTFF past 32 bits of seconds is clamped, NaN is 0.
        fDevice->fSessionData.fTtff = PVSaturateToInteger<int32_t>(value);
    }
    // Positions are private in this line as in every other.
#define QJ_GNSS_FIX_LINE                                                                                     \
    "Type,%s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,%s,%.2lf,Speed,%.3lf,Course,%.4lf,"        \
    "Altitude,%.3lf,VerticalAccuracy,%.3lf,Distance,%.3lf,Week,%u,TowMs,%u,Undulation,%.3f,"                 \
    "SpeedAccuracy,%.3lf,CourseAccuracy,%.4lf,A,%.3f,B,%.3f,AZ,%.4f,HDOP,%.1f,VDOP,%.1f,ODOM,%.3f,LP,%d,"    \
    "SA,%d,R,%d,VTOW,%d,CTOW,%d,TUNC,%.3f,NS,%d,MS,%d,AgeOfPowerMode,%.1lf,SQI,%d,integrity,%d,"             \
    "VerticalSpeed,%.3lf,VerticalSpeedAccuracy,%.3lf,imag,%d"
// These must match the format above in number, order and type. The constants fill fields for which
// the epoch gives no value, and removing one would shift every value after it.
#define QJ_GNSS_FIX_ARGS                                                                                     \
    "QJ-GPSsa", 1, epoch.lat, epoch.lon, epoch.hunc, label, value, epoch.speed, epoch.course,                \
        epoch.altitude - epoch.undulation, epoch.vunc, distance, unsigned(week), unsigned(towMs),            \
        epoch.undulation, epoch.speedUnc, epoch.courseUnc, epoch.semiMaj, epoch.semiMin, epoch.semiMajAz,    \
        -1.0, -1.0, -1.0, epoch.powerMode, -1, -1, -1, -1, -1.0, -1, -1, -1.0, -1, 75, epoch.verticalSpeed,    \
        epoch.verticalSpeedUnc, epoch.imag
    PVLOG_WITH_TYPE(fixLog(), kPVLogTypeDebug, QJ_GNSS_FIX_LINE, QJ_GNSS_FIX_ARGS);
    // The second log takes the same line with a newline joined to its format, and only when its
    // category is enabled at this level, so the text is not built for nothing.
    if (QJCommonLogIsEnabled(kQJCommonLogCategoryLocation, 2))
        QJCommonLogWrite("LOCATION", 1, 1, 2, __PRETTY_FUNCTION__, QJ_GNSS_FIX_LINE "\n", QJ_GNSS_FIX_ARGS);
#undef QJ_GNSS_FIX_LINE
#undef QJ_GNSS_FIX_ARGS
    const QJGnssAssistanceSentState state = assistanceState();
    // Without the motion feeder a default context is logged, so the line keeps all its fields.
    const GNSS::Context context = fAssistanceMotion ? fAssistanceMotion->getLastContext() : GNSS::Context();
    SATD_LOG_DEBUG("{\"msg%{public}.0s\":\"PerEpoch\", \"signalEnvironment\":%{public}d, \"motionState\":%{public}d, "
                   "\"motionConfidence\":%{public}d, \"mountedState\":%{public}d, \"mountedConfidence\":%{public}d, "
                   "\"isRecentlyStepping\":%{public}d, \"isFullDutyCycleNeeded\":%{public}d, "
                   "\"allowGnssIns\":%{public}d, \"wasAccelSent\":%{public}d, \"wasGyroSent\":%{public}d, "
                   "\"wasPressureSent\":%{public}d, \"wasDemSent\":%{public}d, \"demAlt\":\"%{private}f\", "
                   "\"demAltUnc\":\"%{public}f\", \"wasMapDotSent\":%{public}d, \"mapDot\":\"%{public}f\"}",
                   "", int(state.signalEnvironment), int(context.activity.type), int(context.activity.confidence),
                   int(context.activity.mountedState), int(context.activity.mountedConfidence),
                   context.isRecentlyStepping, context.needFullDutyCycle, context.shouldBeInertialAiding,
                   state.wasAccelSent, state.wasGyroSent, state.wasPressureSent, state.isDemValid,
                   state.demAltitudeWgs84, state.demUncertainty, state.isMapVectorValid,
                   state.mapVector.azimuth);
    // The binary record is filled only while the serializer is on. It is given the same distance
    // as the text line, -1 on the first fix included.
    if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
        QJP::LogEntry::PublicData::GPSsa record;
        QJGnssAssistanceConvertPerEpochDataToProtobuf(epoch, distance, &record);
        log.logGPSsa(record);
    }
}
