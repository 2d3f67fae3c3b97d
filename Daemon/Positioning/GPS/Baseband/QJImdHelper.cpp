#include "Daemon/Positioning/GPS/Baseband/QJImdHelper.h"

#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"

#include <cmath>

namespace {

constexpr float kMargin = 0.1f;

bool inRange(float f, float low, float high) {
    // A NaN compares false both ways: it lies in no range.
    return f >= low - kMargin && f <= high + kMargin;
}

void write(unsigned int* channels, int& count, unsigned int start, int n, unsigned int step) {
    count = 0;
    for (int k = 0; k < n && k < QJImdHelper::kMaxChannels; ++k)
        channels[count++] = start + unsigned(k) * step;
}

} // namespace

bool QJImdHelper::isImd2(const float f, const float bw) {
    if (!(f > 0) || !(bw > 0)) {
        GPS_LOG_FAULT("uplinkFreq,%{public}.1f,uplinkBw,%{public}.1f", double(f), double(bw));
        return false;
    }
    const float lowest = 2402.0f - f - 0.5f * bw;
    const float highest = 2481.0f - f + 0.5f * bw;
    const bool imd2 = lowest <= 1576.443f && highest >= 1574.3971f;
    GPS_LOG("IMD,uplinkFreq,%.1f,uplinkBw,%.1f,isImd2,%d", double(f), double(bw), int(imd2));
    return imd2;
}

void QJImdHelper::thinChannelList(unsigned int* channels, int& count) {
    if (count < 6)
        return;
    // Positions (from 1) kept by the list's length.
    static constexpr int kKeep10[] = {1, 3, 5, 7, 9}, kKeep8[] = {1, 3, 5, 7, 8}, kKeep7[] = {1, 3, 4, 5, 7},
                         kFirst[] = {1, 2, 3, 4, 5};
    const int* keep = count == 9 || count == 10 ? kKeep10
                      : count == 8              ? kKeep8
                      : count == 7              ? kKeep7
                                                : kFirst;
    unsigned int kept[5];
    for (int k = 0; k < 5; ++k)
        kept[k] = channels[keep[k] - 1];
    for (int k = 0; k < 5; ++k)
        channels[k] = kept[k];
    count = 5;
}

void QJImdHelper::band5Lut(const float f, unsigned int* channels, int& count) {
    count = 0;
    const double shifted = double(f) + 0.1 - 824.0;
    if (!(shifted >= 0.0 && shifted < 26.0)) {
        GPS_LOG_FAULT("IMD: Input frequency out of bounds for band 5 LUT: %{public}f", double(f));
        return;
    }
    const int i = int(shifted);
    static constexpr int kStart[] = {0, 0, 0, 0}, kCount[] = {1, 2, 3, 4};
    int start = 0, n = 0;
    if (i < 4) {
        start = kStart[i];
        n = kCount[i];
    } else if (i <= 23) {
        start = i - 4;
        n = std::fmod(double(f), 1.0) < 0.1 ? 4 : 5;
    } else {
        start = i == 24 ? 20 : 21;
        n = i == 24 ? 4 : 3;
    }
    write(channels, count, unsigned(start), n, 1);
}

void QJImdHelper::band5LTELut(const float f, unsigned int* channels, int& count) {
    count = 0;
    if (!(double(f) >= 823.9 && double(f) <= 850.1)) {
        GPS_LOG_FAULT("IMD: Input frequency out of bounds for band 5 LTE LUT: %{public}f", double(f));
        return;
    }
    int n = 0;
    if (f < 832.0f)
        n = int(std::trunc(f - 824.0f)) + 4;
    else if (850.0f - f < 0.9f)
        n = 10;
    else
        n = std::fmod(f, 1.0f) > 0.1f ? 11 : 12;
    const int base = f > 832.1f ? int(std::trunc((f - 824.0f) - 0.1f)) - 7 : 0;
    const int channelsCount = n > 0 ? (n + 1) / 2 : 0;
    write(channels, count, unsigned(base < 0 ? 0 : base), channelsCount, 2);
}

void QJImdHelper::band8Lut(const float f, unsigned int* channels, int& count) {
    count = 0;
    const double shifted = double(f) + 0.1 - 880.0;
    if (!(shifted >= 0.0 && shifted < 26.0)) {
        GPS_LOG_FAULT("IMD: Input frequency out of bounds for band 8 LUT: %{public}f", double(f));
        return;
    }
    const int i = int(shifted);
    const int n = i > 22 ? 26 - i : std::fmod(double(f), 1.0) < 0.1 ? 4 : 5;
    write(channels, count, unsigned(i + 52), n, 1);
}

void QJImdHelper::bandClass10Lut(const float f, unsigned int* channels, int& count) {
    count = 0;
    const double shifted = double(f) + 0.1 - 817.0;
    if (!(shifted >= 0.0 && shifted < 6.0)) {
        GPS_LOG_FAULT("IMD: Input frequency out of bounds for band class 10 LUT: %{public}f", double(f));
        return;
    }
    write(channels, count, unsigned(int(shifted) + 14), 5, 2);
}

void QJImdHelper::band20Lut(const float f, const float bw, unsigned int* channels, int& count) {
    count = 0;
    if (!isImd2(f, bw))
        return;
    static constexpr float kThresholds[] = {842.1f, 843.1f, 844.1f, 845.1f, 846.1f,
                                            847.1f, 848.1f, 849.1f, 850.1f, 851.1f};
    unsigned int c = 6;
    for (float t : kThresholds)
        if (f > t)
            ++c;
    write(channels, count, c, 10, 2);
    thinChannelList(channels, count);
}

void QJImdHelper::band26Lut(const float f, const float bw, unsigned int* channels, int& count) {
    count = 0;
    if (!isImd2(f, bw))
        return;
    struct Row {
        float above;
        unsigned int start;
        int n;
    };
    static constexpr Row kRows[] = {{841, 5, 10}, {840, 4, 10}, {839, 3, 10}, {838, 2, 10},
                                    {834, 1, 10}, {832, 1, 9},  {830, 1, 8},  {828, 1, 7},
                                    {826, 1, 6},  {824, 1, 5},  {822, 1, 4}};
    unsigned int start = 1;
    int n = 3;
    for (const Row& row : kRows)
        if (f > row.above) {
            start = row.start;
            n = row.n;
            break;
        }
    write(channels, count, start, n, 2);
    thinChannelList(channels, count);
}

void QJImdHelper::band18Lut(const float f, const float bw, unsigned int* channels, int& count) {
    count = 0;
    if (!isImd2(f, bw))
        return;
    write(channels, count, 1, f > 824.6f ? 3 : f > 822.5f ? 2 : 1, 2);
    thinChannelList(channels, count);
}

void QJImdHelper::band19Lut(const float f, const float bw, unsigned int* channels, int& count) {
    count = 0;
    if (!isImd2(f, bw))
        return;
    const unsigned int c = f > 839.6f   ? 9
                           : f > 838.6f ? 8
                           : f > 837.6f ? 7
                           : f > 836.6f ? 6
                           : f > 835.6f ? 5
                                        : 4;
    write(channels, count, c, 6, 2);
    thinChannelList(channels, count);
}

bool QJImdHelper::channelsForUplink(float f, float bw, unsigned int* channels, int& count,
                                    const char** line) {
    count = 0;
    const char* text = nullptr;
    if (inRange(f, 824.0f, 850.0f)) {
        if (bw < 7.0f) {
            text = "IMD mitigation 3G Band 5";
            band5Lut(f, channels, count);
        } else {
            text = "IMD mitigation LTE Band 5";
            band5LTELut(f, channels, count);
        }
    } else if (inRange(f, 880.0f, 906.0f)) {
        text = "IMD: IMD mitigation 3G Band 8";
        band8Lut(f, channels, count);
    } else if (inRange(f, 817.0f, 823.0f)) {
        text = "IMD: IMD mitigation CDMA Band 10";
        bandClass10Lut(f, channels, count);
    } else if (inRange(f, 842.0f, 852.0f) && bw >= 12.0f && isImd2(f, bw)) {
        text = "IMD mitigation LTE Band 20";
        band20Lut(f, bw, channels, count);
    } else if (inRange(f, 821.5f, 841.5f) && bw >= 12.0f && isImd2(f, bw)) {
        text = "IMD mitigation LTE Band 26";
        band26Lut(f, bw, channels, count);
    } else if (inRange(f, 820.6f, 825.1f) && bw >= 7.0f && isImd2(f, bw)) {
        text = "IMD mitigation LTE Band 18";
        band18Lut(f, bw, channels, count);
    } else if (inRange(f, 835.0f, 840.0f) && bw >= 7.0f && isImd2(f, bw)) {
        text = "IMD mitigation LTE Band 19";
        band19Lut(f, bw, channels, count);
    }
    if (line)
        *line = text;
    if (text)
        GPS_LOG("%{public}s", text);
    return text != nullptr;
}
