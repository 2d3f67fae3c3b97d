#include "Platform/Routine/YKRoutineManager.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

PVLogRef routineLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Platform", "Routine");
    return log;
}

// The framework's own queue: every handler runs there.
PVDispatchQueueRef frameworkQueue() {
    static PVDispatchQueueRef queue = PVDispatchQueue::createSerial("com.veltrix.routine.framework");
    return queue;
}

std::optional<double> number(const PVDictionaryRef& d, const char* key) {
    double v = 0;
    auto n = d->valueForKeyAs<PVNumber>(key);
    if (!n || !n->getDouble(v) || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::optional<std::vector<uint8_t>> readScript(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<std::vector<uint8_t>> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kYKRoutineScriptMaxBytes) {
        std::vector<uint8_t> bytes(size_t(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        if (done == bytes.size())
            out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

double distanceMeters(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kEarthRadius = 6371008.8;
    constexpr double kRadians = M_PI / 180.0;
    const double dLat = (lat2 - lat1) * kRadians, dLon = (lon2 - lon1) * kRadians;
    const double a = std::sin(dLat / 2) * std::sin(dLat / 2) + std::cos(lat1 * kRadians) *
                                                                   std::cos(lat2 * kRadians) *
                                                                   std::sin(dLon / 2) * std::sin(dLon / 2);
    return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(a)));
}

bool coordinate(double latitude, double longitude) {
    return std::fabs(latitude) <= 90 && std::fabs(longitude) <= 180;
}

enum class Kind { Visits, Leech, LowConfidence };

// The live handlers of every manager and the record of calls: the simulated routine daemon.
struct Simulation {
    std::mutex mutex;
    std::optional<YKRoutineScript> script;
    bool classPresent = true;
    std::vector<std::string> calls;
    // Keyed by manager, so that one manager's stop leaves another's handler alone.
    std::map<const void*, YKRoutineManager::VisitHandler> visitHandlers[3];
    std::map<std::pair<const void*, uint32_t>, YKRoutineManager::TriggerHandler> triggerHandlers;
};
Simulation& simulation() {
    static auto* s = new Simulation; // reached from the framework queue until the process ends
    return *s;
}

void record(std::string call) {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    simulation().calls.push_back(std::move(call));
}

// The test script, else the file's; nullopt when there is none or it is unreadable (logged).
std::optional<YKRoutineScript> currentScript(bool& unreadable) {
    unreadable = false;
    {
        std::lock_guard<std::mutex> lock(simulation().mutex);
        if (simulation().script)
            return simulation().script;
    }
    const auto bytes = readScript(YKRoutineSimulation::scriptPath());
    if (!bytes)
        return std::nullopt;
    auto parsed = YKRoutineParseScript(bytes->data(), bytes->size());
    unreadable = !parsed;
    return parsed;
}

YKRoutineError unavailable() {
    return {kYKRoutineErrorDomain, 2, "the routine script is unreadable"};
}

template <typename Handler, typename... Args>
void answer(Handler handler, Args... args) {
    frameworkQueue()->async([handler = std::move(handler), args...]() mutable { handler(std::move(args)...); });
}

// The locations of interest that pass the filter; no script answers an empty list (nothing learnt yet).
void answerLocations(YKRoutineManager::LocationsHandler handler,
                     const std::function<bool(const YKLocationOfInterest&)>& keep) {
    bool unreadable = false;
    auto script = currentScript(unreadable);
    if (unreadable) {
        answer(std::move(handler), std::optional<std::vector<YKLocationOfInterest>>(),
               std::optional<YKRoutineError>(unavailable()));
        return;
    }
    std::vector<YKLocationOfInterest> out;
    if (script)
        for (const YKLocationOfInterest& l : script->locationsOfInterest)
            if (keep(l))
                out.push_back(l);
    answer(std::move(handler), std::optional<std::vector<YKLocationOfInterest>>(std::move(out)),
           std::optional<YKRoutineError>());
}

bool post(Kind kind, std::optional<YKVisit> visit, std::optional<YKRoutineError> error) {
    std::vector<YKRoutineManager::VisitHandler> handlers;
    {
        std::lock_guard<std::mutex> lock(simulation().mutex);
        for (auto& [manager, handler] : simulation().visitHandlers[int(kind)])
            handlers.push_back(handler);
    }
    for (auto& handler : handlers)
        answer(handler, visit, error);
    return !handlers.empty();
}

void startVisits(const void* manager, Kind kind, YKRoutineManager::VisitHandler handler) {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    simulation().visitHandlers[int(kind)][manager] = std::move(handler);
}
void stopVisits(const void* manager, Kind kind) {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    simulation().visitHandlers[int(kind)].erase(manager);
}

YKVisit visitFrom(const PVDictionaryRef& entry, bool& ok) {
    YKVisit v;
    const auto latitude = number(entry, "Latitude");
    const auto longitude = number(entry, "Longitude");
    const auto entryDate = number(entry, "Entry");
    ok = latitude && longitude && entryDate && coordinate(*latitude, *longitude);
    if (!ok)
        return v;
    v.latitude = *latitude;
    v.longitude = *longitude;
    v.uncertainty = std::max(0.0, number(entry, "Uncertainty").value_or(0));
    v.entry = *entryDate;
    v.exit = number(entry, "Exit");
    if (v.exit && *v.exit < v.entry)
        ok = false;
    v.date = v.exit.value_or(v.entry);
    return v;
}

} // namespace

std::optional<YKRoutineScript> YKRoutineParseScript(const void* bytes, size_t length) {
    if (!bytes || length == 0 || length > kYKRoutineScriptMaxBytes) {
        PVLOG_DEFAULT(routineLog(), "#Warning routine script: empty or too large");
        return std::nullopt;
    }
    auto top = PVCast<PVDictionary>(PVPropertyListCreateWithData(bytes, length));
    auto list = top ? top->valueForKeyAs<PVArray>("LocationsOfInterest") : nullptr;
    auto visits = top ? top->valueForKeyAs<PVArray>("Visits") : nullptr;
    if (!top || (!list && !visits)) {
        PVLOG_DEFAULT(routineLog(),
                      "#Warning routine script: not a dictionary with \"LocationsOfInterest\" or \"Visits\"");
        return std::nullopt;
    }
    YKRoutineScript out;
    for (size_t i = 0; list && i < list->count() && out.locationsOfInterest.size() < kYKRoutineScriptMaxEntries;
         ++i) {
        auto entry = PVCast<PVDictionary>(list->valueAt(i));
        if (!entry)
            continue;
        const auto type = number(entry, "Type");
        const auto latitude = number(entry, "Latitude");
        const auto longitude = number(entry, "Longitude");
        if (!type || !latitude || !longitude || !coordinate(*latitude, *longitude) ||
            *type != std::trunc(*type) || std::fabs(*type) > 1000) {
            PVLOG_DEFAULT(routineLog(), "#Warning routine script: location %{public}zu skipped", i);
            continue;
        }
        YKLocationOfInterest l;
        l.type = int32_t(*type);
        l.latitude = *latitude;
        l.longitude = *longitude;
        l.uncertainty = std::max(0.0, number(entry, "Uncertainty").value_or(0));
        if (const auto source = number(entry, "TypeSource"); source && std::fabs(*source) <= 1000)
            l.typeSource = int32_t(*source);
        l.confidence = std::clamp(number(entry, "Confidence").value_or(0), 0.0, 1.0);
        // Its users check the text; one longer than a UUID's is none.
        if (auto identifier = entry->valueForKeyAs<PVString>("Identifier");
            identifier && identifier->str().size() <= 36)
            l.identifier = identifier->str();
        out.locationsOfInterest.push_back(l);
    }
    for (size_t i = 0; visits && i < visits->count() && out.visits.size() < kYKRoutineScriptMaxEntries; ++i) {
        auto entry = PVCast<PVDictionary>(visits->valueAt(i));
        bool ok = false;
        YKVisit v = entry ? visitFrom(entry, ok) : YKVisit{};
        if (!ok) {
            PVLOG_DEFAULT(routineLog(), "#Warning routine script: visit %{public}zu skipped", i);
            continue;
        }
        out.visits.push_back(v);
    }
    return out;
}

struct YKRoutineManager::State {};

YKRoutineManager::YKRoutineManager() : fState(std::make_shared<State>()) {}

YKRoutineManager::~YKRoutineManager() {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    for (auto& handlers : simulation().visitHandlers)
        handlers.erase(this);
    for (auto it = simulation().triggerHandlers.begin(); it != simulation().triggerHandlers.end();)
        it = it->first.first == this ? simulation().triggerHandlers.erase(it) : std::next(it);
}

bool YKRoutineManager::classIsPresent() {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    return simulation().classPresent;
}

void YKRoutineManager::startMonitoringVisitsWithHandler(VisitHandler handler) {
    record("startMonitoringVisits");
    startVisits(this, Kind::Visits, handler);
    // The script's visits reach a new monitor once, as the routine daemon's history would.
    bool unreadable = false;
    if (auto script = currentScript(unreadable))
        for (const YKVisit& v : script->visits)
            answer(handler, std::optional<YKVisit>(v), std::optional<YKRoutineError>());
}
void YKRoutineManager::stopMonitoringVisits() {
    record("stopMonitoringVisits");
    stopVisits(this, Kind::Visits);
}
void YKRoutineManager::startLeechingVisitsWithHandler(VisitHandler handler) {
    record("startLeechingVisits");
    startVisits(this, Kind::Leech, std::move(handler));
}
void YKRoutineManager::stopLeechingVisits() {
    record("stopLeechingVisits");
    stopVisits(this, Kind::Leech);
}
void YKRoutineManager::startLeechingLowConfidenceVisitsWithHandler(VisitHandler handler) {
    record("startLeechingLowConfidenceVisits");
    startVisits(this, Kind::LowConfidence, std::move(handler));
}
void YKRoutineManager::stopLeechingLowConfidenceVisits() {
    record("stopLeechingLowConfidenceVisits");
    stopVisits(this, Kind::LowConfidence);
}
void YKRoutineManager::startMonitoringScenarioTriggerOfTypeWithHandler(uint32_t type, TriggerHandler handler) {
    record("startMonitoringScenarioTriggerOfType:" + std::to_string(type));
    std::lock_guard<std::mutex> lock(simulation().mutex);
    simulation().triggerHandlers[{this, type}] = std::move(handler);
}
void YKRoutineManager::stopMonitoringScenarioTriggerOfType(uint32_t type) {
    record("stopMonitoringScenarioTriggerOfType:" + std::to_string(type));
    std::lock_guard<std::mutex> lock(simulation().mutex);
    simulation().triggerHandlers.erase({this, type});
}

void YKRoutineManager::fetchLocationOfInterestAtLocationWithHandler(YKLocation location,
                                                                    LocationHandler handler) {
    record("fetchLocationOfInterestAtLocation");
    answerLocations(
        [handler = std::move(handler)](std::optional<std::vector<YKLocationOfInterest>> found,
                                       std::optional<YKRoutineError> error) {
            std::optional<YKLocationOfInterest> first;
            if (found && !found->empty())
                first = found->front();
            handler(first, error);
        },
        [location](const YKLocationOfInterest& l) {
            return distanceMeters(location.latitude, location.longitude, l.latitude, l.longitude) <=
                   std::max(l.uncertainty, 0.0);
        });
}
void YKRoutineManager::fetchRoutineModeFromLocationWithHandler(YKLocation, ModeHandler handler) {
    record("fetchRoutineModeFromLocation");
    // The simulation learns no routine: mode 0, unknown.
    answer(std::move(handler), int32_t(0), std::optional<YKRoutineError>());
}
void YKRoutineManager::fetchLocationsOfInterestAssociatedToIdentifierWithHandler(std::string identifier,
                                                                                 LocationsHandler handler) {
    record("fetchLocationsOfInterestAssociatedToIdentifier");
    answerLocations(std::move(handler),
                    [identifier](const YKLocationOfInterest& l) { return !identifier.empty() && l.identifier == identifier; });
}
void YKRoutineManager::fetchLocationsOfInterestWithinDistanceOfLocationWithHandler(double distance,
                                                                                   YKLocation location,
                                                                                   LocationsHandler handler) {
    record("fetchLocationsOfInterestWithinDistanceOfLocation");
    answerLocations(std::move(handler), [distance, location](const YKLocationOfInterest& l) {
        return std::isfinite(distance) &&
               distanceMeters(location.latitude, location.longitude, l.latitude, l.longitude) <=
                   distance + l.uncertainty;
    });
}
void YKRoutineManager::fetchLocationsOfInterestOfTypeWithHandler(int32_t type, LocationsHandler handler) {
    record("fetchLocationsOfInterestOfType:" + std::to_string(type));
    bool unreadable = false;
    if (!currentScript(unreadable)) {
        // Nothing learnt yet: the framework says so in its own domain.
        answer(std::move(handler), std::optional<std::vector<YKLocationOfInterest>>(),
               std::optional<YKRoutineError>(YKRoutineError{kYKRoutineErrorDomain, 1, "no routine yet"}));
        return;
    }
    answerLocations(std::move(handler), [type](const YKLocationOfInterest& l) { return l.type == type; });
}
void YKRoutineManager::fetchLocationsOfInterestVisitedSinceDateWithHandler(double date, LocationsHandler handler) {
    char text[64];
    snprintf(text, sizeof text, "fetchLocationsOfInterestVisitedSinceDate:%.0f", date);
    record(text);
    answerLocations(std::move(handler), [](const YKLocationOfInterest&) { return true; });
}
void YKRoutineManager::fetchNextPredictedLocationsOfInterestFromLocationWithHandler(YKLocation, double, double,
                                                                                    LocationsHandler handler) {
    record("fetchNextPredictedLocationsOfInterestFromLocation");
    answerLocations(std::move(handler), [](const YKLocationOfInterest&) { return false; });
}
void YKRoutineManager::fetchPredictedLocationsOfInterestOnDateWithHandler(double, LocationsHandler handler) {
    record("fetchPredictedLocationsOfInterestOnDate");
    answerLocations(std::move(handler), [](const YKLocationOfInterest&) { return false; });
}
void YKRoutineManager::fetchPredictedLocationsOfInterestBetweenStartDateWithHandler(double, double,
                                                                                    LocationsHandler handler) {
    record("fetchPredictedLocationsOfInterestBetweenStartDate");
    answerLocations(std::move(handler), [](const YKLocationOfInterest&) { return false; });
}

namespace YKRoutineSimulation {
void setScript(std::optional<YKRoutineScript> script) {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    simulation().script = std::move(script);
}
void setLocationsOfInterest(std::optional<std::vector<YKLocationOfInterest>> locations) {
    std::optional<YKRoutineScript> script;
    if (locations)
        script = YKRoutineScript{std::move(*locations), {}};
    setScript(std::move(script));
}
std::string scriptPath() {
    return PVRoot::path("/var/mobile/Library/Routine/LocationsOfInterest.plist");
}
void setClassPresent(bool present) {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    simulation().classPresent = present;
}
bool postVisit(std::optional<YKVisit> visit, std::optional<YKRoutineError> error) {
    return post(Kind::Visits, std::move(visit), std::move(error));
}
bool postLeechedVisit(std::optional<YKVisit> visit, std::optional<YKRoutineError> error) {
    return post(Kind::Leech, std::move(visit), std::move(error));
}
bool postLowConfidenceVisit(std::optional<YKVisit> visit, std::optional<YKRoutineError> error) {
    return post(Kind::LowConfidence, std::move(visit), std::move(error));
}
bool postTrigger(uint32_t type, std::optional<YKScenarioTrigger> trigger, std::optional<YKRoutineError> error) {
    std::vector<YKRoutineManager::TriggerHandler> handlers;
    {
        std::lock_guard<std::mutex> lock(simulation().mutex);
        for (auto& [key, handler] : simulation().triggerHandlers)
            if (key.second == type)
                handlers.push_back(handler);
    }
    for (auto& handler : handlers)
        answer(handler, trigger, error);
    return !handlers.empty();
}
std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    return simulation().calls;
}
void resetCalls() {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    simulation().calls.clear();
}
void drain() {
    frameworkQueue()->sync([] {});
}
} // namespace YKRoutineSimulation
