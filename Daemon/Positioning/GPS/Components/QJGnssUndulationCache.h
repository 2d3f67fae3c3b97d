#pragma once
// Two small values the GNSS controller keeps for every epoch and shares with the elevation-model
// assistance: the best recent geoid undulation (QJGnssUndulationCache: an EGM08 value is reused for up
// to 5400 s rather than replaced by a coarser DMA one) and whether the last epoch reported power
// mode 1, low power (QJGnssSignalQualityFlag). On the controller's silo.
#include <cstdint>

namespace GNSS {
struct PerEpochData;
}

enum QJUndulationModelType : int {
    kQJUndulationModelInvalid = -1,
    kQJUndulationModelUnknown = 0,
    kQJUndulationModelDMA = 1,
    kQJUndulationModelEGM08 = 2,
};

class QJGnssUndulationCache {
public:
    static constexpr double kMaximumAge = 5400; // seconds

    // now: absolute seconds, the clock of the epochs' conversion time stamps.
    void update(QJUndulationModelType model, double undulation, double now);
    // The stored value when it is fresh; otherwise model -1 and undulation untouched.
    void get(double& undulation, QJUndulationModelType& model, double now) const;

private:
    bool isFresh(double now) const;

    double fUndulation = 0;
    QJUndulationModelType fModel = kQJUndulationModelInvalid;
    double fTime = 0;
};

class QJGnssSignalQualityFlag {
public:
    void update(const GNSS::PerEpochData& epoch);
    bool get() const { return fFlag; }

private:
    bool fFlag = false;
};
