#pragma once
// The health-data store, as far as the daemon asks it: whether the device keeps health data, and the
// workout samples recorded between two dates. On this platform the store is simulated from a fixture
// (pvsim::Health below); every query reads the fixture as it is now, nothing is cached. Any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace PVHealthStore {

// The store's error when its database cannot be read (the device is locked).
constexpr long kErrorDatabaseInaccessible = 6;

struct WorkoutSample {
    double start = 0; // absolute time, s
    double end = 0;
    int32_t activityType = 0;
    bool fromWatch = true;
    // Whether the sample comes from the source the user prefers for workouts.
    bool fromPreferredSource = true;
};

struct WorkoutQuery {
    long error = 0; // 0: success
    std::vector<WorkoutSample> samples;
};

bool isHealthDataAvailable();
// The workout samples that overlap [start, end] (from a watch only when watchOnly), in the store's
// order, at most limit of them (0: no limit).
WorkoutQuery queryWorkoutSamples(double start, double end, bool watchOnly, size_t limit);

} // namespace PVHealthStore

// The simulated store's fixture: a property-list dictionary, read from "<root>/etc/vantaged/health.plist"
// when that file exists, else from the shipped "Simulation/Health.plist" resource (available, no
// workouts). Every part is optional:
//   "Available": boolean, whether the device keeps health data (true)
//   "Error":     integer, the error every workout query answers (0: none)
//   "Workouts":  array of dictionaries {"Start", "End" (absolute times, s, finite, Start <= End),
//                "ActivityType" (32-bit integer), "Device" ("Watch" or "Phone", "Watch" when absent),
//                "PreferredSource" (boolean, true when absent)}
// A fixture that breaks these rules is refused whole (logged): the store is then available with no
// workouts. Limits: 1 MiB, 4096 workouts.
namespace pvsim::Health {

constexpr size_t kFixtureMaxBytes = size_t(1) << 20;
constexpr size_t kFixtureMaxWorkouts = 4096;

struct Fixture {
    bool available = true;
    long error = 0;
    std::vector<PVHealthStore::WorkoutSample> workouts;
};

struct FixtureParseResult {
    Fixture fixture;
    std::string error; // empty when read whole
    bool ok() const { return error.empty(); }
};

FixtureParseResult parseFixture(std::string_view bytes);
// "<root>/etc/vantaged/health.plist".
std::string fixturePath();

} // namespace pvsim::Health
