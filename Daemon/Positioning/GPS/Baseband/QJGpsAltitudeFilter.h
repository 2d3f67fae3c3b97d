#pragma once
// QJGpsAltitudeFilter: fuses barometric altitude with GNSS altitude. Each barometer batch becomes one
// robust barometric altitude (range checks, spike repair, median test, a 20 s window that must be
// lively but calm); a one-state Kalman filter estimates the bias between barometric and GNSS altitude;
// barometric altitude minus the bias is the smoothed altitude, which can replace a fix's altitude (the
// fix moved one second ahead) for feeding back to the engine or to clients. Lines begin with "GBRO,".
//
// No lock: the GPS controller calls it on its own silo only.
#include "Daemon/Positioning/GPS/Baseband/QJSignalQuality.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

struct QJDaemonLocation;
class QJDistanceCalc;
class QJMotionActivity;

class QJGpsAltitudeFilter {
public:
    static constexpr size_t kMinNumSensorSamplesInBatch = 5;
    static constexpr size_t kMinNumSensorSamplesInWindow = 100;
    static constexpr double kWorstTolerableKFVar = 225;   // m^2
    static constexpr double kInitialBiasVariance = 90000; // m^2
    static constexpr double kLongTermWindow = 20;         // s

    struct AltitudeSample {
        double time = 0;        // absolute time, s
        double altitude = 0;    // barometric, m
        double temperature = 0; // deg C
        double reserved = 0;
    };
    using BatchAltitudeVec = std::deque<AltitudeSample>;
    struct BatchDataStatistics {
        double mean = 0;
        double std = 0;
        double median = 0;
        double range = 0;
        bool valid = false;
    };
    struct OneBatchMeasStatistics {
        double time = 0;
        BatchDataStatistics altitude;
        BatchDataStatistics temperature;
    };
    struct FilteredAltitude {
        double time = 0;
        double altitude = 0;
        double uncertainty = 0;
        double temperature = 0;
        bool valid = false;
    };
    struct SmoothedAltitude {
        double time = 0;
        double altitude = 0;
        double uncertainty = 0;
        bool valid = false;
    };
    struct GnssAltitude {
        double time = 0;
        double altitude = 0;
        double uncertainty = 0;
        bool valid = false;
    };
    struct BiasEstimator {
        double estimatorTime = 0;
        double updateTime = 0;
        double bias = 0;
        double variance = kInitialBiasVariance;
        bool initialised = false;
        bool converged = false;
    };

    QJGpsAltitudeFilter();
    ~QJGpsAltitudeFilter();

    void reset();
    void setIsAirborne(bool airborne) { fIsAirborne = airborne; }
    void updateWithAltitudeMeasurements(const BatchAltitudeVec& batch);
    bool getFeedBackLocation(QJDaemonLocation& fix, const QJMotionActivity& activity, bool isDpoOn,
                             QJSignalQuality::Quality quality, bool altFeedbackInDriveEnabled);

    // The steps, for the tests.
    static BatchDataStatistics extractStatistics(const std::vector<double>& values);
    static OneBatchMeasStatistics extractBatchAltitudeStatistics(const BatchAltitudeVec& batch);
    static BatchAltitudeVec mitigateSpuriousSensorSamples(const BatchAltitudeVec& batch, double noise);
    FilteredAltitude preFilteringOneBatchAltitude(const BatchAltitudeVec& batch);
    void shiftLongTermAltMeasSlidingWindow(const BatchAltitudeVec& batch);
    void estimateAltitudeBiasViaKF(const FilteredAltitude& measurement);
    SmoothedAltitude deriveSmoothedAltitude(const FilteredAltitude& measurement);
    void updateDynamicsState(const QJDaemonLocation& fix);
    bool canBeAppliedToBiasCalibration(const QJDaemonLocation& fix, QJSignalQuality::Quality quality) const;

    static void setSensorNoise(double noise);

    const BiasEstimator& biasEstimator() const { return fBias; }
    const SmoothedAltitude& smoothedAltitude() const { return fSmoothed; }
    const GnssAltitude& latestGnssAltitude() const { return fGnss; }
    const BatchAltitudeVec& longTermWindow() const { return fLongTermAltWindow; }
    int dynamicsState() const { return fDynamicsState; }

    // For the tests: the estimator and the latest GNSS altitude as a step would leave them.
    void setBiasEstimator(const BiasEstimator& bias) { fBias = bias; }
    void setLatestGnssAltitude(const GnssAltitude& gnss) { fGnss = gnss; }

private:
    bool getExternalAltitudeQuality();

    GnssAltitude fGnss;
    BiasEstimator fBias;
    SmoothedAltitude fSmoothed;
    int fDynamicsState = 1;
    bool fSpeedFilterInitialised = false;
    double fLastSpeedTime = -1;
    double fFilteredSpeed = 0;
    std::unique_ptr<QJDistanceCalc> fDistanceCalc;
    BatchAltitudeVec fLongTermAltWindow;
    double fSignalQualityPenalty = 0;
    double fHorizontalPenalty = 0;
    bool fIsAirborne = false;
};
