// One hour of 50 Hz wrist samples (180,000: slow arm movements with an occasional raise to the ear)
// matched against the shipped voice-assistant prototype set
// (Resources/Motion/EarGesture_Prototypes_Voxa_0.dat) by the prototype set, beside a bare banded DTW over the
// same prototypes: every alignment slot filled each sample, no abandoning, no idling. A ratio below 1 is the
// abandoning paying off; the target is within 2x.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Motion/Gesture/QJPrototypeSet.h"
#include "Platform/Core/PVData.h"
#include "Platform/Root/PVResources.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr long kSamples = 3600 * 50;

const std::string& path() {
    static const std::string p = PVResources::path("Motion/EarGesture_Prototypes_Voxa_0.dat");
    return p;
}

// The samples are unit vectors: the squares of the three terms add up to 1 whatever pitch and roll
// are. Sample 0 has pitch 0 and roll 1.2, which gives about (0, -0.93, -0.36). Both contenders
// walk this one vector, built on the first call, so they get identical input.
const std::vector<QJDtwSample>& hour() {
    static const std::vector<QJDtwSample> samples = [] {
        std::vector<QJDtwSample> out(kSamples);
        for (long i = 0; i < kSamples; ++i) {
            const double t = double(i) / 50.0;
            const double pitch = 0.6 * std::sin(2 * std::numbers::pi * t / 37.0);
            const double roll = 1.2 + 0.8 * std::sin(2 * std::numbers::pi * t / 23.0);
            out[size_t(i)] = {float(std::sin(pitch)), float(-std::sin(roll) * std::cos(pitch)),
                              float(-std::cos(roll) * std::cos(pitch)), t};
        }
        return out;
    }();
    return samples;
}

// The prototypes' samples, read the file's way without the set.
std::vector<std::vector<QJDtwSample>> prototypes() {
    std::vector<std::vector<QJDtwSample>> out;
    PVDataRef data = PVDataCreateWithContentsOfFile(path(), QJPrototypeSet::kMaxFileBytes);
    if (!data)
        return out;
    const uint8_t* p = data->bytes();
    // Records begin at byte 6, behind a little-endian count in bytes 4 and 5. A record is two
    // fields led by a length byte, six bytes skipped here, a 16-bit sample count and then 12 bytes
    // per sample. A field of length 5 moves the offset by 6.
    size_t at = 6;
    const uint16_t count = uint16_t(p[4] | p[5] << 8);
    for (uint16_t k = 0; k < count; ++k) {
        at += 1 + p[at];
        at += 1 + p[at];
        at += 4 + 2;
        const uint16_t n = uint16_t(p[at] | p[at + 1] << 8);
        at += 2;
        std::vector<QJDtwSample> samples(n);
        for (auto& s : samples) {
            // Copied bytewise because the variable-length fields in front can leave the floats at
            // any alignment.
            std::memcpy(&s.x, p + at, 4);
            std::memcpy(&s.y, p + at + 4, 4);
            std::memcpy(&s.z, p + at + 8, 4);
            at += 12;
        }
        out.push_back(std::move(samples));
    }
    return out;
}

struct ThroughSet {
    QJPrototypeSet set{path(), 1};
    // Builds the samples now, so that their sines and cosines are not part of the first batch.
    ThroughSet() { hour(); }
    void batch() {
        set.resetAll();
        float best = FLT_MAX;
        for (const auto& s : hour())
            best = std::min(best, set.addSample(s).cost);
        benchmark::DoNotOptimize(best);
    }
};

struct BareDtw {
    struct Proto {
        std::vector<QJDtwSample> samples;
        uint32_t n, d, f;
        std::vector<float> columns; // n slots × f
        // Rows done per slot: 0 before its first start, n when its alignment is complete.
        std::vector<uint32_t> progress;
    };
    std::vector<Proto> protos;
    BareDtw() {
        hour();
        for (auto& samples : prototypes()) {
            Proto p;
            p.n = uint32_t(samples.size());
            // The band reaches d prototype samples to either side of the diagonal, a tenth of the
            // length rounded up. With n = 45, d is 5 and a row has at most f = 11 cells, which is
            // why a slot needs f floats and not n.
            p.d = uint32_t(std::ceil(0.1f * float(p.n)));
            p.f = 2 * p.d + 1;
            p.samples = std::move(samples);
            p.columns.assign(size_t(p.n) * p.f, FLT_MAX);
            p.progress.assign(p.n, 0);
            protos.push_back(std::move(p));
        }
    }
    void batch() {
        float best = FLT_MAX;
        std::vector<float> dist, row;
        uint32_t next = 0;
        for (const auto& s : hour()) {
            for (auto& p : protos) {
                dist.resize(p.n);
                row.resize(p.f);
                for (uint32_t j = 0; j < p.n; ++j) {
                    const float dx = p.samples[j].x - s.x, dy = p.samples[j].y - s.y,
                                dz = p.samples[j].z - s.z;
                    dist[j] = std::sqrt(dx * dx + dy * dy + dz * dz);
                }
                // One new alignment per sample in a ring of n slots; every slot advances one row.
                const uint32_t start = next % p.n;
                // A slot started at one sample has n rows after n - 1 more, just before the ring
                // comes round and starts it again. Once the ring has filled, n alignments are
                // therefore under way at staggered starts.
                for (uint32_t k = 0; k < p.n; ++k) {
                    float* col = &p.columns[size_t(k) * p.f];
                    if (k == start) {
                        // Row 0 can only match the prototype's first sample; FLT_MAX marks the
                        // other cells as unreachable.
                        col[0] = dist[0];
                        std::fill(col + 1, col + p.f, FLT_MAX);
                        p.progress[k] = 1;
                        continue;
                    }
                    const uint32_t r = p.progress[k];
                    if (r == 0 || r >= p.n)
                        continue;
                    // Columns pl to ph are the band of the stored row r - 1, lo to hi that of the
                    // new row r. With d = 5, n = 45 and r = 10 they are 4 to 14 and 5 to 15. The
                    // comparisons come before the subtractions because the values are unsigned and
                    // would wrap near the start.
                    const uint32_t pl = r - 1 > p.d ? r - 1 - p.d : 0, ph = std::min(p.n - 1, r - 1 + p.d);
                    const uint32_t lo = r > p.d ? r - p.d : 0, hi = std::min(p.n - 1, r + p.d);
                    float rowMin = FLT_MAX;
                    for (uint32_t i = lo; i <= hi; ++i) {
                        // The cheapest way into a cell comes from its left neighbour in this row,
                        // the same column of the row before, or the column before that. Both rows
                        // are stored from their own lower bound, hence the different offsets. In
                        // the example, column 15 has no cell above it, only the diagonal one at
                        // 14.
                        float m = i > lo ? row[i - 1 - lo] : FLT_MAX;
                        if (i >= pl && i <= ph)
                            m = std::min(m, col[i - pl]);
                        if (i >= pl + 1 && i - 1 <= ph)
                            m = std::min(m, col[i - 1 - pl]);
                        row[i - lo] = m == FLT_MAX ? FLT_MAX : dist[i] + m;
                        rowMin = std::min(rowMin, row[i - lo]);
                    }
                    // The new row replaces the old one only now, since the loop still read the old
                    // cells. Its lower bound lo is what pl will be for the next sample.
                    std::copy(row.begin(), row.begin() + (hi - lo + 1), col);
                    p.progress[k] = r + 1;
                    // The last row is complete, so the cheapest cell of its band is the result.
                    // Dividing by a multiple of n makes prototypes of different lengths
                    // comparable.
                    if (r + 1 == p.n)
                        best = std::min(best, rowMin / (float(p.n) * 1.4142135f));
                }
            }
            ++next;
        }
        benchmark::DoNotOptimize(best);
    }
};

} // namespace

int main(int argc, char** argv) {
    // An iteration is an hour of samples, seconds long (five times that with every core busy): one
    // repetition a run.
    if (const int status = BenchmarkDriveConditions(argc, argv, {2, 1}); status >= 0)
        return status;
    return BenchmarkMain(argc, argv,
                         {{"an hour of 50 Hz samples against the shipped voice-assistant prototypes",
                           "BM_HourThroughPrototypeSet", "BM_HourBareBandedDtw"}},
                         {BenchmarkBatchRegion<BareDtw>("BM_HourBareBandedDtw", kSamples, 1),
                          BenchmarkBatchRegion<ThroughSet>("BM_HourThroughPrototypeSet", kSamples, 1)});
}
