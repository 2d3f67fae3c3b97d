#pragma once
// The health-data store, as far as the daemon asks it: whether the device keeps health data; quantity
// samples (the newest of a type); workouts between two dates, by source; the sources of step counts and
// the steps they counted over a range; and saving samples (VO2max estimates, fall events). On this
// platform the store is simulated (pvsim::Health below): what it holds is the fixture, the samples a test
// adds and the samples saved. Nothing is cached: every query reads the fixture as it is now.
//
// The synchronous workout-sample query answers on the calling thread. The other queries and saves run on
// the store's own serial queue ("PVHealthStore") and answer there, in the order they were made. Any
// thread may call.
#include "Platform/Core/PVDictionary.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace PVHealthStore {

// The store's errors: a sample that cannot be saved (no type, times not finite or out of order, a value
// not finite), and a database that cannot be read or written (the device is locked).
constexpr long kErrorInvalidArgument = 3;
constexpr long kErrorDatabaseInaccessible = 6;

// Quantity types the daemon names (any other name is a type too).
constexpr const char* kTypeRestingHeartRate = "RestingHeartRate";
constexpr const char* kTypeWalkingHeartRateAverage = "WalkingHeartRateAverage";
constexpr const char* kTypeVO2Max = "VO2Max";
constexpr const char* kTypeFallEvent = "FallEvent";
// A stand hour the watch recorded (one sample an hour, value 1) and floors climbed (value: flights).
constexpr const char* kTypeStandHour = "StandHour";
constexpr const char* kTypeFlightsClimbed = "FlightsClimbed";
// The product-type prefix of the watches whose samples count as a watch's ("Watch7,1").
constexpr const char* kWatchProductTypePrefix = "Watch";

// Who recorded a sample: the app's name and bundle identifier and the device's product type
// ("VXWatch79,1"). Empty fields are unknown.
struct Source {
    std::string name;
    std::string bundleIdentifier;
    std::string productType;
    bool operator==(const Source&) const = default;
};

struct QuantitySample {
    std::string type;
    double start = 0; // absolute time, s
    double end = 0;
    double value = 0;
    std::string unit; // "count/min", "ml/(kg*min)", "count"
    PVDictionaryRef metadata; // property-list values; null for none
    Source source;
};

struct WorkoutSample {
    double start = 0; // absolute time, s
    double end = 0;
    int32_t activityType = 0;
    bool fromWatch = true;
    // Whether the sample comes from the source the user prefers for workouts.
    bool fromPreferredSource = true;
    Source source;
    double energyBurned = 0; // kcal
};

struct WorkoutQuery {
    long error = 0; // 0: success
    std::vector<WorkoutSample> samples;
};

struct SampleQuery {
    long error = 0;
    std::vector<QuantitySample> samples;
};

struct SourceQuery {
    long error = 0;
    std::vector<Source> sources; // each once, in the order first seen
};

struct StepCountQuery {
    long error = 0;
    double steps = 0;
};

// Sums per hour, the first for the hour that begins at the query's start; an hour without a record
// holds 0.
struct HourlyStepCountQuery {
    long error = 0;
    std::vector<double> hourlySteps;
};

struct SampleCountQuery {
    long error = 0;
    size_t count = 0;
};

struct SampleSumQuery {
    long error = 0;
    double sum = 0;
};

bool isHealthDataAvailable();
// The workout samples that overlap [start, end] (from a watch only when watchOnly), in the store's
// order, at most limit of them (0: no limit). Answered at once.
WorkoutQuery queryWorkoutSamples(double start, double end, bool watchOnly, size_t limit);

// The newest sample of the type (by start, newest first) that started at or before now.
void queryNewestSample(const std::string& type, std::function<void(const SampleQuery&)> handler);
// The workouts of a source (its bundle identifier; empty: every source) that overlap [start, end].
void queryWorkouts(const std::string& bundleIdentifier, double start, double end,
                   std::function<void(const WorkoutQuery&)> handler);
void queryStepCountSources(std::function<void(const SourceQuery&)> handler);
// The sources of the step-count records that overlap (start, end), both ends strict.
void queryStepCountSources(double start, double end, std::function<void(const SourceQuery&)> handler);
// The steps a source (empty: every source) counted within [start, end]; a record that lies partly
// inside counts in proportion.
void queryCumulativeStepCount(const std::string& bundleIdentifier, double start, double end,
                              std::function<void(const StepCountQuery&)> handler);
// The same over several sources (by bundle identifier; an empty list: every source).
void queryCumulativeStepCount(const std::vector<std::string>& bundleIdentifiers, double start, double end,
                              std::function<void(const StepCountQuery&)> handler);
// The day-summary queries. Each takes only what lies wholly inside [start, end]: a record or sample
// whose start and end both fall in the window.
// The sources of the step-count records inside the window (each with its product type).
void queryStepCountSourcesInside(double start, double end, std::function<void(const SourceQuery&)> handler);
// The workouts from a watch inside the window, in the store's order.
void queryWatchWorkoutsInside(double start, double end, std::function<void(const WorkoutQuery&)> handler);
// The steps of the given sources (compared whole) per hour from start, records inside the window counted
// in the hour they start in.
void queryHourlyStepCounts(const std::vector<Source>& sources, double start, double end,
                           std::function<void(const HourlyStepCountQuery&)> handler);
// How many stand-hour samples of a watch (product type beginning with kWatchProductTypePrefix) lie inside.
void queryWatchStandHours(double start, double end, std::function<void(const SampleCountQuery&)> handler);
// The flights climbed that this device recorded (samples whose source has no product type: the store
// names other devices only) inside the window.
void queryDeviceFlightsClimbed(double start, double end, std::function<void(const SampleSumQuery&)> handler);
// Keeps the sample (below the root, docs/Health.md); the handler gets true, or false with the error.
void saveSample(const QuantitySample& sample, std::function<void(bool saved, long error)> handler);

// Long-running anchored queries: the first answer holds every matching sample the store holds now (it
// may be empty); afterwards each change of the store (a sample or workout added or saved) answers the
// matching samples that query has not answered yet, and nothing when there are none. A query whose
// store fails answers the error, and on its next change tries again. Answers come on the store's queue,
// one at a time; none starts after stopQuery has returned (one already running finishes). The handler
// is dropped by stopQuery.
using QueryID = uint64_t;
constexpr QueryID kNoQuery = 0;
// Quantity samples of the type (any start).
QueryID startAnchoredSampleQuery(const std::string& type, std::function<void(const SampleQuery&)> handler);
// Workouts that overlap [start, end] (from a watch only when watchOnly).
QueryID startAnchoredWorkoutQuery(double start, double end, bool watchOnly,
                                  std::function<void(const WorkoutQuery&)> handler);
void stopQuery(QueryID query);

} // namespace PVHealthStore

// The simulated store's fixture: a property-list dictionary, read from "<root>/etc/vantaged/health.plist"
// when that file exists, else from the shipped "Simulation/Health.plist" resource (available, no
// workouts). Every part is optional:
//   "Available":  boolean, whether the device keeps health data (true)
//   "Error":      integer, the error every query answers (0: none)
//   "Workouts":   array of dictionaries {"Start", "End" (absolute times, s, finite, Start <= End),
//                 "ActivityType" (32-bit integer), "Device" ("Watch" or "Phone", "Watch" when absent),
//                 "PreferredSource" (boolean, true when absent), "Source" (a source, below),
//                 "Energy" (kilocalories burned, finite, not negative, 0 when absent)}
//   "Samples":    array of dictionaries {"Type" (string), "Start", "End" (as above), "Value" (finite
//                 number), "Unit" (string, "" when absent), "Metadata" (dictionary), "Source"}
//   "StepCounts": array of dictionaries {"Start", "End" (as above), "Count" (finite, not negative),
//                 "Source"}
// A source is a dictionary of strings {"Name", "BundleIdentifier", "ProductType"}, each optional.
// A fixture that breaks these rules is refused whole (logged): the store is then available and empty.
// Limits: 1 MiB, 4096 entries in each array.
namespace pvsim::Health {

constexpr size_t kFixtureMaxBytes = size_t(1) << 20;
constexpr size_t kFixtureMaxWorkouts = 4096;
constexpr size_t kFixtureMaxEntries = 4096;
// Saved samples kept; the oldest go first beyond it.
constexpr size_t kMaxSavedSamples = 4096;

struct StepCountRecord {
    double start = 0;
    double end = 0;
    double count = 0;
    PVHealthStore::Source source;
};

struct Fixture {
    bool available = true;
    long error = 0;
    std::vector<PVHealthStore::WorkoutSample> workouts;
    std::vector<PVHealthStore::QuantitySample> samples;
    std::vector<StepCountRecord> stepCounts;
};

struct FixtureParseResult {
    Fixture fixture;
    std::string error; // empty when read whole
    bool ok() const { return error.empty(); }
};

FixtureParseResult parseFixture(std::string_view bytes);
// "<root>/etc/vantaged/health.plist".
std::string fixturePath();
// "<root>/var/mobile/Library/Health/SavedSamples.plist" (the directory 0700, the file 0600).
std::string savedSamplesPath();

// Test controls; they hold until reset().
void setAvailable(bool available);
// A sample the store holds besides the fixture's.
void addSample(const PVHealthStore::QuantitySample& sample);
void addStepCount(const StepCountRecord& record);
// A workout the store holds besides the fixture's.
void addWorkout(const PVHealthStore::WorkoutSample& workout);
// The next asynchronous query (or save) answers this error instead.
void failNextQuery(long error);
void failNextSave(long error);
// While held, the asynchronous queries made wait unanswered (a store that does not answer); releasing
// answers them, in order, on the store's queue. reset() releases.
void holdAnswers(bool hold);
// What was saved, oldest first (read from the file).
std::vector<PVHealthStore::QuantitySample> savedSamples();
// Forgets the controls and the added samples; the saved ones stay unless removeSaved. Running anchored
// queries keep running.
void reset(bool removeSaved = true);
// How many anchored queries run now.
size_t runningQueryCount();

} // namespace pvsim::Health
