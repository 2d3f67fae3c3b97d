#pragma once
// QJSignalQuality: the GNSS signal environment from the C/N0 of the tracked satellites. The C/N0
// histogram of the last three satellite reports, as a cumulative distribution, is compared with four
// trained distributions (the resource "GPS/SignalQualityCdf.txt"); the closest gives the class, 1 (weakest)
// to 4 (strongest), leaning to the stronger neighbour when two are close. 0 before any classification and
// after a reset. Used on its owner's silo, under the owner's lock.
#include <array>
#include <deque>
#include <string_view>
#include <vector>

namespace QJQmiClientManager_Type {
struct QJQmiSatInfo;
}

class QJSignalQuality {
public:
    enum Quality : int { kUnknown = 0, kWeakest = 1, kWeak = 2, kStrong = 3, kStrongest = 4 };
    static constexpr int kBins = 41;

    QJSignalQuality();
    virtual ~QJSignalQuality();

    void classifySamples(const QJQmiClientManager_Type::QJQmiSatInfo& report);
    void reset();
    // cdf[i] = bins 0..i summed, in percent of noSamples; false (with a fault line) without samples.
    bool cdfCalculator(const std::vector<unsigned>& hist, const double& noSamples, std::vector<double>& cdf);
    // The trained distributions of a table's text: lines "bin class1 class2 class3 class4" from bin 0
    // up, at most 41, '#' lines skipped; empty tables (with a fault line) for anything else.
    static std::array<std::vector<double>, 4> parseTrainedCdfs(std::string_view text);
    // The bin of one C/N0 value (dB-Hz).
    static int binOf(double cn0);

    std::vector<unsigned> fSummedHistogram;
    std::deque<std::vector<unsigned>> fHistory;
    std::vector<double> fValues;
    Quality fQuality = kUnknown;

protected:
    // The trained distributions of classes 1 to 4, as read from the resource; a test may replace them.
    virtual const std::array<std::vector<double>, 4>& trainedCdfs() const;
};
