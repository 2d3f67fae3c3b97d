#pragma once
// QJTemperatureSwingHistogram: how far a sensor temperature swings within windows of a fixed number of
// samples, and in which direction. Each complete window counts its swing (the rounded difference of its
// highest and lowest temperature, negative when the highest came first) in one of 23 classes, -11 to 11
// degrees Celsius. Temperatures outside -20..65 take part in neither extreme but count toward the
// window. A plain value; the owner serializes its use.
#include <array>
#include <cstdint>
#include <limits>

class QJTemperatureSwingHistogram {
public:
    static constexpr int kBins = 23;
    static constexpr uint32_t kUnnumbered = std::numeric_limits<uint32_t>::max();

    explicit QJTemperatureSwingHistogram(uint32_t windowLength = 0) { reset(windowLength); }
    void reset(uint32_t windowLength);
    // index: the sample's number (kUnnumbered when the caller does not number them); a repeated or
    // older number restarts the window with this sample. time: seconds; temperature: degrees Celsius.
    void addSample(uint32_t index, double time, float temperature);

    const std::array<uint32_t, kBins>& bins() const { return fBins; }
    uint32_t windowLength() const { return fWindowLength; }

private:
    void restart(double time, float temperature);

    uint32_t fSampleCount = 0;
    double fMaxTime = 0;
    float fMaxTemperature = 0;
    double fMinTime = 0;
    float fMinTemperature = 0;
    std::array<uint32_t, kBins> fBins{};
    uint32_t fLastIndex = kUnnumbered;
    uint32_t fWindowLength = 0;
};
