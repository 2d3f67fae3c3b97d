#pragma once
// QJImdHelper: keeps Bluetooth frequency hopping away from the channels whose difference with the cellular
// uplink (a second-order intermodulation product) falls on GPS L1. So far this holds its band table and
// channel rules: from the uplink frequency and bandwidth (MHz, telephony notifications, outside input) the
// Bluetooth channels (0 to 78) to avoid. Every rule checks its range before any float-to-integer
// conversion, so a negative, NaN, infinite or huge value writes nothing; a rule writes at most
// kMaxChannels entries. Pure functions; any thread.
#include <cstddef>

class QJImdHelper {
public:
    // The channel buffer a rule writes into holds at least this many entries.
    static constexpr int kMaxChannels = 10;

    // The first band row that applies to the uplink (tried in the table's order), its log line and its
    // rule's channels; false (count 0) when none applies. A row that applies may still give count 0 (its
    // rule's own bounds refuse the frequency).
    static bool channelsForUplink(float frequency, float bandwidth, unsigned int* channels, int& count,
                                  const char** line = nullptr);

    static void band5Lut(const float frequency, unsigned int* channels, int& count);
    static void band5LTELut(const float frequency, unsigned int* channels, int& count);
    static void band8Lut(const float frequency, unsigned int* channels, int& count);
    static void bandClass10Lut(const float frequency, unsigned int* channels, int& count);
    static void band20Lut(const float frequency, const float bandwidth, unsigned int* channels, int& count);
    static void band26Lut(const float frequency, const float bandwidth, unsigned int* channels, int& count);
    static void band18Lut(const float frequency, const float bandwidth, unsigned int* channels, int& count);
    static void band19Lut(const float frequency, const float bandwidth, unsigned int* channels, int& count);
    static bool isImd2(const float frequency, const float bandwidth);
    static void thinChannelList(unsigned int* channels, int& count);
};
