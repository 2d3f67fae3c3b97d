// Gesture prototypes: the file reader with its bounds and messages, the banded matcher on known cases
// (an identical stream costs 0, a constant offset costs offset / √2), and the set's choice of the best.
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Gesture/QJPrototypeSet.h"

#include "Platform/Root/PVResources.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

struct Proto {
    std::string name;
    float maxDistance;
    std::vector<QJDtwSample> samples;
    uint16_t extra = 0;
};

class FileWriter {
public:
    std::vector<uint8_t> bytes;
    template <class T> void put(T v) {
        uint8_t raw[sizeof v];
        std::memcpy(raw, &v, sizeof v);
        bytes.insert(bytes.end(), raw, raw + sizeof v);
    }
    void text(const std::string& s) {
        put(uint8_t(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    void prototype(const Proto& p, size_t sampleCount) {
        text(p.name);
        text(p.name + ".raw");
        put(p.maxDistance);
        put(p.extra);
        put(uint16_t(sampleCount));
        for (size_t i = 0; i < sampleCount && i < p.samples.size(); ++i) {
            put(p.samples[i].x);
            put(p.samples[i].y);
            put(p.samples[i].z);
        }
    }
};

std::vector<uint8_t> file(const std::vector<Proto>& prototypes, uint16_t count = 0xFFFF) {
    FileWriter w;
    w.put(QJPrototypeSet::kMagic);
    w.put(count == 0xFFFF ? uint16_t(prototypes.size()) : count);
    for (const auto& p : prototypes)
        w.prototype(p, p.samples.size());
    return w.bytes;
}

// A wrist raise: a quarter turn from (0, 0, 1) g to (1, 0, 0) g over n samples at 50 Hz.
std::vector<QJDtwSample> raise(size_t n, double t0 = 100.0) {
    std::vector<QJDtwSample> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double a = std::numbers::pi / 2 * double(i) / double(n - 1);
        out[i] = {float(std::sin(a)), 0.0f, float(std::cos(a)), t0 + 0.02 * double(i)};
    }
    return out;
}

std::vector<QJDtwSample> constant(size_t n, float x, float y, float z, double t0 = 0) {
    std::vector<QJDtwSample> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = {x, y, z, t0 + 0.02 * double(i)};
    return out;
}

TEST(QJDtwSubsequenceMatcherTests, Bands) {
    QJDtwPrototype ten;
    ASSERT_TRUE(ten.init("ten", -1, "", 1.0f, raise(10), 1, 0));
    QJDtwSubsequenceMatcher m;
    auto samples = raise(10);
    ASSERT_TRUE(m.setup(samples.data(), 10, 1, 1.0f));
    EXPECT_EQ(m.bandHalfWidth(), 1u);
    EXPECT_EQ(m.bandWidth(), 3u);
    const std::pair<uint32_t, uint32_t> rows[] = {{0, 1}, {0, 2}, {1, 3}, {2, 4}, {3, 5},
                                                  {4, 6}, {5, 7}, {6, 8}, {7, 9}, {8, 9}};
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(std::make_pair(m.bandLow(i), m.bandHigh(i)), rows[i]) << i;
    auto eleven = raise(11);
    ASSERT_TRUE(m.setup(eleven.data(), 11, 1, 1.0f));
    EXPECT_EQ(m.bandHalfWidth(), 2u) << "ceil(1.1f)";
    EXPECT_EQ(m.bandWidth(), 5u);
    EXPECT_EQ(std::make_pair(m.bandLow(1), m.bandHigh(1)), std::make_pair(0u, 3u)) << "clipped at the start";
    EXPECT_EQ(std::make_pair(m.bandLow(9), m.bandHigh(9)), std::make_pair(7u, 10u)) << "clipped at the end";
    auto longer = raise(25);
    ASSERT_TRUE(m.setup(longer.data(), 25, 1, 1.0f));
    EXPECT_EQ(m.bandHalfWidth(), 3u); // ceil(2.5)
    EXPECT_EQ(m.bandLow(24), 21u);
    // A single sample has no second row: refused.
    EXPECT_FALSE(m.setup(longer.data(), 1, 1, 1.0f));
    EXPECT_FALSE(m.valid());
    EXPECT_EQ(m.bandHalfWidth(), 0u) << "a refused set-up leaves the matcher released";
    EXPECT_FALSE(m.setup(longer.data(), 25, 0, 1.0f)) << "a slot divisor of 0";
    auto tooLong = constant(70000, 0, 0, 1);
    EXPECT_FALSE(m.setup(tooLong.data(), 70000, 1, 1.0f)) << "more samples than a 16-bit length";
    // Release forgets the geometry and the threshold; reset after it changes nothing: still not ready,
    // nothing matched. Releasing twice is harmless.
    ASSERT_TRUE(m.setup(longer.data(), 25, 1, 2.5f));
    EXPECT_EQ(m.maxCost(), 2.5f);
    m.release();
    EXPECT_EQ(m.maxCost(), 0.0f);
    EXPECT_EQ(m.bandHalfWidth(), 0u);
    m.reset();
    m.release();
    EXPECT_FALSE(m.valid());
    EXPECT_EQ(m.bandWidth(), 0u);
    EXPECT_EQ(m.maxCost(), 0.0f);
    double duration = -1;
    EXPECT_EQ(m.step(longer[0], duration), FLT_MAX);
    EXPECT_EQ(duration, -1);
}

TEST(QJDtwSubsequenceMatcherTests, KnownCosts) {
    // An identical stream: 0 at its last sample, after exactly n samples, with the movement's duration.
    QJDtwPrototype p;
    ASSERT_TRUE(p.init("raise", -1, "", 0.2f, raise(10), 1, 0));
    const auto stream = raise(10, 500.0);
    for (size_t i = 0; i < 9; ++i) {
        double duration = -1;
        EXPECT_EQ(p.addSample(stream[i], duration), FLT_MAX) << i;
    }
    double duration = -1;
    EXPECT_NEAR(p.addSample(stream[9], duration), 0.0f, 1e-6f);
    EXPECT_NEAR(duration, 0.18, 1e-9);
    EXPECT_NEAR(p.maxDistance(), 0.2f, 1e-6f);

    // A constant prototype against a stream offset by 0.1 g: every cell costs 0.1, the cheapest path has
    // one cell per sample, so the cost is n × 0.1 and normalised 0.1 / √2.
    const struct {
        float maxDistance;
        bool matches;
    } cases[] = {{0.08f, true}, {0.07f, false}};
    for (auto c : cases) {
        QJDtwPrototype flat;
        ASSERT_TRUE(flat.init("flat", -1, "", c.maxDistance, constant(20, 0, 0, 1), 1, 0));
        float last = FLT_MAX;
        for (const auto& s : constant(20, 0.1f, 0, 1))
            last = flat.addSample(s, duration);
        if (c.matches) {
            EXPECT_NEAR(last, 0.1f / std::numbers::sqrt2_v<float>, 1e-5f);
        } else {
            EXPECT_EQ(last, FLT_MAX); // abandoned above the maximum
        }
    }
}

TEST(QJDtwSubsequenceMatcherTests, HypothesesStartOnePerSampleInTheFreeSlots) {
    // A stream equal to a constant prototype completes every hypothesis after exactly n samples. With
    // one slot per sample a completion follows every sample from the tenth on; with two slots only the
    // two hypotheses in flight complete, and a slot starts again only once it is free.
    const auto prototype = constant(10, 0, 0, 1);
    const struct {
        uint32_t slotDivisor;
        std::vector<int> completions;
    } cases[] = {
        {1, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
        {5, {10, 11, 20, 21}},
    };
    for (const auto& c : cases) {
        QJDtwSubsequenceMatcher m;
        ASSERT_TRUE(m.setup(prototype.data(), 10, c.slotDivisor, 1.0f));
        std::vector<int> completed;
        const auto stream = constant(25, 0, 0, 1);
        for (size_t i = 0; i < stream.size(); ++i) {
            double duration = -1;
            if (m.step(stream[i], duration) != FLT_MAX) {
                completed.push_back(int(i) + 1);
                EXPECT_NEAR(duration, 0.18, 1e-9);
            }
        }
        EXPECT_EQ(completed, c.completions) << c.slotDivisor;
    }
}

TEST(QJDtwSubsequenceMatcherTests, AFarSampleClearsEveryHypothesis) {
    const auto prototype = raise(10);
    QJDtwSubsequenceMatcher m;
    double duration = -1;
    EXPECT_EQ(m.step(prototype[0], duration), FLT_MAX) << "never initialised";
    EXPECT_EQ(duration, -1);
    ASSERT_TRUE(m.setup(prototype.data(), 10, 1, 5.0f));
    const auto stream = raise(10, 300.0);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(m.step(stream[i], duration), FLT_MAX);
    EXPECT_EQ(m.step({10, 10, 10, 306.0}, duration), FLT_MAX);
    // Everything starts again: the first completion is the full movement after the far sample.
    const auto again = raise(10, 400.0);
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(m.step(again[i], duration), FLT_MAX) << i;
    EXPECT_NEAR(m.step(again[9], duration), 0.0f, 1e-6f);
    EXPECT_NEAR(duration, 0.18, 1e-9);
}

// A plain banded DTW over whole rows, one per hypothesis, with every prototype distance computed at
// every sample: the matcher, which computes only the distances some hypothesis can reach and keeps one
// band per hypothesis, must give the same completions, costs and durations on any stream.
class ReferenceMatcher {
public:
    ReferenceMatcher(const std::vector<QJDtwSample>& prototype, size_t slots, float maxCost)
        : fP(prototype), fN(prototype.size()), fD(size_t(std::ceil(0.1f * float(fN)))), fT(maxCost),
          fSlots(slots) {
        fReach = end(0);
    }

    float step(const QJDtwSample& s, double& duration) {
        std::vector<float> dist(fN);
        float nearest = FLT_MAX;
        for (size_t i = 0; i < fN; ++i) {
            const float dx = fP[i].x - s.x, dy = fP[i].y - s.y, dz = fP[i].z - s.z;
            dist[i] = std::sqrt(dx * dx + dy * dy + dz * dz);
            if (i <= fReach)
                nearest = std::min(nearest, dist[i]);
        }
        fReach = end(0);
        if (nearest > fT) {
            for (Hypothesis& h : fSlots)
                h.j = 0;
            return FLT_MAX;
        }
        float best = FLT_MAX;
        bool gate = true;
        for (Hypothesis& h : fSlots) {
            if (h.j == 0) {
                if (!gate)
                    continue;
                gate = false;
                h.row.assign(fN, FLT_MAX);
                h.row[0] = dist[0];
                h.j = 1;
                h.start = s.timestamp;
                fReach = std::max(fReach, end(1));
                continue;
            }
            const size_t j = h.j; // the new row's index
            std::vector<float> next(fN, FLT_MAX);
            float r = FLT_MAX;
            for (size_t i = start(j); i <= end(j); ++i) {
                float m = FLT_MAX;
                if (i >= 1 && inBand(j - 1, i - 1))
                    m = std::min(m, h.row[i - 1]);
                if (inBand(j - 1, i))
                    m = std::min(m, h.row[i]);
                if (i > start(j))
                    m = std::min(m, next[i - 1]);
                next[i] = m == FLT_MAX ? FLT_MAX : dist[i] + m;
                r = std::min(r, next[i]);
            }
            h.row = std::move(next);
            h.j = j + 1;
            if (r > fT) {
                h.j = 0;
            } else if (j + 1 < fN) {
                fReach = std::max(fReach, end(j + 1));
            } else {
                h.j = 0;
                if (r < best) {
                    best = r;
                    duration = s.timestamp - h.start;
                }
            }
        }
        return best;
    }

private:
    struct Hypothesis {
        size_t j = 0;
        std::vector<float> row;
        double start = 0;
    };
    size_t start(size_t j) const { return j > fD ? j - fD : 0; }
    size_t end(size_t j) const { return std::min(fN - 1, j + fD); }
    bool inBand(size_t j, size_t i) const { return i >= start(j) && i <= end(j); }

    std::vector<QJDtwSample> fP;
    size_t fN, fD;
    float fT;
    std::vector<Hypothesis> fSlots;
    size_t fReach = 0;
};

TEST(QJDtwSubsequenceMatcherTests, FollowsAPlainBandedAlignmentOnRandomStreams) {
    std::mt19937 random(191);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    int completions = 0, abandons = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const size_t n = 2 + random() % 40;
        const uint32_t divisor = 1 + random() % 4;
        std::vector<QJDtwSample> prototype = raise(n);
        for (auto& p : prototype) {
            p.x += 0.1f * noise(random);
            p.y += 0.1f * noise(random);
        }
        const float maxCost = float(n) * (0.05f + 0.3f * float(random() % 100) / 100.0f);
        QJDtwSubsequenceMatcher matcher;
        ASSERT_TRUE(matcher.setup(prototype.data(), uint32_t(n), divisor, maxCost));
        ReferenceMatcher reference(prototype, (n + divisor - 1) / divisor, maxCost);
        // The prototype's movement again and again, stretched or squeezed, with noise, pauses and now
        // and then a sample far from everything.
        double t = 1000.0;
        for (int sample = 0; sample < 400; ++sample) {
            QJDtwSample s;
            if (random() % 97 == 0) {
                s = {5.0f, 5.0f, 5.0f, t};
                ++abandons;
            } else {
                const double phase =
                    std::fmod(double(sample) * (0.7 + 0.1 * double(round % 7)), double(n + 5));
                const size_t at = std::min(n - 1, size_t(phase));
                s = {prototype[at].x + 0.15f * noise(random), prototype[at].y + 0.15f * noise(random),
                     prototype[at].z + 0.15f * noise(random), t};
            }
            t += 0.02;
            double got = -1, want = -1;
            const float cost = matcher.step(s, got);
            const float expected = reference.step(s, want);
            ASSERT_EQ(cost == FLT_MAX, expected == FLT_MAX) << "sample " << sample;
            if (expected != FLT_MAX) {
                ++completions;
                EXPECT_NEAR(cost, expected, 1e-4f * std::max(1.0f, expected)) << "sample " << sample;
                EXPECT_EQ(got, want) << "sample " << sample;
            } else {
                EXPECT_EQ(got, -1) << "sample " << sample;
            }
        }
    }
    EXPECT_GT(completions, 100);
    EXPECT_GT(abandons, 50);
}

TEST(QJPrototypeSetTests, ChoosesTheBestCompletedAlignment) {
    const std::vector<Proto> prototypes = {{"EarRaise", 0.3f, raise(10)},
                                           {"Flat", 0.3f, constant(10, 0, 0, 1)},
                                           {"Sideways", 0.3f, constant(10, 0, 1, 0)}};
    const auto bytes = file(prototypes);
    for (uint32_t subsets : {1u, 2u, 3u}) {
        QJPrototypeSet set(bytes.data(), bytes.size(), subsets);
        ASSERT_EQ(set.size(), 3u);
        EXPECT_EQ(set.prototypesPerSubset(), 3u / subsets);
        QJPrototypeSet::Match m;
        for (const auto& s : raise(10, 7.0))
            m = set.addSample(s);
        ASSERT_TRUE(m.name) << subsets;
        EXPECT_EQ(*m.name, "EarRaise");
        EXPECT_NEAR(m.cost, 0.0f, 1e-6f);
        EXPECT_NEAR(m.maxDistance, 0.3f, 1e-6f);
        EXPECT_NEAR(m.duration, 0.18, 1e-9);
        // A sample farther from every prototype sample than any maximum cost idles every matcher: no
        // alignment completes, none is left.
        m = set.addSample({-10, -10, -10, 8.0});
        EXPECT_FALSE(m.name);
        m = set.addSample(raise(10)[0]);
        EXPECT_FALSE(m.name);
        EXPECT_EQ(m.cost, FLT_MAX);
    }
    QJPrototypeSet empty(nullptr, 0, 1);
    EXPECT_EQ(empty.size(), 0u);
    auto m = empty.addSample({0, 0, 1, 1});
    EXPECT_FALSE(m.name);
    EXPECT_EQ(m.cost, FLT_MAX);
}

TEST(QJPrototypeSetTests, RecordsTheFedSamplesOnlyWhileOn) {
    const auto bytes = file({{"EarRaise", 0.3f, raise(10)}});
    QJPrototypeSet set(bytes.data(), bytes.size(), 1);
    QJPrototypeSet none(nullptr, 0, 1); // also without prototypes
    for (QJPrototypeSet* s : {&set, &none}) {
        EXPECT_FALSE(s->recording());
        s->addSample({0, 0, 1, 1.0});
        EXPECT_TRUE(s->recordedSamples().empty());
        s->setRecording(true);
        const auto stream = raise(10, 2.0);
        for (const auto& sample : stream)
            s->addSample(sample);
        ASSERT_EQ(s->recordedSamples().size(), stream.size());
        EXPECT_EQ(s->recordedSamples().back().timestamp, stream.back().timestamp);
        EXPECT_EQ(s->recordedSamples().front().x, stream.front().x);
        s->setRecording(false);
        EXPECT_TRUE(s->recordedSamples().empty());
        s->addSample({0, 0, 1, 3.0});
        EXPECT_TRUE(s->recordedSamples().empty());
    }
}

TEST(QJPrototypeSetTests, ReadsAtMostAThousand) {
    std::vector<Proto> many(1200, Proto{"P", 0.2f, constant(4, 0, 0, 1), 7});
    const auto bytes = file(many);
    QJPrototypeSet set(bytes.data(), bytes.size(), 1);
    EXPECT_EQ(set.size(), 1000u);
    EXPECT_EQ(set.prototype(999).extra(), 7);
    EXPECT_EQ(set.prototype(0).rawName(), "P.raw");
}

TEST(QJPrototypeSetTests, RefusedFilesAndFields) {
    const Proto good{"Good", 0.2f, constant(4, 0, 0, 1)};
    auto withCount = [&](uint16_t samples) {
        FileWriter w;
        w.put(QJPrototypeSet::kMagic);
        w.put(uint16_t(2));
        w.prototype(good, 4);
        Proto bad{"Bad", 0.2f, constant(samples, 0, 0, 1)};
        w.prototype(bad, samples);
        return w.bytes;
    };
    const auto whole = file({good, good});
    const struct {
        std::vector<uint8_t> bytes;
        size_t kept;
        const char* line;
    } cases[] = {
        {{0x0D, 0xF0, 0x0D, 0x61, 1, 0}, 0, "does not match expected number (0x600df00d)"},
        {{0x0D, 0xF0}, 0, "#Warning Error reading magic number"},
        {{0x0D, 0xF0, 0x0D, 0x60, 1}, 0, "#Warning Error reading number of prototypes"},
        {std::vector<uint8_t>(whole.begin(), whole.begin() + 6 + 1 + 4 + 1 + 8 + 4 + 2 + 2 + 48), 1,
         "#Warning Error reading name length of prototype 1"},
        {std::vector<uint8_t>(whole.begin(), whole.begin() + 6 + 1 + 2), 0,
         "#Warning Error reading name of prototype 0"},
        {std::vector<uint8_t>(whole.begin(), whole.begin() + 6 + 1 + 4 + 1 + 8 + 2), 0,
         "#Warning Error reading max distance"},
        {std::vector<uint8_t>(whole.begin(), whole.begin() + 6 + 1 + 4 + 1 + 8 + 4 + 1), 0,
         "#Warning Error reading number of accelerometer samples for prototype 0"},
        {std::vector<uint8_t>(whole.end() - 5 < whole.begin() ? whole.begin() : whole.begin(),
                              whole.end() - 5),
         1, "#Warning Error reading 4 accelerometer samples for prototype 1"},
        {withCount(0), 1, "#Warning Prototype 1 has 0 accelerometer samples, outside 2 to 256"},
        {withCount(1), 1, "#Warning Prototype 1 has 1 accelerometer samples, outside 2 to 256"},
        {withCount(257), 1, "#Warning Prototype 1 has 257 accelerometer samples, outside 2 to 256"},
        {withCount(256), 2, nullptr},
        {withCount(2), 2, nullptr},
    };
    for (const auto& c : cases) {
        pvtest::LogCapture log;
        QJLegacyLineCapture legacy;
        QJPrototypeSet set(c.bytes.data(), c.bytes.size(), 1);
        EXPECT_EQ(set.size(), c.kept) << (c.line ? c.line : "valid");
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
            EXPECT_TRUE(legacy.contains(c.line)) << c.line; // the legacy log has each line too
        } else {
            EXPECT_FALSE(log.contains("#Warning"));
        }
    }
    // A file above the bound is not read; a missing one neither.
    pvtest::LogCapture log;
    QJPrototypeSet missing("/nonexistent/EarGesture_Prototypes.dat", 1);
    EXPECT_EQ(missing.size(), 0u);
    EXPECT_TRUE(log.contains("#Warning Could not open prototype file"));
    std::vector<uint8_t> huge(QJPrototypeSet::kMaxFileBytes + 1, 0);
    QJPrototypeSet big(huge.data(), huge.size(), 1);
    EXPECT_EQ(big.size(), 0u);
}

TEST(QJPrototypeSetTests, TheShippedSetsReadWholeAndKnowTheirRaise) {
    const struct {
        const char* file;
        size_t count;
    } shipped[] = {{"EarGesture_Prototypes_Voxa_0", 9},
                   {"EarGesture_Prototypes_Voxa_1", 10},
                   {"EarGesture_Prototype_Msgs_1", 3}};
    for (auto s : shipped) {
        pvtest::LogCapture log;
        QJPrototypeSet set(PVResources::path(std::string("Motion/") + s.file + ".dat"), 1);
        EXPECT_EQ(set.size(), s.count) << s.file;
        EXPECT_FALSE(log.contains("#Warning")) << s.file;
    }
    // The voice assistant's set begins with its raises to the ear.
    QJPrototypeSet set(PVResources::path("Motion/EarGesture_Prototypes_Voxa_0.dat"), 1);
    ASSERT_GT(set.size(), 0u);
    EXPECT_EQ(set.prototype(0).name().rfind("Ear", 0), 0u);
}

TEST(QJPrototypeSetTests, RandomFilesKeepTheBounds) {
    std::mt19937 random(230);
    for (int round = 0; round < 300; ++round) {
        FileWriter w;
        w.put(QJPrototypeSet::kMagic);
        w.put(uint16_t(random() % 6));
        const size_t tail = random() % 600;
        for (size_t i = 0; i < tail; ++i)
            w.bytes.push_back(uint8_t(random() % 4 == 0 ? random() : random() % 8));
        pvtest::LogCapture quiet;
        QJPrototypeSet set(w.bytes.data(), w.bytes.size(), 1 + round % 2);
        for (size_t i = 0; i < set.size(); ++i) {
            EXPECT_GE(set.prototype(i).sampleCount(), 2u);
            EXPECT_LE(set.prototype(i).sampleCount(), QJPrototypeSet::kMaxPrototypeSamples);
        }
        for (int s = 0; s < 20; ++s) {
            auto m = set.addSample({float(random() % 3) - 1, 0, 1, 0.02 * s});
            if (m.name) {
                EXPECT_LE(m.cost, m.maxDistance * 1.0001f + 1e-6f);
            }
        }
    }
}

} // namespace
