#pragma once
// The weather framework as the daemon uses it: a forecast manager with a location connection (the
// device's local location) and a cached-forecast connection for a location, both paused together, and
// observers that hear the local location change and each forecast delivered with its current conditions.
// The system announces a new forecast of the local location by the named notification
// kPVWeatherLocalForecastUpdatedNotification (Platform/Notify).
//
// Nothing is fetched here: the system's forecast is simulated (namespace pvsim::Weather). It comes from
// the weather script the device profile names ("Weather" {"Script": path or resource name}), played from
// the world's clock once the first manager is made, or from tests. Each forecast replaces the system's
// forecast and posts the notification.
//
// A manager runs everything on its own serial queue: resume and pause completions, then the observer
// callbacks they cause. A resumed location connection tells the observers the local location (when the
// system has a forecast); a resumed cached-forecast connection delivers the system's forecast for that
// location; a pause ends both. Observers are held weakly. Any thread may call a manager.
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kPVWeatherLocalForecastUpdatedNotification =
    "com.veltrix.weather.LocalLocationForecastUpdated";

// Component names of the current conditions.
inline constexpr const char* kPVWeatherComponentPressure = "pressure";         // hectopascals
inline constexpr const char* kPVWeatherComponentForecastTime = "forecastTime"; // seconds since 2001

struct PVWeatherLocation {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const PVWeatherLocation&) const = default;
};

// The current conditions of a forecast: named numeric components, any of which may be missing.
class PVWeatherConditions {
public:
    explicit PVWeatherConditions(std::map<std::string, double> components = {})
        : fComponents(std::move(components)) {}
    std::optional<double> component(const std::string& name) const;
    const std::map<std::string, double>& components() const { return fComponents; }

private:
    std::map<std::string, double> fComponents;
};
using PVWeatherConditionsRef = std::shared_ptr<const PVWeatherConditions>;

class PVWeatherForecastManager;

class PVWeatherForecastObserver {
public:
    virtual ~PVWeatherForecastObserver() = default;
    virtual void managerUpdatedLocalLocation(PVWeatherForecastManager& manager,
                                             const std::optional<PVWeatherLocation>& from,
                                             const std::optional<PVWeatherLocation>& to) = 0;
    // current is null for a forecast without current conditions.
    virtual void managerUpdatedForecast(PVWeatherForecastManager& manager, const std::string& token,
                                        const PVWeatherConditionsRef& current,
                                        const std::optional<PVWeatherLocation>& location) = 0;
};

enum class PVWeatherConnectionKind : int32_t {
    kLocalLocation = 0,
};

class PVWeatherForecastManager : public std::enable_shared_from_this<PVWeatherForecastManager> {
    struct Passkey {};

public:
    using Completion = std::function<void()>;

    static std::shared_ptr<PVWeatherForecastManager> create(PVWeatherConnectionKind kind);
    PVWeatherForecastManager(Passkey, PVWeatherConnectionKind kind);
    ~PVWeatherForecastManager();

    // Units and rounding of the observations; recorded only (the simulated forecast is metric).
    void setMetricObservationMode(int32_t mode);
    void resumeLocationConnection(Completion completion);
    void resumeCachedForecastConnection(const PVWeatherLocation& location, Completion completion);
    void pauseAllConnections(Completion completion);
    void addObserver(const std::shared_ptr<PVWeatherForecastObserver>& observer);
    void removeObserver(const PVWeatherForecastObserver* observer);

    const PVDispatchQueueRef& queue() const { return fQueue; }

private:
    template <class F> void eachObserver(F&& f);
    void deliverCached(const PVWeatherLocation& location);

    PVWeatherConnectionKind fKind;
    PVDispatchQueueRef fQueue;
    // Only on fQueue.
    std::vector<std::weak_ptr<PVWeatherForecastObserver>> fObservers;
    bool fLocationResumed = false;
    std::optional<PVWeatherLocation> fReportedLocation;
};

namespace pvsim::Weather {

// One forecast of the local location as the system has it.
struct Forecast {
    std::optional<PVWeatherLocation> location;
    PVWeatherConditionsRef current; // null: a forecast without current conditions
};

// The system's forecast becomes forecast, and the updated notification is posted.
void publish(const Forecast& forecast);
// The system's forecast now (none before the first publish).
std::optional<Forecast> current();

// One line of a weather script (outside input): "<seconds> forecast [lat=<deg> lon=<deg>]
// [pressure=<hPa>] [time=<seconds since 2001>|time=none] [current=none]". Without time the observation
// is stamped when the line plays (timeAtPlay); a location needs both coordinates in range. False (with
// why) for a line that is not a forecast or whose coordinates or time are not finite numbers in range;
// false with why empty for a blank or comment line.
struct ScriptForecast {
    double at = 0;
    Forecast forecast;
    bool timeAtPlay = false;
};
bool parseScriptLine(const std::string& line, ScriptForecast& out, std::string& why);

// Plays a script file (absolute, else a resource name) on the world's clock; false when it cannot open.
bool playScript(const std::string& name);

// Calls of every manager, oldest first: "create 0", "mode 1", "resume location", "resume cached",
// "pause all", "observe", "unobserve".
std::vector<std::string> journal();
// Forgets the system's forecast and the journal and ends a script being played; the profile's script
// plays again with the next manager.
void reset();

} // namespace pvsim::Weather
