#pragma once
// QJGpsOdometrySubsampler: distance from GNSS fixes, robust against position noise. Fixes are gathered
// in windows of N epochs; a full window is fitted with a principal line in (earth-centred x, y, z metres,
// milliseconds), the epochs far from it are dropped and the rest averaged, inverse-variance weighted,
// into the next anchor. The distance grows by anchor-to-anchor steps, with the distance from the anchor
// to the latest fix added provisionally; the odometer is the greatest distance reached plus what resets
// stored, so it never decreases. Owned by the GPS odometry front end on its owner's silo.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Platform/NavMath/YQMatrix.h"

#include <cstdint>
#include <vector>

// The direction of largest spread of up to 15 points in four dimensions, through their mean: the line
// that least-squares fits them (the first right singular vector of the centred points), found as the
// eigenvector of the largest eigenvalue of their 4 x 4 scatter matrix by Jacobi rotations.
class QJPrincipalLineFit {
public:
    static constexpr int kMaxRows = 15;
    static constexpr int kColumns = 4;

    // The rows of data (at most kMaxRows x kColumns); an empty matrix gives a zero mean and no fit.
    void fit(const yqmatrix::YQMatrixBase<double>& data);
    // The distance of a point from the fitted line; 0 without a fit.
    double residual(const double point[kColumns]) const;
    bool fitted() const { return fFitted; }

private:
    yqmatrix::YQMatrix<1, kColumns> fMean{1, kColumns};
    double fDirection[kColumns] = {};
    bool fFitted = false;
};

class QJGpsOdometrySubsampler {
public:
    static constexpr uint32_t kMaxWindowSize = 15;

    // 1 <= windowSize <= kMaxWindowSize (asserted).
    explicit QJGpsOdometrySubsampler(uint32_t windowSize);

    void update(double latitude, double longitude, double altitude, double horizontalAccuracy,
                double verticalAccuracy, double time);
    // Stores the greatest distance as it stood before the latest update and starts over.
    void reset();
    void changeWindowSize(uint32_t newWindowSize);
    void changeDistanceMultiplier(double multiplier);

    double odometer() const { return fGreatestDistance + fStoredDistance; }
    double deltaDistance() const { return fDeltaGreatestDistance; }
    uint32_t windowSize() const { return fWindowSize; }
    double distanceMultiplier() const { return fDistanceMultiplier; }

private:
    struct SubsampleEpoch {
        double latitude;
        double longitude; // unwrapped around the anchor
        double altitude;
        double horizontalAccuracy;
        double verticalAccuracy;
        double time;
        double horizontalWeight;
        double verticalWeight;
        double residual;
    };
    // False (after a reset) when an epoch has no earth-centred coordinates.
    bool closeWindow();

    uint32_t fWindowSize;
    double fDistanceMultiplier = 1.0;
    double fStoredDistance = 0;
    double fPreviousGreatestDistance = 0;
    double fGreatestDistance = 0;
    double fDeltaGreatestDistance = -1;
    double fSumOfWindows = 0;
    double fWindowDistance = 0;
    QJDistanceCalc fDistanceCalc;
    std::vector<SubsampleEpoch> fEpochs;
    double fAnchorLatitude = 0;
    double fAnchorLongitude = 0;
    bool fFirstEpoch = true;
    yqmatrix::YQMatrix<QJPrincipalLineFit::kMaxRows, QJPrincipalLineFit::kColumns> fWindow;
    QJPrincipalLineFit fLineFit;
};
