/*
 * Counts Wi-Fi readings per channel and turns the counts, or a stored configuration, into an
 * ordered list of bins. Callers fill a CountingMap with addWifiRssis() and order it with
 * sortedHistogram(); histogramFromProtobuf() takes the stored form back, and defaultHistogram()
 * stands in while there is none.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWiFiChannelHistogramAnalyzer.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

#include <algorithm>

namespace QJMicroLocationWiFiChannelHistogramAnalyzer {

namespace {
constexpr int32_t kFirstChannel = 1;
constexpr int32_t kLastChannel = 13;
} // namespace

const std::vector<QJMicroLocationWiFiChannelHistogram>& defaultHistogram() {
    // Built once, on first use; the returned reference stays valid until the program exits.
    static const std::vector<QJMicroLocationWiFiChannelHistogram> histogram = [] {
        std::vector<QJMicroLocationWiFiChannelHistogram> bins;
        for (int32_t channel : {1, 6, 11, 9, 3, 2, 4, 5, 7, 8, 10, 12, 13})
            bins.push_back({channel, 0});
        return bins;
    }();
    return histogram;
}

void addWifiRssis(CountingMap& counts, const std::vector<QJMicroLocationProto::WiFiRssi>& readings) {
    for (const auto& reading : readings)
        ++counts[reading.channel()];
}

std::vector<QJMicroLocationWiFiChannelHistogram> sortedHistogram(const CountingMap& counts) {
    std::vector<QJMicroLocationWiFiChannelHistogram> bins;
    bins.reserve(counts.size() + size_t(kLastChannel));
    // Channels outside 1 to 13 are kept here with their counts, whereas histogramFromProtobuf()
    // drops them.
    for (const auto& [channel, count] : counts)
        bins.push_back({channel, count});
    // Unheard channels still need a bin, since a position in the result is used to pick a channel:
    // one counted channel 6 gives 13 bins, with 6 in front.
    for (int32_t channel = kFirstChannel; channel <= kLastChannel; ++channel)
        if (!counts.count(channel))
            bins.push_back({channel, 0});
    std::sort(bins.begin(), bins.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
    return bins;
}

std::vector<QJMicroLocationWiFiChannelHistogram>
histogramFromProtobuf(const QJMicroLocationProto::Configuration& configuration) {
    std::vector<QJMicroLocationWiFiChannelHistogram> bins;
    // Stored data: another kind of configuration is a damaged row, not a reason to stop the daemon.
    if (configuration.type() != QJMicroLocationProto::WIFI_HISTOGRAM) {
        QJ_MICROLOCATION_FAULT("Expecting a wifi channel histogram");
        return bins;
    }
    for (const auto& bin : configuration.wifihistogram().channelandcounts()) {
        // Widened first, so that the range check sees the stored value before it is narrowed to 32
        // bits.
        const int64_t channel = bin.channel();
        if (channel >= kFirstChannel && channel <= kLastChannel)
            bins.push_back({int32_t(channel), uint32_t(bin.count())});
    }
    return bins;
}

} // namespace QJMicroLocationWiFiChannelHistogramAnalyzer
