#pragma once
// QJNonlinearGyroBiasFitter: from stored (temperature, bias) samples of the gyro calibration database, a
// piecewise-linear bias-versus-temperature fit over up to six segments of about 10 °C, each a robust
// (median) line, with constant segments below and above the fitted range, and an error code per 4 °C of
// the 0..72 °C operating range that the database later ages by how old the supporting samples are. Pure
// functions of their arguments, any thread.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QJNonlinearGyroBiasFitter {
public:
    // One database record: 24 bytes, temperature (°C), bias x, y, z (°/s), time (absolute seconds).
    struct Sample {
        float temperature = 0;
        float bias[3] = {0, 0, 0};
        double time = 0;
        bool operator<(const Sample& other) const { return temperature < other.temperature; }
    };
    static_assert(sizeof(Sample) == 24);

    struct Fit {
        static constexpr int kFitSegments = 8;
        static constexpr int kBoundaries = 7;
        static constexpr int kErrorCodes = 18;
        static constexpr size_t kSize = 246;
        static constexpr uint8_t kFormatTag = 22;

        struct Segment {
            float slope[3] = {0, 0, 0};
            float intercept[3] = {0, 0, 0};
        };
        uint8_t tag = 0;
        std::array<Segment, kFitSegments> segments{};
        std::array<float, kBoundaries> boundaries{};
        float overlap = 0;
        std::array<uint8_t, kErrorCodes> errorCodes{};

        // The 246-byte little-endian record.
        std::vector<uint8_t> toBytes() const;
    };

    // Most samples one segment line is fitted from (its pairwise slopes grow with the square).
    static constexpr size_t kMaximumSubFitSamples = 65;

    // The n-th nearest sample to temperature in a list sorted by temperature (an unsorted list is a
    // broken invariant of the caller and ends the process); none when the list holds fewer.
    static std::optional<Sample> nearestSample(const std::vector<Sample>& samples, size_t n,
                                               float temperature);
    // Slope x, y, z and intercept x, y, z of the robust line through [first, last), at most
    // kMaximumSubFitSamples (more is a broken invariant). An empty range gives zeros.
    static std::array<float, 6> computeSubFit(const Sample* first, const Sample* last);
    // Sorts the samples and builds the fit.
    static void windowFit(Fit& fit, std::vector<Sample> samples);
    static void ageErrorCodes(Fit& fit, const std::vector<Sample>& samples, double now);

    // The 2 °C temperature bins of the calibration database: bin = temperature / 2 truncated toward zero,
    // 0 to 34 (so -1 °C is in bin 0); kNoBin for every other temperature, NaN and infinities included.
    static constexpr int kBins = 35;
    static constexpr int kNoBin = -1;
    static int temperatureBin(float temperature);
    // What a fit is computed from: at most kStrataSize samples per bin, a uniform reservoir sample of each
    // bin's samples in their order, bins in order. uniformBelow(n) draws uniformly from 0 to n - 1.
    static constexpr size_t kStrataSize = 5;
    static std::vector<Sample> stratifiedRandomSample(const std::vector<Sample>& samples,
                                                      const std::function<uint32_t(uint32_t)>& uniformBelow);
};
