#pragma once
// QJKalmanFilter smooths the coarse horizontal fixes (Wi-Fi, cell, coarse GNSS) into one estimate with a
// velocity, an accuracy and a filtered altitude, and refuses fixes that contradict it once two
// independent inputs have agreed. The state is latitude and longitude (radians) and north and east
// velocity (m/s) with a first-order Gauss-Markov velocity model per axis; the covariance is in metres
// and m/s. Fixes of the precise kinds (GNSS and the like) are not filtered: they reseed the filter and
// pass through unchanged. Motion activity selects the process noise and, when static, applies
// zero-velocity updates.
//
// QJDualModeKalmanFilter runs a long-term normal filter that follows every fix beside a long-term static
// one that assumes the device has not moved after 60 s without fixes, and chooses what to publish.
//
// Plain values without a silo of their own: the owner (the location filter controller) calls them on
// its silo, one call at a time. Everything is closed-form 4x4 arithmetic in inline storage.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>

// A vector of doubles with inline storage for up to N elements: the filter's matrices keep their
// dimension checks without touching the heap.
template <size_t N> class QJKalmanVector {
public:
    explicit QJKalmanVector(size_t size = N) : fSize(size <= N ? size : N) {}
    size_t size() const { return fSize; }
    void resize(size_t size) {
        size = size <= N ? size : N;
        for (size_t i = fSize; i < size; ++i)
            fData[i] = 0;
        fSize = size;
    }
    double& operator[](size_t i) { return fData[i]; }
    double operator[](size_t i) const { return fData[i]; }
    double* data() { return fData.data(); }
    const double* data() const { return fData.data(); }

private:
    std::array<double, N> fData{};
    size_t fSize;
};

class QJKalmanFilter {
public:
    // The process model: a first-order Gauss-Markov velocity per horizontal axis.
    struct KalmanTuningInfo {
        virtual ~KalmanTuningInfo() = default;
        double sigma = 0; // velocity standard deviation, m/s
        double tau = 0;   // correlation time, s
        double beta = 0;  // 1 / tau
        double q = 0;     // spectral density 2 beta sigma², (m/s)²/s
        bool valid = false;
        float altitudeVarianceRate = 6.25f; // m²/s of prediction

        // tau at least 0.001; a rate that is not positive gives 6.25. False (and invalid) for sigma 0.
        bool set(double sigma, double tau, float rate);
    };

    // Everything an update may change; a copy is the rollback point of an update.
    struct KalmanParameters {
        KalmanParameters();
        virtual ~KalmanParameters() = default;
        KalmanParameters(const KalmanParameters&) = default;
        KalmanParameters& operator=(const KalmanParameters&) = default;

        KalmanTuningInfo tuning;
        QJKalmanVector<16> Q; // row-major 4x4
        QJKalmanVector<16> P; // row-major 4x4: metres and m/s
        QJKalmanVector<4> x;  // latitude (rad), longitude (rad), north and east velocity (m/s)
        QJKalmanVector<4> k;
        QJKalmanVector<4> Pht;
        double lastPredictionTime = 0;
        double dT = 0;
        double dE = 0; // metres per radian of longitude
        double dN = 0; // metres per radian of latitude
        double T = 0;
        double phi = 0;
        double lastCourse = -1;
        bool staticMotion = false;
        bool initialized = false;
        double numRejections = 0;
        QJDaemonLocation lastInput;
        QJDaemonLocation input;
        bool activeCell = false;
        bool assumedStatic = false;
        int32_t coarseGpsCount = 0;
        float altitude = 0;
        float altitudeVariance = -1;
        bool corroborated = false;
        std::list<QJDaemonLocation> rejectedLocations;
    };

    // The protections against model mismatch. All on in the daemon; numerical checks and offline
    // analysis switch them off to compare the filter with a plain Kalman update.
    struct Safeguards {
        bool gates = true;  // innovation gates and the long-term-static distance check
        bool floors = true; // uncertainty floors and the output floors
        bool clamps = true; // minimum measurement accuracies of velocity and of coarse cells
    };

    QJKalmanFilter();
    virtual ~QJKalmanFilter() = default;
    QJKalmanFilter(const QJKalmanFilter&) = default;
    QJKalmanFilter& operator=(const QJKalmanFilter&) = default;

    // Fuses one fix. True when it was fused, seeded or refused as an outlier (rejected then true);
    // false when it was discarded or a step failed.
    bool update(const QJDaemonLocation& in, QJDaemonLocation& result, bool& rejected, bool fromActiveCell);
    bool updateMotion(double t, int32_t type, int32_t confidence);
    bool predictAhead(double t);
    bool getResult(QJDaemonLocation& result, bool raw);
    bool seedTheFilter(QJDaemonLocation& result);
    void reset();
    void resetAll();
    void activeCellUpdate(double t);
    bool zupt();
    bool calcTPTQ(double dT, bool longGap, QJKalmanVector<16>& Q, QJKalmanVector<16>& P,
                  const KalmanTuningInfo& tuning, double& T, double& phi);
    bool setQ(bool longGap, QJKalmanVector<16>& Q, const KalmanTuningInfo& tuning, double dT);
    bool initP(QJKalmanVector<16>& P, double hunc, double speedUnc);
    bool computePht_and_hPht(const QJKalmanVector<16>& P, size_t h_index, QJKalmanVector<4>& Pht,
                             double& hPht);
    bool applyInnovation(double innovation, const QJKalmanVector<4>& k, double dN, double dE,
                         QJKalmanVector<4>& x);
    bool updateP(QJKalmanVector<16>& P, QJKalmanVector<4>& k, size_t h_index);
    bool sanityTestP();
    bool boundLatitude(double& latRads);
    bool boundLongitude(double& lonRads);
    bool areRejectedLocationsConsistentAndIndependent();
    // Types 1 to 4 and 6 to 11 only: any other type is a broken invariant of the caller and ends the
    // process.
    static bool isLocationTypeNotFiltered(int32_t type);
    bool debugPrint(const char* tag, double vSquared);

    const KalmanParameters& parameters() const { return fKalman; }
    KalmanParameters& parameters() { return fKalman; }
    const KalmanTuningInfo& staticTuning() const { return fStaticTuning; }
    const KalmanTuningInfo& walkingTuning() const { return fWalkingTuning; }
    const KalmanTuningInfo& runningTuning() const { return fRunningTuning; }
    const KalmanTuningInfo& defaultTuning() const { return fDefaultTuning; }
    int32_t motionType() const { return fMotionType; }
    int32_t previousMotionType() const { return fPrevMotionType; }
    bool isLongTermStatic() const { return fIsLongTermStatic; }
    void setSafeguards(const Safeguards& safeguards) { fSafeguards = safeguards; }
    const Safeguards& safeguards() const { return fSafeguards; }

private:
    friend class QJDualModeKalmanFilter;

    enum class ScalarStep { Applied, Gated, Failed, NotPositive };

    void resetToDefaultTuning();
    void setPositionBlock(double variance);
    // The speed and course of the state (updating lastCourse), as the output reports them.
    void speedAndCourse(double& speed, double& course);

    // One scalar update of element h: gain, gate, innovation, covariance, sanity test.
    ScalarStep scalarUpdate(size_t h, double R, double innovation, double gate, double& vSquared,
                            const char* tag, const char*& failure);
    bool seedAfterReset(QJDaemonLocation& result);
    char filterLetter() const { return fIsLongTermStatic ? 's' : 'n'; }

    KalmanParameters fKalman;
    int32_t fPrevMotionType = 0;
    int32_t fMotionType = 0;
    KalmanTuningInfo fStaticTuning;
    KalmanTuningInfo fWalkingTuning;
    KalmanTuningInfo fRunningTuning;
    KalmanTuningInfo fDefaultTuning;
    bool fIsLongTermStatic = false;
    bool fInMotionUpdate = false;
    QJDistanceCalc fDistanceCalc;
    Safeguards fSafeguards;
};

class QJDualModeKalmanFilter {
public:
    QJDualModeKalmanFilter();
    virtual ~QJDualModeKalmanFilter() = default;

    bool update(const QJDaemonLocation& in, QJDaemonLocation& result);
    bool updateMotion(double t, int32_t type, int32_t confidence);
    void activeCellUpdate(double t);
    void reset();
    void copyNormalToStatic();
    bool debugPrint(const QJDaemonLocation& in, const QJDaemonLocation& out, const char* tag);

    QJKalmanFilter& longTermStatic() { return fLongTermStatic; }
    QJKalmanFilter& longTermNormal() { return fLongTermNormal; }
    void setSafeguards(const QJKalmanFilter::Safeguards& safeguards);

private:
    QJKalmanFilter fLongTermStatic;
    QJKalmanFilter fLongTermNormal;
    QJDistanceCalc fDistanceCalc;
};
