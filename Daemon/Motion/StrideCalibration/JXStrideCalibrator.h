#pragma once
// JXStrideCalibrator: calibrates the pedometer from GNSS. While the user walks or runs it collects
// calibration tracks (location state machine and track finder), waits until the step-count history
// covers each one, checks it against that history and the terrain gradient, and feeds it into the K-value
// and stride-length tables; accepted tracks become records of the stride-calibration database and of the
// statistics. Owned by the step-count notifier, on its silo; its connections to the location, odometer,
// mediator and companion services are the Wiring (JXStrideCalibratorWiring.h in the daemon, a double in
// tests).
#include "Daemon/Motion/StrideCalibration/JXStrideCalLocationFSM.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationBuffers.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationDatabase.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationElevationBuffer.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationStats.h"

#include <memory>
#include <vector>

class QJIntersiloUniverse;
class QJStepCountRecorderDb;
class QJTimer;
class JXPedometerTableRawSpeedToKValue;
class JXPedometerTableStepCadenceToStrideLength;
struct QJElevationChangeEntry;
struct QJMotionActivity;

class JXStrideCalibrator : public JXStrideCalLocationFSM::Delegate,
                           public JXStrideCalibrationDatabase::Delegate {
public:
    // The streams and services the calibrator switches; each start/stop is one (un)registration.
    class Wiring {
    public:
        virtual ~Wiring() = default;
        virtual void setup(JXStrideCalibrator& calibrator) = 0;
        virtual void teardown() = 0;
        virtual void setLeechingLocation(bool on) = 0;            // location notification 5
        virtual void setLocationUpdates(bool on) = 0;             // location 0 with the accuracy assertion
        virtual void setGpsOdometerSpectatorUpdates(bool on) = 0; // odometer 4
        virtual void setGpsOdometerUpdates(bool on) = 0;          // odometer 2
        virtual void setElevationSpectatorUpdates(bool on) = 0;   // odometer 7
        virtual void setElevationUpdates(bool on) = 0;            // odometer 3
        virtual void tickleArrow() = 0;
        virtual bool locationServicesEnabled() = 0;
        virtual int32_t authorizationFromCache() = 0; // 0: authorized
        // Companion notification 0 with the session as registration data.
        virtual void setCompanionSessionRegistration(bool on, int32_t session) = 0;
    };
    struct Options {
        bool watch = false;
        bool companion = false;
        bool stepCounting = false;
        bool inMemoryHistory = false;
        JXPedometerTableRawSpeedToKValue* kTable = nullptr;               // shared instance when null
        JXPedometerTableStepCadenceToStrideLength* strideTable = nullptr; // shared instance when null
        JXStrideCalibrationStats::DistanceQuery statsQuery;
        JXStrideCalibrationStats::Draw statsDraw;
        // For the step-count history's query of a track (type 1); the history itself when unset.
        std::function<QJStepDistance(double start, double end)> trackQuery;
        static Options forPlatform();
    };

    // Null (with a log line) on a platform that is neither a watch nor a watch companion.
    static std::unique_ptr<JXStrideCalibrator>
    initInUniverse(const std::shared_ptr<QJIntersiloUniverse>& universe,
                   const std::shared_ptr<QJStepCountRecorderDb>& db, std::unique_ptr<Wiring> wiring,
                   Options options);
    ~JXStrideCalibrator() override;

    // Inputs.
    void onStepCountNotification(int32_t notification, const QJExtendedStepCountEntry& entry);
    void onMotionStateNotification(int32_t notification, const QJMotionActivity& activity);
    void onOdometerNotification(int32_t notification, const QJOdometerEntry& odometer,
                                const QJElevationChangeEntry& elevation);
    void onLocationNotification(int32_t notification, const QJLocationProvider_Type::NotificationData& data);
    // The mediator's motion override: action 0 ends the session, 1 starts one of sessionType at time.
    void onMotionOverride(int32_t action, int32_t activityType, int32_t sessionType, double time);
    // The companion's connection state: a disconnection ends the session.
    void onCompanionConnection(bool connected);

    void setSession(int32_t session);
    int32_t currentSession() const { return fCurrentSession; }
    bool inOutdoorPedestrianSession() const;
    bool outOfSession() const { return fCurrentSession == 0; }
    void checkForLocationStateTransition();
    void attemptForcedLocation();
    void quitForcedLocationState();
    bool isAuthorizedForLocation();
    void checkLocationAuthorization();

    bool isCalibrationConvergedMedianForSpeed(double rawSpeed);
    std::vector<QJStrideCalEntry> copyHistory();
    void updateUserHeight(int32_t heightCM);

    // The internal steps, reachable for tests.
    void tick(double time);
    void updateCalibrationBins(double time);
    bool checkValidTrack(const CalibrationTrack& track, const QJStepDistance& entry);

    // Delegates.
    void fsmDidTransition(int32_t from, int32_t to) override;
    void fsmDidYieldTrack(const CalibrationTrack& track) override;
    void fsmDidUpdateLocationAtTime(double time) override;
    void strideCalibrationDatabaseDidInsertEntry(const QJStrideCalEntry& entry) override;

    JXStrideCalLocationFSM& locationFSM() { return *fStrideCalLocationFSM; }
    JXStrideCalibrationStats* stats() { return fStats.get(); }
    JXStrideCalibrationDatabase* database() { return fDatabase.get(); }
    JXStrideCalibrationStepCountBuffer* stepsBuffer() { return fStepsBuffer.get(); }
    const std::vector<JXStrideCalDataContainer>& pendingTracks() const { return fLatestCalDataArray; }

    static constexpr const char* kLastCalibrationKey = "StrideCalibrationLastCalibration";
    static constexpr const char* kLastAttemptKey = "StrideCalibrationLastCalibrationAttempt";
    static constexpr const char* kLastConvergeKey = "LastStrideCalibrationConverge";

private:
    JXStrideCalibrator(const std::shared_ptr<QJIntersiloUniverse>& universe,
                       const std::shared_ptr<QJStepCountRecorderDb>& db, std::unique_ptr<Wiring> wiring,
                       Options options);
    JXPedometerTableRawSpeedToKValue& kTable() const;
    JXPedometerTableStepCadenceToStrideLength& strideTable() const;
    void reportStatus(double distance, int32_t status, const char* description);
    void addLatestCalData(const JXStrideCalDataContainer& container);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJStepCountRecorderDb> fStepCountDb;
    std::unique_ptr<Wiring> fWiring;
    Options fOptions;
    int32_t fCurrentSession = 0;
    std::unique_ptr<JXStrideCalLocationFSM> fStrideCalLocationFSM;
    JXStrideCalibrationElevationBuffer fElevationBuffer;
    std::unique_ptr<JXStrideCalibrationStats> fStats;
    std::unique_ptr<JXStrideCalibrationActivityBuffer> fActivityBuffer;
    std::shared_ptr<QJTimer> fStopOpportunisticCalibrationTimer;
    std::vector<JXStrideCalDataContainer> fLatestCalDataArray;
    std::unique_ptr<JXStrideCalibrationStepCountBuffer> fStepsBuffer;
    std::unique_ptr<JXStrideCalibrationDatabase> fDatabase;
    double fLastGoodLocFix = 0;
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};
