#pragma once
// QJOdometerQuality: grades recent GNSS odometer entries into quality levels 1 to 3 (0 none) by the
// distribution of one value per entry over the last ten batches, against three trained cumulative
// distributions (Resources/Motion/OdometerQualityCdfs.plist). Values outside (0, 5000) are dropped; a batch
// without any resets the grade. Plain object of the fusion's silo.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class QJOdometerQuality {
public:
    static constexpr size_t kBins = 31;
    static constexpr size_t kHistory = 10;
    using Histogram = std::array<uint32_t, kBins>;
    using Cdf = std::vector<double>;

    QJOdometerQuality();
    virtual ~QJOdometerQuality() = default;

    void classifySamples(const std::vector<double>& values);
    void reset();
    static bool cdfCalculator(const Histogram& histogram, uint64_t samples, Cdf& out);
    static size_t binOf(double value);

    int32_t level() const { return fLevel; }
    double score() const { return fScore; }
    const std::deque<Histogram>& history() const { return fHistory; }
    const std::vector<double>& acceptedValues() const { return fAccepted; }

private:
    std::vector<double> fAccepted;
    Histogram fTotal{};
    std::deque<Histogram> fHistory; // newest first
    int32_t fLevel = 0;
    double fScore = 0;
    const std::array<Cdf, 3>& fTrained;
};
