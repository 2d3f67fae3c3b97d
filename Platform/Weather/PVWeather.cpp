/*
 * Simulates the system's weather service: a script publishes forecasts into one process-wide
 * state, and forecast managers read that state and report it to their observers. Creating a
 * manager starts the profile's script if it has not been started yet; each played line ends in
 * publish, which stores the forecast and posts a notification but calls no observer. A manager
 * reports only after one of its connections is resumed. Its observers, reported location and
 * resumed flag are used only on its own serial queue, while the shared state is guarded by its
 * mutex.
 */
#include "Platform/Weather/PVWeather.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVWorldClock.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Sim/PVSimScript.h"
#include "Platform/Time/PVTime.h"

#include <cmath>

namespace {

PVLogRef simLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Simulation", "Weather");
    return log;
}

// The simulated system's side: its forecast, the calls journal and the script's generation.
struct System {
    std::mutex mutex;
    std::optional<pvsim::Weather::Forecast> forecast;
    std::vector<std::string> journal;
    uint64_t generation = 0; // bumped by reset: a script of before plays no further
    bool loaded = false;
    // Counts forecast deliveries of all managers. Reset leaves it alone, so a token is not
    // repeated within the process.
    uint64_t tokens = 0;
};

System& systemState() {
    static System* const s = new System; // lives with the process: scripts may still play at exit
    return *s;
}

// Takes the state's mutex, which is not recursive, so callers must not hold it.
void record(const std::string& entry) {
    std::lock_guard<std::mutex> lock(systemState().mutex);
    systemState().journal.push_back(entry);
}

// Accepts only text that is a finite number to its last character: "12.5" passes, "12x" stops at
// the x and fails, and "nan" is parsed but then refused. The output may be written even when the
// answer is false.
bool finiteNumber(const std::string& text, double& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && std::isfinite(out);
}

// The profile's script, once per process until a reset, from the world's clock.
void loadOnce() {
    {
        // The flag is set before the script starts, so two managers created at once start it only
        // once. The lock ends with this block because playScript takes the same mutex.
        std::lock_guard<std::mutex> lock(systemState().mutex);
        if (systemState().loaded)
            return;
        systemState().loaded = true;
    }
    auto weather =
        PVDevice::profile() ? PVDevice::profile()->valueForKeyAs<PVDictionary>("Weather") : nullptr;
    auto script = weather ? weather->valueForKeyAs<PVString>("Script") : nullptr;
    if (script && !script->str().empty())
        pvsim::Weather::playScript(script->str());
}

} // namespace

std::optional<double> PVWeatherConditions::component(const std::string& name) const {
    auto it = fComponents.find(name);
    if (it == fComponents.end())
        return std::nullopt;
    return it->second;
}

// The manager must be owned by a shared_ptr, since its methods call shared_from_this to stay alive
// until their queued work has run.
std::shared_ptr<PVWeatherForecastManager> PVWeatherForecastManager::create(PVWeatherConnectionKind kind) {
    loadOnce();
    return std::make_shared<PVWeatherForecastManager>(Passkey{}, kind);
}

PVWeatherForecastManager::PVWeatherForecastManager(Passkey, PVWeatherConnectionKind kind)
    : fKind(kind), fQueue(PVDispatchQueue::createSerial("com.veltrix.weather.ForecastManager")) {
    record("create " + std::to_string(int32_t(kind)));
}

PVWeatherForecastManager::~PVWeatherForecastManager() = default;

void PVWeatherForecastManager::setMetricObservationMode(int32_t mode) {
    record("mode " + std::to_string(mode));
}

template <class F> void PVWeatherForecastManager::eachObserver(F&& f) {
    // A copy: an observer may add or remove observers from its callback.
    auto observers = fObservers;
    // The locked pointer keeps the observer alive during its callback; observers already destroyed
    // are passed over.
    for (const auto& weak : observers) {
        if (auto observer = weak.lock())
            f(*observer);
    }
}

void PVWeatherForecastManager::resumeLocationConnection(Completion completion) {
    record("resume location");
    auto self = shared_from_this();
    fQueue->async([self, completion = std::move(completion)] {
        self->fLocationResumed = true;
        if (completion)
            completion();
        // After what the completion queued (an observer it adds hears the location).
        self->fQueue->async([self] {
            // The forecast is read here, not when the connection was resumed. If the completion
            // paused the connections, that pause was queued ahead of this step, so the flag is
            // already false and nothing is reported.
            auto forecast = pvsim::Weather::current();
            if (!forecast || !self->fLocationResumed)
                return;
            // Kept before it is overwritten, so observers get both the previous and the new
            // location. They are told even when the two are equal.
            const auto from = self->fReportedLocation;
            self->fReportedLocation = forecast->location;
            self->eachObserver([&](PVWeatherForecastObserver& o) {
                o.managerUpdatedLocalLocation(*self, from, forecast->location);
            });
        });
    });
}

void PVWeatherForecastManager::resumeCachedForecastConnection(const PVWeatherLocation& location,
                                                              Completion completion) {
    record("resume cached");
    auto self = shared_from_this();
    fQueue->async([self, location, completion = std::move(completion)] {
        if (completion)
            completion();
        // Queued only after the completion has run, so an observer added by the completion is in
        // the list before the delivery.
        self->fQueue->async([self, location] { self->deliverCached(location); });
    });
}

// Runs on the manager's queue.
void PVWeatherForecastManager::deliverCached(const PVWeatherLocation& location) {
    {
        auto forecast = pvsim::Weather::current();
        // The cache holds the system's forecast of the local location only.
        if (!forecast || !forecast->location || !(*forecast->location == location))
            return;
        std::string token;
        {
            // Held for the counter alone. An observer may call addObserver or removeObserver,
            // which record to the journal under this same mutex, so holding it during the
            // callbacks would deadlock.
            std::lock_guard<std::mutex> lock(systemState().mutex);
            token = "forecast-" + std::to_string(++systemState().tokens);
        }
        eachObserver([&](PVWeatherForecastObserver& o) {
            o.managerUpdatedForecast(*this, token, forecast->current, forecast->location);
        });
    }
}

void PVWeatherForecastManager::pauseAllConnections(Completion completion) {
    record("pause all");
    auto self = shared_from_this();
    fQueue->async([self, completion = std::move(completion)] {
        self->fLocationResumed = false;
        if (completion)
            completion();
    });
}

void PVWeatherForecastManager::addObserver(const std::shared_ptr<PVWeatherForecastObserver>& observer) {
    record("observe");
    std::weak_ptr<PVWeatherForecastObserver> weak = observer;
    // Used only to compare addresses, never dereferenced. An observer added twice is kept once and
    // so is called once per report.
    const PVWeatherForecastObserver* raw = observer.get();
    auto self = shared_from_this();
    fQueue->async([self, weak, raw] {
        for (const auto& o : self->fObservers) {
            if (o.lock().get() == raw)
                return;
        }
        self->fObservers.push_back(weak);
    });
}

void PVWeatherForecastManager::removeObserver(const PVWeatherForecastObserver* observer) {
    record("unobserve");
    auto self = shared_from_this();
    fQueue->async([self, observer] {
        // The pointer is only compared, so the observer may already be destroyed when this runs;
        // its entry then goes as an expired one, along with any others.
        std::erase_if(self->fObservers, [observer](const std::weak_ptr<PVWeatherForecastObserver>& o) {
            auto locked = o.lock();
            return !locked || locked.get() == observer;
        });
    });
}

namespace pvsim::Weather {

namespace {
bool fromScriptLine(const pvsim::ScriptLine& line, ScriptForecast& out, std::string& why);
}

// The forecast is stored before the post, so whoever reacts to the notification finds it through
// current(). The lock is released first because current() takes it too.
void publish(const Forecast& forecast) {
    {
        std::lock_guard<std::mutex> lock(systemState().mutex);
        systemState().forecast = forecast;
    }
    PVNotify::post(kPVWeatherLocalForecastUpdatedNotification);
}

std::optional<Forecast> current() {
    std::lock_guard<std::mutex> lock(systemState().mutex);
    return systemState().forecast;
}

// False with an empty reason means there was nothing to read, as for "  # note"; a line with
// content that cannot be split gives "no time and kind".
bool parseScriptLine(const std::string& text, ScriptForecast& out, std::string& why) {
    why.clear();
    pvsim::ScriptLine line;
    if (!pvsim::parseScriptLine("weather script", text, line)) {
        // A blank or comment line leaves why empty; a malformed one was logged by the reader.
        const auto first = text.find_first_not_of(" \t\r");
        if (first != std::string::npos && text[first] != '#')
            why = "no time and kind";
        return false;
    }
    return fromScriptLine(line, out, why);
}

namespace {
bool fromScriptLine(const pvsim::ScriptLine& line, ScriptForecast& out, std::string& why) {
    if (line.kind != "forecast") {
        why = "unknown kind " + line.kind;
        return false;
    }
    out = ScriptForecast{};
    out.at = line.at;
    // Either coordinate makes both required. The limits themselves are valid: a latitude of 90
    // passes, 90.5 refuses the line.
    const bool hasLat = line.values.count("lat") != 0, hasLon = line.values.count("lon") != 0;
    if (hasLat || hasLon) {
        double lat = 0, lon = 0;
        if (!finiteNumber(line.text("lat"), lat) || !finiteNumber(line.text("lon"), lon) || lat < -90 ||
            lat > 90 || lon < -180 || lon > 180) {
            why = "a location needs lat and lon within range";
            return false;
        }
        out.forecast.location = PVWeatherLocation{lat, lon};
    }
    // Leaves the conditions null, so the line publishes at most a location. Its pressure and time
    // are not looked at.
    if (line.text("current") == "none")
        return true;
    std::map<std::string, double> components;
    if (line.values.count("pressure")) {
        // Passed as the service would report it: the daemon judges the value.
        components[kPVWeatherComponentPressure] = std::strtod(line.text("pressure").c_str(), nullptr);
    }
    // Three cases: no time means the moment the line is played, "none" leaves the component out,
    // and anything else must be a finite number.
    const std::string time = line.text("time");
    if (time.empty()) {
        out.timeAtPlay = true;
    } else if (time != "none") {
        double t = 0;
        if (!finiteNumber(time, t)) {
            why = "time is not a finite number";
            return false;
        }
        components[kPVWeatherComponentForecastTime] = t;
    }
    out.forecast.current = std::make_shared<PVWeatherConditions>(std::move(components));
    return true;
}
} // namespace

bool playScript(const std::string& name) {
    // A name starting with a slash is used as a path; others are looked up among the resources.
    const std::string path = !name.empty() && name[0] == '/' ? name : PVResources::path(name);
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(systemState().mutex);
        generation = systemState().generation;
    }
    pvsim::ScriptPlay play;
    play.what = "weather script";
    play.startNs = pvsim::profileWorldClockStart();
    // Compares with the generation captured above: a script started at generation 2 is no longer
    // current once reset has made it 3.
    play.current = [generation] {
        std::lock_guard<std::mutex> lock(systemState().mutex);
        return systemState().generation == generation;
    };
    // The name is captured by value because lines may be played after this function has returned.
    play.post = [name](const pvsim::ScriptLine& parsed) {
        ScriptForecast line;
        std::string why;
        // A bad line is logged and skipped without publishing, so the previous forecast stays.
        if (!fromScriptLine(parsed, line, why)) {
            PVLOG_ERROR(simLog(), "weather script %{public}s line at %.3f skipped: %{public}s", name.c_str(),
                        parsed.at, why.c_str());
            return;
        }
        // Only now is the play time known, so new conditions are built from a copy of the parsed
        // components plus the time. A line with "none" as current has no conditions to stamp.
        if (line.timeAtPlay && line.forecast.current) {
            auto components = line.forecast.current->components();
            components[kPVWeatherComponentForecastTime] = PVAbsoluteTimeGetCurrent();
            line.forecast.current = std::make_shared<PVWeatherConditions>(std::move(components));
        }
        publish(line.forecast);
    };
    return pvsim::playScriptFile(path, std::move(play));
}

std::vector<std::string> journal() {
    std::lock_guard<std::mutex> lock(systemState().mutex);
    return systemState().journal;
}

// Clearing the loaded flag lets the next manager created start the profile's script again, while
// the new generation retires scripts already playing. No notification is posted.
void reset() {
    std::lock_guard<std::mutex> lock(systemState().mutex);
    systemState().forecast.reset();
    systemState().journal.clear();
    systemState().loaded = false;
    ++systemState().generation;
}

} // namespace pvsim::Weather
