// The interference helper's band table and channel rules: the Bluetooth channels to avoid for an uplink.
#include "Daemon/Positioning/GPS/Baseband/QJImdHelper.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

struct Result {
    bool applied = false;
    std::vector<unsigned int> channels;
    std::string line;
};

Result uplink(float frequency, float bandwidth) {
    unsigned int buffer[QJImdHelper::kMaxChannels + 4];
    std::memset(buffer, 0xEE, sizeof buffer);
    int count = -1;
    const char* line = nullptr;
    Result r;
    r.applied = QJImdHelper::channelsForUplink(frequency, bandwidth, buffer, count, &line);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, QJImdHelper::kMaxChannels);
    for (int i = 0; i < count && i < QJImdHelper::kMaxChannels; ++i)
        r.channels.push_back(buffer[i]);
    // Nothing written past the buffer a rule may use.
    for (size_t i = QJImdHelper::kMaxChannels; i < std::size(buffer); ++i)
        EXPECT_EQ(buffer[i], 0xEEEEEEEEu);
    r.line = line ? line : "";
    return r;
}

} // namespace

TEST(ImdHelperRules, TheChannelsToAvoidForAnUplink) {
    using V = std::vector<unsigned int>;
    struct Case {
        float frequency, bandwidth;
        bool applied;
        V channels;
        const char* line;
    } cases[] = {
        {836.0f, 5, true, {8, 9, 10, 11}, "IMD mitigation 3G Band 5"},
        {836.5f, 5, true, {8, 9, 10, 11, 12}, "IMD mitigation 3G Band 5"},
        {836.5f, 10, true, {5, 7, 9, 11, 13, 15}, "IMD mitigation LTE Band 5"},
        {829.0f, 10, true, {0, 2, 4, 6, 8}, "IMD mitigation LTE Band 5"},
        {897.3f, 5, true, {69, 70, 71, 72, 73}, "IMD: IMD mitigation 3G Band 8"},
        {905.5f, 5, true, {77}, "IMD: IMD mitigation 3G Band 8"},
        {902.5f, 5, true, {74, 75, 76, 77, 78}, "IMD: IMD mitigation 3G Band 8"},
        {819.0f, 1.25f, true, {16, 18, 20, 22, 24}, "IMD: IMD mitigation CDMA Band 10"},
        {851.0f, 15, true, {15, 19, 23, 27, 31}, "IMD mitigation LTE Band 20"},
        {851.0f, 10, false, {}, ""},
        {823.5f, 10, true, {1, 3}, "IMD mitigation LTE Band 18"},
        // Band 5's range, but past its 3G rule's own bounds: the row applies and gives nothing.
        {849.95f, 5, true, {}, "IMD mitigation 3G Band 5"},
        {700.0f, 10, false, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frequency) + "/" + std::to_string(c.bandwidth));
        const Result r = uplink(c.frequency, c.bandwidth);
        EXPECT_EQ(r.applied, c.applied);
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(r.line, c.line);
    }
}

TEST(ImdHelperRules, ThinningKeepsFivePositionsByTheListsLength) {
    using V = std::vector<unsigned int>;
    struct Case {
        int count;
        V kept;
    } cases[] = {{5, {1, 2, 3, 4, 5}}, {6, {1, 2, 3, 4, 5}}, {7, {1, 3, 4, 5, 7}},
                 {8, {1, 3, 5, 7, 8}}, {9, {1, 3, 5, 7, 9}}, {10, {1, 3, 5, 7, 9}}};
    for (const auto& c : cases) {
        unsigned int list[10];
        for (unsigned int i = 0; i < 10; ++i)
            list[i] = i + 1;
        int count = c.count;
        QJImdHelper::thinChannelList(list, count);
        EXPECT_EQ(V(list, list + count), c.kept) << c.count;
    }
}

TEST(ImdHelperRules, OutsideValuesNeverReachAConversionOrPastTheBuffer) {
    pvtest::LogCapture log;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float odd[] = {-1.0f, 0.0f, nan, inf, -inf, 1e30f, -1e30f, std::numeric_limits<float>::max()};
    for (float f : odd)
        for (float bw : odd) {
            EXPECT_FALSE(uplink(f, bw).applied && !uplink(f, bw).channels.empty()) << f << "/" << bw;
        }
    // Each rule called directly with such a value writes nothing.
    for (float f : odd) {
        unsigned int buffer[QJImdHelper::kMaxChannels];
        int count = -1;
        QJImdHelper::band5Lut(f, buffer, count);
        EXPECT_EQ(count, 0);
        QJImdHelper::band5LTELut(f, buffer, count);
        EXPECT_EQ(count, 0);
        QJImdHelper::band8Lut(f, buffer, count);
        EXPECT_EQ(count, 0);
        QJImdHelper::bandClass10Lut(f, buffer, count);
        EXPECT_EQ(count, 0);
    }
    EXPECT_FALSE(QJImdHelper::isImd2(nan, 10));
    EXPECT_FALSE(QJImdHelper::isImd2(851, 0));
    EXPECT_TRUE(log.contains("uplinkFreq,"));

    // Arbitrary floats: at most ten channels, every one a Bluetooth channel (0 to 78; band 8 reaches 78 for
    // an uplink from 902.1 to 903.0 MHz).
    std::mt19937 random(127);
    std::uniform_real_distribution<float> band(810.0f, 910.0f), width(0.0f, 25.0f);
    for (int i = 0; i < 4000; ++i) {
        float f = band(random), bw = width(random);
        if (i % 4 == 0) {
            uint32_t bits = uint32_t(random());
            std::memcpy(&f, &bits, sizeof f);
        }
        const Result r = uplink(f, bw);
        for (unsigned int channel : r.channels)
            EXPECT_LE(channel, 78u) << f << "/" << bw;
    }
}
