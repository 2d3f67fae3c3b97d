/*
 * Turns each satellite report into a signal class by comparing the pooled C/N0 distribution of
 * recent reports with trained curves. classifySamples drives the work: it filters the values, bins
 * them with binOf, sums the kept histograms, has cdfCalculator turn the sum into percentages and
 * picks the curve with the least squared distance. The curves come from trainedCdfs, which loads
 * them through parseTrainedCdfs. A report that yields no usable value, or curves of the wrong
 * length, ends in reset, so the history starts again from nothing.
 */
#include "Daemon/Positioning/GPS/Baseband/QJSignalQuality.h"

#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/Baseband/QJQmiSatInfo.h"
#include "Platform/Root/PVResources.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

constexpr size_t kHistoryLength = 3;
constexpr double kLowestCn0 = 5, kHighestCn0 = 55;

} // namespace

QJSignalQuality::QJSignalQuality() : fSummedHistogram(kBins, 0) {}

QJSignalQuality::~QJSignalQuality() = default;

// Rows must arrive in order without gaps, since each bin number has to equal the rows stored so
// far. A table that stops early is still returned, and classifySamples rejects it by its size.
std::array<std::vector<double>, 4> QJSignalQuality::parseTrainedCdfs(std::string_view text) {
    std::array<std::vector<double>, 4> tables;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        long bin = 0;
        std::array<double, 4> values{};
        std::string rest;
        // Reading into rest succeeds only if a sixth field follows, which makes the line
        // malformed.
        if (!(fields >> bin >> values[0] >> values[1] >> values[2] >> values[3]) || (fields >> rest) ||
            bin != long(tables[0].size()) || tables[0].size() >= size_t(kBins) ||
            !std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) {
            GPS_LOG_FAULT("signal quality: malformed trained distribution line '%{public}s'", line.c_str());
            return {};
        }
        for (size_t k = 0; k < 4; ++k)
            tables[k].push_back(values[k]);
    }
    return tables;
}

const std::array<std::vector<double>, 4>& QJSignalQuality::trainedCdfs() const {
    // Loaded once, on first use, and kept for the life of the process. A file that can't be opened
    // gives empty tables, which are kept as well.
    static const std::array<std::vector<double>, 4> tables = [] {
        std::ifstream in(PVResources::path("GPS/SignalQualityCdf.txt"), std::ios::binary);
        return parseTrainedCdfs(
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }();
    return tables;
}

// Truncates cn0 - 10 and clamps it to 0..40: 35.7 gives bin 25, anything below 11 gives 0 and 50
// or more gives 40. The negated test also sends NaN to bin 0.
int QJSignalQuality::binOf(double cn0) {
    double whole = std::trunc(cn0 - 10);
    if (!(whole > 0))
        return 0;
    return whole >= kBins - 1 ? kBins - 1 : int(whole);
}

void QJSignalQuality::reset() {
    fHistory.clear();
    std::fill(fSummedHistogram.begin(), fSummedHistogram.end(), 0u);
    fQuality = kUnknown;
}

bool QJSignalQuality::cdfCalculator(const std::vector<unsigned>& hist, const double& noSamples,
                                    std::vector<double>& cdf) {
    if (noSamples < 1 || hist.empty()) {
        GPS_LOG_FAULT("noSamples < 1 || hist.empty()");
        return false;
    }
    // Counts {1, 3} with noSamples 4 give {25, 100}.
    cdf.assign(hist.size(), 0);
    double running = 0;
    for (size_t i = 0; i < hist.size(); ++i) {
        running += hist[i];
        cdf[i] = running * 100 / noSamples;
    }
    return true;
}

void QJSignalQuality::classifySamples(const QJQmiClientManager_Type::QJQmiSatInfo& report) {
    fValues.clear();
    size_t count = std::min<size_t>(report.numSv, report.sv.size());
    if (count == 0) {
        reset();
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        double cn0 = report.sv[i].cno;
        if (cn0 > kLowestCn0 && cn0 < kHighestCn0)
            fValues.push_back(cn0);
    }
    if (fValues.empty()) {
        reset();
        return;
    }
    // Dropping the oldest before the push keeps at most three histograms.
    if (fHistory.size() >= kHistoryLength)
        fHistory.pop_front();
    std::vector<unsigned> histogram(kBins, 0);
    for (double cn0 : fValues)
        ++histogram[size_t(binOf(cn0))];
    fHistory.push_back(std::move(histogram));

    // Rebuilt from zero so that a dropped report's counts disappear. Reports with more usable
    // satellites weigh more.
    std::fill(fSummedHistogram.begin(), fSummedHistogram.end(), 0u);
    double total = 0;
    for (const auto& h : fHistory)
        for (size_t i = 0; i < kBins; ++i) {
            fSummedHistogram[i] += h[i];
            total += h[i];
        }
    std::vector<double> cdf;
    if (!cdfCalculator(fSummedHistogram, total, cdf)) {
        reset();
        return;
    }
    const auto& trained = trainedCdfs();
    if (cdf.size() != kBins ||
        std::any_of(trained.begin(), trained.end(), [](const auto& t) { return t.size() != kBins; })) {
        GPS_LOG_FAULT("unexpected trained cdf data size issue");
        reset();
        return;
    }
    std::array<double, 4> distance{};
    for (size_t k = 0; k < 4; ++k)
        for (size_t i = 0; i < kBins; ++i)
            distance[k] += (cdf[i] - trained[k][i]) * (cdf[i] - trained[k][i]);
    // Index 0 is class 1; on a tie min_element picks the weaker class. The chain below then moves
    // up one class at most: distances 95 and 100 turn weakest into weak, as 95 >= 90.
    int quality = 1 + int(std::min_element(distance.begin(), distance.end()) - distance.begin());
    // Two close distances lean to the stronger class.
    if (quality == kWeakest && distance[0] >= 0.9 * distance[1])
        quality = kWeak;
    else if (quality == kWeak && distance[1] >= 0.95 * distance[2])
        quality = kStrong;
    else if (quality == kStrong && distance[2] >= 0.95 * distance[3])
        quality = kStrongest;
    fQuality = Quality(quality);
}
