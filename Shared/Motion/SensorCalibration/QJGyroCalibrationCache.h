#pragma once
// QJGyroCalibrationCache: the in-memory store of the single-table gyro calibration database. Bias samples
// are binned by whole degrees (rounded half away from zero), at most ten per bin, oldest first, beside
// running float sums that give a least-squares line of bias against temperature per axis. A full bin drops
// its oldest bias without touching the sums, so the sums may count more samples than the bins hold;
// removeOutliers() brings them back in line. A plain value, used on its database's silo.
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

struct QJMotionTypeGyroBiasFit;

class QJGyroCalibrationCache {
public:
    static constexpr size_t kBinCapacity = 10;

    // An entry as seen from outside: its bin temperature and the bias.
    struct Entry {
        float temperature;
        QJMotionTypeRotationRate bias;
    };

    QJGyroCalibrationCache() = default;
    ~QJGyroCalibrationCache() { clear(); }

    // Zeroes the sums, the count and the fit flag and drops every bin; slope and intercept keep their last
    // values (meaningless while the fit is not valid).
    void clear();
    void insert(const QJMotionTypeRotationRate& bias, float temperature);
    // False without a valid fit; else the record becomes a linear fit with the cache's slope and intercept
    // (other fields untouched).
    bool getBiasFit(QJMotionTypeGyroBiasFit& fit) const;

    size_t numberOfTemperatures() const { return fBins.size(); }
    int32_t sampleCount() const { return fCount; }
    bool fitValid() const { return fFitValid; }
    const float* slope() const { return fSlope; }
    const float* intercept() const { return fIntercept; }

    // The entries by ascending bin temperature, oldest first within a bin.
    std::vector<Entry> entries() const;
    size_t entryCount() const;
    // Visits every entry in that order; those for which erase answers true are removed (an emptied bin
    // goes with its last entry).
    void eraseIf(const std::function<bool(const Entry&)>& erase);

    // Erases the entries more than 3.5 spreads off the fit on any axis, then recounts the sums from the
    // bins (bin temperatures only) and refits. Nothing with fewer than 2 samples or no valid fit.
    void removeOutliers();
    // Per axis, the mean over the entries of the squared residual against the fit; false without a valid
    // fit, samples or entries (out zero then).
    bool meanSquaredResidual(QJMotionTypeRotationRate& out) const;

    // The bin of a temperature: rounded to the nearest whole degree, halves away from zero.
    static int32_t binFor(float temperature);

private:
    void addToSums(const QJMotionTypeRotationRate& bias, float temperature);
    void computeFit();

    float fSumT = 0;
    float fSumT2 = 0;
    float fSumBias[3] = {0, 0, 0};
    float fSumTBias[3] = {0, 0, 0};
    int32_t fCount = 0;
    bool fFitValid = false;
    float fSlope[3] = {0, 0, 0};
    float fIntercept[3] = {0, 0, 0};
    std::map<int32_t, std::deque<QJMotionTypeRotationRate>> fBins;
};
