// Bounded random input for the PDS indication handlers (beside the fuzz program qj_zephyr_indications_fuzz):
// random TLV sets, mostly of the types and sizes the handlers read, with positions that often are one,
// must keep the rules of QJZephyrIndicationRules.h.
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerFixture.h"
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerTlvBuilders.h"
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrIndicationRules.h"

#include <cmath>
#include <limits>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_zephyr_controller_indication_input_tests {

namespace {

using namespace zephyrtest;

// The TLV types each indication reads, with their exact sizes (0: of any size).
struct Known {
    uint8_t type;
    uint16_t size;
};
const Known kEventReport[] = {
    {0x10, 0},  {0x11, 0}, {0x12, 1}, {0x13, 105}, {0x14, 2}, {0x17, 24}, {0x19, 0}, {0x1A, 0},
    {0x1B, 2},  {0x1C, 4}, {0x1D, 1}, {0x1E, 1},   {0x1F, 4}, {0x20, 2},  {0x21, 4}, {0x22, 12},
    {0x24, 16}, {0x25, 0}, {0x26, 4}, {0x27, 4},   {0x28, 4}, {0x29, 4},  {0x2A, 0}, {0x2B, 4},
    {0x2C, 1},  {0x2D, 1}, {0x2E, 1}, {0x2F, 42},  {0x30, 4}, {0x31, 4},  {0x32, 4}, {0xFF, 4}};
// One pool for all indications other than the event report. They reuse the same type numbers with
// different layouts, so 0x10 stands here with 8, 17, 12 and 14 bytes, and a draw may well give a
// handler a size meant for another. The entry {0x01, 1} occurs twice and is drawn twice as often.
const Known kOthers[] = {{0x01, 1},  {0x01, 2},  {0x02, 17}, {0x10, 8}, {0x10, 17}, {0x10, 12},
                         {0x11, 12}, {0x01, 1},  {0x02, 1},  {0x03, 1}, {0x10, 14}, {0x11, 14},
                         {0x12, 15}, {0x13, 12}, {0x14, 74}, {0x15, 4}, {0x16, 16}, {0x17, 3}};

class ZephyrIndicationInputTest : public ZephyrControllerTest {
protected:
    // The fixed seed repeats the same inputs on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng{20261230};

    // The upper bound is inclusive, hence size() - 1; an empty list would wrap it around, so at
    // least one value is needed.
    template <class T> T pick(std::initializer_list<T> values) {
        return *(values.begin() + std::uniform_int_distribution<size_t>(0, values.size() - 1)(rng));
    }
    // NaN matters here because every ordered comparison with it is false, so a range check written
    // as a rejection lets it through.
    float anyFloat() {
        return pick<float>({0.f, -1.f, 5.f, 12.f, 12.01f, 95.f, 401.f, 5000.f, 1e30f, std::nanf(""),
                            std::numeric_limits<float>::infinity(),
                            std::uniform_real_distribution<float>(-100, 100)(rng)});
    }
    std::vector<uint8_t> randomBytes(size_t n) {
        std::vector<uint8_t> b(n);
        for (uint8_t& v : b)
            v = uint8_t(rng());
        return b;
    }
    // A position that is often a publishable one.
    std::vector<uint8_t> position() {
        // A quarter of the positions are plain noise of the exact size, which passes a length
        // check and leaves each field to chance.
        if (rng() % 4 == 0)
            return randomBytes(105);
        Position p;
        // Two times in three both bits of 0x30 are forced on; otherwise each is left to chance.
        // Both are thus set in about 2/3 + 1/3 * 1/4 = 3/4 of these positions.
        p.mask = uint32_t(rng()) | (rng() % 3 ? 0x30u : 0u);
        // Three in four latitudes are in range; the others are zero, one degree too far or NaN.
        p.lat = rng() % 4 ? std::uniform_real_distribution<double>(-90, 90)(rng)
                          : pick<double>({0.0, 91.0, std::nan("")});
        p.lon =
            rng() % 4 ? std::uniform_real_distribution<double>(-180, 180)(rng) : pick<double>({0.0, -181.0});
        // The all-ones value is the largest 64-bit number, so scaling it from milliseconds to
        // nanoseconds cannot fit.
        p.utcMs = pick<uint64_t>({0, ~0ull, 1700000000000ull, uint64_t(rng())});
        for (float* v : {&p.altitudeEllipsoid, &p.altitudeSeaLevel, &p.speed, &p.heading, &p.hunc,
                         &p.semiMajor, &p.semiMinor, &p.orientation, &p.vunc, &p.speedUnc})
            *v = anyFloat();
        p.confidence = pick<uint8_t>({0, 68, 95, uint8_t(rng())});
        p.mode = uint8_t(rng() % 4);
        return p.bytes();
    }
    // Builds the byte form that zephyrrules::parse() takes: two leading bytes, then for each TLV
    // its type, the low and high byte of its length, and its value.
    std::vector<uint8_t> input() {
        std::vector<uint8_t> b = {uint8_t(rng()), uint8_t(rng())};
        // The first byte chooses the indication by its remainder, so the generator knows which TLV
        // types suit the message.
        const bool eventReport =
            zephyrrules::kIndications[b[0] % std::size(zephyrrules::kIndications)] == 0x0001;
        // Half the event reports carry a position: the epoch path is what most rules are about.
        if (eventReport && rng() % 2) {
            // The high length byte is written as 0 below, which holds as long as a position stays
            // under 256 bytes.
            const std::vector<uint8_t> value = position();
            b.push_back(0x13);
            b.push_back(uint8_t(value.size()));
            b.push_back(0);
            b.insert(b.end(), value.begin(), value.end());
        }
        // Zero to eight more TLVs follow. They may repeat a type, even the position already added.
        const int count = int(rng() % 9);
        for (int i = 0; i < count; ++i) {
            uint8_t type = uint8_t(rng());
            std::vector<uint8_t> value;
            // Four in five TLVs take a type from the tables; the fifth keeps its random type and
            // up to 39 random bytes.
            if (rng() % 5 != 0) {
                const Known k = eventReport ? kEventReport[rng() % std::size(kEventReport)]
                                            : kOthers[rng() % std::size(kOthers)];
                type = k.type;
                // A type with a fixed size gets that size three times in four and otherwise 0 to
                // 119 bytes, so wrong lengths are tried too. A size of 0 in the table always means
                // a random length.
                if (type == 0x13 && eventReport)
                    value = position();
                else
                    value = randomBytes(k.size && rng() % 4 ? k.size : rng() % 120);
            } else {
                value = randomBytes(rng() % 40);
            }
            b.push_back(type);
            b.push_back(uint8_t(value.size()));
            b.push_back(uint8_t(value.size() >> 8));
            b.insert(b.end(), value.begin(), value.end());
        }
        return b;
    }
};

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST_F(ZephyrIndicationInputTest, RandomTlvSetsKeepTheRules) {
    makeConnected();
    size_t publishedCount = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::vector<uint8_t> bytes = input();
        zephyrrules::Input in = zephyrrules::parse(bytes.data(), bytes.size());
        ASSERT_TRUE(in.message);
        // Emptied for each input, so the rules judge only what this one published. The controller
        // itself is kept, and state left by earlier inputs carries over into later ones.
        locations.clear();
        onQueue([&](QJZephyrController& c) {
            // Set anew each time, since the rules compare what was published with this very flag.
            Access::fIsStarted(c) = in.started;
            c.deliverIndication(in.messageId, in.message);
        });
        const char* broken = zephyrrules::checkPublished(locations, in.started);
        // The hex dump holds the whole input, so a failing case can be replayed without rerunning
        // those before it.
        ASSERT_EQ(broken, nullptr) << broken << " with " << hex(bytes);
        // Counts calls of the location callback, not epochs.
        publishedCount += locations.size();
    }
    // The inputs reach the publishing path, not only the refusals.
    EXPECT_GT(publishedCount, 20u);
}

} // namespace

}  // namespace qj_zephyr_controller_indication_input_tests
