/*
 * Holds the last undulation with its model and time; one freshness test decides both whether a
 * newcomer may replace it and whether it can be read.
 */
#include "Daemon/Positioning/GPS/Components/QJGnssUndulationCache.h"

#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"

#include <cmath>

bool QJGnssUndulationCache::isFresh(double now) const {
    return fModel != kQJUndulationModelInvalid && std::fabs(fTime - now) < kMaximumAge;
}

void QJGnssUndulationCache::update(QJUndulationModelType model, double undulation, double now) {
    // A DMA value is dropped while a fresh EGM08 one is held; at 5400 s exactly that one has
    // expired.
    if (isFresh(now) && model == kQJUndulationModelDMA && fModel == kQJUndulationModelEGM08)
        return;
    fUndulation = undulation;
    fModel = model;
    fTime = now;
}

void QJGnssUndulationCache::get(double& undulation, QJUndulationModelType& model, double now) const {
    if (isFresh(now)) {
        undulation = fUndulation;
        model = fModel;
    } else {
        model = kQJUndulationModelInvalid;
    }
}

void QJGnssSignalQualityFlag::update(const GNSS::PerEpochData& epoch) {
    fFlag = epoch.powerMode == 1;
}
