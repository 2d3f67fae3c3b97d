// Fuzz target of the simulated health store's fixture: any bytes are refused whole or read with finite,
// ordered times in every workout, sample and step count, a typed sample, a count that is not negative, and
// at most 4096 entries of each.
#include "Platform/Health/PVHealthStore.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {
bool ordered(double start, double end) {
    return std::isfinite(start) && std::isfinite(end) && start <= end;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parsed =
        pvsim::Health::parseFixture(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto& f = parsed.fixture;
    if (!parsed.ok() && (!f.workouts.empty() || !f.samples.empty() || !f.stepCounts.empty()))
        std::abort();
    if (f.workouts.size() > pvsim::Health::kFixtureMaxWorkouts || f.samples.size() > pvsim::Health::kFixtureMaxEntries ||
        f.stepCounts.size() > pvsim::Health::kFixtureMaxEntries)
        std::abort();
    for (const auto& w : f.workouts)
        if (!ordered(w.start, w.end))
            std::abort();
    for (const auto& s : f.samples)
        if (!ordered(s.start, s.end) || !std::isfinite(s.value) || s.type.empty())
            std::abort();
    for (const auto& c : f.stepCounts)
        if (!ordered(c.start, c.end) || !std::isfinite(c.count) || c.count < 0)
            std::abort();
    return 0;
}
