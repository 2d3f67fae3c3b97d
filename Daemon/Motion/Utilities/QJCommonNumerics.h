#pragma once
// Free numeric helpers shared by the motion features (VO2max, swimming, calorimetry, workout detection).
// They keep no state and return documented fallback values instead of errors: a degenerate fit gives
// (0, 0), an empty mean 0.
#include <cstdint>
#include <vector>

struct QJCommonPoint {
    double x = 0;
    double y = 0;
};

struct QJCommonFit {
    double slope = 0;
    double intercept = 0;
};

QJCommonFit QJCommonLineFit(const std::vector<QJCommonPoint>& points, bool throughOrigin);
QJCommonFit QJCommonWeightedLineFit(const std::vector<QJCommonPoint>& points, bool throughOrigin,
                                    const std::vector<double>& weights);
// Iteratively reweighted least squares towards the least-absolute-deviation line; always true.
bool QJCommonRobustLineFit(const std::vector<QJCommonPoint>& points, QJCommonFit& result, bool throughOrigin);

float QJCommonArrayMean(const float* values, uint32_t count);
float QJCommonRemoveArrayMean(float* values, uint32_t count);
struct QJCommonXY {
    float x = 0;
    float y = 0;
};
// The x and y of the row-major 3x3 matrix applied to the unit diagonal (1, 1, 1) / sqrt(3).
QJCommonXY QJCommonProjectUnitDiagonal(const float matrix[9]);
// log10 of the curvature through three points (B the middle one): -6 for a straight line, +6 for a side
// shorter than 1e-3.
float QJCommonLog10Curvature(const float a[3], const float b[3], const float c[3]);
bool QJCommonIsFartherThan(const float p[3], const float q[3], float radius);
bool QJCommonIsWithinTolerance(double a, double b, double tolerance);
double QJCommonLinearInterpolate(double x, double x0, double x1, double y0, double y1);
double QJCommonGaussianDensity(double x, double mean, double sigma);
// The value an ascending sort would put at (percent * (n - 1)) / 100; the percent is held to 0 to 100 and
// an empty vector gives 0.
float QJCommonPercentile(const std::vector<float>& values, int32_t percent);
// The value an ascending sort would put at n / 2 (the upper of the two middle ones for an even n); an
// empty vector gives 0.
float QJCommonUpperMedian(const std::vector<float>& values);
// The mean of |centre - x| over the values, the centre being their mean when aboutMean is set and
// QJCommonUpperMedian when not; an empty vector gives 0.
float QJCommonMeanAbsoluteDeviation(const std::vector<float>& values, bool aboutMean);
