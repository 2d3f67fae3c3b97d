/*
 * Workout overrides drive the life of a swim controller, and sensor callbacks turn into swim
 * entries while it exists. A starting swim makes turnOn build the controller, then the attitude
 * filter, then the sensor dispatchers; turnOff takes them down so that no sample reaches a missing
 * filter or controller. Accelerometer and temperature samples merely update the filter, while a
 * gyro sample that yields an attitude becomes one QJSwimFusionInput, goes through the controller
 * and may be published as an entry. The data store, the watch orientation and the body metrics
 * outlive a session and are handed to the next controller. For pool swims an optional side path
 * goes from one fresh location to a lookup of places of interest, whose identifiers end in the
 * store.
 */
#include "Daemon/Motion/Swimming/QJSwimNotifier.h"

#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabaseProtocol.h"
#include "Daemon/Motion/Swimming/QJSwimAlgController.h"
#include "Daemon/Motion/Swimming/QJSwimAlgLog.h"
#include "Daemon/Motion/Swimming/QJSwimAlgSimulator.h"
#include "Daemon/Motion/Swimming/QJSwimDataStore.h"
#include "Daemon/Motion/Swimming/QJSwimLapDetect.h"
#include "Daemon/Motion/Swimming/QJSwimNotifierProtocol.h"
#include "Daemon/Motion/Swimming/QJSwimStrokeCounter.h"
#include "Daemon/Motion/Swimming/QJSwimTurnDetector.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorLogging.h"
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifier_Type.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Motion/Workout/QJMotionStateMediatorProtocol.h"
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/MotionFramework/JXSkiData.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

using Mediator = QJMotionStateMediator_Type;
using Orientation = QJWatchOrientationSettingsNotifier_Type;
using Odometer = QJOdometerNotifier_Type;
using Calorimetry = QJVerbenametryNotifier_Type;

// Settings given in the options win over the shared motion settings. The result is a borrowed
// pointer: nothing here takes ownership of it.
const QJMotionSettings* motionSettings(const QJMotionSettings* given) {
    return given ? given : QJMotionCore::getSettings().get();
}

// The fallback is returned both for null settings and for a key that getBool does not find, so
// callers need no check of their own. What getBool may have left in v counts only when it reports
// success.
bool readBool(const QJMotionSettings* s, const char* key, bool fallback) {
    bool v = fallback;
    return s && s->getBool(key, v) ? v : fallback;
}
double readDouble(const QJMotionSettings* s, const char* key, double fallback) {
    double v = fallback;
    return s && s->getDouble(key, v) ? v : fallback;
}

// The wall clock, comparable with location and calibration times. Sample timestamps come with the
// sensor data, which is why a fused input carries both.
double now() {
    return PVAbsoluteTimeGetCurrent();
}

// The item, stamped with the current absolute time, to the motion-sensor logger when there is one.
template <class Fill> void logItem(Fill fill) {
    // The logger is looked up before the item is built, so without one the fill function never
    // runs and a 100 Hz stream costs no more than this test.
    JXMsl::Logger* logger = JXMsl::Logger::instance();
    if (!logger)
        return;
    JXMsl::Item item;
    // Each value in an item has a presence bit that must be set beside it; fill has to do the same
    // for the fields it writes.
    item.cftime = now(), item.has.cftime = 1;
    fill(item);
    logger->logItem(item);
}

// Writes one fused sample to two logs, the binary log and the motion-sensor log. Each takes its
// own reading of the clock, so match the two by the sample's timestamp and not by the time of
// writing.
void logFused(const QJSwimFusionInput& in) {
    QJBinaryLogTypes::EnhancedDeviceMotion record;
    record.Time = PVAbsoluteTimeGetCurrent();
    record.timestamp = in.timestamp;
    record.qX = in.attitude[0], record.qY = in.attitude[1], record.qZ = in.attitude[2], record.qW = in.attitude[3];
    record.userAccelX = in.userAcceleration[0], record.userAccelY = in.userAcceleration[1];
    record.userAccelZ = in.userAcceleration[2];
    record.rotationRateX = in.rotationRate[0], record.rotationRateY = in.rotationRate[1];
    record.rotationRateZ = in.rotationRate[2];
    // The fused sample has no magnetic field: its calibration level and its variant are the unknown one
    // (0xFF).
    record.magneticFieldCalibrationLevel = -1;
    record.type = 255;
    QJBinaryLog::instance().write(record);
    logItem([&](JXMsl::Item& item) {
        JXMsl::EnhancedDeviceMotion* m = item.mutableEnhancedDeviceMotion();
        m->timestamp = in.timestamp, m->has.timestamp = 1;
        m->quaternionX = in.attitude[0], m->has.quaternionX = 1;
        m->quaternionY = in.attitude[1], m->has.quaternionY = 1;
        m->quaternionZ = in.attitude[2], m->has.quaternionZ = 1;
        m->quaternionW = in.attitude[3], m->has.quaternionW = 1;
        m->userAccelerationX = in.userAcceleration[0], m->has.userAccelerationX = 1;
        m->userAccelerationY = in.userAcceleration[1], m->has.userAccelerationY = 1;
        m->userAccelerationZ = in.userAcceleration[2], m->has.userAccelerationZ = 1;
        m->rotationRateX = in.rotationRate[0], m->has.rotationRateX = 1;
        m->rotationRateY = in.rotationRate[1], m->has.rotationRateY = 1;
        m->rotationRateZ = in.rotationRate[2], m->has.rotationRateZ = 1;
        // The zero field is filler with its presence bits set; the level 255 below marks it as
        // unknown. In a byte this is the same 0xFF as the -1 of the binary record.
        m->magneticFieldX = 0, m->has.magneticFieldX = 1;
        m->magneticFieldY = 0, m->has.magneticFieldY = 1;
        m->magneticFieldZ = 0, m->has.magneticFieldZ = 1;
        m->magneticFieldCalibrationLevel = 255, m->has.magneticFieldCalibrationLevel = 1;
        m->doingBiasEstimation = false, m->has.doingBiasEstimation = 1;
        m->doingYawCorrection = false, m->has.doingYawCorrection = 1;
        m->variant = 255, m->has.variant = 1;
    });
}

} // namespace

// The hand-off of a swim session's statistics: logged, then given to the fitness-session collector for
// its next report. A short-lived value on the notifier's stack.
class QJMTXMetricCollector : public QJMetricCollectorBase {
public:
    virtual ~QJMTXMetricCollector() = default;
    // Takes the statistics as they are, so the caller must have completed them: submitSessionStats
    // adds the filter's interval first.
    virtual void submit(const QJSwimSessionStats& stats) {
        logStats(stats);
        QJFitnessTrackingMTX::instance().setSwimSessionStats(stats);
    }
};

// The small object the notifier registers with the routine monitor: it answers nothing.
class QJSwimNotifierIntersiloDelegate final : public QJIntersiloProxyDelegateProtocol,
                                              public virtual QJRoutineMonitorClientProtocol {
public:
    QJSwimNotifierIntersiloDelegate() : fValid(true) {}
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }

private:
    // Cleared in shutdown and read when a lookup reply arrives. Being atomic, it can be read
    // without the notifier's mutex.
    std::atomic<bool> fValid;
};

// What the mediator asks before a swimming session ends, sent to the swim service on its silo.
class QJSwimSessionEndClient final : public QJMotionStateMediatorClient {
public:
    // The vendor is held weakly, so this client, which the mediator is given a share in, does not
    // keep the vendor alive.
    explicit QJSwimSessionEndClient(std::weak_ptr<QJServiceVendor> vendor) : fVendor(std::move(vendor)) {}
    bool syncget_prepareSessionEndForSessionType(int32_t type) override {
        if (type != Mediator::kWorkoutSwimming)
            return true;
        // If the vendor is gone or gives no proxy, fProxy stays null and the next request tries
        // again.
        if (!fProxy)
            if (auto vendor = fVendor.lock())
                fProxy = vendor->proxyForService<QJSwimNotifierProtocol>(QJSwimNotifier_Type::kServiceName);
        // Without a proxy the answer is true, the same as for other workout types. Otherwise the
        // swim service's own answer is passed on, which comes from prepareSessionEnd after the
        // pending work is finalized.
        return !fProxy || fProxy->syncgetPrepareSwimSessionEndForSessionType(type);
    }

private:
    std::weak_ptr<QJServiceVendor> fVendor;
    std::shared_ptr<QJSwimNotifierProtocol> fProxy; // made on the mediator's silo, at the first request
};

// Kept out of the header so that its users need not see the client types. The members stay null
// when clients are not connected or a service is disabled, so test a member before using it.
struct QJSwimNotifier::Clients {
    std::unique_ptr<Mediator::Client> mediator;
    std::unique_ptr<Orientation::Client> orientation;
    std::unique_ptr<Calorimetry::Client> calorimetry;
    std::unique_ptr<Odometer::Client> odometer;
    std::shared_ptr<QJMotionStateMediatorProtocol> mediatorProxy;
    std::shared_ptr<QJSwimSessionEndClient> sessionEnd;
    std::shared_ptr<QJServiceLocationProvider> locationProvider;
    std::unique_ptr<QJServiceLocationProvider_Type::Client> location;
    std::shared_ptr<QJRoutineMonitorProtocol> routineMonitor;
    std::shared_ptr<QJSwimNotifierIntersiloDelegate> routineDelegate;
};

QJSwimNotifier::QJSwimNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe, Options options)
    : Type::Notifier(Type::kServiceName, universe), fOptions(std::move(options)),
      fClients(std::make_unique<Clients>()) {
    // The settings and the two sensors are raw pointers that this object does not own; whoever
    // passes them in the options must keep them alive while the notifier uses them.
    fSettings = motionSettings(fOptions.settings);
    fStore = std::make_unique<QJSwimDataStore>(fOptions.inMemoryHistory);
    fGyro = fOptions.gyro ? fOptions.gyro : QJGyro::instance();
    fAccelerometer = fOptions.accelerometer ? fOptions.accelerometer : QJAccelerometer::instance();
    auto vendor = universe->vendor();
    // A universe without a vendor counts as not connected even when the options ask for clients.
    // The blocks that test connect may therefore use vendor without another check.
    const bool connect = fOptions.connectClients && vendor;

    fAggregationTimer = universe->silo()->newTimer();
    if (connect) {
        // A disabled mediator service leaves the proxy null, and then the session-end client at
        // the end of this constructor is not registered either. The notification client below is
        // made in both cases.
        if (vendor->isServiceEnabled(Mediator::kServiceName))
            fClients->mediatorProxy =
                vendor->proxyForService<QJMotionStateMediatorProtocol>(Mediator::kServiceName);
        // The callbacks capture nothing, so the notifier travels as the void pointer self. It is a
        // bare pointer, and shutdown resets this client for that reason among others before the
        // object goes away.
        fClients->mediator = Mediator::Client::create(
            [](int, const Mediator::Notification& n, const Mediator::NotificationData& d, void* self) {
                if (n == Mediator::kNotificationMotionOverride)
                    static_cast<QJSwimNotifier*>(self)->onMotionOverride(d.motionOverride);
            },
            this, universe);
        fClients->mediator->registerForNotification(Mediator::kNotificationMotionOverride);
        fClients->orientation = Orientation::Client::create(
            [](int, const Orientation::Notification& n, const Orientation::NotificationData& d, void* self) {
                if (n == Orientation::kNotificationOrientationSettings)
                    static_cast<QJSwimNotifier*>(self)->onWatchOrientation({d.wrist, d.crown});
                else
                    PV_ASSERT_MSG(n != Orientation::kNotificationWristState,
                                  "Wiring bug, should not be subscribed to");
            },
            this, universe);
        fClients->orientation->registerForNotification(Orientation::kNotificationOrientationSettings);
        fClients->calorimetry = Calorimetry::Base::create(
            Calorimetry::kServiceName, Calorimetry::kServiceName,
            [](int, const int32_t& n, const Calorimetry::NotificationData& d, void* self) {
                if (n == Calorimetry::kNotificationBodyMetrics)
                    static_cast<QJSwimNotifier*>(self)->onBodyMetrics(d.bodyMetrics);
            },
            this, universe);
        fClients->calorimetry->registerForNotification(Calorimetry::kNotificationBodyMetrics);
        // Made here but registered for nothing: turnOn registers it when a swim is in open water,
        // and turnOff undoes that.
        fClients->odometer = Odometer::Client::create(
            [](int, const Odometer::Notification& n, const Odometer::NotificationData& d, void* self) {
                static_cast<QJSwimNotifier*>(self)->onOdometer(n, d);
            },
            this, universe);
    }

    // Both values are in seconds: by default the timer fires every hour, and the expiration is
    // 604800 s, which is seven days.
    const double interval = readDouble(fSettings, "SwimAggregateTimerInterval", 3600);
    fExpiration = readDouble(fSettings, "SwimAggregateTimerExpiration", 604800);
    fAggregationTimer->setHandler([this] { aggregate(); });
    // The interval is also the first delay, so nothing is aggregated at start-up; the first run
    // comes one whole interval later.
    fAggregationTimer->setNextFireAfterDelay(interval, interval);

    // This and the logging and simulation settings below are read once. A later change of the
    // setting does not reach a notifier that already exists.
    fDistributionsByLOI = readBool(fSettings, "SwimDistributionsByLOI", false);
    QJ_SWIM_LOG(kPVLogTypeDefault, "SwimDistributionsByLOI set to %d", int(fDistributionsByLOI));
    if (fDistributionsByLOI && connect) {
        fClients->locationProvider =
            std::make_shared<QJServiceLocationProvider>("MotionCalibration", universe);
        fClients->location = QJServiceLocationProvider_Type::Client::create(
            *fClients->locationProvider, universe,
            [](int, const QJLocationProvider_Type::Notification& n,
               const QJLocationProvider_Type::NotificationData& d,
               void* self) { static_cast<QJSwimNotifier*>(self)->onLocation(int32_t(n), d.location); },
            this);
        // The delegate exists even when the routine monitor service is disabled. In that case a
        // lookup ends in onLocationsOfInterest with an error text.
        fClients->routineDelegate = std::make_shared<QJSwimNotifierIntersiloDelegate>();
        if (vendor->isServiceEnabled("QJRoutineMonitor"))
            fClients->routineMonitor = vendor->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
        if (fClients->routineMonitor) {
            // Registering with the universe's silo brings the monitor's replies back to the silo
            // that the other handlers run on.
            fClients->routineMonitor->registerDelegate(fClients->routineDelegate, universe->silo());
            fClients->routineMonitor->setDelegateEntityName(Type::kServiceName);
        }
    }

    QJ_SWIM_LOG(kPVLogTypeDefault, "Swim Notifier instantiated");
    const bool replay = readBool(fSettings, "LogMotionStateReplay", false);
    const bool swimming = readBool(fSettings, "LogSwimming", false);
    if (replay && swimming)
        QJ_SWIM_LOG(kPVLogTypeDefault, "LogMotionStateReplay and LogSwimming are both set - "
                                       "LogMotionStateReplay takes precedence in the Swim Notifier");
    // LogSwimming alone logs fused and raw samples. LogMotionStateReplay, alone or together with
    // LogSwimming, logs the fused ones and leaves the raw ones out. With neither, both flags are
    // false.
    fLogFused = replay || swimming;
    fLogRaw = swimming && !replay;
    fSimulate = readBool(fSettings, "SimulateSwimming", false);

    // Done last, so that the mediator's first request can only meet a notifier whose store,
    // clients and settings are in place.
    if (fClients->mediatorProxy) {
        fClients->sessionEnd = std::make_shared<QJSwimSessionEndClient>(vendor);
        fClients->mediatorProxy->addClientPrepareSessionEndForSessionType(fClients->sessionEnd,
                                                                          kSwimmingWorkout);
    }
}

// The timer goes first because its handler captures this object. The session-end client is then
// removed with the same pointer that was added, while the proxy still exists. An earlier shutdown
// leaves turnOff nothing to do, since it tests its flags and pointers.
QJSwimNotifier::~QJSwimNotifier() {
    if (fAggregationTimer) {
        fAggregationTimer->invalidate();
        fAggregationTimer.reset();
    }
    if (fClients && fClients->mediatorProxy && fClients->sessionEnd)
        fClients->mediatorProxy->removeClientPrepareSessionEndForSessionType(fClients->sessionEnd,
                                                                             kSwimmingWorkout);
    shutdown();
}

// The caller must already hold the notifier's mutex. Any number is accepted; the return value is
// true whatever n is.
bool QJSwimNotifier::registerForNotificationInternal(int32_t n) {
    PV_ASSERT(mutex().__assertOwned());
    QJ_SWIM_LOG(kPVLogTypeDefault, "Added client for %d, count %d", n, int(copyRegistrationsFor(n).size()));
    return true;
}

bool QJSwimNotifier::unregisterForNotificationInternal(int32_t n) {
    PV_ASSERT(mutex().__assertOwned());
    QJ_SWIM_LOG(kPVLogTypeDefault, "Removed client for %d, count %d", n, int(copyRegistrationsFor(n).size()));
    return true;
}

void QJSwimNotifier::shutdown() {
    QJ_SWIM_LOG(kPVLogTypeDefault, "QJSwimNotifier is shutting down.");
    MutexLock lock(mutex());
    // Must come before the clients are reset: turnOff unregisters from the odometer and the
    // location client through those same pointers.
    turnOff();
    if (fClients) {
        fClients->mediator.reset();
        fClients->orientation.reset();
        fClients->calorimetry.reset();
        fClients->location.reset();
        fClients->locationProvider.reset();
        // A lookup may still be under way. Its reply holds the delegate weakly, so it finds either
        // an expired pointer or, if the monitor's side still shares the delegate, this cleared
        // flag, and in both cases drops the answer.
        if (fClients->routineDelegate)
            fClients->routineDelegate->setValid(false);
        fClients->routineMonitor.reset();
        fClients->routineDelegate.reset();
    }
    Type::Notifier::shutdown();
}

// ---- overrides ----

void QJSwimNotifier::onMotionOverride(const Mediator::MotionOverride& o) {
    // The mutex is recursive, so the methods called from here may lock it again. State 1 with the
    // swimming type starts or updates a swim, state 0 ends one, and other combinations change
    // nothing.
    MutexLock lock(mutex());
    if (o.state == 1 && o.workoutType == kSwimmingWorkout) {
        QJ_SWIM_LOG(kPVLogTypeDefault, "Swimming workout started, location, %lu, poolLength, %f",
                    static_cast<unsigned long>(o.settings.location), o.settings.poolLength);
        // A second override during the same swim is expected: turnOn keeps the existing
        // controller, and the call below passes the new override on to it.
        turnOn(o);
        if (fController) {
            // The update needs somewhere to put statistics, but at the start they are not used;
            // the result is submitted only at the end.
            QJSwimSessionStats stats;
            fController->QJSwimSessionUpdate(o, stats, now());
        }
        return;
    }
    // The end is recognized by the store's active session and not by the override's workout type,
    // so a stopping override need not name swimming. With no active session it does nothing.
    if (o.state == 0 && fStore->isSessionActive()) {
        QJ_SWIM_LOG(kPVLogTypeDefault, "Swimming workout has ended");
        if (fController) {
            QJSwimSessionStats stats;
            if (fController->QJSwimSessionUpdate(o, stats, now()))
                submitSessionStats(stats);
        }
        // Comes after the statistics, because submitSessionStats reads the interval from the
        // filter that turnOff destroys.
        turnOff();
    }
}

void QJSwimNotifier::submitSessionStats(QJSwimSessionStats& stats) {
    // Without a filter the interval keeps the value the controller gave it. The zero stands first
    // in std::max on purpose or not, but the order matters: a negative mean and a NaN both become
    // 0 before the conversion to an unsigned integer.
    if (fFusion) {
        // The filter's calibration statistics: the mean interval of its counted accelerometer samples.
        stats.avgInterCalibrationTime = PVSaturateRoundToInteger<uint32_t>(
            double(std::max(0.0f, fFusion->accelIntervalStats.meanIntervalMs)));
        // Cleared once reported, so a further submission from the same filter would not count
        // these samples again.
        fFusion->accelIntervalStats = {};
    }
    QJMTXMetricCollector collector;
    collector.submit(stats);
}

// May run several times in one swim. The controller and the odometer each have their own guard,
// and the location type is looked at on each override, so a later override that says open water
// still gets the odometer registered.
void QJSwimNotifier::turnOn(const Mediator::MotionOverride& o) {
    if (!fController) {
        QJSwimAlgComponents components;
        components.strokeCounter = std::make_unique<QJSwimStrokeCounter>();
        components.turnDetector = std::make_unique<QJSwimTurnDetector>();
        auto laps = std::make_unique<QJSwimLapDetect>();
        // The lap detector and the controller get a bare pointer to the store. fStore is declared
        // before fController and so is destroyed after it; keep that order in the header.
        laps->setDataInterface(fStore.get());
        components.lapDetector = std::move(laps);
        // Both kinds are driven through the QJSwimAlgController interface and take the same
        // components, so the rest of the notifier does not see which one runs.
        if (fSimulate)
            fController = std::make_unique<QJSwimAlgSimulator>(fStore.get(), std::move(components));
        else
            fController = std::make_unique<QJSwimAlgController>(fStore.get(), std::move(components));
        // A new controller knows nothing of earlier notifications. It gets the last stored
        // orientation, or the default one if none has been published yet.
        fController->classifier().setDeviceOrientation(fOrientation);
        // The calorimetry publishes the metrics when they change, mostly long before a swim.
        if (fBodyMetrics)
            fController->setBodyMetrics(*fBodyMetrics);
        // Starts the sensor streams, so it must follow the creation of the controller: a fused
        // sample that found no controller would trip the assertion in processSensorFusion.
        setUpSensorFusion();
        QJ_SWIM_LOG(kPVLogTypeDefault, "SwimController is ready");
    }
    if (!fRegisteredForOdometer && o.settings.location == kLocationOpenWater) {
        QJ_SWIM_LOG(kPVLogTypeDefault, "[SwimOdom] Registering for odometer updates");
        if (fClients->odometer) {
            fClients->odometer->registerForNotification(Odometer::kNotificationCycling);
            fClients->odometer->registerForNotification(Odometer::kNotificationCyclingSpectator);
        }
        // The flag and the counter record the request even when there is no odometer client, and
        // they keep repeated overrides from registering twice.
        fRegisteredForOdometer = true;
        ++fOdometerRegistrations;
    }
    // There is no test of fRegisteredForLocation here: once a lookup has ended the registration,
    // another pool override starts a new one.
    if (o.settings.location == kLocationPool && fDistributionsByLOI) {
        QJ_SWIM_LOG(kPVLogTypeDefault, "[LOI] Registering for location updates");
        registerLocation(true);
    }
}

// Can be called when nothing is on; each part is undone only if its flag or pointer says that it
// was set up.
void QJSwimNotifier::turnOff() {
    if (fRegisteredForOdometer) {
        QJ_SWIM_LOG(kPVLogTypeDefault, "[SwimOdom] Unregistering for odometer updates");
        if (fClients && fClients->odometer) {
            fClients->odometer->unregisterForNotification(Odometer::kNotificationCycling);
            fClients->odometer->unregisterForNotification(Odometer::kNotificationCyclingSpectator);
        }
        fRegisteredForOdometer = false;
    }
    if (fDistributionsByLOI && fRegisteredForLocation) {
        QJ_SWIM_LOG(kPVLogTypeDefault, "[LOI] Unregistering for location updates");
        registerLocation(false);
    }
    // The filter and dispatchers are made only together with a controller, so this one test covers
    // them too. The streams stop before the controller is released, because a gyro sample ends in
    // a call to it.
    if (fController) {
        tearDownSensorFusion();
        fController.reset();
        QJ_SWIM_LOG(kPVLogTypeDefault, "Swim Controller released");
    }
}

// Only registrations are counted, not removals. The flag follows the request even without a
// location client, so the state stays observable when clients are not connected.
void QJSwimNotifier::registerLocation(bool on) {
    if (on) {
        ++fLocationRegistrations;
        if (fClients->location)
            fClients->location->registerForNotification(QJLocationProvider_Type::Notification(0));
    } else if (fClients && fClients->location) {
        fClients->location->unregisterForNotification(QJLocationProvider_Type::Notification(0));
    }
    fRegisteredForLocation = on;
}

// ---- sensor fusion ----

JXGyroBiasFitCoefficients
QJSwimNotifier::biasFitFromRecord(const std::optional<QJMotionTypeGyroBiasFit>& record, double now) {
    // Starts as the all-zero fit, which is also the result when there is no record or its kind is
    // not 1.
    JXGyroBiasFitCoefficients fit;
    fit.slope = {0, 0, 0};
    fit.intercept = {0, 0, 0};
    fit.hoursSinceMiniCalibration = 0;
    if (!record || record->kind != 1)
        return fit;
    fit.slope = {record->slope[0], record->slope[1], record->slope[2]};
    fit.intercept = {record->intercept[0], record->intercept[1], record->intercept[2]};
    // Whole hours, rounded down: 9000 s is 2.5 h and gives 2. At 1,000,000 s the floor is 277,
    // which the next step limits to 255. The range is tested before the cast because converting a
    // double that does not fit into uint8_t is undefined.
    const double hours = std::floor((now - record->lastMiniCalibrationTime) / 3600.0);
    // A time in the future (or a NaN) gives 0.
    fit.hoursSinceMiniCalibration = hours >= 255 ? 255 : (hours > 0 ? uint8_t(hours) : 0);
    return fit;
}

void QJSwimNotifier::setUpSensorFusion() {
    if (!fFusion)
        fFusion = std::make_unique<JXSwimSensorFusion>();
    std::optional<QJMotionTypeGyroBiasFit> record;
    // A source given in the options replaces the database altogether. Otherwise the database is
    // asked only if clients are connected and its service is enabled; failing that the record
    // stays empty and the filter gets the zero fit.
    if (fOptions.biasFit) {
        record = fOptions.biasFit();
    } else if (auto vendor = universe()->vendor();
               fOptions.connectClients && vendor && vendor->isServiceEnabled("QJGyroCalibrationDatabase")) {
        if (auto db = vendor->proxyForService<QJGyroCalibrationDatabaseProtocol>("QJGyroCalibrationDatabase"))
            record = db->syncgetBiasFitRecord();
    }
    fLastBiasFit = biasFitFromRecord(record, now());
    // Set before any dispatcher is added, so the first sample already meets a filter with its fit.
    fFusion->setBiasFit(fLastBiasFit);

    auto silo = universe()->silo();
    if (!fGyroDispatcher && fGyro) {
        fGyroDispatcher = std::make_unique<SiloDispatcher<QJGyro::Sample>>(
            silo,
            [](const QJGyro::Sample* s, void* self) {
                static_cast<QJSwimNotifier*>(self)->processGyroSample(*s);
            },
            this);
        // The sensor gets a bare pointer while fGyroDispatcher owns the object, so it must be
        // removed from the sensor before it is destroyed. The interval of 0.01 s asks for 100
        // samples a second.
        fGyro->addDispatcher(0, fGyroDispatcher.get(), 0.01);
    }
    if (!fAccelDispatcher && fAccelerometer) {
        fAccelDispatcher = std::make_unique<SiloDispatcher<QJAccelerometer::Sample>>(
            silo,
            [](const QJAccelerometer::Sample* s, void* self) {
                static_cast<QJSwimNotifier*>(self)->processAccelerometerSample(*s);
            },
            this);
        fAccelerometer->addDispatcher(0, fAccelDispatcher.get(), 0.01);
    }
    if (!fTempDispatcher && fGyro) {
        fTempDispatcher = std::make_unique<SiloDispatcher<QJGyro::Temperature>>(
            silo,
            [](const QJGyro::Temperature* s, void* self) {
                static_cast<QJSwimNotifier*>(self)->processGyroTempSample(*s);
            },
            this);
        // Temperatures use number 1 on the same gyroscope, where the rotation samples use 0, and
        // come once a second. The removal in tearDownSensorFusion must name the same number and
        // pointer.
        fGyro->addDispatcher(1, fTempDispatcher.get(), 1.0);
    }
    QJ_SWIM_LOG(kPVLogTypeDefault, "swim fusion setup");
}

// For each stream, removal from the sensor comes before the dispatcher's destruction, so the
// sensor is not left with a dangling pointer.
void QJSwimNotifier::tearDownSensorFusion() {
    if (fGyroDispatcher) {
        fGyro->removeDispatcher(0, fGyroDispatcher.get());
        fGyroDispatcher.reset();
    }
    if (fAccelDispatcher) {
        fAccelerometer->removeDispatcher(0, fAccelDispatcher.get());
        fAccelDispatcher.reset();
    }
    if (fTempDispatcher) {
        fGyro->removeDispatcher(1, fTempDispatcher.get());
        fTempDispatcher.reset();
    }
    // The filter goes last, since the sample handlers assert that it exists.
    fFusion.reset();
    QJ_SWIM_LOG(kPVLogTypeDefault, "swim fusion teardown");
}

// The gyro paces the whole chain: accelerometer and temperature samples only change the filter's
// state, and an output is made here or not at all. When feedGyro returns false the sample is
// neither logged nor passed on.
void QJSwimNotifier::processGyroSample(const QJGyro::Sample& sample) {
    PV_ASSERT_MSG(fFusion != nullptr, "fFusion");
    const float rate[3] = {sample.rotationRate.x, sample.rotationRate.y, sample.rotationRate.z};
    if (!fFusion->feedGyro(rate, sample.timestamp))
        return;
    // Filled from the filter and not from the sample: the rotation rate is the filter's corrected
    // one, while the raw rate goes no further than feedGyro and the raw log.
    QJSwimFusionInput input;
    for (int i = 0; i < 3; ++i)
        input.rotationRate[i] = fFusion->previousCorrectedRate[i];
    const JXVector3f user = fFusion->userAcceleration();
    const JXOQuaternion q = fFusion->quaternion();
    // Gravity is derived from the same quaternion as the attitude, so the two agree within one
    // input.
    const JXVector3f g = q.gravity();
    for (size_t i = 0; i < 3; ++i) {
        input.userAcceleration[i] = user[i];
        input.gravity[i] = g[i];
    }
    input.attitude = fFusion->attitude;
    input.timestamp = sample.timestamp;
    input.wallTime = now();
    // The raw gyro sample only where the filter made an attitude of it.
    if (fLogRaw)
        QJMotionCoprocessorLogging::writeGyroSample(sample, true);
    // Logged before the controller sees it, so the log holds the input of each step whatever the
    // algorithm makes of it.
    if (fLogFused)
        logFused(input);
    processSensorFusion(input);
}

void QJSwimNotifier::processSensorFusion(const QJSwimFusionInput& input) {
    PV_ASSERT_MSG(fController != nullptr, "fSwimAlg");
    // Remembered for prepareSessionEnd, which needs the time of the last sample on the sensor's
    // clock and not the wall time.
    fLastFusionTime = input.timestamp;
    Type::NotificationData data;
    // The result is a set of bits, and only the entry bit leads to a notification; feedFusion has
    // then filled data.entry. The lock is taken for publishing alone, after the controller has
    // done its work.
    if (fController->feedFusion(input, data.entry) & kQJSwimAlgResultEntry) {
        MutexLock lock(mutex());
        notifyClientsWithData(Type::kNotificationSwimEntry, data, false);
    }
}

void QJSwimNotifier::processAccelerometerSample(const QJAccelerometer::Sample& sample) {
    PV_ASSERT_MSG(fFusion != nullptr, "fFusion");
    // Accelerometer samples are logged as they arrive, even before the filter has an attitude. Raw
    // gyro samples are logged only once there is one, so the two raw streams may start at
    // different times.
    if (fLogRaw)
        QJMotionCoprocessorLogging::writeAccelerometerSample(sample);
    const float a[3] = {sample.acceleration.x, sample.acceleration.y, sample.acceleration.z};
    fFusion->feedAccelerometer(a, sample.timestamp);
}

void QJSwimNotifier::processGyroTempSample(const QJGyro::Temperature& sample) {
    PV_ASSERT_MSG(fFusion != nullptr, "fFusion");
    fFusion->feedGyroTemperature(sample.temperature);
}

// ---- other clients ----

void QJSwimNotifier::onWatchOrientation(const QJWristaraOrientation& orientation) {
    MutexLock lock(mutex());
    if (fController)
        fController->classifier().setDeviceOrientation(orientation);
    fOrientation = orientation;
}

void QJSwimNotifier::onBodyMetrics(const QJBodyMetrics& metrics) {
    MutexLock lock(mutex());
    fBodyMetrics = metrics;
    if (fController)
        fController->setBodyMetrics(metrics);
}

// An update that arrives when no swim is running is dropped, since there is no controller to take
// it.
void QJSwimNotifier::onOdometer(int32_t n, const Odometer::NotificationData& data) {
    MutexLock lock(mutex());
    if (n != Odometer::kNotificationCycling && n != Odometer::kNotificationCyclingSpectator) {
        QJ_SWIM_LOG(kPVLogTypeDefault, "[SwimOdom] Received unhandled notification, %d", n);
        return;
    }
    QJ_SWIM_LOG(kPVLogTypeDebug, "[SwimOdom] Received an odometer update of type: %d", n);
    if (fController)
        fController->feedOdometer(data);
}

void QJSwimNotifier::onLocation(int32_t n, const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    if (n != 0) {
        QJ_SWIM_LOG(kPVLogTypeDefault, "Received unhandled notification, %d", n);
        return;
    }
    // In os_log formats the private mark hides a value in the readable log: the coordinates are
    // covered, while accuracy and times stay visible for diagnosis.
    QJ_SWIM_LOG(kPVLogTypeDefault,
                "[LOI] Location, %{private}f, %{private}f, accuracy, %f, lifespan, %f, time, %f",
                location.coordinate.latitude, location.coordinate.longitude, location.horizontalAccuracy,
                location.lifespan, location.timestamp);
    // An old fix says nothing about the pool the swim is in: wait for a fresh one.
    if (!(now() < location.timestamp + kLocationFreshness))
        return;
    // Reached only by a fresh fix: one stamped 1000 is used while the clock is below 1060 and
    // ignored from 1060 on. The negated comparison also turns away a NaN time stamp. After an
    // ignored fix the registration stays, so the next one gets its chance.
    getLOIsForLocation({location.coordinate.latitude, location.coordinate.longitude,
                        location.horizontalAccuracy, location.timestamp});
    // One usable fix is enough for a registration. It ends here whatever the lookup brings, so a
    // failed lookup is not repeated with the next location.
    registerLocation(false);
}

void QJSwimNotifier::getLOIsForLocation(const QJRoutineLocation& location) {
    QJ_SWIM_LOG(kPVLogTypeDefault, "[LOI] Calling fetchLocationsOfInterestWithinDistance");
    // Counts attempts, including those answered by the options' function and those that find no
    // routine monitor.
    ++fLoiLookups;
    if (fOptions.fetchLocationsOfInterest)
        return fOptions.fetchLocationsOfInterest(location);
    // Takes the same path as a failed reply, so the error is logged in one place and the store is
    // left alone.
    if (!fClients->routineMonitor)
        return onLocationsOfInterest({}, "no routine monitor");
    // The reply comes back on this silo (the delegate's); it is dropped once the delegate is invalid.
    std::weak_ptr<QJSwimNotifierIntersiloDelegate> alive = fClients->routineDelegate;
    fClients->routineMonitor->fetchLocationsOfInterestWithinDistanceOfLocationWithReply(
        kLOIDistance, location,
        QJReply<void(QJRoutineLocationsOfInterest, std::string)>(
            [this, alive](QJRoutineLocationsOfInterest lois, std::string error) {
                // The notifier is captured as a bare pointer and is touched only after the
                // delegate has shown that shutdown has not dropped it.
                auto delegate = alive.lock();
                if (delegate && delegate->valid())
                    onLocationsOfInterest(lois, error);
            }));
}

void QJSwimNotifier::onLocationsOfInterest(const QJRoutineLocationsOfInterest& lois,
                                           const std::string& error) {
    MutexLock lock(mutex());
    // Both early returns of this method leave the store's current locations as they were; an error
    // or an empty answer does not clear them.
    if (!error.empty()) {
        QJ_SWIM_LOG(kPVLogTypeDefault, "Error retrieving the YK LOIs. %{public}s", error.c_str());
        return;
    }
    std::vector<QJSwimDataStore::Uuid> identifiers;
    for (const QJRoutineLocationOfInterest& loi : lois) {
        // Text that does not parse as a UUID is skipped like an empty identifier, and the
        // remaining locations are still used. The copy below takes all 16 bytes of raw, so Uuid
        // must hold at least that many.
        QJSwimDataStore::Uuid id{};
        uint8_t raw[16];
        // A location of interest without an identifier cannot name a pool.
        if (loi.identifier.empty() || !JXUUIDFromText(loi.identifier, raw))
            continue;
        std::memcpy(id.data(), raw, sizeof raw);
        identifiers.push_back(id);
    }
    if (identifiers.empty()) {
        QJ_SWIM_LOG(kPVLogTypeDefault, "[LOI] Found nil locationsOfInterest");
        return;
    }
    fStore->setCurrentLOI(identifiers);
}

// ---- service calls ----

void QJSwimNotifier::aggregate() {
    MutexLock lock(mutex());
    fStore->aggregateRecords({{fExpiration, DBL_MAX}});
}

// The entries are returned by value, so the caller can go on using them after the mutex is
// released.
std::vector<QJSwimEntry> QJSwimNotifier::queryUsingRecord(const QJSwimEntry& record) {
    MutexLock lock(mutex());
    return fStore->queryUsingRecord(record);
}

void QJSwimNotifier::clearCalibrations() {
    MutexLock lock(mutex());
    fStore->clearCalibrations();
}

// Meant to run before the override that ends the workout, while the controller still exists. The
// result is true for any type, so this never holds up the end of a session.
bool QJSwimNotifier::prepareSessionEnd(int32_t type) {
    if (type != kSwimmingWorkout)
        return true;
    MutexLock lock(mutex());
    QJ_SWIM_LOG(kPVLogTypeDefault, "SwimNotifier, Requested finalize before end.");
    // The time passed is that of the last fused sample, or 0 if none has come since the notifier
    // was made.
    if (fController)
        fController->prepareSessionEnd(fLastFusionTime);
    return true;
}

// DBL_MAX stands for no run being due, the answer when there is no timer.
double QJSwimNotifier::nextAggregationTime() const {
    return fAggregationTimer ? fAggregationTimer->nextFireTime() : DBL_MAX;
}
