#pragma once
// QJOrientationNotifier ("QJOrientationNotifier", kinds 0 orientation and 1 accelerometer-only
// orientation): publishes the screen orientation to spectators. With a coprocessor that reports the
// orientation (motion capability 0x40) it forwards the HID orientation events of the edge interface's
// service {0x20, 0x8A} and configures the coprocessor's orientation driver; otherwise it runs
// QJOrientationDetector over the accelerometer and, on larger form factors, the gyro. A first spectator of
// a kind starts a run, the last one of either kind ends it.
//
// Motion thread: the hooks, the sensor and HID callbacks and the driver operations run there; instance()
// may be called from any thread. The case-latch preference and its notification are read at
// construction; while the flag is false the notification is observed, so a later cover is learned.
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Platform/HID/PVHID.h"
#include "Platform/Notify/PVNotify.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <cstdint>
#include <memory>
#include <string>

class HIDDriverInterface;
class QJKeyboardState;
class QJMotionSettings;
class QJOrientationDetector;
template <class T> class CallbackDispatcher;

class QJOrientationNotifier final : public QJMotionNotifier {
public:
    struct Sample {
        double timestamp = 0;
        int32_t orientation = 0;
    };

    // Where a notifier takes its platform from; the process-wide one uses the platform's answers.
    struct Environment {
        unsigned hardware = 0;
        bool coprocessorOrientation = false;
        const QJMotionSettings* settings = nullptr; // null: the motion settings
        QJAccelerometer* accelerometer = nullptr;
        QJGyro* gyro = nullptr;
        QJKeyboardState* keyboard = nullptr;
        QJIoHidInterface* hid = nullptr; // null: the edge interface
    };

    static constexpr const char* kCaseLatchNotification =
        "com.veltrix.homeshell.HasSeenACaseLatchCoverNotification";
    static constexpr uint8_t kConfigurationCommand = 0x04;
    static constexpr uint8_t kKeyboardCommand = 0x05;
    static constexpr uint32_t kDriverChannel = 0x20;

    static QJOrientationNotifier* instance();

    explicit QJOrientationNotifier(const Environment& environment);
    ~QJOrientationNotifier() override;

    // The form factor and the default gyro timeout of a hardware model code.
    static uint8_t formFactorForHardware(unsigned hardware, double& gyroTimeout);

    void startDetection(bool forceAccelOnly);
    void stopDetection();

    static void onAccelerometerData(const QJAccelerometer::Sample* sample, void* context);
    static void onGyroData(const QJGyro::Sample* sample, void* context);
    static void onIohidEvent(void* context, void* refcon, const HIDServiceClientRef& sender,
                             const HIDEventRef& event);
    static void onKeyboardState(const bool* state, void* context);
    void onCoverNotification(const std::string& name);

    // A coprocessor orientation event: type 10, orientation usage 100..106, a sensor time newer than the
    // last. Outside input: anything else is refused with a log line.
    static bool decodeHidOrientation(const HIDEventRef& event, uint64_t lastSensorTime, uint8_t& orientation,
                                     uint64_t& sensorTime);

    void openHidDriverInterface();
    void closeHidDriverInterface();
    void acquireHidDriverInterface();
    void releaseHidDriverInterface();

    // Read by tests.
    uint8_t formFactor() const { return fFormFactor; }
    bool isActive() const { return fActive; }
    bool hasSeenACaseLatchCover() const { return fHasSeenACaseLatchCoverOnce; }
    bool hasDetector() const { return fDetector != nullptr; }
    bool hasGyroDispatcher() const { return fGyroDispatcher != nullptr; }
    bool hasAccelerometerDispatcher() const { return fAccelDispatcher != nullptr; }
    bool driverOpen() const { return fDriver != nullptr; }
    int32_t decimationRate() const { return fDecimationRate; }
    bool observesCaseLatchNotification() const { return fCoverToken != kPVNotifyTokenNone; }

protected:
    void numberOfSpectatorsChanged(int notification, size_t count) override;

private:
    void handleAccelerometer(const QJAccelerometer::Sample& sample);
    void handleGyro(const QJGyro::Sample& sample);
    void handleHidEvent(const HIDEventRef& event);
    void handleKeyboardState(bool state);
    void addGyroDispatcher();
    void sendConfiguration();
    const QJMotionSettings* settings() const;

    Environment fEnvironment;
    uint8_t fFormFactor = 0;
    bool fActive = false;
    bool fHasSeenACaseLatchCoverOnce = false;
    std::unique_ptr<QJOrientationDetector> fDetector;
    std::unique_ptr<CallbackDispatcher<QJAccelerometer::Sample>> fAccelDispatcher;
    std::unique_ptr<CallbackDispatcher<QJGyro::Sample>> fGyroDispatcher;
    float fAccelFrequency = 10;
    float fGyroFrequency = 0;
    int32_t fDecimationCounter = 1;
    int32_t fDecimationRate = 1;
    bool fEnableGyroTimeout = false;
    float fMaxAccelerationVarianceForStability = 0;
    double fOrientationGyroTimeout = 0;
    double fLastMotionTime = -1;
    QJRunningVector3d<float> fStabilityWindow;
    double fFirstAccelCallbackTime;
    double fFirstGyroCallbackTime;
    std::shared_ptr<QJIoHidInterface::Device> fDevice;
    int32_t fDriverOpenCount = 0;
    std::shared_ptr<HIDDriverInterface> fDriver;
    std::unique_ptr<CallbackDispatcher<bool>> fKeyboardDispatcher;
    uint8_t fLastHidOrientation = 0;
    uint64_t fLastHidSensorTime = 0;
    PVNotifyToken fCoverToken = kPVNotifyTokenNone;
    size_t fSpectatorCounts[2] = {0, 0};
};
