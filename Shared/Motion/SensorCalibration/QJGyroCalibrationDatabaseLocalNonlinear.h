#pragma once
// QJGyroCalibrationDatabaseLocalNonlinear: the gyro calibration database of platforms whose gyro bias is
// not linear in temperature. Still-device bias estimates (through insert) are kept in table
// "GyroNonlinearCalibration" (Id, Active, Timestamp, Temperature, BiasX/Y/Z; specific to the serial
// number) and in memory, binned by 2 degrees from 0 to 70. Estimates are rate-limited as they come (30 s
// or 2 degrees apart), written in one transaction by the flush timer (thinned first, so that a full bin
// takes few new ones), and pruned so that every bin keeps at most 81 samples, ages out the rest beyond
// the target age once it holds six, and keeps none beyond the maximum age. The fit is the piecewise
// fit of a stratified sample (5 per bin) with error bytes aged by the samples' age, published as
// notification 0 (kind 2). A new table is seeded from the factory table, whose samples count as old and
// mark the fit "using factory data" for 1800 s.
//
// Everything runs on the service's silo (the three timers too); the public operations and the timer
// handlers hold the notifier mutex.
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

class QJMotionSettings;
class QJTimer;

class QJGyroCalibrationDatabaseLocalNonlinear final : public QJSensorCalibrationDatabase,
                                                      public QJGyroCalibrationDatabaseLocalBase {
public:
    static constexpr const char* kTable = "GyroNonlinearCalibration";
    static constexpr int kBins = 35;
    static constexpr size_t kMaxPerBin = 81;
    static constexpr size_t kAlwaysKeptPerBin = 6;
    static constexpr float kMaxVariance = 0.01f;
    static constexpr double kMinSpacing = 30.0;           // seconds between pending estimates
    static constexpr float kMinTemperatureSpacing = 2.0f; // or degrees
    static constexpr double kFactoryDataPeriod = 1800.0;

    struct Sample {
        float temperature = 0;
        float bias[3] = {0, 0, 0};
        double timestamp = 0;
        int64_t id = 0; // the table's row id; 0 until written
    };

    // What the database needs of the platform; tests give their own.
    struct Environment {
        uint64_t capabilities = 0; // the motion capability word (bit 9: mini calibration)
        std::mt19937 random;       // the thinning's and the stratified sample's draws
        std::shared_ptr<const QJMotionSettings> settings;
        // Adds (true) or removes (false) the dispatcher that keeps device motion running during a
        // calibration.
        std::function<void(QJMotionNotifier::Dispatcher* dispatcher, bool add)> deviceMotion;
        static Environment platform();
    };

    explicit QJGyroCalibrationDatabaseLocalNonlinear(const std::shared_ptr<QJIntersiloUniverse>& universe);
    QJGyroCalibrationDatabaseLocalNonlinear(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                            Environment environment);
    ~QJGyroCalibrationDatabaseLocalNonlinear() override;

    // ---- the calibration controller's runs ----
    void startCalibration(bool userInitiated) override;
    void teardown() override;
    void beginRun(bool isUrgent) override;
    void abortRun() override;
    void endRun() override;
    void setLastMiniCalibration(double time) override;

    // ---- the database ----
    bool insert(const QJMotionTypeRotationRate& bias, const QJMotionTypeVector3& variance, float temperature,
                double timestamp) override;
    bool getBiasFit(QJMotionTypeGyroBiasFit& fit) override;
    bool wipeDatabase() override;
    int32_t getNumTemperatures() override;
    void startFactoryGYTT() override;
    bool supportsMiniCalibration() override;
    bool getLastMiniCalibration(double& time) const override;
    void shutdown() override;
    bool registerForNotificationInternal(Type::Notification n) override;
    bool unregisterForNotificationInternal(Type::Notification n) override;

    // ---- tests ----
    const std::vector<Sample>& pendingSamples() const { return fPendingSamples; }
    const std::vector<Sample>& storedSamples() const { return fStoredSamples; }
    bool usingFactoryData() const { return fUsingFactoryData; }
    size_t publications() const { return fPublications; }
    double flushFireTime() const;
    double pruneFireTime() const;
    bool hasDeviceMotionDispatcher() const { return fDeviceMotionDispatcher != nullptr; }
    bool hasFactoryGyttDatabase() const { return fFactoryGyttDatabase != nullptr; }
    // The internal steps, with the mutex held by the caller.
    void flushPendingSamples();
    void prune();

private:
    void loadFromFactoryData();
    void loadFromDatabase();
    void thinPendingSamples(double duration);
    void computeFit();
    void notifyClientsWithBiasFit();
    uint32_t uniformBelow(uint32_t bound);

    Environment fEnvironment;
    double fTargetExpirationAge;
    double fMaxExpirationAge;
    double fFactoryDataAge;
    double fFlushTimeout;
    double fFirstPruneTimeout;
    double fPruneTimeout;
    std::shared_ptr<QJTimer> fFlushTimer;
    std::shared_ptr<QJTimer> fPruneTimer;
    std::shared_ptr<QJTimer> fFactoryTimer;
    bool fFitValid = false;
    bool fUsingFactoryData = false;
    bool fStopped = false; // shut down: no timer is armed again, no estimate taken
    std::unique_ptr<QJGyroCalibrationDatabaseLocal> fFactoryGyttDatabase;
    QJMotionTypeGyroBiasFit fFit;
    std::vector<Sample> fPendingSamples;
    std::vector<Sample> fStoredSamples;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fDeviceMotionDispatcher;
    double fLastMiniCalibration = 0.0;
    double fLastFlushTime = 0.0;
    size_t fPublications = 0;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
