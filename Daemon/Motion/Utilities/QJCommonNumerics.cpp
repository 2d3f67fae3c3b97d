#include "Daemon/Motion/Utilities/QJCommonNumerics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

QJCommonFit QJCommonLineFit(const std::vector<QJCommonPoint>& points, bool throughOrigin) {
    if (points.empty())
        return {};
    double xx = 0, xy = 0;
    for (const QJCommonPoint& p : points) {
        xx += p.x * p.x;
        xy += p.x * p.y;
    }
    if (throughOrigin)
        return {xx > 0 ? xy / xx : 0, 0};
    double x = 0, y = 0;
    for (const QJCommonPoint& p : points) {
        x += p.x;
        y += p.y;
    }
    const double n = double(points.size());
    const double d = n * xx - x * x;
    if (d == 0)
        return {};
    return {(n * xy - x * y) / d, (xx * y - xy * x) / d};
}

QJCommonFit QJCommonWeightedLineFit(const std::vector<QJCommonPoint>& points, bool throughOrigin,
                                    const std::vector<double>& weights) {
    if (points.empty() || weights.size() != points.size())
        return {};
    double w = 0;
    for (double v : weights)
        w += v;
    if (w == 0)
        return {};
    double uxx = 0, uxy = 0;
    for (size_t j = 0; j < points.size(); ++j) {
        const double u = (weights[j] / w) * (weights[j] / w);
        uxx += (points[j].x * points[j].x) * u;
        uxy += u * (points[j].x * points[j].y);
    }
    if (throughOrigin)
        return {uxx > 0 ? uxy / uxx : 0, 0};
    double u = 0, ux = 0, uy = 0;
    for (size_t j = 0; j < points.size(); ++j) {
        const double e = (weights[j] / w) * (weights[j] / w);
        u += e;
        ux += points[j].x * e;
        uy += points[j].y * e;
    }
    const double d = ux * ux - uxx * u;
    if (d == 0)
        return {};
    return {(uy * ux - uxy * u) / d, (uxy * ux - uxx * uy) / d};
}

bool QJCommonRobustLineFit(const std::vector<QJCommonPoint>& points, QJCommonFit& result,
                           bool throughOrigin) {
    QJCommonFit fit = QJCommonLineFit(points, throughOrigin);
    std::vector<double> weights(points.size(), 0.0);
    double p = 2.0;
    QJCommonFit next;
    for (int k = 1;; ++k) {
        p = 0.8 * p > 1.0 ? 0.8 * p : 1.0;
        for (size_t j = 0; j < points.size(); ++j) {
            double r = std::fabs((fit.intercept + fit.slope * points[j].x) - points[j].y);
            if (r < 1e-8)
                r = 1e-8;
            double w = std::fabs(std::pow(r, (p - 2) * 0.5));
            if (w < 1e-8)
                w = 1e-8;
            weights[j] = w;
        }
        next = QJCommonWeightedLineFit(points, throughOrigin, weights);
        if (std::fabs(next.slope - fit.slope) + std::fabs(next.intercept - fit.intercept) < 1e-7 || k == 100)
            break;
        fit = next;
    }
    result = next;
    return true;
}

float QJCommonArrayMean(const float* values, uint32_t count) {
    if (count == 0 || !values)
        return 0.0f;
    float sum = 0.0f;
    for (uint32_t i = 0; i < count; ++i)
        sum += values[i];
    return sum / float(count);
}

float QJCommonRemoveArrayMean(float* values, uint32_t count) {
    if (count == 0 || !values)
        return 0.0f;
    const float mean = QJCommonArrayMean(values, count);
    for (uint32_t i = 0; i < count; ++i)
        values[i] -= mean;
    return mean;
}

QJCommonXY QJCommonProjectUnitDiagonal(const float m[9]) {
    constexpr float kSqrt3 = 1.7320508f;
    return {((m[0] + m[1]) + m[2]) / kSqrt3, ((m[3] + m[4]) + m[5]) / kSqrt3};
}

namespace {
float distance(const float p[3], const float q[3]) {
    const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    return std::sqrt(((dx * dx + 0.0f) + dy * dy) + dz * dz);
}
} // namespace

float QJCommonLog10Curvature(const float a3[3], const float b3[3], const float c3[3]) {
    const float a = distance(a3, b3);
    const float b = distance(b3, c3);
    const float c = distance(a3, c3);
    const float l1 = std::log10(a + b - c);
    if (l1 < -3)
        return -6.0f;
    const float la = std::log10(a);
    if (la < -3)
        return 6.0f;
    const float lb = std::log10(b);
    if (lb < -3)
        return 6.0f;
    const float l2 = std::log10((a - b) + c);
    const float l3 = std::log10((b - a) + c);
    const float l4 = std::log10((a + b) + c);
    return 0.5f * (l4 + (l3 + (l1 + l2))) - la - lb - std::log10(c);
}

bool QJCommonIsFartherThan(const float p[3], const float q[3], float radius) {
    const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    return dx * dx + (dy * dy + dz * dz) > radius * radius;
}

bool QJCommonIsWithinTolerance(double a, double b, double tolerance) {
    return std::fabs(a - b) <= tolerance;
}

double QJCommonLinearInterpolate(double x, double x0, double x1, double y0, double y1) {
    if (std::fabs(x0 - x1) <= 0.001)
        return 0.0;
    const double t = (x - x0) / (x1 - x0);
    return t * y1 + (1 - t) * y0;
}

double QJCommonGaussianDensity(double x, double mean, double sigma) {
    return ((1 / sigma) * 0.3989422804014327) * std::exp((x - mean) * (x - mean) / ((sigma * -2) * sigma));
}

float QJCommonPercentile(const std::vector<float>& values, int32_t percent) {
    // An empty window has no percentile; a percent outside 0 to 100 would select outside the values.
    if (values.empty())
        return 0.0f;
    percent = std::clamp(percent, 0, 100);
    std::vector<float> copy = values;
    const int32_t k = (percent * int32_t(copy.size() - 1)) / 100;
    std::nth_element(copy.begin(), copy.begin() + k, copy.end());
    return copy[size_t(k)];
}

float QJCommonUpperMedian(const std::vector<float>& values) {
    if (values.empty())
        return 0.0f;
    std::vector<float> copy = values;
    const auto middle = copy.begin() + std::ptrdiff_t(copy.size() / 2);
    std::nth_element(copy.begin(), middle, copy.end());
    return *middle;
}

float QJCommonMeanAbsoluteDeviation(const std::vector<float>& values, bool aboutMean) {
    if (values.empty())
        return 0.0f;
    float centre = 0;
    if (aboutMean) {
        for (float v : values)
            centre += v;
        centre /= float(values.size());
    } else {
        centre = QJCommonUpperMedian(values);
    }
    float sum = 0;
    for (float v : values)
        sum += std::fabs(centre - v);
    return sum / float(values.size());
}
