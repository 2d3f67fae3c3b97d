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
    // ratio as the MA level and the lever-arm quality as the acceleration level.
    bool feed(const QJSwimFusionInput& delayed, double wallTime, double timestamp, float leverArmRatio,
              float quality, double estimateTime) override;
    double strokeTimestamp() const override { return fLastStrokeTime; }
    double strokeWallTime() const override { return fLastStrokeValue; }
    Statistics statistics() const override;
    void clearStatistics() override;

    int32_t senseState() const { return fSenseState; }
    // True: the window and peak checks scan every entry, as the algorithm states them, instead of the
    // running length sums and the window's cell index (same results; the tests compare the two).
    void setDirectChecks(bool direct) { fDirectChecks = direct; }
    const Vec3& axis() const { return fAxis; }
    // The mean length of a sense's peaks (1 for two or fewer) that its next check scales directions by.
    float peakScale(int sense) const;

    // log10 of 1 / the radius of the circle through three points; 6 when two of them coincide, -6 when
    // they are in line.
    static float curvature(const Vec3& p, const Vec3& q, const Vec3& r);

private:
    struct SummedQueue {
        JXQueue<VectorSample, kQueueLength> samples;
        std::array<float, 3> sums{};
        // The sum of the directions' lengths, exact while every length is in [2^-19, 2) (multiples of
        // 2^-42 under 2^11 in all: no rounding, so the same as summing them in order); the entries out of
        // that range are counted and then the sum is recomputed.
        double lengthSum = 0;
        uint32_t irregularLengths = 0;
        void push(const VectorSample& s);
        void popFront();
        void clear();
        double lengthTotal(bool direct) const;
    };
    // The window's directions by cells 1/16 wide (hashed into buckets, each oldest first): a direction two
    // cells away along an axis is more than 1/16 away, farther than the window's apart distance, so a new
    // direction is compared only with the 27 cells round it. Directions out of +-1024 or not finite are
    // counted and then the whole window is scanned.
    struct CellIndex {
        static constexpr uint32_t kBuckets = 1024;
        static constexpr uint16_t kUnindexed = 0xffff;
        std::array<int16_t, kBuckets> head, tail;
        std::array<int16_t, kQueueLength> next{};
        std::array<uint16_t, kQueueLength> bucket{};
        std::array<Vec3, kQueueLength> direction{};
        uint64_t pushed = 0, popped = 0;
        uint32_t unindexed = 0;
        CellIndex() { clear(); }
        void clear();
        void push(const Vec3& d);
        void popOldest();
        // False when a direction of the window is within `x` of d (indexed directions only).
        bool apartFromIndexed(const Vec3& d, float x) const;
    };
    void windowPopFront();
    void reset();
    void updateWindow(double d);
    void computeAxis(double d);
    void computeProjection();
    bool findPeak(int sense, double t, float maLevel, float accelLevel);
    int32_t nextSenseState() const;
    bool crossingCheck(int sense);

    double fLastStrokeTime = 0, fLastStrokeValue = 0;
    double fLastSampleTime = 0;
    double fCurrentTime = 0;
    uint32_t fAxisCounter = 100;
    JXQueue<VectorSample, kQueueLength> fRaw;
    SummedQueue fWindow;
    CellIndex fWindowCells;
    bool fDirectChecks = false;
    double fAxisTime = 0;
    Vec3 fAxis{};
    std::array<std::array<float, 3>, 3> fProjection{};
    JXQueue<VectorSample, 3> fProjected;
    std::array<SummedQueue, 2> fPeaks;
    int32_t fSenseState = 0;
    std::array<std::array<int32_t, 8>, 2> fCrossings{};
    uint64_t fFed = 0, fLowMA = 0, fLowAccel = 0, fPeakChecks = 0, fCurvatureRefusals = 0;
};
