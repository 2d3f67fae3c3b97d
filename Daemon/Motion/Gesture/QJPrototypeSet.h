#pragma once
// Gesture prototypes and their matching by dynamic time warping. A prototype file (little-endian: magic
// 0x600DF00D, a u16 count, then per prototype a u8-prefixed name and raw name, the f32 max distance, a u16
// extra value and a u16-prefixed run of x, y, z f32 samples) holds named 3-axis movements; the set runs
// one banded subsequence matcher per prototype and reports, after every sample, the best prototype whose
// alignment ended there with its normalised cost, its max distance and how long the movement took.
//
// Bounds: at most the first 1000 prototypes, each of 2 to kMaxPrototypeSamples samples, from a file of at
// most kMaxFileBytes; reading stops at the first prototype outside them (logged) and keeps those before.
// One thread feeds a set; all buffers are allocated when a prototype is read.
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct QJDtwSample {
    float x = 0, y = 0, z = 0;
    double timestamp = 0;
};

class QJDtwSubsequenceMatcher {
public:
    // samples: not owned, n of them (2 to 65535). maxCost: the largest path cost still followed. False,
    // with the matcher released and not ready, for other counts, a slot divisor of 0 or buffers that
    // cannot be allocated.
    bool setup(const QJDtwSample* samples, uint32_t n, uint32_t slotDivisor, float maxCost);
    // The least cost of an alignment this sample completed (its duration in duration), or FLT_MAX.
    float step(const QJDtwSample& sample, double& duration);
    void reset();
    void release();

    bool valid() const { return fValid; }
    float maxCost() const { return fMaxCost; }
    uint32_t bandHalfWidth() const { return fHalfWidth; }
    uint32_t bandWidth() const { return fWidth; }
    // The prototype indices row i may reach, both inclusive.
    uint32_t bandLow(uint32_t i) const { return fBandLow[i]; }
    uint32_t bandHigh(uint32_t i) const { return fBandHigh[i]; }

private:
    struct Slot {
        uint16_t progress = 0; // samples consumed; 0 idle
        double start = 0;
    };

    const QJDtwSample* fSamples = nullptr;
    uint32_t fN = 0, fHalfWidth = 0, fWidth = 0;
    float fMaxCost = 0;
    std::vector<uint32_t> fBandLow, fBandHigh;
    std::vector<float> fDistances, fColumns, fRow;
    std::vector<Slot> fSlots;
    uint32_t fMaxReach = 0;
    bool fValid = false;
};

class QJDtwPrototype {
public:
    bool init(std::string name, int32_t id, std::string rawName, float maxDistance,
              std::vector<QJDtwSample> samples, uint32_t slotDivisor, uint16_t extra);
    // (normalised cost, duration); FLT_MAX when no alignment completed.
    float addSample(const QJDtwSample& sample, double& duration);
    const std::string& name() const { return fName; }
    const std::string& rawName() const { return fRawName; }
    // maxCost / (n × √2), or -1 without samples.
    float maxDistance() const;
    uint16_t extra() const { return fExtra; }
    size_t sampleCount() const { return fSamples.size(); }
    void reset() { fMatcher.reset(); }
    void release();

private:
    std::string fName, fRawName;
    int32_t fId = -1;
    std::vector<QJDtwSample> fSamples;
    QJDtwSubsequenceMatcher fMatcher;
    uint16_t fExtra = 0;
};

class QJPrototypeSet {
public:
    static constexpr uint32_t kMagic = 0x600DF00D;
    static constexpr size_t kMaxPrototypes = 1000;
    static constexpr uint32_t kMaxPrototypeSamples = 256;
    static constexpr size_t kMaxFileBytes = 1 << 20;
    // An hour of 50 Hz samples: a recording left on cannot grow without end.
    static constexpr size_t kMaxRecordedSamples = 180000;

    struct Match {
        float cost = FLT_MAX;
        float maxDistance = 0;
        double duration = 0;
        std::optional<std::string> name;
    };

    // subsets: how many groups of prototypes are matched separately (at least 1).
    QJPrototypeSet(const std::string& path, uint32_t subsets);
    QJPrototypeSet(const uint8_t* bytes, size_t length, uint32_t subsets);

    // Reads the file in place of what the set held before the first refused field (those read stay).
    void readFromFile(const std::string& path);
    void readFromBytes(const uint8_t* bytes, size_t length);

    Match addSample(const QJDtwSample& sample);
    Match addSampleToSubset(const QJDtwSample& sample, size_t first, size_t last);
    void resetAll();

    // Keeps every sample fed to addSample while on (off at construction), so that a stream that matched
    // or failed to match can be saved and replayed against the prototypes. Turning it off forgets them.
    void setRecording(bool on);
    bool recording() const { return fRecording; }
    const std::vector<QJDtwSample>& recordedSamples() const { return fRecorded; }

    size_t size() const { return fPrototypes.size(); }
    const QJDtwPrototype& prototype(size_t i) const { return *fPrototypes[i]; }
    size_t prototypesPerSubset() const { return fPerSubset; }

private:
    uint32_t fSubsets;
    size_t fPerSubset = 0;
    std::vector<std::unique_ptr<QJDtwPrototype>> fPrototypes;
    bool fRecording = false;
    std::vector<QJDtwSample> fRecorded;
};
