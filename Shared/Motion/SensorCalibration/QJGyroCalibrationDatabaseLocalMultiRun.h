#pragma once
// QJGyroCalibrationDatabaseLocalMultiRun: the gyro calibration database of platforms with multi-run
// calibration. Samples are kept in numbered rounds (the factory round -1 from the factory table, then one
// per successful run of the calibration controller, the six newest kept) in table "GyroMultiCalibration"
// (Round, Temperature, BiasX, BiasY, BiasZ; specific to the serial number). The fit is robust: per axis
// the slope is the median of the pairwise slopes within rounds, the intercept the median of the offsets
// from that slope over the three newest rounds (the newest counted twice) and the recent low-variance
// estimates taken outside runs. A run keeps a reservoir of 60 samples; an urgent run is stored as two
// consecutive rounds. Every run submits the factory, pre- and post-calibration fits as metrics.
//
// Everything runs on the service's silo; the operations that touch the rounds hold the notifier mutex.
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocal.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationPoint.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

class QJMotionSettings;

class QJGyroCalibrationDatabaseLocalMultiRun final : public QJSensorCalibrationDatabase,
                                                     public QJGyroCalibrationDatabaseLocalBase {
public:
    using BiasTemperatureRound = QJGyroCalibrationPoint;
    using Points = std::vector<BiasTemperatureRound>;
    using DynamicPoints = std::deque<BiasTemperatureRound>;

    static constexpr const char* kTable = "GyroMultiCalibration";
    static constexpr int32_t kFactoryRound = -1;
    static constexpr int32_t kDynamicRound = -2;
    static constexpr int32_t kRoundLimit = 6;
    static constexpr size_t kReservoirSize = 60;
    static constexpr size_t kMaxDynamicPoints = 51;
    static constexpr size_t kInterceptRounds = 3;
    static constexpr float kMaxDynamicVariance = 0.01f;

    // What the database needs of the platform; tests give their own.
    struct Environment {
        uint64_t capabilities = 0; // the motion capability word (bits 9 and 11 are read)
        unsigned hardware = 0;     // the hardware code (the minimum temperature depends on it)
        std::mt19937 random;       // the reservoir's draws
        std::shared_ptr<const QJMotionSettings> settings;
        // Adds (true) or removes (false) the dispatcher that keeps device motion running during a
        // calibration; the platform's runs it on the motion thread.
        std::function<void(QJMotionNotifier::Dispatcher* dispatcher, bool add)> deviceMotion;
        static Environment platform();
    };

    explicit QJGyroCalibrationDatabaseLocalMultiRun(const std::shared_ptr<QJIntersiloUniverse>& universe);
    QJGyroCalibrationDatabaseLocalMultiRun(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                           Environment environment);
    ~QJGyroCalibrationDatabaseLocalMultiRun() override;

    // When the table exists: logs "Dropping GyroMultiCalibration." and drops it.
    static void dropTableIfPresent(QJSqliteDatabase& db);
    // Slope and intercept from points sorted by round (and the dynamic points, when given); true when both
    // were computed. With slopesFromFactoryOnly only the factory round gives slope candidates.
    static bool computeFullBias(const Points& points, const DynamicPoints* dynamic,
                                QJMotionTypeGyroBiasFit& fit, bool slopesFromFactoryOnly);
    // The intercept for the fit's slope; true when computed.
    static bool computeIntercept(const Points& points, const DynamicPoints* dynamic,
                                 QJMotionTypeGyroBiasFit& fit);
    // Per axis the element at size / 2 after ordering that axis; v must not be empty.
    static QJMotionTypeRotationRate getMedians(std::vector<QJMotionTypeRotationRate> v);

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
    bool getGyroStats(QJMotionTypeRotationRate& bias, QJMotionTypeRotationRate& slope,
                      QJMotionTypeRotationRate& l2Error, bool dynamic) override;
    int32_t getMaxDynamicTemperature() override;
    bool supportsMiniCalibration() override;
    bool getLastMiniCalibration(double& time) const override;
    int32_t getNonFactoryRoundCount() override;
    void shutdown() override;
    bool registerForNotificationInternal(Type::Notification n) override;
    bool unregisterForNotificationInternal(Type::Notification n) override;

    // ---- tests ----
    const Points& points() const { return fPoints; }
    const Points& pendingPoints() const { return fPendingPoints; }
    const DynamicPoints& dynamicPoints() const { return fDynamicPoints; }
    bool isBuilding() const { return fBuilding; }
    int32_t nextRound() const { return fNextRound; }
    bool hasDeviceMotionDispatcher() const { return fDeviceMotionDispatcher != nullptr; }
    bool hasFactoryTableRecorder() const { return fFactoryRecorder != nullptr; }

private:
    enum MetricKind { kFactoryMetric = 0, kPreCalMetric = 1, kPostCalMetric = 2 };

    void initializeWithFactoryData();
    void loadFromDatabase();
    void writePendingPoints(int32_t roundToRemove);
    void updatePoints(int32_t roundToRemove);
    int32_t roundToRemove();
    bool slopesFromFactoryOnly() const;
    void publish();
    void logFit() const;
    void submitMetric(int kind, const QJMotionTypeGyroBiasFit& fit) const;

    Environment fEnvironment;
    bool fBuilding = false;
    bool fIsUrgentCal = false;
    int32_t fNextRound = kDynamicRound;
    Points fPendingPoints;
    int32_t fOfferedCount = 0;
    Points fPoints;
    DynamicPoints fDynamicPoints;
    bool fFitValid = false;
    QJMotionTypeGyroBiasFit fFit;
    bool fGyroLogging = false;
    std::unique_ptr<QJGyroCalibrationDatabaseLocal> fFactoryRecorder;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fDeviceMotionDispatcher;
    double fLastMiniCalibration = 0.0;
};
