#include "Platform/Health/PVHealthStore.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"

#include <cmath>
#include <limits>
#include <sys/stat.h>

namespace {

PVLogRef healthLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Platform", "Health");
    return log;
}

// A key of the wrong type is an error; a missing key keeps the default.
template <typename T>
bool optional(const PVDictionaryRef& d, const char* key, std::shared_ptr<const T>& out) {
    PVTypeRef value = d->valueForKey(key);
    out = PVCast<T>(value);
    return !value || out;
}

bool readNumber(const PVDictionaryRef& d, const char* key, double& out, std::string& error) {
    std::shared_ptr<const PVNumber> n;
    if (!optional(d, key, n) || !n) {
        error = std::string("\"") + key + "\" is missing or not a number";
        return false;
    }
    if (!n->getDouble(out) || !std::isfinite(out)) {
        error = std::string("\"") + key + "\" is not finite";
        return false;
    }
    return true;
}

bool readWorkout(const PVDictionaryRef& d, PVHealthStore::WorkoutSample& w, std::string& error) {
    if (!readNumber(d, "Start", w.start, error) || !readNumber(d, "End", w.end, error))
        return false;
    if (w.start > w.end) {
        error = "\"Start\" is after \"End\"";
        return false;
    }
    std::shared_ptr<const PVNumber> type;
    if (!optional(d, "ActivityType", type) || !type || !type->getSInt32(w.activityType)) {
        error = "\"ActivityType\" is missing or not a 32-bit integer";
        return false;
    }
    std::shared_ptr<const PVString> device;
    if (!optional(d, "Device", device) || (device && device->str() != "Watch" && device->str() != "Phone")) {
        error = "\"Device\" is neither \"Watch\" nor \"Phone\"";
        return false;
    }
    w.fromWatch = !device || device->str() == "Watch";
    std::shared_ptr<const PVBoolean> preferred;
    if (!optional(d, "PreferredSource", preferred)) {
        error = "\"PreferredSource\" is not a boolean";
        return false;
    }
    w.fromPreferredSource = !preferred || preferred->value();
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The fixture in use now; a refused one is logged and counts as the default.
pvsim::Health::Fixture currentFixture() {
    std::string path = pvsim::Health::fixturePath();
    if (!exists(path))
        path = PVResources::path("Simulation/Health.plist");
    if (!exists(path))
        return {};
    PVDataRef data = PVDataCreateWithContentsOfFile(path, pvsim::Health::kFixtureMaxBytes);
    if (!data) {
        PVLOG_ERROR(healthLog(), "cannot read the health fixture %{public}s", path.c_str());
        return {};
    }
    auto parsed = pvsim::Health::parseFixture(
        std::string_view(reinterpret_cast<const char*>(data->bytes()), data->length()));
    if (!parsed.ok()) {
        PVLOG_ERROR(healthLog(), "health fixture %{public}s refused: %{public}s", path.c_str(),
                    parsed.error.c_str());
        return {};
    }
    return parsed.fixture;
}

} // namespace

namespace pvsim::Health {

std::string fixturePath() {
    return PVRoot::path("/etc/vantaged/health.plist");
}

FixtureParseResult parseFixture(std::string_view bytes) {
    FixtureParseResult result;
    auto fail = [&](std::string why) {
        result.fixture = {};
        result.error = std::move(why);
        return result;
    };
    if (bytes.size() > kFixtureMaxBytes)
        return fail("larger than 1 MiB");
    PVPropertyListLimits limits;
    limits.maxBytes = kFixtureMaxBytes;
    limits.maxDepth = 8;
    auto root = PVCast<PVDictionary>(
        PVPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr, limits));
    if (!root)
        return fail("not a property-list dictionary");
    std::shared_ptr<const PVBoolean> available;
    if (!optional(root, "Available", available))
        return fail("\"Available\" is not a boolean");
    result.fixture.available = !available || available->value();
    std::shared_ptr<const PVNumber> error;
    int64_t code = 0;
    if (!optional(root, "Error", error) || (error && !error->getSInt64(code)))
        return fail("\"Error\" is not an integer");
    result.fixture.error = long(code);
    std::shared_ptr<const PVArray> workouts;
    if (!optional(root, "Workouts", workouts))
        return fail("\"Workouts\" is not an array");
    if (workouts && workouts->count() > kFixtureMaxWorkouts)
        return fail("more than 4096 workouts");
    for (size_t i = 0; workouts && i < workouts->count(); ++i) {
        auto entry = PVCast<PVDictionary>(workouts->valueAt(i));
        PVHealthStore::WorkoutSample w;
        std::string why = "not a dictionary";
        if (!entry || !readWorkout(entry, w, why))
            return fail("workout " + std::to_string(i) + ": " + why);
        result.fixture.workouts.push_back(w);
    }
    return result;
}

} // namespace pvsim::Health

namespace PVHealthStore {

bool isHealthDataAvailable() {
    return currentFixture().available;
}

WorkoutQuery queryWorkoutSamples(double start, double end, bool watchOnly, size_t limit) {
    const pvsim::Health::Fixture fixture = currentFixture();
    WorkoutQuery query;
    if (fixture.error != 0) {
        query.error = fixture.error;
        return query;
    }
    for (const auto& w : fixture.workouts) {
        if (limit != 0 && query.samples.size() >= limit)
            break;
        if ((watchOnly && !w.fromWatch) || w.end < start || w.start > end)
            continue;
        query.samples.push_back(w);
    }
    return query;
}

} // namespace PVHealthStore
