#pragma once
// The Wi-Fi channel histogram of a location-of-interest type: how many recorded readings were heard on
// each channel, most heard first. The analytics counts and stores it; the logic decodes the stored one
// to choose the channels of its scans. Stateless; any thread.
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoFwd.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

struct QJMicroLocationWiFiChannelHistogram {
    int32_t channel = 0;
    uint32_t count = 0;

    friend bool operator==(const QJMicroLocationWiFiChannelHistogram&,
                           const QJMicroLocationWiFiChannelHistogram&) = default;
};

namespace QJMicroLocationWiFiChannelHistogramAnalyzer {

using CountingMap = std::unordered_map<int32_t, uint32_t>;

// The channel order before any histogram is known: 1, 6, 11, 9, 3, 2, 4, 5, 7, 8, 10, 12, 13, counts 0.
const std::vector<QJMicroLocationWiFiChannelHistogram>& defaultHistogram();

// One more reading on each reading's channel.
void addWifiRssis(CountingMap& counts, const std::vector<QJMicroLocationProto::WiFiRssi>& readings);
inline bool isEmpty(const CountingMap& counts) {
    return counts.empty();
}
// One bin per counted channel, the 2.4 GHz channels 1 to 13 always present (0 when not heard), most
// heard first (equal counts in no particular order).
std::vector<QJMicroLocationWiFiChannelHistogram> sortedHistogram(const CountingMap& counts);
// The stored bins of channels 1 to 13, in their stored order. A configuration that is not a Wi-Fi
// histogram is logged as a fault and gives no bins.
std::vector<QJMicroLocationWiFiChannelHistogram>
histogramFromProtobuf(const QJMicroLocationProto::Configuration& configuration);

} // namespace QJMicroLocationWiFiChannelHistogramAnalyzer
