#pragma once
// QJSwimTurnDetector: the wall turns of a pool swim. The heading path follows the horizontal direction of
// the watch body's diagonal, low-passed at 100 Hz and again after decimation to 10 Hz, and reports a turn
// once the direction changes of the last 10 s add up to more than 1.2398 rad; it re-arms when the sum
// falls back. Backstroke makes the heading unreliable, so a switch of the dominant style into or out of
// backstroke with at least 5 strokes since the last turn reports one too, 6 s back. On the swim
// notifier's silo, owned by the notifier and driven through the swim algorithm controller.
#include "Daemon/Motion/Swimming/QJSwimAlgInterfaces.h"
#include "Juniper/Math/JXQueue.h"

#include <array>
#include <cstdint>

struct QJSwimFusionInput;

namespace QJSwimTurn {

// Sum and sum of squares of the last `capacity` values with Kahan compensation, updated in constant time.
// (Not the attitude filter's window of the same name in Juniper/Math, which recomputes its moments.)
class QJSlidingWindowStats {
public:
    static constexpr uint32_t kMaxCapacity = 100;
    explicit QJSlidingWindowStats(uint32_t capacity = kMaxCapacity) : fValues(capacity) {}
    void addSample(float x);
    bool valid() const { return fValid; }
    float sum() const { return fSum; }
    float sumOfSquares() const { return fSumSquares; }
    std::size_t size() const { return fValues.size(); }

private:
    bool fValid = false;
    float fSum = 0, fSumCompensation = 0;
    float fSumSquares = 0, fSumSquaresCompensation = 0;
    JXQueue<float, kMaxCapacity> fValues;
};

// Two second-order low-pass sections, numerator (1, 2, 1), single-precision states.
class QJBiquadCascade {
public:
    struct Section {
        double a1, a2, gainIn, gainOut;
    };
    explicit QJBiquadCascade(const std::array<Section, 2>& sections) : fSections(sections) {}
    float step(float x);

private:
    std::array<Section, 2> fSections;
    std::array<std::array<float, 2>, 2> fState{}; // per section w1, w2
};

} // namespace QJSwimTurn

class QJSwimTurnDetector : public QJSwimTurnDetectorInterface {
public:
    static constexpr uint32_t kWarmUp = 100;     // decimated samples
    static constexpr uint32_t kDecimation = 10;  // fused samples per decimated one
    static constexpr float kTurnAngle = 1.2398f; // rad
    static constexpr uint32_t kStyleTurnStrokes = 5;

    QJSwimTurnDetector();

    // now: the controller's current time on the time base of the store's strokes.
    bool detectTurn(const QJSwimFusionInput& sample, const QJSwimDataStoreInterface& store, double& turnTime,
                    double now);
    bool updateHeading(const QJSwimFusionInput& sample);
    float headingChange(const std::array<float, 2>& direction) const;

    // The controller passes its oldest buffered sample's times; strokes are stamped on that base, so its
    // time stamp is `now`.
    bool detect(const QJSwimFusionInput& newest, QJSwimDataStoreInterface& store, double& turnTime,
                double oldestWallTime, double oldestTimestamp) override;

    const QJSwimTurn::QJSlidingWindowStats& angleWindow() const { return fAngles; }

private:
    double fLastSampleTime = 0;
    uint32_t fWarmUp = 0;
    uint32_t fDecimation = 0;
    QJSwimTurn::QJBiquadCascade fA, fB, fC, fD;
    std::array<float, 2> fPrevious;
    QJSwimTurn::QJSlidingWindowStats fAngles;
    bool fTurnLatched = false;
    bool fBackstrokeLatched = false;
    double fLastHeadingTurn = 0;
    double fLastStyleTurn = 0;
};
