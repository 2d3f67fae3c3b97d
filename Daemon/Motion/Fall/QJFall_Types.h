#pragma once
// The fall detector's records as the daemon keeps them. ImpactEvent is the coprocessor's fall record:
// 182 bytes, little-endian, an Impact (161 bytes of fields padded to 164) then response, resolution and
// two times. It is held here as plain fields and read and written only through decode() and encode(),
// byte by byte at the fixed offsets, never by casting bytes onto a packed structure.
//
// FallThresholds, LikelihoodRatioInfo and FallModel are what the detector is configured with; a model is
// sent whole (796 bytes) in the same little-endian byte form (FallModel::encode). Header only.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace QJFall_Types {

struct MagnitudeFeatures {
    float magMax = 0, xMin = 0, xMax = 0, yMin = 0, yMax = 0, zMin = 0, zMax = 0;
};
struct ZeroCrossingFeatures {
    float xZCTime = 0, yZCTime = 0, zZCTime = 0;
};
struct JerkFeatures {
    float jerkVectorMagMax = 0, xJerkScalarMagMax = 0, yJerkScalarMagMax = 0, zJerkScalarMagMax = 0;
};

struct ImpactEvent {
    static constexpr size_t kSize = 182;
    // The coprocessor's part: the impact with response and resolution (the daemon adds the two times).
    static constexpr size_t kCoprocessorSize = 166;

    uint16_t seq = 0;
    uint8_t trialCount = 0;
    int8_t crown = 0;
    uint64_t aopTsNow = 0;
    uint8_t age = 0;
    uint8_t state = 0; // 0 none, 1 fall, 2 recovery, 3 a further alert state
    int8_t fallType = 0;
    uint8_t isFall = 0;
    uint8_t simulated = 0;
    uint64_t aopTsSensor = 0; // the event's identity
    MagnitudeFeatures magnitude;
    MagnitudeFeatures extrapolated;
    ZeroCrossingFeatures zeroCrossing;
    JerkFeatures jerk;
    uint64_t peakTimestamp = 0;
    float accelPathLength = 0, minInertialZ = 0, angleChangePreImpact = 0, angleChangePostImpact = 0;
    float maxAngleChangePreImpact = 0, maxAngleChangePostImpact = 0, sumDeltaAngles = 0, posteriorRatio = 0;
    float poseAtImpact = 0, tiltAngle = 0, swingAngle = 0;
    uint8_t response = 0; // 0 none, 1 and 5 action requested, 2 no action, 3 dismissed, 4 rejected
    uint8_t resolution = 0;
    double absoluteTime = 0; // s since 2001-01-01
    double timestamp = 0;

    // A fresh event: maxima at the lowest finite float, minima (and minInertialZ, the zero-crossing
    // times) at the highest, everything else 0.
    static ImpactEvent fresh() {
        constexpr float lo = std::numeric_limits<float>::lowest();
        constexpr float hi = std::numeric_limits<float>::max();
        ImpactEvent e;
        for (MagnitudeFeatures* m : {&e.magnitude, &e.extrapolated}) {
            m->magMax = m->xMax = m->yMax = m->zMax = lo;
            m->xMin = m->yMin = m->zMin = hi;
        }
        e.zeroCrossing = {hi, hi, hi};
        e.jerk = {lo, lo, lo, lo};
        e.minInertialZ = hi;
        return e;
    }

    // Reads length bytes (kCoprocessorSize or kSize; a field outside them stays 0).
    static ImpactEvent decode(const uint8_t* bytes, size_t length) {
        Reader r{bytes, length};
        ImpactEvent e;
        e.seq = uint16_t(r.u(0, 2));
        e.trialCount = uint8_t(r.u(2, 1));
        e.crown = int8_t(r.u(3, 1));
        e.aopTsNow = r.u(4, 8);
        e.age = uint8_t(r.u(12, 1));
        e.state = uint8_t(r.u(13, 1));
        e.fallType = int8_t(r.u(14, 1));
        e.isFall = uint8_t(r.u(15, 1));
        e.simulated = uint8_t(r.u(16, 1));
        e.aopTsSensor = r.u(17, 8);
        auto magnitudes = [&](MagnitudeFeatures& m, size_t at) {
            float* f[] = {&m.magMax, &m.xMin, &m.xMax, &m.yMin, &m.yMax, &m.zMin, &m.zMax};
            for (size_t i = 0; i < 7; ++i)
                *f[i] = r.f(at + 4 * i);
        };
        magnitudes(e.magnitude, 25);
        magnitudes(e.extrapolated, 53);
        e.zeroCrossing = {r.f(81), r.f(85), r.f(89)};
        e.jerk = {r.f(93), r.f(97), r.f(101), r.f(105)};
        e.peakTimestamp = r.u(109, 8);
        float* tail[] = {&e.accelPathLength,         &e.minInertialZ,          &e.angleChangePreImpact,
                         &e.angleChangePostImpact,   &e.maxAngleChangePreImpact, &e.maxAngleChangePostImpact,
                         &e.sumDeltaAngles,          &e.posteriorRatio,        &e.poseAtImpact,
                         &e.tiltAngle,               &e.swingAngle};
        for (size_t i = 0; i < 11; ++i)
            *tail[i] = r.f(117 + 4 * i);
        e.response = uint8_t(r.u(164, 1));
        e.resolution = uint8_t(r.u(165, 1));
        e.absoluteTime = r.d(166);
        e.timestamp = r.d(174);
        return e;
    }

    std::array<uint8_t, kSize> encode() const {
        std::array<uint8_t, kSize> out{};
        Writer w{out.data()};
        w.u(0, seq, 2);
        w.u(2, trialCount, 1);
        w.u(3, uint8_t(crown), 1);
        w.u(4, aopTsNow, 8);
        w.u(12, age, 1);
        w.u(13, state, 1);
        w.u(14, uint8_t(fallType), 1);
        w.u(15, isFall, 1);
        w.u(16, simulated, 1);
        w.u(17, aopTsSensor, 8);
        auto magnitudes = [&](const MagnitudeFeatures& m, size_t at) {
            const float f[] = {m.magMax, m.xMin, m.xMax, m.yMin, m.yMax, m.zMin, m.zMax};
            for (size_t i = 0; i < 7; ++i)
                w.f(at + 4 * i, f[i]);
        };
        magnitudes(magnitude, 25);
        magnitudes(extrapolated, 53);
        const float zc[] = {zeroCrossing.xZCTime, zeroCrossing.yZCTime, zeroCrossing.zZCTime};
        for (size_t i = 0; i < 3; ++i)
            w.f(81 + 4 * i, zc[i]);
        const float j[] = {jerk.jerkVectorMagMax, jerk.xJerkScalarMagMax, jerk.yJerkScalarMagMax,
                           jerk.zJerkScalarMagMax};
        for (size_t i = 0; i < 4; ++i)
            w.f(93 + 4 * i, j[i]);
        w.u(109, peakTimestamp, 8);
        const float tail[] = {accelPathLength,       minInertialZ,           angleChangePreImpact,
                              angleChangePostImpact, maxAngleChangePreImpact, maxAngleChangePostImpact,
                              sumDeltaAngles,        posteriorRatio,         poseAtImpact,
                              tiltAngle,             swingAngle};
        for (size_t i = 0; i < 11; ++i)
            w.f(117 + 4 * i, tail[i]);
        w.u(164, response, 1);
        w.u(165, resolution, 1);
        w.d(166, absoluteTime);
        w.d(174, timestamp);
        return out;
    }

private:
    struct Reader {
        const uint8_t* b;
        size_t n;
        uint64_t u(size_t at, size_t width) const {
            if (!b || at + width > n)
                return 0;
            uint64_t v = 0;
            for (size_t i = 0; i < width; ++i)
                v |= uint64_t(b[at + i]) << (8 * i);
            return v;
        }
        float f(size_t at) const {
            const uint32_t bits = uint32_t(u(at, 4));
            float v;
            std::memcpy(&v, &bits, 4);
            return v;
        }
        double d(size_t at) const {
            const uint64_t bits = u(at, 8);
            double v;
            std::memcpy(&v, &bits, 8);
            return v;
        }
    };
    struct Writer {
        uint8_t* b;
        void u(size_t at, uint64_t v, size_t width) const {
            for (size_t i = 0; i < width; ++i)
                b[at + i] = uint8_t(v >> (8 * i));
        }
        void f(size_t at, float v) const {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            u(at, bits, 4);
        }
        void d(size_t at, double v) const {
            uint64_t bits;
            std::memcpy(&bits, &v, 8);
            u(at, bits, 8);
        }
    };
};

// The peak acceleration norm of a magnitude set: per axis the larger of |min| and |max|, then the
// Euclidean norm of the three.
inline float maxAccelNorm(const MagnitudeFeatures& m) {
    const double x = std::max(std::fabs(double(m.xMin)), std::fabs(double(m.xMax)));
    const double y = std::max(std::fabs(double(m.yMin)), std::fabs(double(m.yMax)));
    const double z = std::max(std::fabs(double(m.zMin)), std::fabs(double(m.zMax)));
    return float(std::sqrt(x * x + y * y + z * z));
}
// The largest range of the three axes.
inline float largestRange(const MagnitudeFeatures& m) {
    return std::max({m.xMax - m.xMin, m.yMax - m.yMin, m.zMax - m.zMin});
}

// The on-wrist state the notifier keeps and logs.
struct WristState {
    double time = 0;
    double time2 = 0;
    int32_t onWrist = 0; // 1 on the wrist
    int32_t onWristSensor = 0;
    int32_t onWristConfidence = 0;
    uint64_t notificationTimestamp = 0;
    bool isOnCharger = false;
    bool isForcedOnWristEnabled = false;
    bool isWristDetectionEnabled = false;
};

} // namespace QJFall_Types

namespace JXSPUFall_Types {

// Seven thresholds, in the order the coprocessor takes them.
struct FallThresholds {
    float fImpactMaxAccelNormAlertThreshold = 50.0f;
    float fImpactMaxAccelNormLoggingStatsThreshold = 32.0f;
    float fImpactMaxAccelNormLoggingHeartRateThreshold = 44.0f;
    float fImpactMaxAccelNormLoggingHighResolutionSensorDataThreshold = 44.0f;
    float fTripFallPosteriorRatioDetectionThreshold = 11.2f;
    float fSlipFallPosteriorRatioDetectionThreshold = 70.0f;
    float fOtherFallPosteriorRatioDetectionThreshold = 9.4f;

    std::array<float, 7> asArray() const {
        return {fImpactMaxAccelNormAlertThreshold,
                fImpactMaxAccelNormLoggingStatsThreshold,
                fImpactMaxAccelNormLoggingHeartRateThreshold,
                fImpactMaxAccelNormLoggingHighResolutionSensorDataThreshold,
                fTripFallPosteriorRatioDetectionThreshold,
                fSlipFallPosteriorRatioDetectionThreshold,
                fOtherFallPosteriorRatioDetectionThreshold};
    }
    bool operator==(const FallThresholds&) const = default;
};

struct LikelihoodRatioInfo {
    float firstBinEdge = 0;
    float binSize = 0;
    uint8_t binNum = 0;
    bool operator==(const LikelihoodRatioInfo&) const = default;
};

// One likelihood-ratio model: eight ratio histograms and their bin layouts.
struct FallModel {
    static constexpr size_t kArrays = 8;
    static constexpr std::array<size_t, kArrays> kLengths = {17, 17, 17, 67, 21, 10, 16, 16};
    static constexpr size_t kSize = (17 * 3 + 67 + 21 + 10 + 16 * 2) * 4 + kArrays * 9; // 796

    float fRatioMaxAbsX[17] = {};
    float fRatioMaxAbsY[17] = {};
    float fRatioMaxAbsZ[17] = {};
    float fRatioMaxJerkVM[67] = {};
    float fRatioMinInertialZ[21] = {};
    float fRatioAccelPathLength[10] = {};
    float fRatioMaxAngleChangePreimpact[16] = {};
    float fRatioMaxAngleChangePostimpact[16] = {};
    LikelihoodRatioInfo fLikelihoodRatioInfo[kArrays] = {};

    float* array(size_t i) {
        float* a[kArrays] = {fRatioMaxAbsX,         fRatioMaxAbsY,      fRatioMaxAbsZ,
                             fRatioMaxJerkVM,       fRatioMinInertialZ, fRatioAccelPathLength,
                             fRatioMaxAngleChangePreimpact, fRatioMaxAngleChangePostimpact};
        return i < kArrays ? a[i] : nullptr;
    }
    const float* array(size_t i) const { return const_cast<FallModel*>(this)->array(i); }

    // The packed little-endian form the coprocessor takes.
    std::vector<uint8_t> encode() const {
        std::vector<uint8_t> out;
        out.reserve(kSize);
        auto put = [&out](const void* p, size_t n) {
            const auto* b = static_cast<const uint8_t*>(p);
            out.insert(out.end(), b, b + n); // floats are little-endian on every host we build for
        };
        for (size_t i = 0; i < kArrays; ++i)
            put(array(i), kLengths[i] * 4);
        for (const LikelihoodRatioInfo& info : fLikelihoodRatioInfo) {
            put(&info.firstBinEdge, 4);
            put(&info.binSize, 4);
            out.push_back(info.binNum);
        }
        return out;
    }
};

} // namespace JXSPUFall_Types
