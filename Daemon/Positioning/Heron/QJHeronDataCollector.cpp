/*
 * Collects sensor batches and service notifications inside one silo and turns them into protobuf
 * log records for a shared event serializer. Two state objects drive it: entering best effort
 * registers the inputs and arms a periodic timer, and entering disabled undoes both. Callbacks
 * receive the collector as a context pointer, drop deliveries whose input is no longer registered,
 * and pass the rest to a handler. Handlers filter by notification kind and by the recorder setting
 * before they build and write a record. The registered flags in the inputs struct tie
 * registration, late deliveries and repeated state entries together.
 */
#include "Daemon/Positioning/Heron/QJHeronDataCollector.h"

#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Positioning/Heron/QJHeronEventSerializer.h"
#include "Daemon/Positioning/Heron/QJPLogEntry.pb.h"
#include "Daemon/Positioning/Heron/QJPrivateDataConversions.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProviderTypes.h"
#include "Daemon/Positioning/Tiles/Manager/QJDigitalElevationModelEnvironment.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cfloat>
#include <mutex>

namespace {

namespace PD = QJP::LogEntry::PrivateData;

// The function-local static creates the log handle on first use, and C++ guarantees that this
// happens once even if several threads get here together.
PVLogRef heronLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Heron");
    return log;
}
#define HERON_LOG(format, ...) QJ_COMMON_LOG(heronLog(), kPVLogTypeDefault, 2, format, ##__VA_ARGS__)
#define HERON_LOG_ERROR(format, ...) QJ_COMMON_LOG(heronLog(), kPVLogTypeError, 0, format, ##__VA_ARGS__)

// Guards gElevation, which is shared by the whole process: a test may set it on one thread while a
// collector reads it on its silo.
std::mutex gElevationLock;
QJHeronDataCollector::ElevationSource gElevation;

// Hands out a copy taken under the lock, so the source itself runs with the lock released and may
// even call setElevationSourceForTesting without deadlock. An empty source counts as no override.
std::optional<QJHeronDataCollector::ElevationSource> elevationSourceForTesting() {
    std::lock_guard<std::mutex> lock(gElevationLock);
    return gElevation ? std::optional(gElevation) : std::nullopt;
}

// Two answers come back: present says whether the setting could be read, the result whether it is
// exactly 1. A stored 2 gives present true and result false, so the caller logs the setting as 0;
// a missing setting gives false for both and the caller skips that log line.
bool settingIsOne(const char* key, bool& present) {
    int value = 0;
    present = QJDaemonSettings::instance()->get(key, value);
    return present && value == 1;
}

QJHeronEventSerializer& serializer() {
    return QJHeronEventSerializer::instance();
}

// Read as a reading of the clocks the wake tracking sees, so the first input after a wake keeps its
// converted receipt times.
double receiptTime() {
    return QJHeronMachAbsoluteTimeNow();
}

// A sensor's dispatcher, registered with the sensor's notifier on the motion thread.
template <class Sensor, class Sample> struct SensorInput {
    // Borrowed from the sensor's instance() and not deleted here, whereas the dispatcher below is
    // owned.
    Sensor* sensor = nullptr;
    std::unique_ptr<SiloBufferDispatcher<Sample>> dispatcher;
    bool registered = false;

    // With a null sensor no dispatcher is created. add and remove then skip the notifier but still
    // flip the registered flag, so the input follows the state changes like one with hardware
    // behind it.
    void make(Sensor* s, const std::shared_ptr<QJSilo>& silo,
              typename SiloBufferDispatcher<Sample>::Callback callback, void* context, unsigned capacity) {
        sensor = s;
        if (sensor)
            dispatcher = SiloBufferDispatcher<Sample>::create(silo, callback, context, capacity);
    }
    // Repeated calls are harmless, but the first interval stays in force: a second add with
    // another interval returns early. To change the rate, remove the input and add it again.
    void add(double interval) {
        if (registered)
            return;
        if (sensor && dispatcher) {
            // The notifier is given the plain dispatcher pointer and no share in its ownership, so
            // the dispatcher has to stay alive until remove has taken it out again.
            auto* d = dispatcher.get();
            auto* n = sensor;
            QJMotionCore::runSync([n, d, interval] { n->addDispatcher(0, d, PVTimeInterval(interval)); });
        }
        registered = true;
    }
    void remove() {
        if (!registered)
            return;
        if (sensor && dispatcher) {
            auto* d = dispatcher.get();
            auto* n = sensor;
            QJMotionCore::runSync([n, d] { n->removeDispatcher(0, d); });
        }
        // The flag drops only after the notifier has let go of the dispatcher. Batches already on
        // their way to the silo still arrive later, and the callbacks test this flag to discard
        // them.
        registered = false;
    }
    // The destructor body runs before the members are destroyed, so the notifier loses its pointer
    // before the dispatcher is freed.
    ~SensorInput() { remove(); }
};

// A notifier client and the notifications it is registered for.
template <class Client> struct ClientInput {
    // Stays null in an isolated universe or when the service is not enabled. add then leaves
    // registered false, unlike a sensor input, which sets it even without a sensor.
    std::unique_ptr<Client> client;
    bool registered = false;
    // The fold over the comma operator registers the notifications from left to right. One flag
    // covers the whole set, so remove has to be called with the same notifications that were
    // added; RegisterAll and DeregisterAll must be changed together.
    template <class... N> void add(N... notifications) {
        if (registered || !client)
            return;
        (client->registerForNotification(notifications), ...);
        registered = true;
    }
    template <class... N> void remove(N... notifications) {
        if (!registered)
            return;
        (client->unregisterForNotification(notifications), ...);
        registered = false;
    }
};

} // namespace

// Defined here and held through a pointer, which keeps the notifier and dispatcher types out of
// the class definition. An input added here also needs a line in RegisterAll, DeregisterAll and
// registeredInputs.
struct QJHeronDataCollector::Inputs {
    SensorInput<QJAccelerometer, QJAccelerometer::Sample> accelerometer;
    SensorInput<QJPressure, QJPressure::Sample> barometer;
    ClientInput<QJLocationProvider_Type::Client> location;
    SensorInput<QJMagnetometer, QJMagnetometer::Sample> magnetometer;
    ClientInput<QJGpsAssistant_Type::Client> gpsAssistant;
    ClientInput<QJLocationProvider_Type::Client> gnssProvider;
    ClientInput<QJMotionState_Type::Client> motionState;
    ClientInput<QJMotionStateObserver_Type::Client> observer;
    ClientInput<QJVerbenametryNotifier_Type::Client> verbenametry;
    SensorInput<QJGyro, QJGyro::Sample> gyro;
    ClientInput<QJSignalEnvironmentProvider_Type::Client> signalEnvironment;
    ClientInput<QJStepCountNotifier_Type::Client> stepCount;
    // True while the periodic tick is armed. The timer object itself belongs to the collector and
    // outlives many arm and disarm rounds.
    bool timer = false;
};

// ---- the states ----

class QJHeronDataCollector::HeronControllerState {
public:
    // The state keeps a plain reference to the collector that owns it, so it must not outlive that
    // collector.
    explicit HeronControllerState(QJHeronDataCollector& controller) : fHC(controller) {}
    virtual ~HeronControllerState() = default;
    virtual std::string GetStateName() const = 0;
    // A false result from either hook makes ChangeState fall back to Reset. The two states below
    // return true from both, so they don't take that path.
    virtual bool HandleStateEntry() { return true; }
    virtual bool HandleStateExit() { return true; }

protected:
    QJHeronDataCollector& fHC;
};

class QJHeronDataCollector::HeronControllerDisabledState final : public HeronControllerState {
public:
    using HeronControllerState::HeronControllerState;
    // EnableHeronBestEffort and DisableHeron compare against these literal names to see whether
    // there is anything to do. Changing a name here without changing it there defeats that check.
    std::string GetStateName() const override { return "HeronControllerDisabledState"; }
    bool HandleStateEntry() override {
        fHC.DeregisterAll();
        return true;
    }
};

class QJHeronDataCollector::HeronControllerBestEffortState final : public HeronControllerState {
public:
    using HeronControllerState::HeronControllerState;
    std::string GetStateName() const override { return "HeronControllerBestEffortState"; }
    bool HandleStateEntry() override {
        // Entering the state twice registers nothing twice, because each input checks its own
        // registered flag.
        fHC.RegisterAll();
        return true;
    }
};

// ---- construction ----

void QJHeronDataCollector::setElevationSourceForTesting(ElevationSource source) {
    // Replaces the source for all collectors in the process. Passing an empty source brings back
    // the lookup in the elevation model.
    std::lock_guard<std::mutex> lock(gElevationLock);
    gElevation = std::move(source);
}

// Returns null when the setting is not 1 or the platform lacks support, so callers have to be
// ready for no controller. The setting's value is logged only if it could be read; without it,
// just the disabled line appears.
std::unique_ptr<QJHeronController>
QJHeronDataCollector::Create(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    bool present = false;
    const bool enabled = settingIsOne("EnableHeron", present);
    if (present)
        HERON_LOG("Heron: EnableHeron,%d", enabled);
    if (enabled && QJPlatformInfo::supportsHeron()) {
        HERON_LOG("Heron: feature enabled");
        return std::make_unique<QJHeronDataCollector>(universe);
    }
    HERON_LOG("Heron: feature disabled");
    return nullptr;
}

// The order matters: settings first, then inputs and timer, and the states last, because the first
// ChangeState already runs DeregisterAll over the inputs. Nothing is registered at the end;
// recording waits for EnableHeronBestEffort.
QJHeronDataCollector::QJHeronDataCollector(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)), fInputs(std::make_unique<Inputs>()) {
    HERON_LOG("Heron: constructing QJHeronController");
    PV_ASSERT_MSG(fUniverse, "Heron: encountered null universe");
    bool present = false;
    fHCEstimatorEnabled = settingIsOne("EnableHeronEstimator", present);
    if (present)
        HERON_LOG("Heron: EnableHeronEstimator,%d", fHCEstimatorEnabled);
    HERON_LOG(fHCEstimatorEnabled && QJPlatformInfo::supportsHeron() ? "Heron: Heron estimator enabled"
                                                                     : "Heron: Heron estimator disabled");
    // This flag gates the writing of records in the handlers, not the registration of inputs. With
    // it off, best effort still registers everything and sensor batches are still checked and
    // warned about. Platform support only changes the message below; the flag holds the setting
    // alone.
    fHCRecorderEnabled = settingIsOne("EnableHeronRecorder", present);
    if (present)
        HERON_LOG("Heron: EnableHeronRecorder,%d", fHCRecorderEnabled);
    HERON_LOG(fHCRecorderEnabled && QJPlatformInfo::supportsHeron() ? "Heron: Heron recorder enabled"
                                                                    : "Heron: Heron recorder disabled");

    const auto silo = fUniverse->silo();
    auto& in = *fInputs;
    // The lambdas capture nothing: the collector travels as the context pointer and is cast back
    // inside. It must therefore stay at one address and alive while its inputs can still deliver.
    // The batch constant given as capacity here is the same one the handler later checks the batch
    // against.
    in.accelerometer.make(
        QJAccelerometer::instance(), silo,
        [](const QJAccelerometer::Sample* s, size_t n, void* c) {
            auto* self = static_cast<QJHeronDataCollector*>(c);
            const QJNotificationEntry entry("QJHeronController::HandleAccelerometerNotification",
                                            *self->fUniverse->silo(), self);
            // A batch handed on just before the input was removed arrives after it: dropped.
            if (!self->fInputs->accelerometer.registered)
                return;
            self->HandleAccelerometerNotification(s, n);
        },
        this, kSensorBatch);
    in.barometer.make(
        QJPressure::instance(), silo,
        [](const QJPressure::Sample* s, size_t n, void* c) {
            auto* self = static_cast<QJHeronDataCollector*>(c);
            const QJNotificationEntry entry("QJHeronController::HandleBarometerNotification",
                                            *self->fUniverse->silo(), self);
            // A batch handed on just before the input was removed arrives after it: dropped.
            if (!self->fInputs->barometer.registered)
                return;
            self->HandleBarometerNotification(s, n);
        },
        this, kBarometerBatch);
    in.magnetometer.make(
        QJMagnetometer::instance(), silo,
        [](const QJMagnetometer::Sample* s, size_t n, void* c) {
            auto* self = static_cast<QJHeronDataCollector*>(c);
            const QJNotificationEntry entry("QJHeronController::HandleMagnetometerNotification",
                                            *self->fUniverse->silo(), self);
            // A batch handed on just before the input was removed arrives after it: dropped.
            if (!self->fInputs->magnetometer.registered)
                return;
            self->HandleMagnetometerNotification(s, n);
        },
        this, kSensorBatch);
    in.gyro.make(
        QJGyro::instance(), silo,
        [](const QJGyro::Sample* s, size_t n, void* c) {
            auto* self = static_cast<QJHeronDataCollector*>(c);
            const QJNotificationEntry entry("QJHeronController::HandleRateGyroNotification",
                                            *self->fUniverse->silo(), self);
            // A batch handed on just before the input was removed arrives after it: dropped.
            if (!self->fInputs->gyro.registered)
                return;
            self->HandleRateGyroNotification(s, n);
        },
        this, kSensorBatch);
    // A universe without services (tests) has no clients; the handlers are then called directly.
    if (!fUniverse->isIsolated()) {
        auto vendor = fUniverse->vendor();
        // Two clients of the same type are needed because they name different providers and feed
        // different handlers: this one brings unfiltered locations, the GNSS one below brings raw
        // measurements.
        in.location.client = QJLocationProvider_Type::Client::create(
            "QJLocationController", fUniverse,
            [](int client, const QJLocationProvider_Type::Notification& n,
               const QJLocationProvider_Type::NotificationData& d, void* c) {
                auto* self = static_cast<QJHeronDataCollector*>(c);
                const QJNotificationEntry entry("QJHeronController::HandleLocationNotification",
                                                *self->fUniverse->silo(), self);
                if (!self->fInputs->location.registered) // queued before the unregistration
                    return;
                self->HandleLocationNotification(client, n, d);
            },
            this);
        in.gnssProvider.client = QJLocationProvider_Type::Client::create(
            "QJGnssProvider", fUniverse,
            [](int client, const QJLocationProvider_Type::Notification& n,
               const QJLocationProvider_Type::NotificationData& d, void* c) {
                auto* self = static_cast<QJHeronDataCollector*>(c);
                const QJNotificationEntry entry("QJHeronController::HandleMeasurementNotification",
                                                *self->fUniverse->silo(), self);
                if (!self->fInputs->gnssProvider.registered) // queued before the unregistration
                    return;
                self->HandleMeasurementNotification(client, n, d);
            },
            this);
        in.motionState.client = QJMotionState_Type::Client::create(
            [](int client, const QJMotionState_Type::Notification& n,
               const QJMotionState_Type::NotificationData& d, void* c) {
                auto* self = static_cast<QJHeronDataCollector*>(c);
                const QJNotificationEntry entry("QJHeronController::HandleMotionStateNotification",
                                                *self->fUniverse->silo(), self);
                if (!self->fInputs->motionState.registered) // queued before the unregistration
                    return;
                self->HandleMotionStateNotification(client, n, d);
            },
            this, fUniverse);
        // Optional services are asked for first. If there is no vendor or the service is off, the
        // client stays null, the input is never marked registered, and the rest of the collector
        // runs without it.
        if (vendor && vendor->isServiceEnabled(QJMotionStateObserver_Type::kServiceName))
            in.observer.client = QJMotionStateObserver_Type::Client::create(
                [](int client, const QJMotionStateObserver_Type::Notification& n,
                   const QJMotionStateObserver_Type::NotificationData& d, void* c) {
                    auto* self = static_cast<QJHeronDataCollector*>(c);
                    const QJNotificationEntry entry(
                        "QJHeronController::HandleMotionStateObserverNotification", *self->fUniverse->silo(),
                        self);
                    if (!self->fInputs->observer.registered) // queued before the unregistration
                        return;
                    self->HandleMotionStateObserverNotification(client, n, d);
                },
                this, fUniverse);
        // This client comes from Base::create and its callback takes the notification as a plain
        // int32_t, which is why RegisterAll and DeregisterAll cast the enumerator. Only the body
        // metrics part of the data is passed on.
        if (vendor && vendor->isServiceEnabled(QJVerbenametryNotifier_Type::kServiceName))
            in.verbenametry.client = QJVerbenametryNotifier_Type::Base::create(
                QJVerbenametryNotifier_Type::kServiceName, nullptr,
                [](int client, const int32_t& n, const QJVerbenametryNotifier_Type::NotificationData& d,
                   void* c) {
                    auto* self = static_cast<QJHeronDataCollector*>(c);
                    const QJNotificationEntry entry("QJHeronController::HandleVerbenametryNotification",
                                                    *self->fUniverse->silo(), self);
                    if (!self->fInputs->verbenametry.registered) // queued before the unregistration
                        return;
                    self->HandleVerbenametryNotification(client, n, d.bodyMetrics);
                },
                this, fUniverse);
        // Created only with services present. In an isolated universe demAltitudeAt therefore has
        // no model and depends on a source set for testing.
        fHCElevationModel = QJDigitalElevationModelEnvironment::createModel(fUniverse);
        in.signalEnvironment.client = QJSignalEnvironmentProvider_Type::Client::create(
            [](int client, const QJSignalEnvironmentProvider_Type::Notification& n,
               const QJSignalEnvironmentProvider_Type::NotificationData& d, void* c) {
                auto* self = static_cast<QJHeronDataCollector*>(c);
                const QJNotificationEntry entry("QJHeronController::HandleSignalEnvironmentNotification",
                                                *self->fUniverse->silo(), self);
                if (!self->fInputs->signalEnvironment.registered) // queued before the unregistration
                    return;
                // Passed on as a plain number, so that the handler can test it against the
                // protobuf enum before using it.
                self->HandleSignalEnvironmentNotification(client, n, int(d.signalEnvironment));
            },
            this, fUniverse);
        if (vendor && vendor->isServiceEnabled("QJGpsAssistant"))
            in.gpsAssistant.client = QJGpsAssistant_Type::Client::create(
                [](int client, const QJGpsAssistant_Type::Notification& n,
                   const QJGpsAssistant_Type::NotificationData& d, void* c) {
                    auto* self = static_cast<QJHeronDataCollector*>(c);
                    const QJNotificationEntry entry(
                        "QJHeronController::HandleMapVectorDirectionOfTravelNotification",
                        *self->fUniverse->silo(), self);
                    if (!self->fInputs->gpsAssistant.registered) // queued before the unregistration
                        return;
                    self->HandleMapVectorDirectionOfTravelNotification(client, n, d);
                },
                this, fUniverse);
        if (vendor && vendor->isServiceEnabled(QJStepCountNotifier_Type::kServiceName))
            in.stepCount.client = QJStepCountNotifier_Type::Client::create(
                [](int client, const QJStepCountNotifier_Type::Notification& n,
                   const QJStepCountNotifier_Type::NotificationData& d, void* c) {
                    auto* self = static_cast<QJHeronDataCollector*>(c);
                    const QJNotificationEntry entry("QJHeronController::HandleStepCountNotification",
                                                    *self->fUniverse->silo(), self);
                    if (!self->fInputs->stepCount.registered) // queued before the unregistration
                        return;
                    self->HandleStepCountNotification(client, n, d);
                },
                this, fUniverse);
    }
    fHCTimer = silo->newTimer();
    PV_ASSERT_MSG(fHCTimer, "Heron: encountered null timer");
    // The handler is set before anything can arm the timer; RegisterAll starts the tick. It
    // captures this, which is why the destructor invalidates the timer before the members go.
    fHCTimer->setHandler([this] {
        const QJNotificationEntry entry("QJHeronController::HandleTimer", *fUniverse->silo(), this);
        HandleTimer();
    });
    fDisabled = std::make_unique<HeronControllerDisabledState>(*this);
    fBestEffort = std::make_unique<HeronControllerBestEffortState>(*this);
    ChangeState(fDisabled.get());
    PV_ASSERT_MSG(fHCState, "Heron: encountered null state");
}

// Teardown runs from the outside in: entering disabled removes the inputs, then the timer whose
// handler holds this is invalidated, and only then are dispatchers and clients freed. Resetting
// fInputs by hand does this while the universe and the other members still exist.
QJHeronDataCollector::~QJHeronDataCollector() {
    ChangeState(fDisabled.get());
    if (fHCTimer) {
        fHCTimer->invalidate();
        fHCTimer.reset();
    }
    HERON_LOG("Heron: destructing QJHeronController");
    fInputs.reset();
}

std::string QJHeronDataCollector::stateName() const {
    return fHCState->GetStateName();
}

// A call while already in best effort returns without a log line or a state change, so callers may
// repeat it.
void QJHeronDataCollector::EnableHeronBestEffort() {
    if (stateName() == "HeronControllerBestEffortState")
        return;
    HERON_LOG("Heron: received external enable best effort command");
    ChangeState(fBestEffort.get());
}

void QJHeronDataCollector::DisableHeron() {
    if (stateName() == "HeronControllerDisabledState")
        return;
    HERON_LOG("Heron: received external disable command");
    // The inputs go before the file is closed. Batches still queued then fail the registered check
    // in their callbacks and add no record after the close.
    ChangeState(fDisabled.get());
    // The next recording starts a file of its own.
    serializer().close();
}

// Leaves the old state, then enters the new one. If leaving fails, the new state is not entered at
// all and the collector ends up disabled through Reset. Entering the current state again is
// allowed, as the destructor does when the collector is already disabled.
void QJHeronDataCollector::ChangeState(HeronControllerState* newState) {
    PV_ASSERT_MSG(newState, "Heron: encountered null state");
    // The null test covers the constructor's first call, when there is no state to leave yet.
    if (fHCState && !fHCState->HandleStateExit()) {
        HERON_LOG("#Warning Heron: could not handle exiting %s", newState->GetStateName().c_str());
        Reset();
        return;
    }
    HERON_LOG("Heron: entering %s", newState->GetStateName().c_str());
    // Set before the entry hook runs, so stateName already reports the new state during
    // registration and the warning below names the state that failed.
    fHCState = newState;
    if (!fHCState->HandleStateEntry()) {
        HERON_LOG("#Warning Heron: could not handle entering %s", fHCState->GetStateName().c_str());
        Reset();
    }
}

// Sets the disabled state directly instead of calling ChangeState, because a failing hook there
// would call Reset again without end. DeregisterAll is called by hand for the same reason, and
// copes with inputs that are only partly registered.
void QJHeronDataCollector::Reset() {
    HERON_LOG("Heron: resetting QJHeronController");
    DeregisterAll();
    fHCState = fDisabled.get();
    HERON_LOG("Heron: entering %s", fHCState->GetStateName().c_str());
}

void QJHeronDataCollector::RegisterAll() {
    using LP = QJLocationProvider_Type::Notification;
    auto& in = *fInputs;
    // The number is the requested sample interval: 0.04 against 0.01 means the barometer is asked
    // for one sample where the other sensors are asked for four.
    in.accelerometer.add(0.01);
    in.barometer.add(0.04);
    in.location.add(LP::kNotificationLocationUnfiltered);
    in.magnetometer.add(0.01);
    in.gpsAssistant.add(QJGpsAssistant_Type::kNotificationDirectionOfTravel);
    // Both kinds arrive at HandleMeasurementNotification, which records the measurement data and
    // drops the plain location.
    in.gnssProvider.add(LP::kNotificationLocation, LP::kNotificationGnssMeasurementData);
    in.motionState.add(QJMotionState_Type::kNotificationContext);
    in.observer.add(QJMotionStateObserver_Type::kNotificationSession);
    in.verbenametry.add(int32_t(QJVerbenametryNotifier_Type::kNotificationBodyMetrics));
    in.gyro.add(0.01);
    in.signalEnvironment.add(QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment);
    in.stepCount.add(QJStepCountNotifier_Type::kNotificationStepCountEntry);
    // Without this guard a second RegisterAll would push the next tick back by a full delay.
    if (!in.timer) {
        fHCTimer->setNextFireAfterDelay(kTick, kTick);
        in.timer = true;
    }
}

void QJHeronDataCollector::DeregisterAll() {
    using LP = QJLocationProvider_Type::Notification;
    auto& in = *fInputs;
    in.accelerometer.remove();
    in.barometer.remove();
    in.location.remove(LP::kNotificationLocationUnfiltered);
    in.magnetometer.remove();
    in.gpsAssistant.remove(QJGpsAssistant_Type::kNotificationDirectionOfTravel);
    in.gnssProvider.remove(LP::kNotificationGnssMeasurementData, LP::kNotificationLocation);
    in.motionState.remove(QJMotionState_Type::kNotificationContext);
    in.observer.remove(QJMotionStateObserver_Type::kNotificationSession);
    in.verbenametry.remove(int32_t(QJVerbenametryNotifier_Type::kNotificationBodyMetrics));
    in.gyro.remove();
    in.signalEnvironment.remove(QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment);
    in.stepCount.remove(QJStepCountNotifier_Type::kNotificationStepCountEntry);
    if (in.timer) {
        // A fire time of DBL_MAX lies out of reach, so the tick stops while the timer stays usable
        // for the next RegisterAll. Invalidating is left to the destructor.
        fHCTimer->setNextFireTime(DBL_MAX);
        in.timer = false;
    }
}

// Adds up the flags as 0 or 1, from 0 when disabled to 13 with every service present. In best
// effort in an isolated universe it gives 5: the four sensors, marked even without hardware, plus
// the timer, while the eight clients are missing.
int QJHeronDataCollector::registeredInputs() const {
    const auto& in = *fInputs;
    return in.accelerometer.registered + in.barometer.registered + in.location.registered +
           in.magnetometer.registered + in.gpsAssistant.registered + in.gnssProvider.registered +
           in.motionState.registered + in.observer.registered + in.verbenametry.registered +
           in.gyro.registered + in.signalEnvironment.registered + in.stepCount.registered + in.timer;
}

// ---- sensor batches ----

namespace {
// Only selects the log line in checkBatch. The switches there have no default, so a new sensor
// needs a case in both, or its bad batches are dropped without a message.
enum class Sensor { kAccelerometer, kBarometer, kMagnetometer, kRateGyro };
// Batches come whole from the dispatchers; anything else is warned about and dropped. Each sensor's lines
// are literal formats of their own, as log readers match them.
template <class Sample>
bool checkBatch(const Sample* samples, size_t count, unsigned capacity, Sensor sensor) {
    if (!samples || count == 0) {
        switch (sensor) {
        case Sensor::kAccelerometer:
            HERON_LOG("#Warning Heron: encountered empty accelerometer notification");
            break;
        case Sensor::kBarometer:
            HERON_LOG("#Warning Heron: encountered empty barometer notification");
            break;
        case Sensor::kMagnetometer:
            HERON_LOG("#Warning Heron: encountered empty magnetometer notification");
            break;
        case Sensor::kRateGyro:
            HERON_LOG("#Warning Heron: encountered empty rate gyro notification");
            break;
        }
        return false;
    }
    // A batch of exactly capacity samples passes; one sample more and the whole batch is dropped,
    // not cut down to size.
    if (count > capacity) {
        // The formats below use %u, which takes an unsigned int, while size_t is wider on 64-bit
        // platforms.
        const unsigned n = unsigned(count);
        switch (sensor) {
        case Sensor::kAccelerometer:
            HERON_LOG("#Warning Heron: encountered unexpected accelerometer batch size of %u", n);
            break;
        case Sensor::kBarometer:
            HERON_LOG("#Warning Heron: encountered unexpected barometer batch size of %u", n);
            break;
        case Sensor::kMagnetometer:
            HERON_LOG("#Warning Heron: encountered unexpected magnetometer batch size of %u", n);
            break;
        case Sensor::kRateGyro:
            HERON_LOG("#Warning Heron: encountered unexpected rate gyro batch size of %u", n);
            break;
        }
        return false;
    }
    return true;
}
// One capture per batch: its receipt time and the samples in the batch's order.
template <class Message, class Sample, class Convert>
Message batchOf(const Sample* samples, size_t count, double receipt, Convert convert) {
    // The receipt time is that of the batch, not of its samples; the converter fills in each
    // sample separately. If the time is refused, the stamp stays empty and the samples are still
    // recorded. Callers run checkBatch first, so count is at least 1 here.
    Message message;
    ConvertMachAbsoluteTimeToProtobuf(receipt, message.mutable_event_receipt_time());
    for (size_t i = 0; i < count; ++i)
        convert(samples[i], message.add_sample());
    return message;
}
} // namespace

void QJHeronDataCollector::HandleAccelerometerNotification(const QJAccelerometer::Sample* samples,
                                                           size_t count) {
    // Handlers take no lock. They rely on running inside the silo, and this assertion also catches
    // tests that call them directly from elsewhere.
    fUniverse->silo()->assertInside();
    // The batch is checked before the recorder flag, so malformed batches are warned about even
    // when nothing is being recorded.
    if (!checkBatch(samples, count, kSensorBatch, Sensor::kAccelerometer) || !fHCRecorderEnabled)
        return;
    serializer().serializeAccel(
        batchOf<PD::Accel>(samples, count, receiptTime(), ConvertQJAccelerometerSampleToProtobuf));
}

void QJHeronDataCollector::HandleBarometerNotification(const QJPressure::Sample* samples, size_t count) {
    fUniverse->silo()->assertInside();
    if (!checkBatch(samples, count, kBarometerBatch, Sensor::kBarometer) || !fHCRecorderEnabled)
        return;
    serializer().serializeBaro(
        batchOf<PD::Baro>(samples, count, receiptTime(), ConvertQJPressureSampleToProtobuf));
}

void QJHeronDataCollector::HandleMagnetometerNotification(const QJMagnetometer::Sample* samples,
                                                          size_t count) {
    fUniverse->silo()->assertInside();
    if (!checkBatch(samples, count, kSensorBatch, Sensor::kMagnetometer) || !fHCRecorderEnabled)
        return;
    serializer().serializeMagnetometer(
        batchOf<PD::Magnetometer>(samples, count, receiptTime(), ConvertQJMagnetometerSampleToProtobuf));
}

void QJHeronDataCollector::HandleRateGyroNotification(const QJGyro::Sample* samples, size_t count) {
    fUniverse->silo()->assertInside();
    if (!checkBatch(samples, count, kSensorBatch, Sensor::kRateGyro) || !fHCRecorderEnabled)
        return;
    serializer().serializeGyro(
        batchOf<PD::Gyro>(samples, count, receiptTime(), ConvertQJGyroSampleToProtobuf));
}

// ---- notifications ----

void QJHeronDataCollector::HandleLocationNotification(int client,
                                                      const QJLocationProvider_Type::Notification& n,
                                                      const QJLocationProvider_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    // Read before any conversion or lookup, so processing time does not leak into it. The same
    // value also stamps the elevation record, which lets the two records be matched.
    const double receipt = receiptTime();
    if (n != QJLocationProvider_Type::kNotificationLocationUnfiltered || !fHCRecorderEnabled)
        return;
    const QJDaemonLocation location = data.location; // a copy: the record is packed
    PD::Location message;
    ConvertMachAbsoluteTimeToProtobuf(receipt, message.mutable_event_receipt_time());
    message.set_client(client);
    ConvertQJLocationProviderToProtobuf(data, &message);
    serializer().serializeLocation(message);
    // Only GPS and coarse GPS fixes trigger an elevation lookup. Such a fix yields up to two
    // records, the location first and then the terrain.
    const int32_t type = location.type;
    if (type == kQJLocationTypeGPS || type == kQJLocationTypeGPSCoarse)
        SerializeDEMUpdate(receipt, client, location);
}

std::optional<QJHeronDataCollector::DemAltitude>
QJHeronDataCollector::demAltitudeAt(const QJDaemonLocation& location) {
    if (auto source = elevationSourceForTesting())
        return (*source)(location);
    if (!fHCElevationModel)
        return std::nullopt;
    QJDigitalElevationModel::Fix fix = QJDigitalElevationModelEnvironment::fixFor(location);
    auto reliability = QJDigitalElevationModel::ReliabilityIndication(0);
    double undulation = 0;
    // Fills fix and undulation in place, so they hold usable values only after it returns true.
    // The altitude returned is their sum: a ground altitude of 120 and an undulation of -30 give
    // 90.
    if (!fHCElevationModel->getAltitude(fix, reliability, undulation))
        return std::nullopt;
    return DemAltitude{fix.groundAltitude + undulation, fix.groundAltitudeUncertainty, fix.slope,
                       fix.maxAbsSlope};
}

void QJHeronDataCollector::SerializeDEMUpdate(double receipt, int client, const QJDaemonLocation& location) {
    const auto dem = demAltitudeAt(location);
    // A negative uncertainty marks the altitude as invalid and is treated like a missing one; zero
    // is accepted. No record is written then, only a log line with the coordinates marked private.
    if (!dem || dem->uncertainty < 0) {
        HERON_LOG("Heron: Dem unavailable at,lat,%{Private}.8lf,lon,%{Private}.8lf",
                  double(location.coordinate.latitude), double(location.coordinate.longitude));
        return;
    }
    PD::DigitalElevationModel message;
    ConvertMachAbsoluteTimeToProtobuf(receipt, message.mutable_applicable_time());
    ConvertQJDemAltitudeToProtobuf(dem->altitude, dem->uncertainty, dem->slope, dem->maxAbsSlope, 0.0,
                                   &message);
    message.set_client(client);
    serializer().serializeDigitalElevationModel(message);
}

void QJHeronDataCollector::HandleMeasurementNotification(
    int, const QJLocationProvider_Type::Notification& n,
    const QJLocationProvider_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    // The client is also registered for plain locations, which carry no measurement for this
    // record, so the kind is checked before the pointer. Otherwise those would be logged as
    // missing data.
    if (n != QJLocationProvider_Type::kNotificationGnssMeasurementData || !fHCRecorderEnabled)
        return;
    if (!data.gnssMeasurementData) {
        HERON_LOG_ERROR("Heron: missing gnss meas data");
        return;
    }
    PD::MeasurementReportCallbackContents message;
    ConvertQJGnssMeasurementToProtobuf(*data.gnssMeasurementData, &message);
    serializer().serializeMeasurementReport(message);
}

void QJHeronDataCollector::HandleMotionStateNotification(int client,
                                                         const QJMotionState_Type::Notification& n,
                                                         const QJMotionState_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    const double receipt = receiptTime();
    // Notifications of another kind are dropped without a log line, here and in the handlers
    // below, as is everything while the recorder is off.
    if (n != QJMotionState_Type::kNotificationContext || !fHCRecorderEnabled)
        return;
    PD::MotionState message;
    ConvertMachAbsoluteTimeToProtobuf(receipt, message.mutable_event_receipt_time());
    message.set_client(client);
    ConvertQJMotionActivityToProtobuf(data, message.mutable_activity());
    serializer().serializeMotionState(message);
}

void QJHeronDataCollector::HandleMotionStateObserverNotification(
    int client, const QJMotionStateObserver_Type::Notification& n,
    const QJMotionStateObserver_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    const double receipt = receiptTime();
    if (n != QJMotionStateObserver_Type::kNotificationSession || !fHCRecorderEnabled)
        return;
    PD::MotionStateObserver message;
    ConvertMachAbsoluteTimeToProtobuf(receipt, message.mutable_event_receipt_time());
    message.set_client(client);
    // The session goes into a nested message; mutable_workout_update creates it and marks it
    // present, so the converter always has a target to fill.
    ConvertQJWorkoutUpdateToProtobuf(data.session, message.mutable_workout_update());
    serializer().serializeMotionStateObserver(message);
}

void QJHeronDataCollector::HandleVerbenametryNotification(int client, int n, const QJBodyMetrics& metrics) {
    fUniverse->silo()->assertInside();
    const double receipt = receiptTime();
    if (n != QJVerbenametryNotifier_Type::kNotificationBodyMetrics || !fHCRecorderEnabled)
        return;
    PD::Verbenametry message;
    ConvertMachAbsoluteTimeToProtobuf(receipt, message.mutable_event_receipt_time());
    message.set_client(client);
    ConvertQJBodyMetricsToProtobuf(metrics, message.mutable_body_metrics());
    serializer().serializeVerbenametry(message);
}

void QJHeronDataCollector::HandleSignalEnvironmentNotification(int client, int n, int environment) {
    fUniverse->silo()->assertInside();
    const double receipt = receiptTime();
    if (n != QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment || !fHCRecorderEnabled)
        return;
    PD::SignalEnvironment message;
    ConvertMachAbsoluteTimeToProtobuf(receipt, message.mutable_applicable_time());
    // A number the protobuf enum doesn't know leaves the field unset, and the record is still
    // written with its time and client. The cast assumes that the provider and the protobuf enum
    // number their environments alike.
    if (PD::SignalEnvironment_SignalEnvironmentType_IsValid(environment))
        message.set_coarse_signal_environment(PD::SignalEnvironment_SignalEnvironmentType(environment));
    message.set_client(client);
    serializer().serializeSignalEnvironment(message);
}

void QJHeronDataCollector::HandleStepCountNotification(
    int client, const QJStepCountNotifier_Type::Notification& n,
    const QJStepCountNotifier_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    const double receipt = receiptTime();
    if (n != QJStepCountNotifier_Type::kNotificationStepCountEntry || !fHCRecorderEnabled)
        return;
    PD::StepCount message;
    ConvertMachAbsoluteTimeToProtobuf(receipt, message.mutable_event_receipt_time());
    message.set_client(client);
    ConvertQJStepCountEntryToProtobuf(data.entry, message.mutable_step_count_entry());
    serializer().serializeStepCount(message);
}

void QJHeronDataCollector::HandleMapVectorDirectionOfTravelNotification(
    int client, const QJGpsAssistant_Type::Notification& n,
    const QJGpsAssistant_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    const double receipt = receiptTime();
    // Must come before the payload is read: as<> below interprets the data as direction-of-travel
    // assistance, which fits only this kind of notification.
    if (n != QJGpsAssistant_Type::kNotificationDirectionOfTravel || !fHCRecorderEnabled)
        return;
    PD::MapVector message;
    ConvertMachAbsoluteTimeToProtobuf(receipt, message.mutable_event_receipt_time());
    message.set_client(client);
    ConvertQJDirectionOfTravelAssistanceToProtobuf(
        data.as<QJGpsAssistant_Type::DirectionOfTravelAssistance>(), message.mutable_dot_data());
    serializer().serializeMapVector(message);
}

// Writes a record that holds nothing but the time of the tick, so the log shows the collector
// running even when no input delivers.
void QJHeronDataCollector::HandleTimer() {
    fUniverse->silo()->assertInside();
    if (!fHCRecorderEnabled)
        return;
    PD::Timer message;
    ConvertMachAbsoluteTimeToProtobuf(receiptTime(), message.mutable_event_receipt_time());
    serializer().serializeTimer(message);
}
