#pragma once
// QJWorkoutRecorder: records the motion data of workouts for the research study and hands every finished
// recording to the study uploader (docs/WorkoutRecorder.md). Workout events of the motion-state mediator
// start a recording (a session start, or an escalated prediction) and stop it after a deferred-stop delay
// (or at once on a de-escalation); the data-protection manager tells it whether the device is unlocked,
// and the first unlock since boot makes the publisher. Starts are limited by the server's sampling
// probability and a token bucket kept in the daemon cache; a power assertion is held while recording.
//
// The working directory ("WorkoutRecorderWorkingDirectory", by default "WorkoutRecorder" in the daemon's
// cache directory) is emptied at every start of the service: it must lie below the root (a setting
// elsewhere is refused with an error line and the service stays inactive), is made 0700, and its removal
// never follows a symbolic link.
//
// The working object of the service "QJWorkoutRecorder" (QJWorkoutRecorderAdapter.h); everything runs on
// its universe's silo.
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Motion/Utilities/QJWorkoutRecorderPublisher.h"
#include "Daemon/Motion/Utilities/QJWorkoutRecording.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QJIntersiloUniverse;
class QJMotionSettings;
class QJPowerAssertion;
class QJTimer;

class QJWorkoutRecorder : public QJWorkoutRecordingDelegate, public QJWorkoutRecorderPublisherDelegate {
public:
    static constexpr const char* kRateLimitingCountKey = "QJWorkoutRecorderRateLimitingCount";
    static constexpr const char* kRateLimitingLastUpdateKey = "QJWorkoutRecorderRateLimitingLastUpdate";
    static constexpr const char* kSamplingKey = "WorkoutRecorderRateLimitingSampling";
    static constexpr const char* kPublishedCountKey = "QJWorkoutRecorderPublishedCount";

    // What tests replace: the build kind, the monotonic clock (seconds), the sampling draw in [0, 1), the
    // free bytes of a directory (nothing: unknown) and the sensors.
    struct Environment {
        std::function<bool()> isInternalBuild;
        std::function<double()> monotonicSeconds;
        std::function<double()> samplingDraw;
        std::function<std::optional<uint64_t>(const std::string&)> freeSpace;
        std::function<QJWorkoutRecording::Sources()> sources;
        static Environment platform();
    };

    QJWorkoutRecorder(std::shared_ptr<QJIntersiloUniverse> universe, const QJMotionSettings* settings = nullptr,
                      Environment environment = Environment::platform());
    ~QJWorkoutRecorder() override;
    QJWorkoutRecorder(const QJWorkoutRecorder&) = delete;
    QJWorkoutRecorder& operator=(const QJWorkoutRecorder&) = delete;

    static bool isSupported(const QJMotionSettings* settings = nullptr);

    void beginService();
    void endService();

    QJWorkoutRecorderPublisher* publisher() const { return fPublisher.get(); }

    void onDataProtectionNotification(int32_t notification, const QJDataProtectionManager_Type::NotificationData& data);
    void onMotionStateMediatorNotification(int32_t notification,
                                           const QJMotionStateMediator_Type::NotificationData& data);

    // Delegates.
    void handleResponse(const PVDictionaryRef& configuration) override;
    std::shared_ptr<QJIntersiloUniverse> publisherUniverse() override { return fUniverse; }
    std::shared_ptr<QJIntersiloUniverse> recordingUniverse() override { return fUniverse; }

    void startRecording();
    void stopRecordingShouldPublish(bool publish);
    void publishRecording();
    void scheduleStop();
    void cancelDeferredStopTimer();
    void onDeferredStopTimerShouldPublish(bool publish);
    bool acquireToken();
    bool createWorkingDirectory();
    bool workingDirectoryHasSufficientFreeSpace();

    // ---- for tests ----
    QJWorkoutRecording* recording() const { return fRecording.get(); }
    const std::string& workingDirectory() const { return fWorkingDirectory; }
    bool isPowerAssertionTaken() const;
    bool isDeferredStopArmed() const { return fDeferredStopTimer != nullptr; }
    bool isDeviceUnlocked() const { return fDeviceUnlocked; }
    // The directory the settings name (below the root), or nothing with the reason.
    std::optional<std::string> workingDirectoryPath(std::string* error) const;

private:
    bool internalBuild() const;

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    const QJMotionSettings* fSettings;
    std::shared_ptr<const QJMotionSettings> fHeldSettings;
    Environment fEnvironment;
    std::string fWorkingDirectory;
    bool fDeviceUnlocked = false;
    std::shared_ptr<QJWorkoutRecorderPublisher> fPublisher;
    std::unique_ptr<QJDataProtectionManager_Type::Client> fDataProtectionClient;
    std::array<uint8_t, 16> fWorkoutSession{};
    std::shared_ptr<QJTimer> fDeferredStopTimer;
    std::unique_ptr<QJMotionStateMediator_Type::Client> fMotionStateMediatorClient;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    std::unique_ptr<QJWorkoutRecording> fRecording;
};
