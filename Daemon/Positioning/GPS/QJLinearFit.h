#pragma once
// The least-squares line through (x, y) and what each y misses it by: the GPS controller's pressure
// window takes the spread of these residuals.
#include <vector>

// Appends y[i] - (intercept + slope * x[i]) for each i to residuals and returns true; false (residuals
// untouched) for fewer than two samples, unequal lengths, or x without spread.
bool computeLinearFitResiduals(const std::vector<double>& x, const std::vector<double>& y,
                               std::vector<double>& residuals);
