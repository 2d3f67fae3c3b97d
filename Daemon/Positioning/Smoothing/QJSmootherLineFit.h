#pragma once
// QJSmootherLineFit<N>: fits a straight line through up to N points in three dimensions (east, north, up
// metres of a route segment) by principal-component analysis, and measures how far the points lie from
// it. The route smoother's corner finder slides windows over a track and uses the summed distances to find
// where it turns. Runs on the smoother's silo; every matrix is allocated once, with the object.
#include "Platform/NavMath/YQMatrix.h"

#include <cmath>
#include <cstdint>
#include <limits>

template <int N> class QJSmootherLineFit {
    static_assert(N > 0 && N <= 40, "the workspace sizes below cover up to 40 points");
    // LAPACK's workspace for the SVD of the centred points, as sized for the two window lengths in use.
    static constexpr int kWorkLength = N <= 20 ? 2645 : 6665;
    static constexpr int kCoordinates = 3;

public:
    // False, keeping the previous points and fit, when points has more than N rows or 3 columns.
    bool setPoints(const yqmatrix::YQMatrixBase<double>& points) {
        if (points.NumRows() > N || points.NumCols() > kCoordinates)
            return false;
        fPoints = points;
        fNumPoints = points.NumRows();
        fNumCoordinates = points.NumCols();
        fFitted = false;
        return true;
    }

    // The mean of the points and the direction of largest spread through it.
    void fit() {
        if (fNumPoints == 0 || fNumCoordinates == 0)
            return;
        fMean.Zeros(1, kCoordinates);
        for (int i = 0; i < fNumPoints; ++i)
            for (int j = 0; j < fNumCoordinates; ++j)
                fMean(0, j) += (point(i, j) - fMean(0, j)) / double(i + 1);
        fCentred.Zeros(fNumPoints, fNumCoordinates);
        for (int i = 0; i < fNumPoints; ++i)
            for (int j = 0; j < fNumCoordinates; ++j) {
                fCentred(i, j) = point(i, j) - fMean(0, j);
                // A point that is not a number (a client's fix without its speed or time) never reaches
                // the SVD, which fails to converge on it: the fit stays undone and its distances read NaN.
                if (!std::isfinite(fCentred(i, j)))
                    return;
            }
        yqmatrix::Svd(fCentred, fCentredCopy, fWork, fU, fS, fV);
        fDirection.Zeros(kCoordinates, 1);
        for (int j = 0; j < fNumCoordinates; ++j)
            fDirection(j, 0) = fV(j, 0);
        fFitted = true;
    }

    // Distance of point i from the fitted line; 0 without points, not-a-number before a fit.
    double pointDistance(int i) const {
        if (fNumPoints == 0 || fNumCoordinates == 0)
            return 0.0;
        if (!fFitted)
            return std::numeric_limits<double>::quiet_NaN();
        PV_ASSERT(i >= 0 && i < fNumPoints);
        double d[kCoordinates];
        double t = 0.0;
        for (int j = 0; j < kCoordinates; ++j) {
            d[j] = j < fNumCoordinates ? point(i, j) - fMean(0, j) : 0.0;
            t += d[j] * fDirection(j, 0);
        }
        double sum = 0.0;
        for (int j = 0; j < kCoordinates; ++j) {
            double e = d[j] - t * fDirection(j, 0);
            sum += e * e;
        }
        return std::sqrt(sum);
    }

    // Sum of the distances of all points; not-a-number before a fit.
    double residualSum() const {
        if (!fFitted)
            return std::numeric_limits<double>::quiet_NaN();
        double sum = 0.0;
        for (int i = 0; i < fNumPoints; ++i)
            sum += pointDistance(i);
        return sum;
    }

    bool fitted() const { return fFitted; }
    int32_t numPoints() const { return fNumPoints; }
    // Unit vector along the fitted line (sign arbitrary), valid after a fit.
    const yqmatrix::YQMatrixBase<double>& direction() const { return fDirection; }
    const yqmatrix::YQMatrixBase<double>& mean() const { return fMean; }

private:
    // The points keep the caller's storage order and index base; the fit reads them 0-based.
    double point(int i, int j) const { return fPoints(i + fPoints.IndexBase(), j + fPoints.IndexBase()); }

    yqmatrix::YQMatrix<N, kCoordinates> fPoints{0, kCoordinates};
    yqmatrix::YQMatrix<1, kCoordinates> fMean{1, kCoordinates};
    yqmatrix::YQMatrix<kCoordinates, 1> fDirection{kCoordinates, 1};
    yqmatrix::YQMatrix<N, N> fU;
    yqmatrix::YQMatrix<N, kCoordinates> fS;
    yqmatrix::YQMatrix<kCoordinates, kCoordinates> fV;
    yqmatrix::YQMatrix<N, kCoordinates> fCentred;
    yqmatrix::YQMatrix<N, kCoordinates> fCentredCopy;
    yqmatrix::YQMatrix<kWorkLength, 1> fWork;
    int32_t fNumPoints = 0;
    int32_t fNumCoordinates = 0;
    bool fFitted = false;
};
