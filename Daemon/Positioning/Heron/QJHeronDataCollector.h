#pragma once
// QJHeronDataCollector: the positioning-engine (Heron) data collector the location controller drives
// through QJHeronController. While the location controller runs at its highest granularity it gathers the
// engine's inputs (accelerometer, barometer, magnetometer and gyroscope batches, unfiltered locations and
// the terrain height under GNSS ones, GNSS measurements, motion activity, workout sessions, body metrics,
// the signal environment, step counts, the map's directions of travel and a 10 Hz tick) and, only while
// "EnableHeronRecorder" is 1, writes each as one record of the positioning-event log
// (QJHeronEventSerializer). It computes nothing.
//
// States: HeronControllerDisabledState (nothing registered) and HeronControllerBestEffortState (every
// input registered, the tick running). Everything runs on the silo of the universe it was made in.
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/LocationController/QJHeronController.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier_Type.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMagnetometer.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QJDigitalElevationModel;
class QJIntersiloUniverse;
class QJTimer;
struct QJBodyMetrics;

class QJHeronDataCollector final : public QJHeronController {
public:
    static constexpr unsigned kSensorBatch = 10;
    static constexpr unsigned kBarometerBatch = 5;
    static constexpr double kTick = 0.1; // s

    // The terrain under a location: ground altitude above the ellipsoid and its uncertainty (m), the slope
    // in the direction of travel and the largest absolute slope; none where the elevation model has
    // nothing. The collector's own elevation model answers unless a test gives a source of its own.
    struct DemAltitude {
        double altitude = 0;
        double uncertainty = -1;
        double slope = 0, maxAbsSlope = 0;
    };
    using ElevationSource = std::function<std::optional<DemAltitude>(const QJDaemonLocation&)>;
    static void setElevationSourceForTesting(ElevationSource source);

    // Null unless "EnableHeron" is 1 and the platform has the engine.
    static std::unique_ptr<QJHeronController> Create(const std::shared_ptr<QJIntersiloUniverse>& universe);

    explicit QJHeronDataCollector(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJHeronDataCollector() override;

    void EnableHeronBestEffort() override;
    void DisableHeron() override;

    // The handlers the clients, dispatchers and the tick call (on the silo); tests call them directly.
    void HandleAccelerometerNotification(const QJAccelerometer::Sample* samples, size_t count);
    void HandleBarometerNotification(const QJPressure::Sample* samples, size_t count);
    void HandleMagnetometerNotification(const QJMagnetometer::Sample* samples, size_t count);
    void HandleRateGyroNotification(const QJGyro::Sample* samples, size_t count);
    void HandleLocationNotification(int client, const QJLocationProvider_Type::Notification& n,
                                    const QJLocationProvider_Type::NotificationData& data);
    void HandleMeasurementNotification(int client, const QJLocationProvider_Type::Notification& n,
                                       const QJLocationProvider_Type::NotificationData& data);
    void HandleMotionStateNotification(int client, const QJMotionState_Type::Notification& n,
                                       const QJMotionState_Type::NotificationData& data);
    void HandleMotionStateObserverNotification(int client, const QJMotionStateObserver_Type::Notification& n,
                                               const QJMotionStateObserver_Type::NotificationData& data);
    void HandleVerbenametryNotification(int client, int n, const QJBodyMetrics& metrics);
    void HandleSignalEnvironmentNotification(int client, int n, int environment);
    void HandleMapVectorDirectionOfTravelNotification(int client, const QJGpsAssistant_Type::Notification& n,
                                                      const QJGpsAssistant_Type::NotificationData& data);
    void HandleStepCountNotification(int client, const QJStepCountNotifier_Type::Notification& n,
                                     const QJStepCountNotifier_Type::NotificationData& data);
    void HandleTimer();

    std::string stateName() const;
    bool recorderEnabled() const { return fHCRecorderEnabled; }
    bool estimatorEnabled() const { return fHCEstimatorEnabled; }
    // How many inputs are registered (of thirteen).
    int registeredInputs() const;
    const std::shared_ptr<QJTimer>& timer() const { return fHCTimer; }

private:
    class HeronControllerState;
    class HeronControllerDisabledState;
    class HeronControllerBestEffortState;
    struct Inputs;

    void ChangeState(HeronControllerState* newState);
    void Reset();
    void RegisterAll();
    void DeregisterAll();
    void SerializeDEMUpdate(double receiptTime, int client, const QJDaemonLocation& location);
    std::optional<DemAltitude> demAltitudeAt(const QJDaemonLocation& location);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<Inputs> fInputs;
    // The terrain model; it reaches the tiles manager, so a universe without services has none.
    std::unique_ptr<QJDigitalElevationModel> fHCElevationModel;
    std::shared_ptr<QJTimer> fHCTimer;
    bool fHCEstimatorEnabled = false;
    bool fHCRecorderEnabled = false;
    std::unique_ptr<HeronControllerState> fDisabled, fBestEffort;
    HeronControllerState* fHCState = nullptr;
};
