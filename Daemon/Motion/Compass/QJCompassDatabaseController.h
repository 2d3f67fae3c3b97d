#pragma once
// The logic of the compass bias database: stores each bias the compass calibrator reports with the field,
// magnitude and inclination that went with it; finds a stored bias that fits the field seen now (among
// clusters of consistent biases first, then among single entries); refuses answers that have been jumping
// about (when the temporal check is on); clusters the newest calibrations after two novel ones; and drops
// entries unused for 45 days (at every store and on a persistent timer, 10 s after start and then every 5
// days). Used only on the service's silo; it takes no lock of its own.
#include "Daemon/Motion/Compass/QJCompassCalibrationTable.h"
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <memory>
#include <optional>
#include <string>

class QJIntersiloUniverse;
class QJMotionSettings;
class QJPersistentTimer;
class QJSqliteDatabase;
class QJCompassBiasClustering;

class QJCompassDatabaseController {
public:
    static constexpr double kMaximumEntryAge = 3888000; // 45 days
    static constexpr double kClearBiasFirstDelay = 10;
    static constexpr double kClearBiasInterval = 432000; // 5 days
    static constexpr double kClearBiasEarlyFireProportion = 0.9;
    static constexpr float kClusterTolerance = 7.0f;
    static constexpr float kLevelPreferenceMargin = 0.75f;
    static constexpr double kTemporalHistoryGap = 120;
    static constexpr double kTemporalMeanInterval = 15;
    static constexpr float kTemporalMaximumVariance = 36;
    static constexpr int32_t kMinimumClusterSize = 3;

    // Built on the universe's silo; settings null: the motion settings.
    explicit QJCompassDatabaseController(std::shared_ptr<QJIntersiloUniverse> universe,
                                         const QJMotionSettings* settings = nullptr);
    ~QJCompassDatabaseController();
    QJCompassDatabaseController(const QJCompassDatabaseController&) = delete;
    QJCompassDatabaseController& operator=(const QJCompassDatabaseController&) = delete;

    // Clears bias and level first; false (noResults set) when nothing fits.
    bool lookupBias(const QJMotionTypeMagneticField& field, const QJMotionTypeAcceleration& acceleration,
                    double now, QJMotionTypeVector3& bias, int32_t& level, bool& noResults);
    // A non-finite value or a level outside 1 ... 5 is refused (logged, nothing stored or cached).
    void setBias(const QJMotionTypeMagneticField& field, const QJMotionTypeVector3& bias, int32_t level,
                 float magnitude, float inclination);
    // A copy of the database beside it, "<path without extension>-<suffix>.db"; nullopt when it failed.
    std::optional<std::string> dumpDatabase(const std::string& suffix);
    void clearBias();
    static void onClearBiasTimer(QJPersistentTimer* timer, void* context);
    // Stops the clear-bias timer (the service has shut down).
    void stopTimer();

    QJCompassCalibrationTable& calibrationTable() { return *fCalibrationTable; }
    QJClusterCompassCalibrationTable& clusterTable() { return *fClusterTable; }
    QJSqliteDatabase& database() { return *fDatabase; }
    int32_t novelEntryCount() const { return fNovelEntryCount; }

private:
    struct Match {
        QJCompassDatabaseRecord record;
        float score;
        int32_t examined = 0;
        int64_t rowToRefresh = -1;
    };

    void init(const QJMotionSettings* settings);
    float compareCalibration(const QJMotionTypeMagneticField& field,
                             const QJMotionTypeAcceleration& acceleration, bool useInclination,
                             const QJCompassDatabaseRecord& record, double now, float& magnitudeDifference,
                             float& inclinationDifference) const;
    bool lookupBiasByCluster(const QJMotionTypeMagneticField& field,
                             const QJMotionTypeAcceleration& acceleration, bool useInclination, double now,
                             Match& match);
    bool lookupBiasIndividually(const QJMotionTypeMagneticField& field,
                                const QJMotionTypeAcceleration& acceleration, bool useInclination, double now,
                                Match& match);
    void findClosestEntry(const QJMotionTypeMagneticField& field,
                          const QJMotionTypeAcceleration& acceleration, bool useInclination, double now,
                          int64_t& row);
    bool temporalBiasVarianceCheckPassed(double now, bool found, const QJCompassDatabaseRecord& record);
    bool isNovelBias(const QJMotionTypeVector3& bias, float magnitude, float inclination, float radius);
    void clusterBiasEntries();
    int32_t factor() const { return int32_t(fDeviationFactor); }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJSqliteDatabase> fDatabase;
    float fMaximumMagnitudeDifference = 7.0f;
    float fMaximumInclinationDifference = 7.0f;
    QJRunningBufferStats<double> fLookupIntervalStats{3};
    double fLastLookupTime = -1.0;
    QJRunningVector3d<float> fLookupBiasStats{3};
    std::unique_ptr<QJPersistentTimer> fClearBiasTimer;
    std::unique_ptr<QJCompassCalibrationTable> fCalibrationTable;
    std::unique_ptr<QJClusterCompassCalibrationTable> fClusterTable;
    std::shared_ptr<QJCompassBiasClustering> fClustering;
    float fClusteringRadius = 7.5f;
    float fDeviationFactor = 1.5f; // only its integer part is used
    int32_t fNovelEntriesBeforeClustering = 2;
    int32_t fNovelEntryCount = 0;
    bool fClusteringEnabled = true;
    bool fTemporalVarianceCheck = false;
    double fLastSetBiasTime = -1.0;
    QJMotionTypeVector3 fCachedBias;
    int32_t fCachedLevel = -1;
    double fCachedEntryLifetime = 120.0;
};
