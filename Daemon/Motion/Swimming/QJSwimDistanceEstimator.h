#pragma once
// QJSwimDistanceEstimator: base of the swim data store's distance estimators. It holds the store (not
// owned) and knows each style's stroke length: the total distance of the store's newest laps of the style
// (at most 8) over their strokes, or, without such laps, the pool length over the mean strokes per turn
// of the style's distribution. On the swim notifier's silo, with its store.
#include "Daemon/Motion/Swimming/QJSwimAlgInterfaces.h"

#include <array>
#include <cstdint>

class QJSwimDistanceEstimator {
public:
    static constexpr uint32_t kStrokeLengthLaps = 8;

    struct Estimates {
        float distance = 0; // m
        std::array<float, kQJSwimStyleCount> strokeLengths{};
    };

    explicit QJSwimDistanceEstimator(QJSwimDataStoreInterface* store) : fStore(store) {}
    virtual ~QJSwimDistanceEstimator() = default;
    QJSwimDistanceEstimator(const QJSwimDistanceEstimator&) = delete;
    QJSwimDistanceEstimator& operator=(const QJSwimDistanceEstimator&) = delete;

    virtual Estimates estimate() = 0;

    // Metres per stroke; 0 when neither laps nor a usable distribution tell it.
    float strokeLength(int32_t style) const;

protected:
    QJSwimDataStoreInterface* store() const { return fStore; }

private:
    QJSwimDataStoreInterface* fStore;
};
