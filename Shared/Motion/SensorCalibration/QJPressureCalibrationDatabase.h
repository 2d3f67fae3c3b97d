#pragma once
// QJPressureCalibrationDatabase: the service "QJPressureCalibrationDatabase" (silo
// "QJPressureCalibrationDatabaseSilo"), which learns the barometer's temperature coefficient. During each
// run of the sensor calibration controller it takes barometer samples at 25 Hz into a robust slope
// estimator (bins 20 to 55 degrees); an accepted run (enough bins, median absolute deviation at most
// 0.0025 kPa) becomes a round of table "PressureCalibration" (Round, TemperatureOffsetCoefficient,
// MedianAbsoluteDeviation; the gyroCal file, specific to the serial number). The fit (notification 0, kept
// for later clients) is the median coefficient of the last 10 rounds with the factory-calibrated
// temperature; at least 3 rounds are needed. 100 rounds are kept in memory (and in the table unless
// "KeepAllSensorCalibrationRoundsInDb"). A drift summary of the stored coefficients serves the metrics.
//
// Everything runs on the service's silo; the round operations hold the notifier mutex.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabase.h"
#include "Shared/Motion/SensorCalibration/QJPressureCalibrationDatabase_Type.h"
#include "Shared/Motion/SensorCalibration/QJRobustSlopeEstimator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QJMotionSettings;

// The barometer calibration metric: a header (valid flag, time stamp, text) and the drift summary.
struct QJMotionBarometerCalibrationMetric {
    bool valid = false;
    double timestamp = -1.0;
    std::string text;
    uint32_t numCalibrations = 0;
    float medianCalibrationValue = 0;
    float slope = 0;
    float residual = 0;
};

class QJPressureCalibrationDatabase final : public QJSensorCalibrationDatabase,
                                            public QJPressureCalibrationDatabase_Type::Notifier {
public:
    using Type = QJPressureCalibrationDatabase_Type;

    struct TemperatureOffsetCoefficientRound {
        float temperatureOffsetCoefficient = 0; // kPa per degree
        float medianAbsoluteDeviation = 0;      // kPa
        int32_t round = 0;
    };
    using Rounds = std::vector<TemperatureOffsetCoefficientRound>;

    static constexpr const char* kTable = "PressureCalibration";
    static constexpr size_t kRoundLimit = 100;
    static constexpr size_t kFitRounds = 10;
    static constexpr size_t kMinimumRounds = 3;
    static constexpr float kMaximumDeviation = 0.0025f;
    static constexpr int32_t kMinimumTemperature = 20;
    static constexpr int32_t kMaximumTemperature = 55;

    // What the database needs of the platform; tests give their own.
    struct Environment {
        int32_t minimumBins = INT32_MAX; // 8 on a tablet, 10 on a phone, else no run can pass
        std::shared_ptr<const QJMotionSettings> settings;
        // Adds (true) or removes (false) the barometer's dispatcher (notification 0, 0.04 s).
        std::function<void(QJMotionNotifier::Dispatcher* dispatcher, bool add)> barometer;
        uint32_t seed = 0;
        static Environment platform();
    };

    explicit QJPressureCalibrationDatabase(const std::shared_ptr<QJIntersiloUniverse>& universe);
    QJPressureCalibrationDatabase(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                  Environment environment);
    ~QJPressureCalibrationDatabase() override;

    // The process's database, made on the first call with that caller's universe.
    static QJPressureCalibrationDatabase* instance(const std::shared_ptr<QJIntersiloUniverse>& universe);

    // Runs block synchronously on the service's silo with the database (through the shared vendor's
    // proxy); nothing runs where the service does not exist.
    static void doSync(QJPressureCalibrationDatabaseBlock block);

    static QJSqliteDatabase::SqliteProperties getSqlProperties();
    // The factory-calibrated temperature (SPPO record) into the fit's reference temperature.
    static void readFactoryData(QJMotionTypePressureBiasFit& fit);
    // False (coefficient 0) with fewer than 3 rounds; else the median of the last 10 coefficients.
    static bool computeMedianTemperatureOffsetCoefficient(const Rounds& rounds,
                                                          QJMotionTypePressureBiasFit& fit);
    static QJMotionBarometerCalibrationMetric computeTemperatureOffsetCoefficientDrift(const Rounds& rounds);

    // ---- the calibration controller's runs ----
    void startCalibration(bool userInitiated) override;
    void teardown() override;
    void beginRun(bool isUrgent) override;
    void abortRun() override;
    void endRun() override;
    void setLastMiniCalibration(double time) override;

    void onPressureData(const QJPressure::Sample* sample);
    bool getBiasFit(QJMotionTypePressureBiasFit& out);
    void getBarometerCalibrationMetric(QJMotionBarometerCalibrationMetric& out);

    std::string notificationName(Type::Notification n) override;
    bool registerForNotificationInternal(Type::Notification n) override;
    bool unregisterForNotificationInternal(Type::Notification n) override;

    // ---- tests ----
    const Rounds& points() const { return fPoints; }
    int32_t currentRound() const { return fCurrentRound; }
    bool hasPressureDispatcher() const { return fPressureDispatcher != nullptr; }
    QJRobustSlopeEstimator& estimator() { return fEstimator; }

private:
    void loadFromDatabase();
    void store(int32_t roundToDrop);
    void updatePoints(int32_t roundToDrop);
    void refit();
    void notifyClientsWithBiasFit();

    Environment fEnvironment;
    QJMotionBarometerCalibrationMetric fMetric;
    std::unique_ptr<QJSqliteDatabase> fDatabase;
    int32_t fCurrentRound = -1;
    TemperatureOffsetCoefficientRound fPendingPoint;
    Rounds fPoints;
    bool fFitValid = false;
    QJMotionTypePressureBiasFit fFit;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fPressureDispatcher;
    QJRobustSlopeEstimator fEstimator;
};
