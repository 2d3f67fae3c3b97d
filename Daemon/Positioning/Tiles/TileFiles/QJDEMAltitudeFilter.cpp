/*
 * Smooths a series of terrain heights along a track with a one-dimensional Kalman filter. Each
 * update checks the sample, moves the last one into the fPrevious fields, and then either starts
 * afresh through restart or predicts, picks a measurement variance from the grade, and ends in
 * correct. A run of steep steps opens an episode, during which the estimate is nearly held until
 * the height comes back towards the anchor. State carries over between calls, so samples must come
 * in time order; an earlier time restarts the filter.
 */
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"

#include <cmath>

using Filter = QJDigitalElevationModel::QJDEMAltitudeFilter;

namespace {
constexpr double kProcessNoiseRate = 1.3;
// A variance this large almost switches the measurement off: with fP at 10 the gain is 10 / 10010,
// about 0.001.
constexpr double kHoldVariance = 10000;
constexpr double kMaximumTimeStep = 2400;
constexpr double kMaximumJump = 3500;
constexpr double kMaximumEpisode = 1800;
// Over shorter steps the grade counts as 0, since dividing by a tiny distance would turn height
// noise into a cliff.
constexpr double kFlatDistance = 5;
constexpr double kEpisodeGrade = 0.32;
// Starting from an empty accumulator, three steps steeper than 0.4 (2 each) or five steps above
// 0.32 (1 each) exceed this.
constexpr double kEpisodeCount = 4.1;
constexpr double kEpisodeSpacing = 30;
} // namespace

Filter::QJDEMAltitudeFilter() = default;
Filter::~QJDEMAltitudeFilter() = default;

// The starting variances come from a default-made filter, so they are defined in one place. With
// fX at kEmpty the next update takes its sample as the first.
void Filter::reset() {
    const QJDEMAltitudeFilter empty;
    fP = empty.fP;
    fRm = empty.fRm;
    fX = fEstimateBeforeStep = fEstimateAtStepStart = kEmpty;
    fProcessIncrement = 0;
    fAnchorLatitude = fAnchorLongitude = fAnchorHeight = fAnchorTime = 0;
    fPreviousLatitude = fPreviousLongitude = fPreviousHeight = fPreviousHeightVariance = fPreviousTime = 0;
    fCurrentLatitude = fCurrentLongitude = fCurrentHeight = fCurrentHeightVariance = fCurrentTime = 0;
    fStepDistance = 0;
    fStepDown = fStepUp = false;
    fDropAccumulator = fRiseAccumulator = 0;
}

// Takes the current sample as the estimate, with its own variance, and ends any episode. The
// fCurrent fields must be set before the call.
bool Filter::restart(double& filteredHeight, double& filteredVariance) {
    fX = fCurrentHeight;
    fP = fCurrentHeightVariance;
    fRm = fCurrentHeightVariance;
    fAnchorTime = 0;
    fStepDistance = 0;
    fStepDown = fStepUp = false;
    fDropAccumulator = fRiseAccumulator = 0;
    filteredHeight = fX;
    filteredVariance = fP;
    return true;
}

// The gain weighs the estimate's variance against the measurement's. With fP 30, fRm 10, an
// estimate of 100 and a height of 108, k is 0.75, the new estimate 106 and the new variance 7.5.
bool Filter::correct(double& filteredHeight, double& filteredVariance) {
    const double k = fP / (fP + fRm);
    fX = fEstimateBeforeStep + k * (fCurrentHeight - fEstimateAtStepStart);
    fP = fP * (1 - k);
    filteredHeight = fX;
    filteredVariance = fP;
    return true;
}

bool Filter::update(double h, double r, double latitude, double longitude, double t, double& filteredHeight,
                    double& filteredVariance) {
    if (latitude > 90) {
        TILE_ERROR("#Error,DEM,latitude_degs>90.0");
        return false;
    }
    if (latitude < -90) {
        TILE_ERROR("#Error,DEM,latitude_degs<-90.0");
        return false;
    }
    if (h < -500) {
        TILE_ERROR("#Error,DEM,heightDEM<-500");
        return false;
    }
    // Written as a negation so that NaN is refused too. A refused sample returns before any state
    // or output changes.
    if (!(r > 0)) {
        TILE_ERROR("#Error,DEM,heightVariance<=0");
        return false;
    }
    fPreviousLatitude = fCurrentLatitude;
    fPreviousLongitude = fCurrentLongitude;
    fPreviousHeight = fCurrentHeight;
    fPreviousHeightVariance = fCurrentHeightVariance;
    fPreviousTime = fCurrentTime;
    fCurrentLatitude = latitude;
    fCurrentLongitude = longitude;
    fCurrentHeight = h;
    fCurrentHeightVariance = r;
    fCurrentTime = t;
    if (fX == kEmpty)
        return restart(filteredHeight, filteredVariance);
    const double dt = t - fPreviousTime;
    fEstimateAtStepStart = fX;
    // Every way out below goes through restart or correct, and both set fX again.
    fX = kEmpty;
    if (dt < 0) {
        TILE_DEFAULT("#Warning,DEM,deltaT<0,DEM height filter internal_reset");
        return restart(filteredHeight, filteredVariance);
    }
    if (dt > kMaximumTimeStep) {
        TILE_DEFAULT("#Warning,DEM,Height filter timed out,DEM height filter internal_reset");
        return restart(filteredHeight, filteredVariance);
    }
    fStepDistance = fDistanceCalc.calculateDistanceBetweenCoordinates(
        fCurrentLatitude, fCurrentLongitude, fPreviousLatitude, fPreviousLongitude, h);
    if (fStepDistance > kMaximumJump) {
        TILE_DEFAULT("DEM,Height filter exceeded maximum change in horizontal position,DEM height filter "
                     "internal_reset");
        return restart(filteredHeight, filteredVariance);
    }
    const double g = fStepDistance < kFlatDistance ? 0 : (h - fPreviousHeight) / fStepDistance;
    fProcessIncrement = kProcessNoiseRate * dt;
    // Prediction keeps the height and only widens its variance, so a longer gap gives the next
    // measurement more weight.
    fP += kProcessNoiseRate * dt;
    fRm = kHoldVariance;
    fEstimateBeforeStep = fEstimateAtStepStart;
    if (fStepDown || fStepUp) {
        const double dA = fDistanceCalc.calculateDistanceBetweenCoordinates(fAnchorLatitude, fAnchorLongitude,
                                                                            latitude, longitude, h);
        // The bound moves away from the anchor height with distance. At 100 from an anchor at 500,
        // a drop continues below 493 and a rise above 510.
        const bool continues = fStepDown ? h < fAnchorHeight - 0.07 * dA : h > fAnchorHeight + 0.1 * dA;
        if (continues) {
            // An episode that lasts too long or reaches too far is taken as real terrain, and the
            // filter accepts the current height.
            if (t - fAnchorTime > kMaximumEpisode || dA > kMaximumJump)
                return restart(filteredHeight, filteredVariance);
            fRm = kHoldVariance;
            return correct(filteredHeight, filteredVariance);
        }
        fStepDown = fStepUp = false;
        fDropAccumulator = fRiseAccumulator = 0;
        // The time of the end is kept as well, so the next episode cannot begin until
        // kEpisodeSpacing has passed.
        fAnchorTime = t;
        fRm = std::fabs(g) > 0.18 ? r * 10 : r;
        return correct(filteredHeight, filteredVariance);
    }
    const double a = std::fabs(g);
    double increment = 0;
    // The steeper the step, the less the measurement counts and the faster the episode count
    // grows.
    if (a > 0.4) {
        fRm = 25 * r;
        increment = 2;
    } else if (a > kEpisodeGrade) {
        fRm = 20 * r;
        increment = 1;
    } else if (a > 0.18) {
        fRm = 5 * r;
        increment = 0.5;
    } else {
        fRm = r;
    }
    (g < 0 ? fDropAccumulator : fRiseAccumulator) += increment;
    bool begin = false;
    if (g > kEpisodeGrade && fRiseAccumulator > kEpisodeCount && t - fAnchorTime > kEpisodeSpacing) {
        fStepUp = begin = true;
    } else if (g < -kEpisodeGrade && fDropAccumulator > kEpisodeCount && t - fAnchorTime > kEpisodeSpacing) {
        fStepDown = begin = true;
    } else if (a < 0.18) {
        // A gentle step clears both counts, so steep steps add up only while no gentle one comes
        // between them.
        fDropAccumulator = fRiseAccumulator = 0;
    }
    if (begin) {
        fRm = kHoldVariance;
        fAnchorLatitude = latitude;
        fAnchorLongitude = longitude;
        // The anchor is the estimate from before this step, because the new height already lies on
        // the slope.
        fAnchorHeight = fEstimateBeforeStep;
        fAnchorTime = t;
    }
    return correct(filteredHeight, filteredVariance);
}
