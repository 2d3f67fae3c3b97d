#pragma once
// QJGestureNotifier: wrist gestures recognised in the accelerometer stream by matching it against the
// gesture prototypes (QJPrototypeSet), published as notification 0 to its spectators (the ear gesture
// notifier). It samples only while it has spectators and, unless
// "GestureRecognitionEnableDynamicAccelerometerRate" is false, only while the resting notifier reports
// the device not at rest. Without a chosen classifier it loads "EarGesture_Prototypes_Voxa_1".
// Motion thread only; instance() and setGestureClassifier from any thread.
#include "Daemon/Motion/Gesture/QJPrototypeSet.h"
#include "Daemon/Motion/Gesture/QJRestingNotifier.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <memory>
#include <string>

class QJMotionSettings;

class QJGestureNotifier : public QJMotionNotifier {
public:
    static constexpr size_t kNameLength = 16;
    struct NotificationData {
        char name[kNameLength] = {}; // cut at 16 characters; terminated only when shorter
        float maxDistance = 0;
        float cost = 0;
        double duration = 0;
        double timestamp = 0;
    };
    // The name of a notification: at most 16 characters, never read past the field.
    static std::string nameOf(const NotificationData& data);
    static void setName(NotificationData& data, const std::string& name);

    static QJGestureNotifier* instance();

    // accelerometer and resting: the process's when null; settings: the motion settings when null;
    // prototypeDirectory: Resources/Motion when empty.
    QJGestureNotifier(QJMotionNotifier* accelerometer = nullptr, QJMotionNotifier* resting = nullptr,
                      std::shared_ptr<const QJMotionSettings> settings = nullptr,
                      std::string prototypeDirectory = {});
    ~QJGestureNotifier() override;

    // The prototypes of "<directory>/<name>.dat", in place of the ones before.
    void setGestureClassifier(const std::string& name);
    void startDetectingGestures();
    void stopDetectingGestures();

    bool sampling() const { return fAccelerometerAdded; }
    bool detecting() const { return fAccelerometerDispatcher != nullptr; }
    const QJPrototypeSet* prototypeSet() const { return fPrototypeSet.get(); }
    double accelerometerInterval() const { return fAccelerometerInterval; }
    bool dynamicAccelerometerRate() const { return fDynamicAccelerometerRate; }

    void onRestingState(bool resting);
    void onSample(const QJAccelerometer::Sample& sample);

protected:
    void numberOfSpectatorsChanged(int notification, size_t count) override;

private:
    void addAccelerometer();
    void removeAccelerometer();

    QJMotionNotifier* fAccelerometer;
    QJMotionNotifier* fResting;
    std::string fDirectory;
    std::unique_ptr<QJPrototypeSet> fPrototypeSet;
    double fAccelerometerInterval = 0.02;
    std::unique_ptr<QJAccelerometerIntegrationSamplingDispatcher> fAccelerometerDispatcher;
    std::unique_ptr<CallbackDispatcher<QJRestingNotifier::State>> fRestingDispatcher;
    bool fDynamicAccelerometerRate = true;
    bool fAccelerometerAdded = false;
};
