#pragma once
// QJSwimStrokeCounter: counts arm strokes from the watch's attitude. It follows the direction of the
// device's first axis, fits the plane that direction circles in during a stroke (the normal is the
// scatter's weakest eigenvector over the last 6 s, refitted once a second), projects the motion into that
// plane and counts a stroke each time the projected direction has gone once round in the dominant sense
// of rotation, at most one per 0.6 s. Fixed memory, no allocation per sample. Owned by the swim notifier
// and fed through the swim algorithm controller at 100 Hz, on the notifier's silo.
#include "Daemon/Motion/Swimming/QJSwimAlgInterfaces.h"
#include "Juniper/Math/JXQueue.h"

#include <array>
#include <cstdint>

class QJSwimStrokeCounter : public QJSwimStrokeCounterInterface {
public:
    using Vec3 = std::array<float, 3>;
    struct VectorSample {
        double time = 0;
        double value = 0;
        Vec3 direction{};
    };
    static constexpr uint32_t kQueueLength = 600;
    static constexpr double kMinStrokeInterval = 0.6; // s; exactly this is too close

    QJSwimStrokeCounter();

    // True when a stroke is counted at this call; its time is `time` and its value `strokeValue`.
    bool feed(const QJSwimFusionInput& sample, double strokeValue, double time, float maLevel,
              float accelLevel);
    // (low-MA %, low-acceleration %, curvature-refusal %) of the samples and peak checks so far.
    std::array<float, 3> getStatistics() const;

    // The controller's view: the delayed sample, the newest sample's wall time and time stamp, the lever-arm
    // ratio as the MA level and the windowed acceleration RMS as the acceleration level.
    bool feed(const QJSwimFusionInput& delayed, double wallTime, double timestamp, float leverArmRatio,
              float quality, double estimateTime) override;
    double strokeTimestamp() const override { return fLastStrokeTime; }
    double strokeWallTime() const override { return fLastStrokeValue; }
    Statistics statistics() const override;
    void clearStatistics() override;

    int32_t senseState() const { return fSenseState; }
    // True: every check is computed as the algorithm states it (the window and peak scans over every entry,
    // the curvature's logarithms, each crossing side and the whole scatter) instead of the running length
    // sums, the window's cell index, the curvature limit, the kept sides and the scatter's upper half
    // (same results; the tests compare the two).
    void setDirectChecks(bool direct) { fDirectChecks = direct; }
    const Vec3& axis() const { return fAxis; }
    std::size_t windowSize() const { return fWindow.samples.size(); }
    // The mean length of a sense's peaks (1 for two or fewer) that its next check scales directions by.
    float peakScale(int sense) const;

    // log10 of 1 / the radius of the circle through three points; 6 when two of them coincide, -6 when
    // they are in line.
    static float curvature(const Vec3& p, const Vec3& q, const Vec3& r);

    // Decides curvature(p, q, r) > threshold as that float comparison does, mostly without logarithms:
    // the products of the lengths and sums are compared with powers of ten taken once, and the logarithms
    // are taken only where the comparison is within a margin (1e-9 in log10) of the threshold.
    class CurvatureLimit {
    public:
        explicit CurvatureLimit(float threshold);
        bool exceeded(const Vec3& p, const Vec3& q, const Vec3& r) const;

    private:
        float fThreshold;
        double fBelow, fAbove; // products under fBelow do not exceed, over fAbove do
    };

    // Decides |acos(x)| < tolerance as the peak check takes it (single precision; a NaN angle counts as 0)
    // by comparing x with the cosine of the tolerance: only within 1e-5 of it is the arc cosine taken.
    class AngleLimit {
    public:
        explicit AngleLimit(float tolerance);
        bool below(float x) const;
        // The comparison itself.
        static bool belowDirect(float x, float tolerance);
        float tolerance() const { return fTolerance; }

    private:
        float fTolerance;
        double fLow, fHigh; // x under fLow: not below; over fHigh: below
        bool fDirect;       // a tolerance outside (0, pi): always the comparison itself
    };

private:
    struct SummedQueue {
        JXQueue<VectorSample, kQueueLength> samples;
        std::array<float, 3> sums{};
        // The sum of the directions' lengths, exact while every length is in [2^-19, 2) (multiples of
        // 2^-42 under 2^11 in all: no rounding, so the same as summing them in order); the entries out of
        // that range are counted and then the sum is recomputed.
        double lengthSum = 0;
        uint32_t irregularLengths = 0;
        uint64_t pushes = 0; // never cleared: entry k of all pushed has the number k

        void push(const VectorSample& s);
        void popFront();
        void clear();
        double lengthTotal(bool direct) const;
    };
    // The window's directions by cells 1/8 wide (hashed into buckets, each oldest first). Along each axis a
    // new direction is compared only with its own cell and the neighbour on the side of the nearer half:
    // a direction in any other cell is more than 1/16 away along that axis, farther than the window's
    // apart distance, so 8 cells are looked at. Directions out of +-1024 or not finite are counted and
    // then the whole window is scanned.
    struct CellIndex {
        static constexpr uint32_t kBuckets = 1024;
        static constexpr uint16_t kUnindexed = 0xffff;
        std::array<int16_t, kBuckets> head, tail;
        std::array<int16_t, kQueueLength> next{};
        std::array<uint16_t, kQueueLength> bucket{};
        std::array<Vec3, kQueueLength> direction{};
        uint64_t pushed = 0, popped = 0;
        uint32_t unindexed = 0;
        // The number of the direction that was found near the last time: the next new direction is most
        // often near it or the one or two after it, which are compared first.
        uint64_t lastNear = UINT64_MAX;
        CellIndex() { clear(); }
        void clear();
        void push(const Vec3& d);
        void popOldest();
        // False when a direction of the window is within `x` of d (indexed directions only).
        bool apartFromIndexed(const Vec3& d, float x);
    };
    void windowPopFront();
    void reset();
    void updateWindow(double d);
    void computeAxis(double d);
    void computeProjection();
    bool findPeak(int sense, double t, float degrees);
    bool angleBelow(float x, float degrees) const;
    int32_t nextSenseState() const;
    bool crossingCheck(int sense);
    bool curvatureAbove(const CurvatureLimit& limit, float threshold, const Vec3& p, const Vec3& q,
                        const Vec3& r) const;

    double fLastStrokeTime = 0, fLastStrokeValue = 0;
    double fLastSampleTime = 0;
    double fCurrentTime = 0;
    uint32_t fAxisCounter = 100;
    JXQueue<VectorSample, kQueueLength> fRaw;
    SummedQueue fWindow;
    CellIndex fWindowCells;
    bool fDirectChecks = false;
    CurvatureLimit fWindowLimit, fPeakLimit;
    // The peak check's three tolerances (120, 135 and 150 degrees).
    std::array<AngleLimit, 3> fAngleLimits;
    double fAxisTime = 0;
    Vec3 fAxis{};
    std::array<std::array<float, 3>, 3> fProjection{};
    // The last three projected samples, oldest first (read once all three are there).
    struct LastThree {
        std::array<VectorSample, 3> samples{};
        uint32_t count = 0;
        void push(const VectorSample& s) {
            samples[0] = samples[1];
            samples[1] = samples[2];
            samples[2] = s;
            count += count < 3 ? 1 : 0;
        }
        void clear() { count = 0; }
        std::size_t size() const { return count; }
        const VectorSample& operator[](std::size_t i) const { return samples[i]; }
    };
    LastThree fProjected;
    std::array<SummedQueue, 2> fPeaks;
    int32_t fSenseState = 0;
    std::array<std::array<int32_t, 8>, 2> fCrossings{};
    // Per sense, the newest peak's unit direction and its cross products with the references at the last
    // crossing check, by the peak's number: the next check's previous peak is most often that one.
    struct CrossingSides {
        uint64_t peak = UINT64_MAX;
        Vec3 unit{};
        std::array<float, 8> sides{};
    };
    std::array<CrossingSides, 2> fCrossingSides;
    uint64_t fFed = 0, fLowMA = 0, fLowAccel = 0, fPeakChecks = 0, fCurvatureRefusals = 0;
};
