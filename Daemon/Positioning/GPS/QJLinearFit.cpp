/*
 * Fits y = intercept + slope * x from four running sums, then appends each sample's signed miss to
 * the caller's vector.
 */
#include "Daemon/Positioning/GPS/QJLinearFit.h"

#include <cstddef>

bool computeLinearFitResiduals(const std::vector<double>& x, const std::vector<double>& y,
                               std::vector<double>& residuals) {
    const size_t n = x.size();
    if (n < 2 || y.size() != n)
        return false;
    double sumX = 0, sumY = 0, sumXY = 0, sumXX = 0;
    for (size_t i = 0; i < n; ++i) {
        sumX += x[i];
        sumY += y[i];
        sumXY += x[i] * y[i];
        sumXX += x[i] * x[i];
    }
    const double meanX = sumX / double(n);
    // Sum of squared deviations of x: 0, 1, 2 give 5 - 3 * 1 = 2, while 4, 4 give 32 - 8 * 4 = 0,
    // which the slope cannot divide by.
    const double spread = sumXX - sumX * meanX;
    if (spread == 0)
        return false;
    const double meanY = sumY / double(n);
    const double slope = (sumXY - sumX * meanY) / spread;
    const double intercept = meanY - meanX * slope;
    for (size_t i = 0; i < n; ++i)
        residuals.push_back(y[i] - (intercept + slope * x[i]));
    return true;
}
