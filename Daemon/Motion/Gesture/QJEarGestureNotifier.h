#pragma once
// QJEarGestureNotifier: the watch raised to the ear. A wrist gesture named "Ear..." (QJGestureNotifier)
// that coincides with the proximity sensor detecting an object, then a plausible end pose, publishes
// notification 0 {name, kind 0}; within 3 s an unlikely pose or high dynamics publish a cancellation
// {kind 1}. Detection runs while enabled ("EnableEarGesture", else the platform's gesture provider bit),
// with spectators (the ear-gesture client manager), and unless the screen is blanked and the device
// locked. Proximity modes asked of the sensor: 12 while waiting, 2 once a gesture began, 0 when stopped.
// Motion thread only.
#include "Daemon/Motion/Gesture/QJGestureNotifier.h"
#include "Juniper/Math/JXStatistics.h"
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/Notifiers/QJProximityNotifier.h"

#include <cstdint>
#include <memory>
#include <string>

class QJIntersiloUniverse;
class QJMotionSettings;
class PVRunLoopTimer;

class QJEarGestureNotifier : public QJMotionNotifier {
public:
    static constexpr size_t kNameLength = 16;
    struct NotificationData {
        char prototypeName[kNameLength] = {}; // terminated only when shorter than 16
        int32_t kind = 0;                     // 0 gesture detected, 1 gesture cancelled
    };
    // The same record under the name its subscribers use.
    using JXEarGestureData = NotificationData;
    enum State : int32_t { WaitingForMotion = 0, WaitingForProx = 1, Ready = 2, Sent = 3 };
    static const char* stateName(int32_t state);

    static QJEarGestureNotifier* instance();
    // Adds 1 to "com.veltrix.Kinetra.EarGesture.<event>".
    static void addAnalyticsCount(const std::string& event);

    struct Sources {
        QJMotionNotifier* gestures = nullptr;      // the wrist gesture notifier when null
        QJMotionNotifier* proximity = nullptr;     // the proximity notifier when null
        QJMotionNotifier* accelerometer = nullptr; // the accelerometer when null
    };
    // settings: the motion settings when null; universe: the motion core's shared one when null.
    QJEarGestureNotifier();
    explicit QJEarGestureNotifier(Sources sources, std::shared_ptr<const QJMotionSettings> settings = nullptr,
                                  std::shared_ptr<QJIntersiloUniverse> universe = nullptr);
    ~QJEarGestureNotifier() override;

    void startDetectingGestures();
    void stopDetectingGestures();
    void onDaemonStatusNotification(int32_t notification, uint8_t value);
    void onGestureNotification(const QJGestureNotifier::NotificationData& gesture);
    void onProx(const QJProximityNotifier::Sample& sample);
    void onTimer();
    void onAccelerometerSample(const QJAccelerometer::Sample& sample);

    // Motion thread; tests.
    bool enabled() const { return fEnabled; }
    bool ignoreProx() const { return fIgnoreProx; }
    bool logProx() const { return fLogProx; }
    double maxProxBeforeMotionInterval() const { return fMaxProxBeforeMotion; }
    double maxMotionBeforeProxInterval() const { return fMaxMotionBeforeProx; }
    int32_t state() const { return fState; }
    bool detecting() const { return fGestureDispatcher != nullptr; }
    double timerFireDate() const; // the largest date when parked or absent

protected:
    void numberOfSpectatorsChanged(int notification, size_t count) override;

private:
    struct Links;
    void hasBlankedScreenOrIsLockedUpdated();
    void setProxMode(int32_t mode, const char* name);
    void parkTimer();
    void becomeReady();
    void checkEndPoseInReadyState(const QJAccelerometer::Sample& sample);
    void detectCancelAfterSend(const QJAccelerometer::Sample& sample);
    void publish(int32_t kind);

    Sources fSources;
    bool fEnabled = false;
    bool fIgnoreProx = false;
    bool fLogProx = true;
    double fMaxProxBeforeMotion = 0.45;
    double fMaxMotionBeforeProx = 0.215;
    bool fActive = true;
    bool fScreenBlanked = false;
    bool fLocked = false;
    int32_t fState = WaitingForMotion;
    bool fProxNear = false;
    double fProxTime = -1;
    double fMotionTime = -1;
    double fSentTime = -1;
    double fFailStart = -1;
    std::string fGestureName;
    JXVector3LowPass fGravity{0.28346872f};
    QJRunningVector3d<float> fMotion{50};
    std::shared_ptr<PVRunLoopTimer> fTimer;
    std::unique_ptr<CallbackDispatcher<QJGestureNotifier::NotificationData>> fGestureDispatcher;
    std::unique_ptr<CallbackDispatcher<QJProximityNotifier::Sample>> fProxDispatcher;
    std::unique_ptr<CallbackDispatcher<QJAccelerometer::Sample>> fAccelerometerDispatcher;
    std::unique_ptr<Links> fLinks;
};
