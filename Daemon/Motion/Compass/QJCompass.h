#pragma once
// QJCompass: the motion notifier of compass samples (one per process, instance()). Notification 0 carries
// QJCompass_Type::Sample, notification 1 one boolean byte, compassHasAlignedToStableField, when it changes
// (the legacy variant's alignment; publishAlignedToStableField hands it over). The variant is
// chosen once by the motion capabilities: the coprocessor's fast path (bit 0x20), its device-motion
// service (0x8), else the magnetometer-computing QJCompass6 when a magnetometer exists (instance() is null
// without one).
//
// The base runs the life cycle: the first positive client interval of notification 0 registers with the
// geomagnetic model provider and starts the variant; the last client stops it. A connected keyboard,
// an opened cover and (on some platforms) charging disturb the magnetometer: they reset the
// coprocessor's compass, and a cover opening restarts a running compass 3 s later.
//
// Motion thread: the hooks, start and stop, the dispatchers and the restart timer.
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

class QJMotionSettings;

#include <cstdint>
#include <memory>

namespace QJCompass_Type {
// One compass sample, copied byte for byte to the dispatchers.
struct Sample {
    double timestamp = 0; // seconds on the sensor time base
    QJMotionTypeCompass compass;
    float coprocessorValue = -1;
    float rotationMagnitude = 0; // rad/s
    bool hasGeomagneticModel = false;
};
} // namespace QJCompass_Type

class QJCompass : public QJMotionNotifier {
public:
    static constexpr int kNotificationSample = 0;
    static constexpr int kNotificationAlignedToStableField = 1;
    static constexpr double kCoverAttachedSpan = 432000; // 5 days
    static constexpr double kCoverRestartDelay = 3;
    static constexpr double kRecentKeyboardSpan = 1800;

    // Null without a coprocessor compass (and without the magnetometer variant). Any thread.
    static QJCompass* instance();
    // The heading accuracy (degrees) of a reported accuracy a and a horizontal field strength h: -1 stays
    // -1; with the correction a += asin(5 / h) in degrees (180 when h <= 0); then 5 * ceil(a / 5) within
    // 10 .. 180, and 180 for what is no number (0 < h < 5 with the correction, or a reported NaN). The
    // coprocessor-fused fusion services decode their heading accuracy with it too. Any thread.
    static float headingAccuracy(float a, float h, bool corrected);
    // Whether the running compass corrects its heading accuracy (a coprocessor compass with a cover
    // attached): the coprocessor-fused fusion services decode with the same correction. Asks the compass
    // already made (or the test's), never makes one. Any thread.
    static bool headingAccuracyCorrected();
    // Tests: while active, instance() answers this object (null: no compass).
    static void setInstanceForTesting(QJCompass* compass, bool active = true);
    // A new compass of the variant the motion capabilities call for (instance() makes it once); null
    // without one. Motion thread.
    static QJCompass* create();

    ~QJCompass() override;

    // 2 while a keyboard is connected, 1 when it left within the last 1800 s, else 0.
    int keyboardState() const;
    bool isCoverAttached() const;
    bool keyboardRequiresCompassReset() const;
    // Records a keyboard change: the coprocessor's compass is reset and the time is stored.
    void updateKeyboardState(bool connected, bool force);
    void onCoverState(bool open);
    void onBatteryChargerConnected(bool connected);
    // A geomagnetic model record, on the motion thread.
    void onGeomagneticModel(const QJGeomagneticModelProvider_Type::NotificationData& data);
    void startCompass();

    virtual void start(bool coverAttached);
    // The correction flag of headingAccuracy for this compass's own reports; none in the base.
    virtual bool correctsHeadingAccuracy() const { return false; }
    virtual void stop();
    virtual void referenceAttitudeChanged(bool changed, const float vector[3]);
    virtual void setGeomagneticModel(const QJGeomagneticModelProvider_Type::NotificationData& data);

    // The 9-axis fusion's corrected field (1, x, y, z).
    struct CorrectedField {
        int32_t flag = 0;
        float x = 0, y = 0, z = 0;
    };

    // Hands compassHasAlignedToStableField to notification 1's dispatchers on the motion thread.
    void publishAlignedToStableField(bool aligned);
    // The 9-axis fusion's corrected field (1, x, y, z): kept, and handed to referenceAttitudeChanged
    // (the legacy variant's calculator takes it; the coprocessor variants ignore it). Motion thread.
    void setCorrectedField(int32_t flag, float x, float y, float z);
    CorrectedField correctedField() const;

    // Motion thread; diagnostics and tests.
    bool hasGeomagneticModel() const { return fHasGeomagneticModel; }
    bool isUpdating() const { return fUpdating; }
    bool isCoverRestartPending() const { return fCoverRestartPending; }
    double lastKeyboardDisconnect() const { return fLastKeyboardDisconnect; }
    double lastCoverStateChange() const { return fLastCoverStateChange; }
    int32_t keyboardStateChangeCount() const { return fKeyboardStateChangeCount; }
    bool logsCompass() const { return fLogCompass; }
    // Tests of the variants made without settings of their own ("LogCompass").
    void setLogCompassForTesting(bool on) { fLogCompass = on; }

protected:
    // runningInDaemon: the process is the daemon (keyboard, charging and cover persistence); settings:
    // where the compass settings are read (null: the motion settings).
    explicit QJCompass(bool runningInDaemon, const QJMotionSettings* settings = nullptr);
    PVTimeInterval minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) override;
    void resetCoprocessorCompass();

    bool fHasGeomagneticModel = false;
    bool fLogCompass = false;

private:
    struct Links;
    void onCoverRestartTimer();

    double fSampleInterval;
    double fLastKeyboardDisconnect = -1.7976931348623157e308;
    int32_t fKeyboardStateChangeCount = 0;
    bool fRunningInVantaged;
    bool fUpdating = false;
    PVRunLoopTimerRef fCoverRestartTimer;
    bool fCoverRestartPending = false;
    double fLastCoverStateChange = 0;
    bool fForceCoverAttachSet = false;
    bool fForceCoverAttach = false;
    bool fKeyboardConnected = false;
    bool fCharging = false;
    std::unique_ptr<Links> fLinks;
    CorrectedField fCorrectedField;
};
