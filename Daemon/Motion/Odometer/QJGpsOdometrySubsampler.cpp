/*
 * Fixes are collected as epochs until the window is full; closeWindow then rates each epoch by its
 * distance from a fitted line and averages the agreeing ones into a new anchor. Completed anchor
 * steps accumulate in fSumOfWindows, and update adds the provisional distance from the anchor to
 * the newest fix. The line fit is a separate helper that must be fitted before its residuals mean
 * anything. Changing the window size or the multiplier restarts the measurement through reset,
 * which keeps the earlier distance in store.
 */
#include "Daemon/Motion/Odometer/QJGpsOdometrySubsampler.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Odometer/QJOdometerLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/NavMath/YQGeodesy.h"

#include <algorithm>
#include <cmath>

void QJPrincipalLineFit::fit(const yqmatrix::YQMatrixBase<double>& data) {
    const int32_t rows = data.NumRows();
    fMean.Zeros(1, kColumns);
    fFitted = false;
    if (rows == 0)
        return;
    // Running mean: the first row sets it outright and row i moves it by 1/(i + 1) of the
    // difference, so no large sum of earth-centred coordinates builds up.
    for (int32_t i = 0; i < rows; ++i)
        for (int j = 0; j < kColumns; ++j)
            fMean(0, j) += (data(i, j) - fMean(0, j)) / double(i + 1);
    // The scatter matrix of the centred points: its eigenvectors are the right singular vectors of the
    // points, in the order of the eigenvalues (the squared singular values). Four columns make it small
    // enough for Jacobi rotations, a tenth of the work of a general singular value decomposition.
    double a[kColumns][kColumns] = {};
    for (int32_t i = 0; i < rows; ++i) {
        double q[kColumns];
        for (int j = 0; j < kColumns; ++j)
            q[j] = data(i, j) - fMean(0, j);
        for (int j = 0; j < kColumns; ++j)
            for (int k = j; k < kColumns; ++k)
                a[j][k] += q[j] * q[k];
    }
    // Only the upper triangle was summed; the rotations read both halves, so it is mirrored here.
    for (int j = 0; j < kColumns; ++j)
        for (int k = 0; k < j; ++k)
            a[j][k] = a[k][j];
    // Starts as the identity and collects every rotation, so that its columns end as the
    // eigenvectors.
    double v[kColumns][kColumns] = {};
    for (int j = 0; j < kColumns; ++j)
        v[j][j] = 1;
    // Cyclic sweeps until every off-diagonal element is zero or below the rounding of its diagonal
    // elements (a few sweeps: the convergence is quadratic).
    constexpr int kMaxSweeps = 50;
    // The cap also ends the loop for NaN input, whose elements never pass the negligible test and
    // would keep rotated true.
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
        bool rotated = false;
        for (int p = 0; p < kColumns - 1; ++p) {
            for (int r = p + 1; r < kColumns; ++r) {
                const double apr = a[p][r];
                if (apr == 0)
                    continue;
                // An element is negligible when even 100 times its size vanishes in rounding
                // against both diagonal elements: beside 1e20, an element of 1 adds 100, far below
                // the spacing of doubles there.
                const double g = 100 * std::fabs(apr);
                if (std::fabs(a[p][p]) + g == std::fabs(a[p][p]) &&
                    std::fabs(a[r][r]) + g == std::fabs(a[r][r])) {
                    a[p][r] = a[r][p] = 0;
                    continue;
                }
                rotated = true;
                // The rotation that zeroes a[p][r], by its smaller angle.
                const double theta = (a[r][r] - a[p][p]) / (2 * apr);
                // t is the tangent of the rotation angle. With diagonal elements 2 and 2 and apr
                // 1, theta is 0 and t is 1, which turns the diagonal into 1 and 3. For a huge
                // theta the square would overflow, so the limit 1 / (2 * theta) is used.
                const double t =
                    std::fabs(theta) > 1e150
                        ? 1 / (2 * theta)
                        : std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1);
                const double s = t * c;
                a[p][p] -= t * apr;
                a[r][r] += t * apr;
                a[p][r] = a[r][p] = 0;
                for (int k = 0; k < kColumns; ++k) {
                    // The p and r elements were set in closed form above; only the remaining rows
                    // and columns still need rotating.
                    if (k != p && k != r) {
                        const double akp = a[k][p], akr = a[k][r];
                        a[k][p] = a[p][k] = c * akp - s * akr;
                        a[k][r] = a[r][k] = s * akp + c * akr;
                    }
                    const double vkp = v[k][p], vkr = v[k][r];
                    v[k][p] = c * vkp - s * vkr;
                    v[k][r] = s * vkp + c * vkr;
                }
            }
        }
        if (!rotated)
            break;
    }
    // Jacobi leaves the eigenvalues unsorted, so the largest is searched for. Identical rows give
    // an all-zero matrix and the first axis as direction, which still yields residuals of 0 for
    // them.
    int largest = 0;
    for (int j = 1; j < kColumns; ++j)
        if (a[j][j] > a[largest][largest])
            largest = j;
    for (int j = 0; j < kColumns; ++j)
        fDirection[j] = v[j][largest];
    fFitted = true;
}

double QJPrincipalLineFit::residual(const double point[kColumns]) const {
    if (!fFitted)
        return 0;
    double q[kColumns];
    double a = 0;
    // Projects the centred point on the unit direction and measures what is left. With direction
    // (1, 0, 0, 0) and offset (3, 4, 0, 0) the projection is 3 and the residual 4.
    for (int j = 0; j < kColumns; ++j) {
        q[j] = point[j] - fMean(0, j);
        a += q[j] * fDirection[j];
    }
    double sum = 0;
    for (int j = 0; j < kColumns; ++j) {
        const double e = q[j] - a * fDirection[j];
        sum += e * e;
    }
    return std::sqrt(sum);
}

QJGpsOdometrySubsampler::QJGpsOdometrySubsampler(uint32_t windowSize) : fWindowSize(windowSize) {
    // The logged conditions keep their compact spelling (the macro would stringize them with spaces).
    if (windowSize == 0)
        PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "windowSize>0",
                     "GPSODOM, windowSize is negative");
    if (windowSize > kMaxWindowSize)
        PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "windowSize<=kMaxWindowSize",
                     "GPSODOM, windowSize is larger than the max");
    // Reserved for the largest size, so a later changeWindowSize needs no reallocation.
    fEpochs.reserve(kMaxWindowSize);
}

void QJGpsOdometrySubsampler::update(double lat, double lon, double alt, double hAcc, double vAcc,
                                     double time) {
    fPreviousGreatestDistance = fGreatestDistance;
    // The first fix is its own anchor, so it measures 0 and no distance is counted across a reset.
    if (fFirstEpoch) {
        fAnchorLatitude = lat;
        fAnchorLongitude = lon;
        fFirstEpoch = false;
    }
    // Keeps longitudes continuous across the date line: with the anchor at 179.9, a fix at -179.9
    // is stored as 180.1, so averaging the window does not land near 0.
    const double unwrapped = fAnchorLongitude + QJDistanceCalc::deltaLongitude(fAnchorLongitude, lon);
    // The accuracies must not be zero, since the weights are their inverse squares: 5 m weighs
    // 0.04 and 10 m weighs 0.01, a ratio of four to one.
    fEpochs.push_back({lat, unwrapped, alt, hAcc, vAcc, time, 1.0 / (hAcc * hAcc), 1.0 / (vAcc * vAcc), 0});
    // Equality is enough because changing the size empties fEpochs. Closing comes before
    // measuring, so that the distance below starts from the new anchor.
    if (fEpochs.size() == fWindowSize && !closeWindow())
        return; // reset: nothing of the window is left to measure
    const double w = fDistanceCalc.calculateDistanceBetweenCoordinates(fAnchorLatitude, fAnchorLongitude, lat,
                                                                       unwrapped, alt) *
                     fDistanceMultiplier;
    fWindowDistance = w;
    // A new anchor can pull the sum back. With 100 m closed and 12 m provisional the greatest is
    // 112; if the window then closes at 110 with 1 m left over, the total of 111 leaves it at 112
    // and the delta at 0.
    fGreatestDistance = std::max(fGreatestDistance, fSumOfWindows + w);
    fDeltaGreatestDistance = fGreatestDistance - fPreviousGreatestDistance;
    QJ_COMMON_LOG(
        QJOdometerGnssLog(), kPVLogTypeDebug, 2,
        "GPSODOM,totalD,%{public}.3lf,greatestD,%{public}.3lf,deltaGreatestD,%{public}.3lf,windowD,%{"
        "public}.3lf,deltaD,%{public}.3lf,sumDeltaD,%{public}.3lf",
        fSumOfWindows + w, fGreatestDistance, fDeltaGreatestDistance, fWindowDistance, w, fSumOfWindows);
}

bool QJGpsOdometrySubsampler::closeWindow() {
    const int32_t n = int32_t(fEpochs.size());
    fWindow.Zeros(n, QJPrincipalLineFit::kColumns);
    const double t0 = fEpochs.front().time;
    for (int32_t i = 0; i < n; ++i) {
        const SubsampleEpoch& e = fEpochs[std::size_t(i)];
        const double lla[3] = {e.latitude * QJDistanceCalc::kDegreesToRadians,
                               e.longitude * QJDistanceCalc::kDegreesToRadians, e.altitude};
        double ecef[3];
        if (yqnavigation::LLAToECEF(lla, ecef) != 0) {
            QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeFault, 0,
                          "GPSODOM, Could not convert LLA Coordinate %{private}.7lf,%{private}.7lf to ECEF",
                          lla[0], lla[1]);
            reset();
            return false;
        }
        for (int j = 0; j < 3; ++j)
            fWindow(i, j) = ecef[j];
        // Milliseconds from the first epoch share the fit with metres. Five fixes one second apart
        // span 4000 in this column but only 6 m at 1.5 m/s, so the line mostly follows time and
        // the residual shows departure from steady motion.
        fWindow(i, 3) = (e.time - t0) * 1000.0;
    }
    fLineFit.fit(fWindow);
    double mean = 0;
    for (int32_t i = 0; i < n; ++i) {
        double row[QJPrincipalLineFit::kColumns];
        for (int j = 0; j < QJPrincipalLineFit::kColumns; ++j)
            row[j] = fWindow(i, j);
        fEpochs[std::size_t(i)].residual = fLineFit.residual(row);
        mean += fEpochs[std::size_t(i)].residual;
    }
    mean /= n;
    double spread = 0;
    // The sample deviation divides by n - 1, so a window of one epoch skips it and keeps its only
    // epoch.
    if (n > 1) {
        for (const SubsampleEpoch& e : fEpochs)
            spread += (e.residual - mean) * (e.residual - mean);
        spread = std::sqrt(spread / (n - 1));
    }
    double sumH = 0, sumV = 0, latitude = 0, longitude = 0, altitude = 0;
    for (const SubsampleEpoch& e : fEpochs) {
        // Drops epochs more than one deviation above the mean residual. For residuals 1, 1, 1, 1
        // and 6 the mean is 2, the spread about 2.24 and the limit 4.24, so only the last goes.
        // The smallest residual cannot exceed the mean, which leaves something to average.
        if (n > 1 && e.residual > mean + spread)
            continue;
        sumH += e.horizontalWeight;
        sumV += e.verticalWeight;
        latitude += e.horizontalWeight * e.latitude;
        longitude += e.horizontalWeight * e.longitude;
        altitude += e.verticalWeight * e.altitude;
    }
    latitude /= sumH;
    longitude /= sumH;
    altitude /= sumV;
    // Measured while the fields still hold the old anchor; moving them first would make each step
    // zero.
    const double d = fDistanceCalc.calculateDistanceBetweenCoordinates(fAnchorLatitude, fAnchorLongitude,
                                                                       latitude, longitude, altitude);
    fSumOfWindows += d * fDistanceMultiplier;
    fWindowDistance = 0;
    fAnchorLatitude = latitude;
    fAnchorLongitude = longitude;
    fEpochs.clear();
    return true;
}

void QJGpsOdometrySubsampler::reset() {
    QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeInfo, 2, "GPSODOM,resetting storing distance %{public}.3lf",
                  fPreviousGreatestDistance);
    // update copies the greatest distance before closing a window, so a reset from closeWindow
    // loses nothing; a reset between updates gives up the latest increase.
    fStoredDistance += fPreviousGreatestDistance;
    // Stored once: a second reset before the next update (a new window size and a new multiplier
    // together) must not count it again.
    fPreviousGreatestDistance = 0;
    fGreatestDistance = 0;
    fDeltaGreatestDistance = -1;
    fSumOfWindows = 0;
    fWindowDistance = 0;
    fEpochs.clear();
    fAnchorLatitude = 0;
    fAnchorLongitude = 0;
    fFirstEpoch = true;
}

void QJGpsOdometrySubsampler::changeWindowSize(uint32_t newWindowSize) {
    QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeDefault, 2,
                  "GPSODOM, changing subsampler window size to %{public}d", int(newWindowSize));
    PV_ASSERT_MSG(newWindowSize <= kMaxWindowSize, "GPSODOM, windowSize is larger than the max");
    PV_ASSERT_MSG(newWindowSize > 0, "GPSODOM, windowSize is negative");
    // An unchanged size leaves the window and its anchor running, so repeating the call costs no
    // distance.
    if (newWindowSize != fWindowSize) {
        fWindowSize = newWindowSize;
        reset();
    }
}

void QJGpsOdometrySubsampler::changeDistanceMultiplier(double multiplier) {
    QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeDefault, 2,
                  "GPSODOM, changing distance multiplier to %{public}.2f", multiplier);
    // The closed windows are already scaled by the old multiplier, so a new value needs a fresh
    // sum; the stored distance keeps its old scale.
    if (multiplier != fDistanceMultiplier) {
        fDistanceMultiplier = multiplier;
        reset();
    }
}
