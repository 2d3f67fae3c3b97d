#pragma once
// QJGnssDeviceFacade: the one interface through which the GNSS controller drives the device's GNSS
// engine. The controller creates one device with create() and calls it only on its own serial queue; the
// device answers only through the callbacks given at creation, on that same queue. The facade also holds
// what every implementation shares: the session record, the diagnostics kept across sessions and the
// callback helpers.
//
// Implementations: QJGnssDaemonDevice (the engine behind the GNSS daemon), QJZephyrController (the
// baseband-integrated engine, on the other known watch hardware; Zephyr/QJZephyrController.h) and
// QJGnssUnknownDevice (no engine this program knows: every operation logs and does nothing). create()
// is in its own library, qj_gnss_device_factory, above all three.
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/GPS/Device/QJGnssAssistanceFile.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/GPS/satd/GnssConvert.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochRecords.h"
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Time/PVTime.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Declarations suffice for these two because the header handles them through shared_ptr, which
// accepts an incomplete type. Code that calls their members has to include the full definitions.
class PVDispatchQueue;
class PVDispatchGroup;
namespace QJTelephonyService_Type {
class Notification;
struct NotificationData;
} // namespace QJTelephonyService_Type
namespace QJSignalEnvironmentProvider_Type {
// The fixed underlying type lets the enum be passed by value without its enumerators. It must
// match the type in the full definition, or the two declarations conflict.
enum SignalEnvironmentType : int32_t;
}
using PVDispatchQueueRef = std::shared_ptr<PVDispatchQueue>;

namespace Emergency {
// Naming an incomplete type in a std::function signature is allowed, so EmergencyMTXCallback
// compiles with this alone. Code that calls the callback or wraps a lambda in it needs the
// complete type.
struct QJEmergencySessionReport; // Daemon/Positioning/Emergency/QJEmergencySessionReport.h
}

class QJGnssDeviceFacade {
public:
    // The values serve as keys of the event callback map. A client may register any subset, since
    // notifying an event without a callback does nothing.
    enum QJGnssDeviceEvent : int32_t {
        DeviceDisconnect = 0,
        DeviceConnect = 1,
        ApSleep = 2,
        ApWake = 3,
        NilrBegin = 4,
        NilrEnd = 5,
    };
    // A default-constructed context has mode 0, which is normal operation, and fB13 false.
    // Contexts are passed by const reference, so a device that needs one after the call has to
    // keep its own copy.
    struct DeviceOperatingContext_t {
        int32_t mode = 0; // 0 kNormal, 20 kPedestrianDutyCycling
        bool fB13 = false;
    };

    using EventCallback = std::function<void()>;
    using LocationEventCallback = std::function<void(std::vector<GNSS::PerEpochData>)>;
    using MeasurementEventCallback = std::function<void(gnss::MeasurementData&&)>;
    using SleepCallback = std::function<void(std::shared_ptr<PVDispatchGroup>)>;
    using WattloggingCallback = std::function<void(GNSS::PwrMeasurement)>;
    using EmergencyMTXCallback = std::function<void(Emergency::QJEmergencySessionReport)>;
    using TimeTransferStateCallback = std::function<void(bool)>;
    using TimeTransferCallback = std::function<void(GNSS::TimeTransferPulseTime)>;

    // The caller owns the returned device. The event map is taken by rvalue reference, so it has
    // to be handed over with std::move or as a temporary. The queue goes to this function but not
    // to the facade's constructor, and the facade has no member for it, so an implementation that
    // needs the queue must hold it itself.
    static std::unique_ptr<QJGnssDeviceFacade>
    create(PVDispatchQueueRef queue, std::map<QJGnssDeviceEvent, EventCallback>&& events,
           LocationEventCallback location, MeasurementEventCallback measurement, SleepCallback sleep,
           WattloggingCallback wattlogging, EmergencyMTXCallback emergencyMTX, bool isSimulatorMode,
           bool isConformanceMode);

    // Leaves the callbacks empty and the mode flags false. QJGnssUnknownDevice is built this way,
    // which is why the callbacks given to create() have no place in it.
    QJGnssDeviceFacade() = default;
    QJGnssDeviceFacade(std::map<QJGnssDeviceEvent, EventCallback>&& events, LocationEventCallback location,
                       MeasurementEventCallback measurement, SleepCallback sleep,
                       WattloggingCallback wattlogging, EmergencyMTXCallback emergencyMTX,
                       bool isSimulatorMode, bool isConformanceMode);

    using AssistanceFileCallback = std::function<void(AssistanceFileInjectionResponse)>;
    using FileInfo = std::unique_ptr<QJGnssAssistanceFile>;

    virtual void injectTimeAssistance(PVAbsoluteTime time, PVTimeInterval uncertainty) = 0;
    // Virtual because the device is held as a unique_ptr to this base; deleting it through that
    // pointer must run the implementation's destructor.
    virtual ~QJGnssDeviceFacade();
    virtual void start(const DeviceOperatingContext_t& context) = 0;
    virtual void stop() = 0;
    virtual void shutdown() = 0;
    // Both arguments have the same type, so swapping the old and the new context would compile
    // without complaint. Keep the order: old first, new second.
    virtual bool isRestartRequired(const DeviceOperatingContext_t& oldContext,
                                   const DeviceOperatingContext_t& newContext) = 0;
    virtual void engage() = 0;
    virtual void disengage() = 0;
    // The result is an owning pointer and can be null, as it is from the unknown device, so test
    // it before use. The same holds for the simulator and RTI variants.
    virtual FileInfo getAssistanceFileInfo() const = 0;
    virtual FileInfo getSimulatorAssistanceFileInfo() const = 0;
    // The result has to be checked as well as the callback: an implementation may return false and
    // never call done, as the unknown device does. The path is passed by value, so the callee has
    // its own string.
    virtual bool injectAssistanceFile(std::string path, AssistanceFileCallback done) = 0;
    virtual void injectAssistanceMapVector(QJGpsAssistant_Type::DirectionOfTravelAssistance assistance) = 0;
    virtual void injectMapMatchedPosition(QJGpsAssistant_Type::MapMatchedPositionAssistance assistance) = 0;
    virtual void injectAssistanceMotion(QJMotionActivity activity) = 0;
    virtual void injectAssistancePedometerSpeed(const QJGNSSPedometerAssistanceCommand& command) = 0;
    virtual void
    injectAssistancePedometerSpeedConstraint(const QJGNSSPedometerConstraintAssistanceCommand& command) = 0;
    virtual void injectAssistanceSignalEnv(QJSignalEnvironmentProvider_Type::SignalEnvironmentType type) = 0;
    virtual void injectAssistanceDem(GNSS::ReliabilityIndication reliability,
                                     const GNSS::DaemonLocation& location, double undulation) = 0;
    virtual void injectRawPressure(const GNSS::RawPressureSampleVector& samples) = 0;
    virtual void injectRawSensorSamples(const GNSS::RawSensorSampleVector& samples) = 0;
    virtual void injectAssistanceScheduledDwell(const QJScheduledDwellCommand& command) = 0;
    virtual void injectTBF(const QJGnssTBFCommand& command) = 0;
    virtual FileInfo getRtiFileInfo() const = 0;
    virtual bool injectRtiFile(std::string path) = 0;
    // Results come back through the two reference arguments and there is no success value.
    // Initialize both first, because an implementation may leave them untouched.
    virtual void getGnssContent(PVTimeInterval& time, gnss::GnssContent& content) const = 0;
    virtual void injectPositionAssistance(const QJGnssPositionAssistanceData& assistance) = 0;
    // Takes its callbacks here rather than at creation, so they belong to one transfer. An
    // implementation can store them with setTimeTransferCallbacks and drop them with
    // clearTimeTransferCallbacks, which sends a last false to the state callback.
    virtual void startTimeTransfer(TimeTransferStateCallback state, TimeTransferCallback pulse) = 0;
    virtual void stopTimeTransfer() = 0;
    virtual void timeTransferPulse() = 0;
    virtual void sendAllowGnssDwellDutyCycling(bool allowed) = 0;
    virtual void enableLocationServices() = 0;
    virtual void disableLocationServices() = 0;
    virtual void resetPrivacyInfo() = 0;
    virtual void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                         const QJTelephonyService_Type::NotificationData& data) = 0;
    virtual void startEmergencyPreemptiveSession(const DeviceOperatingContext_t& context) = 0;
    virtual void stopEmergencyPreemptiveSession() = 0;
    virtual void handleEmergencyStateChange(QJEmergencyController::EmergencyState state) = 0;
    virtual void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                               QJEmergencyController::SettingsChangedReason reason) = 0;
    virtual void handleNilrLockoutStatus(const bool locked) = 0;
    virtual void allowLocalClientsInEmergency(const bool allowed) = 0;
    virtual void resetControlPlaneStatus() = 0;
    // Read the report only after a true result; the unknown device returns false without writing
    // to it.
    virtual bool getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) = 0;

    // This record and the diagnostics and exception fields below are public, so the owner and the
    // implementation reach them directly. The facade's own helpers neither update nor reset them.
    GNSS::GnssSessionData fSessionData;
    GNSS::PersistentDiagnostics fPersistentDiagnostics;
    int32_t fExceptionCategory = 0;
    int32_t fExceptionPayload = -1;
    int32_t fExceptionCount = 0;

protected:
    // The overloads are chosen by argument type: an event value, a dispatch group or a pulse time.
    // They call the client directly on the current thread, so a device must already be on the
    // queue where the client expects its callbacks.
    void notifyClient(QJGnssDeviceEvent event);
    void notifyClient(const std::shared_ptr<PVDispatchGroup>& group);
    void notifyClient(const GNSS::TimeTransferPulseTime& pulse);
    // Passes the flag on unchanged and does not remember it, so two calls with true reach the
    // client twice. A device that wants to report changes alone must compare states itself.
    void notifyClientTimeTransferState(bool active);
    void setTimeTransferCallbacks(TimeTransferStateCallback state, TimeTransferCallback pulse);
    // Can be called when nothing is installed. The state callback runs inside this call, while
    // both callbacks are still stored.
    void clearTimeTransferCallbacks();
    // The first position assistance after construction, or after a device re-arms the flag, is logged
    // in full; later ones are not.
    void logPositionAssistanceOnce(const QJGnssPositionAssistanceData& assistance);

    // May hold empty callbacks as well as missing keys, because a lookup in notifyClient adds an
    // entry. The presence of a key therefore does not show that the client registered for that
    // event.
    std::map<QJGnssDeviceEvent, EventCallback> fEventCallbacks;
    // Has no notify helper, like the measurement, wattlogging and emergency callbacks, so an
    // implementation that calls one of these directly must first test that it is set. The epochs
    // are taken as a vector by value, which lets the sender move them in.
    LocationEventCallback fLocationEventCallback;
    // Takes an rvalue reference, so the sender gives up the data and should not rely on its
    // contents after the call.
    MeasurementEventCallback fMeasurementEventCallback;
    SleepCallback fSleepCallback;
    // This and the pulse callback are set and cleared as a pair. Empty means that no client is
    // listening for time transfer.
    TimeTransferStateCallback fTimeTransferStateCallback;
    TimeTransferCallback fTimeTransferCallback;
    WattloggingCallback fWattloggingCallback;
    EmergencyMTXCallback fEmergencyMTXCallback;
    bool fIsSimulatorMode = false;
    bool fIsConformanceMode = false;
    // Starts true so that the first assistance is logged. Setting it to true again gives exactly
    // one more logged entry.
    bool fLogNextPositionAssistance = true;
};

// No GNSS engine this program knows: every operation logs and changes nothing.
class QJGnssUnknownDevice : public QJGnssDeviceFacade {
public:
    // Logs a fault on creation, so the log shows that this device was chosen even if no operation
    // is ever requested.
    QJGnssUnknownDevice();
    void injectTimeAssistance(PVAbsoluteTime time, PVTimeInterval uncertainty) override;
    void start(const DeviceOperatingContext_t& context) override;
    void stop() override;
    // Empty, so shutting down leaves no log entry, in contrast to start and stop. There is nothing
    // to release, as the class adds no members of its own.
    void shutdown() override {}
    bool isRestartRequired(const DeviceOperatingContext_t& oldContext,
                           const DeviceOperatingContext_t& newContext) override;
    void engage() override;
    void disengage() override;
    // The null pointer becomes an empty unique_ptr, meaning there is no file to describe. This
    // query and the two like it are answered without a log entry.
    FileInfo getAssistanceFileInfo() const override { return nullptr; }
    FileInfo getSimulatorAssistanceFileInfo() const override { return nullptr; }
    // Returns false and ignores done.
    bool injectAssistanceFile(std::string path, AssistanceFileCallback done) override;
    void injectAssistanceMapVector(QJGpsAssistant_Type::DirectionOfTravelAssistance assistance) override;
    void injectMapMatchedPosition(QJGpsAssistant_Type::MapMatchedPositionAssistance assistance) override;
    void injectAssistanceMotion(QJMotionActivity activity) override;
    void injectAssistancePedometerSpeed(const QJGNSSPedometerAssistanceCommand& command) override;
    void injectAssistancePedometerSpeedConstraint(
        const QJGNSSPedometerConstraintAssistanceCommand& command) override;
    void injectAssistanceSignalEnv(QJSignalEnvironmentProvider_Type::SignalEnvironmentType type) override;
    void injectAssistanceDem(GNSS::ReliabilityIndication reliability, const GNSS::DaemonLocation& location,
                             double undulation) override;
    void injectRawPressure(const GNSS::RawPressureSampleVector& samples) override;
    void injectRawSensorSamples(const GNSS::RawSensorSampleVector& samples) override;
    void injectAssistanceScheduledDwell(const QJScheduledDwellCommand& command) override;
    void injectTBF(const QJGnssTBFCommand& command) override;
    FileInfo getRtiFileInfo() const override { return nullptr; }
    bool injectRtiFile(std::string path) override;
    void getGnssContent(PVTimeInterval& time, gnss::GnssContent& content) const override;
    void injectPositionAssistance(const QJGnssPositionAssistanceData& assistance) override;
    // Neither callback is kept, so a later stopTimeTransfer has no one to notify and just logs.
    void startTimeTransfer(TimeTransferStateCallback state, TimeTransferCallback pulse) override;
    void stopTimeTransfer() override;
    void timeTransferPulse() override;
    void sendAllowGnssDwellDutyCycling(bool allowed) override;
    void enableLocationServices() override;
    void disableLocationServices() override;
    void resetPrivacyInfo() override;
    void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                 const QJTelephonyService_Type::NotificationData& data) override;
    void startEmergencyPreemptiveSession(const DeviceOperatingContext_t& context) override;
    void stopEmergencyPreemptiveSession() override;
    void handleEmergencyStateChange(QJEmergencyController::EmergencyState state) override;
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       QJEmergencyController::SettingsChangedReason reason) override;
    void handleNilrLockoutStatus(const bool locked) override;
    void allowLocalClientsInEmergency(const bool allowed) override;
    void resetControlPlaneStatus() override;
    bool getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) override;
};
