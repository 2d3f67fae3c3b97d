#pragma once
// QJWorkoutRecording: one recorded workout for the research study. Between start and stop it listens to
// the motion sensors (accelerometer, device motion, barometer), the heart-rate, odometer, watch
// orientation, calorimetry, motion-state mediator and Wi-Fi services and three health-store queries, and
// writes each delivery as one motion-sensor log item through its own rotating writer manager
// ("recording_<ns>.msl" files) into a directory of its own, named by a random UUID, below the working
// directory its owner gives.
//
// Privacy before anything reaches a file: absolute times are shifted by an offset drawn once per
// recording (uniform in ["WorkoutRecorderTimeIntervalOffsetMin", ...Max], 0 stays 0), elevations are
// written relative to the first non-zero one seen, pressure is shifted by an offset in [0, 200], and
// access points are written as per-recording index numbers. Both offsets come from the system's
// non-deterministic source, so that no two recordings share them.
//
// Made, used and destroyed on the owner's silo; every delivery comes back there.
#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldNotifier_Type.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifier_Type.h"
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifier_Type.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Health/PVHealthStore.h"
#include "Shared/Motion/Msl/JXMslWorkoutRecorder.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJDeviceMotion.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QJIntersiloUniverse;
class QJMotionSettings;
class QJWifiServiceProtocol;
class QJLegacyFileManager;
namespace JXMsl {
class Item;
template <class FileManager> class WriterManager;
}

// What a recording asks of its owner: the universe of the owner's silo (its vendor finds the services).
class QJWorkoutRecordingDelegate {
public:
    virtual ~QJWorkoutRecordingDelegate() = default;
    virtual std::shared_ptr<QJIntersiloUniverse> recordingUniverse() = 0;
};

// The sensor notifiers a recording listens to; null where the platform lacks one.
struct QJWorkoutRecordingSources {
    QJAccelerometer* accelerometer = nullptr;
    QJDeviceMotion* deviceMotion = nullptr;
    QJPressure* pressure = nullptr;
    static QJWorkoutRecordingSources platform();
};

class QJWorkoutRecording {
public:
    using Sources = QJWorkoutRecordingSources;
    // The watch's wrist and crown settings.
    struct WristaraOrientation {
        int32_t fWrist = 2;
        int32_t fCrown = 2;
    };

    // Reads the creation-time settings (null: the motion settings) and draws the offsets.
    QJWorkoutRecording(QJWorkoutRecordingDelegate* delegate, const QJMotionSettings* settings = nullptr,
                       Sources sources = Sources());
    ~QJWorkoutRecording();
    QJWorkoutRecording(const QJWorkoutRecording&) = delete;
    QJWorkoutRecording& operator=(const QJWorkoutRecording&) = delete;

    // Makes the recording's directory below workingDirectory and opens the writer; false when either fails.
    bool start(const std::string& workingDirectory);
    // Writes the closing records, ends the writer and removes every listener.
    void stop();
    // Deletes the recording's directory (never following a link).
    void cleanup();

    // The stored times with the time offset applied (0 until set).
    double startTime() const;
    double stopTime() const;
    PVDictionaryRef metadata() const;
    // The recording's ".msl" files (full paths), sorted; empty without a directory.
    std::vector<std::string> recordingURLs() const;

    double makeSafeAbsoluteTime(double t) const;
    double makeSafeAbsoluteElevation(double e);

    // Deliveries (the owner's silo).
    void onAccelerometerData(const QJAccelerometer::Sample& sample);
    void onDeviceMotionData(const QJDeviceMotion::Sample& sample);
    void onPressureData(const QJPressure::Sample& sample);
    void onMarigoldNotification(int32_t notification, const QJMarigoldNotifier_Type::NotificationData& data);
    void onOdometerNotification(int32_t notification, const QJOdometerNotifier_Type::NotificationData& data);
    void onWatchOrientationNotification(int32_t notification,
                                        const QJWatchOrientationSettingsNotifier_Type::NotificationData& data);
    void onVerbenametryNotification(int32_t notification, const QJVerbenametryNotifier_Type::NotificationData& data);
    void onMotionStateMediatorNotification(int32_t notification,
                                           const QJMotionStateMediator_Type::NotificationData& data);
    void onWifiScanNotification(int32_t notification);
    void onWifiScanResult(const QJWifiService_Type::ScanResult* result);
    // The health store's answers, already on the silo.
    void onSampleQueryResult(const std::string& type, const PVHealthStore::SampleQuery& result);
    void onWorkoutQueryResult(const PVHealthStore::WorkoutQuery& result);

    static QJBodyMetrics defaultBodyMetrics();

    // ---- for tests ----
    const std::string& directory() const { return fWorkingDirectory; }
    double privacyTimeOffset() const { return fPrivacyTimeOffset; }
    float privacyPressureOffset() const { return fPrivacyPressureOffset; }
    size_t wifiLookupTableSize() const { return fWifiLookupTable.size(); }
    size_t runningHealthQueries() const { return fVitaraQueries.size(); }
    bool isWriterOpen() const;

private:
    bool setWorkingDirectory(const std::string& parent);
    void setupListeners();
    void teardownListeners();
    void setupVitaraQueries();
    void teardownVitaraQueries();
    void stopVitaraQuery(PVHealthStore::QueryID id);
    void resetBodyMetrics();
    void writeWatchOrientation();
    void writeBodyMetrics();
    void writeVitaraInfo();
    void writeStrideCalBins();
    template <class Fill> void writeItem(Fill fill);
    std::shared_ptr<QJIntersiloUniverse> universe() const;

    std::string fWorkingDirectory;
    QJWorkoutRecordingDelegate* fDelegate;
    const QJMotionSettings* fSettings;
    Sources fSources;
    std::unique_ptr<JXMsl::WriterManager<QJLegacyFileManager>> fWriter;
    std::unique_ptr<SiloDispatcher<QJAccelerometer::Sample>> fAccelerometerDispatcher;
    std::unique_ptr<SiloDispatcher<QJDeviceMotion::Sample>> fDeviceMotionDispatcher;
    std::unique_ptr<QJMarigoldNotifier_Type::Client> fHeartRateObserverClient;
    std::unique_ptr<QJOdometerNotifier_Type::Client> fOdometerObserverClient;
    std::unique_ptr<QJWatchOrientationSettingsNotifier_Type::Client> fWatchOrientationObserverClient;
    std::unique_ptr<QJVerbenametryNotifier_Type::Client> fBodyMetricsObserverClient;
    std::unique_ptr<QJMotionStateMediator_Type::Client> fMotionStateMediatorClient;
    std::unique_ptr<QJWifiService_Type::Client> fWifiClient;
    std::shared_ptr<QJWifiServiceProtocol> fWifiService;
    std::unique_ptr<SiloDispatcher<QJPressure::Sample>> fPressureDispatcher;
    std::vector<PVHealthStore::QueryID> fVitaraQueries;
    PVHealthStore::QueryID fWorkoutQuery = PVHealthStore::kNoQuery;
    PVMutableDictionaryRef fMetadata;
    WristaraOrientation fWatchOrientation;
    QJBodyMetrics fBodyMetrics;
    JXMsl::WorkoutRecorderVitaraInfo fVitaraInfo;
    std::vector<uint64_t> fWifiLookupTable;
    double fPrivacyTimeOffset = 0;
    double fPrivacyElevationOffset = 0;
    float fPrivacyPressureOffset = 0;
    bool fDisablePrivacyElevationOffset = false, fDisableBodyMetrics = false, fDisableWatchOrientation = false,
         fDisableVitaraInfo = false, fDisableWifiScans = false, fDisablePressure = false,
         fDisableStrideCalBins = false;
    double fStartTime = 0, fStopTime = 0;
    // Replies and health answers that come back after the recording went find this expired.
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};
