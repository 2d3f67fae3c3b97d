// Fuzz target of the simulated health store's fixture: any bytes are refused whole or read with finite,
// ordered workout times.
#include "Platform/Health/PVHealthStore.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parsed =
        pvsim::Health::parseFixture(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed.ok() && !parsed.fixture.workouts.empty())
        std::abort();
    if (parsed.fixture.workouts.size() > pvsim::Health::kFixtureMaxWorkouts)
        std::abort();
    for (const auto& w : parsed.fixture.workouts)
        if (!std::isfinite(w.start) || !std::isfinite(w.end) || w.start > w.end)
            std::abort();
    return 0;
}
