#pragma once
// The routine framework as the daemon sees it: the manager of the routine daemon's visits, leeched and
// low-confidence visits, scenario triggers and locations of interest. The framework is not on this
// machine; this one is simulated. Its answers come from the routine script, a property list that the
// device profile names under "Routine" -> "Script" (an absolute path; a relative one lies below the
// root), else "<root>/var/mobile/Library/Routine/LocationsOfInterest.plist" (or set by tests):
//   {"LocationsOfInterest": [{"Type": 0 home, 1 work, 2 school, 3 gym, -1 other; "Latitude", "Longitude"
//     (degrees); "Uncertainty" (metres), "Identifier" (UUID text), "TypeSource", "Confidence" optional}],
//    "Visits": [{"Latitude", "Longitude", "Uncertainty" (optional), "Entry", "Exit" (seconds since the
//     reference date; Exit optional)}],
//    "VisitClock": "World" (optional: Entry and Exit are seconds after the world's start, the profile's
//     "WorldClock", Platform/Device/PVWorldClock.h; without one, the script's first reading),
//    "VisitPeriod": seconds (optional: the visits come again every period, as a looping world's do)}
// Each scripted visit reaches a visit handler when the routine daemon would have detected it: at its
// exit (its entry when it has none) on the platform clock. Those already due when monitoring starts come
// at once (of a repeating script, each visit's latest round only). Tests post visits, triggers and errors
// themselves. Every handler runs on the framework's own serial queue.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The framework's error domain; code 1 means "nothing to report" and is expected.
constexpr const char* kYKRoutineErrorDomain = "YKRoutineErrorDomain";

struct YKRoutineError {
    std::string domain;
    int64_t code = 0;
    std::string description;
};

struct YKVisit {
    double latitude = 0;
    double longitude = 0;
    double uncertainty = -1;
    double entry = 0; // seconds since the reference date
    std::optional<double> exit;
    double date = 0; // when the framework detected it
};

struct YKScenarioTrigger {
    uint32_t type = 0;
    std::string className; // "YKScenarioTriggerSettled", "YKScenarioTriggerUnsettled", ...
    double date = 0;
};

struct YKLocationOfInterest {
    int32_t type = -1;
    double latitude = 0;
    double longitude = 0;
    double uncertainty = 0;
    std::string identifier;
    int32_t typeSource = 0;
    double confidence = 0;
    size_t visitCount = 0;
};

struct YKLocation {
    double latitude = 0;
    double longitude = 0;
    double horizontalAccuracy = -1;
    double timestamp = 0;
};

// The routine script as read: its locations of interest and its visits.
struct YKRoutineScript {
    std::vector<YKLocationOfInterest> locationsOfInterest;
    std::vector<YKVisit> visits;
    bool worldClock = false; // the visits' times count from the world's start
    double visitPeriod = 0;  // > 0: the visits repeat every so many seconds
};
// nullopt (logged) for bytes that are not a script; entries of the wrong shape are skipped.
std::optional<YKRoutineScript> YKRoutineParseScript(const void* bytes, size_t length);
constexpr size_t kYKRoutineScriptMaxBytes = size_t(1) << 20;
constexpr size_t kYKRoutineScriptMaxEntries = 1000;
// A repeating script's shortest period: shorter ones (a visit a few milliseconds) are refused.
constexpr double kYKRoutineScriptMinPeriod = 1;
// Trigger type 128: the user has settled; 129: no longer settled.
constexpr uint32_t kYKScenarioTriggerTypeSettled = 128;
constexpr uint32_t kYKScenarioTriggerTypeUnsettled = 129;

class YKRoutineManager {
public:
    using VisitHandler = std::function<void(std::optional<YKVisit>, std::optional<YKRoutineError>)>;
    using TriggerHandler =
        std::function<void(std::optional<YKScenarioTrigger>, std::optional<YKRoutineError>)>;
    using LocationsHandler =
        std::function<void(std::optional<std::vector<YKLocationOfInterest>>, std::optional<YKRoutineError>)>;
    using LocationHandler =
        std::function<void(std::optional<YKLocationOfInterest>, std::optional<YKRoutineError>)>;
    using ModeHandler = std::function<void(int32_t, std::optional<YKRoutineError>)>;

    YKRoutineManager();
    ~YKRoutineManager();
    YKRoutineManager(const YKRoutineManager&) = delete;
    YKRoutineManager& operator=(const YKRoutineManager&) = delete;

    // Whether the framework is present at run time (the simulation always is, unless a test says not).
    static bool classIsPresent();

    void startMonitoringVisitsWithHandler(VisitHandler handler);
    void stopMonitoringVisits();
    void startLeechingVisitsWithHandler(VisitHandler handler);
    void stopLeechingVisits();
    void startLeechingLowConfidenceVisitsWithHandler(VisitHandler handler);
    void stopLeechingLowConfidenceVisits();
    void startMonitoringScenarioTriggerOfTypeWithHandler(uint32_t type, TriggerHandler handler);
    void stopMonitoringScenarioTriggerOfType(uint32_t type);

    void fetchLocationOfInterestAtLocationWithHandler(YKLocation location, LocationHandler handler);
    void fetchRoutineModeFromLocationWithHandler(YKLocation location, ModeHandler handler);
    void fetchLocationsOfInterestAssociatedToIdentifierWithHandler(std::string identifier,
                                                                    LocationsHandler handler);
    void fetchLocationsOfInterestWithinDistanceOfLocationWithHandler(double distance, YKLocation location,
                                                                      LocationsHandler handler);
    void fetchLocationsOfInterestOfTypeWithHandler(int32_t type, LocationsHandler handler);
    void fetchLocationsOfInterestVisitedSinceDateWithHandler(double date, LocationsHandler handler);
    void fetchNextPredictedLocationsOfInterestFromLocationWithHandler(YKLocation location, double startDate,
                                                                       double interval, LocationsHandler handler);
    void fetchPredictedLocationsOfInterestOnDateWithHandler(double date, LocationsHandler handler);
    void fetchPredictedLocationsOfInterestBetweenStartDateWithHandler(double startDate, double endDate,
                                                                       LocationsHandler handler);

    struct State;

private:
    std::shared_ptr<State> fState;
};

// The simulation's side: what tests and the routine script drive.
namespace YKRoutineSimulation {
// The script in place of the file (nullopt: the file again). Its world clock, when it has one, is the
// profile's, else the moment the script is first asked for after this call.
void setScript(std::optional<YKRoutineScript> script);
// A script of these locations of interest and no visit (nullopt: the file again).
void setLocationsOfInterest(std::optional<std::vector<YKLocationOfInterest>> locations);
// The profile's routine script, else the file below the root.
std::string scriptPath();
// Tests: whether the framework class is present (default true).
void setClassPresent(bool present);
// Hand a visit or an error to the live handlers of that kind; false when none runs.
bool postVisit(std::optional<YKVisit> visit, std::optional<YKRoutineError> error);
bool postLeechedVisit(std::optional<YKVisit> visit, std::optional<YKRoutineError> error);
bool postLowConfidenceVisit(std::optional<YKVisit> visit, std::optional<YKRoutineError> error);
bool postTrigger(uint32_t type, std::optional<YKScenarioTrigger> trigger, std::optional<YKRoutineError> error);
// The operations called on any manager since the last reset, in order ("startMonitoringVisits",
// "stopMonitoringScenarioTriggerOfType:128", "fetchLocationsOfInterestVisitedSinceDate:<date>", ...).
std::vector<std::string> calls();
void resetCalls();
// Waits until every handler queued so far has run.
void drain();
} // namespace YKRoutineSimulation
