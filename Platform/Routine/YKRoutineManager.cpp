/*
 * Simulates a routine service inside the process: it parses a property-list script of places and
 * visits and answers a manager's calls from it. Handlers, sessions, the test script and the record
 * of calls live in one Simulation object under one mutex, keyed by the manager's address, while
 * the manager itself holds no data. A fetch loads the current script, filters its places and
 * queues the answer; starting visit monitoring also plans the scripted visits by time. Handlers
 * run on one serial queue and without the mutex held, so a handler may call back into a manager.
 * The mutex is not recursive, so a helper that locks must not be called by code already holding
 * it.
 */
#include "Platform/Routine/YKRoutineManager.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVWorldClock.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"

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
    // The queue is serial, so handlers run one after another in the order they were queued, and
    // YKRoutineSimulation::drain can wait for them with an empty block.
    static PVDispatchQueueRef queue = PVDispatchQueue::createSerial("com.veltrix.routine.framework");
    return queue;
}

// Yields nothing for a missing key, a value of another type, or an infinity or NaN, so callers can
// compare and convert the result without checking for those.
std::optional<double> number(const PVDictionaryRef& d, const char* key) {
    double v = 0;
    auto n = d->valueForKeyAs<PVNumber>(key);
    if (!n || !n->getDouble(v) || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Returns the whole file or nothing. An empty file gives an empty buffer, not nothing, so
// currentScript reports it as unreadable and not as absent.
std::optional<std::vector<uint8_t>> readScript(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last component only; links in the folders above
    // are still followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<std::vector<uint8_t>> out;
    // The type and size come from the open descriptor, so they describe the very file being read
    // even if the path is replaced meanwhile. The size is checked before the buffer is allocated.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kYKRoutineScriptMaxBytes) {
        std::vector<uint8_t> bytes(size_t(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            // An error or an early end stops the loop with too few bytes; the check after it then
            // discards the partial content.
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

// Great-circle distance by the haversine formula on a sphere, with the angles given in degrees.
// One degree of latitude comes to about 111195 m.
double distanceMeters(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kEarthRadius = 6371008.8;
    constexpr double kRadians = M_PI / 180.0;
    const double dLat = (lat2 - lat1) * kRadians, dLon = (lon2 - lon1) * kRadians;
    const double a = std::sin(dLat / 2) * std::sin(dLat / 2) + std::cos(lat1 * kRadians) *
                                                                   std::cos(lat2 * kRadians) *
                                                                   std::sin(dLon / 2) * std::sin(dLon / 2);
    // Rounding can push the root a hair above 1 for opposite points, where asin would return NaN;
    // min caps it. The argument order matters too: a NaN root also gives 1.0, hence half the
    // globe's circumference, which no ordinary radius reaches.
    return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(a)));
}

// The limits themselves are valid, and a NaN fails both comparisons and so the check.
bool coordinate(double latitude, double longitude) {
    return std::fabs(latitude) <= 90 && std::fabs(longitude) <= 180;
}

// The values index Simulation::visitHandlers, which has three slots; another kind needs another
// slot there.
enum class Kind { Visits, Leech, LowConfidence };

// The live handlers of every manager and the record of calls: the simulated routine daemon.
struct Simulation {
    // Guards the other fields. Code that calls a handler copies it out first and releases the
    // mutex before the call.
    std::mutex mutex;
    std::optional<YKRoutineScript> script;
    bool classPresent = true;
    // Grows with each recorded call until YKRoutineSimulation::resetCalls empties it.
    std::vector<std::string> calls;
    // Keyed by manager, so that one manager's stop leaves another's handler alone.
    std::map<const void*, YKRoutineManager::VisitHandler> visitHandlers[3];
    std::map<std::pair<const void*, uint32_t>, YKRoutineManager::TriggerHandler> triggerHandlers;
    // Each visit monitoring's number: a scripted visit due later goes only to the monitoring that
    // planned it, so a stop (or a new start) ends its rounds.
    std::map<const void*, uint64_t> visitSessions;
    // Raised before each use, so the first monitoring gets 1 and a number is not given out again
    // after a stop.
    uint64_t lastSession = 0;
    // The world's start of a world-clock script when the profile names no world clock.
    uint64_t ownWorldStartNs = 0;
};
Simulation& simulation() {
    static auto* s = new Simulation; // reached from the framework queue until the process ends
    return *s;
}

// Takes the mutex itself, so the manager's methods call it before they lock.
void record(std::string call) {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    simulation().calls.push_back(std::move(call));
}

// The test script, else the file's; nullopt when there is none or it is unreadable (logged).
std::optional<YKRoutineScript> currentScript(bool& unreadable) {
    unreadable = false;
    {
        // The test script is copied out under the lock. The file is read after the lock is
        // released, and anew on each call, so an edited script counts from the next request on.
        std::lock_guard<std::mutex> lock(simulation().mutex);
        if (simulation().script)
            return simulation().script;
    }
    const auto bytes = readScript(YKRoutineSimulation::scriptPath());
    // A file that cannot be opened, is a link, is no regular file or is too large counts as no
    // script at all; the flag is set only for content the parser refuses.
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
    // The handler and its arguments are stored in the queued block, so the caller's own may be
    // gone by the time it runs. The block is mutable so that it can move them into the call.
    frameworkQueue()->async([handler = std::move(handler), args...]() mutable { handler(std::move(args)...); });
}

// The locations of interest that pass the filter; no script answers an empty list (nothing learnt yet).
void answerLocations(YKRoutineManager::LocationsHandler handler,
                     const std::function<bool(const YKLocationOfInterest&)>& keep) {
    bool unreadable = false;
    auto script = currentScript(unreadable);
    // Only an unreadable script is an error here; a readable one in which nothing passes the
    // filter answers an empty list with no error.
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

// Handlers are copied under the lock and queued after it. A stop that comes later does not
// withdraw a handler already queued. The result tells whether anyone was registered, not that a
// handler has run.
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
    // A second start by the same manager replaces its earlier handler of this kind.
    simulation().visitHandlers[int(kind)][manager] = std::move(handler);
}
void stopVisits(const void* manager, Kind kind) {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    // Erasing a manager that is not registered does nothing, so a stop without a start is harmless
    // here.
    simulation().visitHandlers[int(kind)].erase(manager);
}

// A scripted visit's place on the script's time line: seconds since the reference date, or seconds
// after the world's start.
struct TimeLine {
    bool world = false;
    uint64_t startNs = 0;
    double now() const {
        // Both readings become doubles before the subtraction: a start later than the present
        // gives a negative time, where unsigned numbers would wrap to a huge one.
        return world ? (double(PVMachAbsoluteTime()) - double(startNs)) * 1e-9 : PVAbsoluteTimeGetCurrent();
    }
    // Shifts the present by the distance to t. With a world time of 3 and an absolute time of
    // 5000, t = 12 becomes 5009.
    double absolute(double t) const { return world ? PVAbsoluteTimeGetCurrent() + (t - now()) : t; }
};

TimeLine timeLineOf(const YKRoutineScript& script) {
    TimeLine line;
    line.world = script.worldClock;
    if (!line.world)
        return line;
    // A start of 0 stands for no world clock. The first script that needs one then fixes its own
    // start, and later monitorings share it until setScript clears it.
    line.startNs = pvsim::profileWorldClockStart();
    if (line.startNs == 0) {
        std::lock_guard<std::mutex> lock(simulation().mutex);
        if (simulation().ownWorldStartNs == 0) {
            simulation().ownWorldStartNs = PVMachAbsoluteTime();
            PVLOG_DEFAULT(routineLog(), "routine script: no world clock in the profile, its visits count from now");
        }
        line.startNs = simulation().ownWorldStartNs;
    }
    return line;
}

// The visit of one round, dated in absolute time.
YKVisit roundOf(const YKVisit& scripted, const TimeLine& line, double shift) {
    // The copy keeps place and uncertainty; only the dates change. With a period of 100, round 1
    // of a visit from 6 to 12 runs from 106 to 112 on the script's time line.
    YKVisit v = scripted;
    v.entry = line.absolute(scripted.entry + shift);
    if (scripted.exit)
        v.exit = line.absolute(*scripted.exit + shift);
    v.date = v.exit.value_or(v.entry);
    return v;
}

// When the routine daemon tells of a scripted visit: at its end, or at its start while it has none.
double dueOf(const YKVisit& v) {
    // The unshifted counterpart of the date that roundOf sets, on the script's own time line.
    return v.exit.value_or(v.entry);
}

// Tells whether a planned visit may still be delivered. If a manager stops and starts again, a
// block planned under session 1 finds session 2 and gives up. The handler is copied out so that
// the caller can run it without the mutex.
bool sessionLive(const void* manager, uint64_t session, YKRoutineManager::VisitHandler& handler) {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    auto s = simulation().visitSessions.find(manager);
    auto h = simulation().visitHandlers[int(Kind::Visits)].find(manager);
    if (s == simulation().visitSessions.end() || s->second != session ||
        h == simulation().visitHandlers[int(Kind::Visits)].end())
        return false;
    handler = h->second;
    return true;
}

// Round `round` of the scripted visit, handed over at its time on the platform clock (on the framework's
// queue), and the next round planned after it while the monitoring lasts.
void planRound(const void* manager, uint64_t session, YKVisit scripted, TimeLine line, double period,
               uint64_t round) {
    // The shift comes from the round's number and the wait from the present time, so a block that
    // runs late does not delay the rounds after it.
    const double shift = period * double(round);
    const double wait = dueOf(scripted) + shift - line.now();
    frameworkQueue()->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(wait)),
                            [manager, session, scripted, line, period, round] {
                                YKRoutineManager::VisitHandler handler;
                                // The manager's address serves only as a key and is not
                                // dereferenced, so this block may run after the manager is gone;
                                // its destructor has erased the entries, and the check fails.
                                if (!sessionLive(manager, session, handler))
                                    return;
                                // Called directly, since this block is already on the framework's
                                // queue. If the handler stops the monitoring, the next round may
                                // still be planned below, but it finds no live session and ends
                                // there.
                                handler(roundOf(scripted, line, period * double(round)), std::nullopt);
                                if (period > 0)
                                    planRound(manager, session, scripted, line, period, round + 1);
                            });
}

// A new monitoring's share of the script: what is due already at once, the rest at its time.
void planScriptVisits(const void* manager, uint64_t session, const YKRoutineScript& script,
                      const YKRoutineManager::VisitHandler& handler) {
    // Leaving before timeLineOf keeps a script without visits from fixing a world start.
    if (script.visits.empty())
        return;
    const TimeLine line = timeLineOf(script);
    // Read once, so that the visits are sorted into past and future against the same instant.
    const double now = line.now();
    const double period = script.visitPeriod;
    for (const YKVisit& v : script.visits) {
        const double due = dueOf(v);
        // A visit due exactly now counts as over and is answered at once.
        if (due > now) {
            planRound(manager, session, v, line, period, 0);
            continue;
        }
        // Due already: this round now (of a repeating script the latest one), the next at its time.
        uint64_t round = 0;
        // With a due time of 12, a period of 100 and the time at 212.5, this gives round 2; rounds
        // 0 and 1 are passed over, and round 3 is planned for 312.
        if (period > 0)
            round = uint64_t(std::floor((now - due) / period));
        answer(handler, std::optional<YKVisit>(roundOf(v, line, period * double(round))),
               std::optional<YKRoutineError>());
        if (period > 0)
            planRound(manager, session, v, line, period, round + 1);
    }
}

// The caller may use the visit only when ok is true; a refused one can come back partly filled.
YKVisit visitFrom(const PVDictionaryRef& entry, bool& ok) {
    YKVisit v;
    const auto latitude = number(entry, "Latitude");
    const auto longitude = number(entry, "Longitude");
    const auto entryDate = number(entry, "Entry");
    // The coordinates are looked at only after the presence checks, which stop the evaluation at
    // the first missing number.
    ok = latitude && longitude && entryDate && coordinate(*latitude, *longitude);
    if (!ok)
        return v;
    v.latitude = *latitude;
    v.longitude = *longitude;
    // A missing uncertainty is 0, and a negative one is raised to 0.
    v.uncertainty = std::max(0.0, number(entry, "Uncertainty").value_or(0));
    v.entry = *entryDate;
    // An exit that is no finite number is treated like a missing one, so the visit stays open and
    // is not refused.
    v.exit = number(entry, "Exit");
    // Dates beyond some thirty thousand years either way are no dates (and would overflow a round count).
    constexpr double kFarthest = 1e12;
    // An exit equal to the entry is allowed.
    if ((v.exit && *v.exit < v.entry) || std::fabs(v.entry) > kFarthest || (v.exit && std::fabs(*v.exit) > kFarthest))
        ok = false;
    v.date = v.exit.value_or(v.entry);
    return v;
}

} // namespace

// Fails as a whole only when the input is empty, too large, no dictionary, or has neither list. A
// bad entry is logged and skipped, and a bad clock or period falls back to its default, so one
// mistake does not lose the rest of the script.
std::optional<YKRoutineScript> YKRoutineParseScript(const void* bytes, size_t length) {
    // The size limit is repeated here although readScript applies it, because callers also pass
    // buffers that never came from that file.
    if (!bytes || length == 0 || length > kYKRoutineScriptMaxBytes) {
        PVLOG_DEFAULT(routineLog(), "#Warning routine script: empty or too large");
        return std::nullopt;
    }
    auto top = PVCast<PVDictionary>(PVPropertyListCreateWithData(bytes, length));
    auto list = top ? top->valueForKeyAs<PVArray>("LocationsOfInterest") : nullptr;
    auto visits = top ? top->valueForKeyAs<PVArray>("Visits") : nullptr;
    // One proper list is enough; the other may be missing or of the wrong type and is then
    // ignored.
    if (!top || (!list && !visits)) {
        PVLOG_DEFAULT(routineLog(),
                      "#Warning routine script: not a dictionary with \"LocationsOfInterest\" or \"Visits\"");
        return std::nullopt;
    }
    YKRoutineScript out;
    // The limit counts accepted entries, so skipped ones do not use it up.
    for (size_t i = 0; list && i < list->count() && out.locationsOfInterest.size() < kYKRoutineScriptMaxEntries;
         ++i) {
        auto entry = PVCast<PVDictionary>(list->valueAt(i));
        if (!entry)
            continue;
        const auto type = number(entry, "Type");
        const auto latitude = number(entry, "Latitude");
        const auto longitude = number(entry, "Longitude");
        // The type must be a whole number from -1000 to 1000: -1 passes and 0.5 does not. The
        // range check comes before the conversion below, as a double too large for int32_t has no
        // defined result.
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
        // Unlike the type, a source with a fraction is accepted and cut, so 2.7 becomes 2; one out
        // of range leaves the field at its default.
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
        // Starts as false so that an entry that is no dictionary, for which visitFrom is not
        // called, is skipped too.
        bool ok = false;
        YKVisit v = entry ? visitFrom(entry, ok) : YKVisit{};
        if (!ok) {
            PVLOG_DEFAULT(routineLog(), "#Warning routine script: visit %{public}zu skipped", i);
            continue;
        }
        out.visits.push_back(v);
    }
    if (auto clock = top->valueForKeyAs<PVString>("VisitClock")) {
        // The comparison is exact, so "world" keeps absolute dates and logs a warning. A value
        // that is not text is ignored without one.
        if (clock->str() == "World")
            out.worldClock = true;
        else
            PVLOG_DEFAULT(routineLog(), "#Warning routine script: \"VisitClock\" is not \"World\"; dates are absolute");
    }
    // Asks for the bare key first, so that a period of the wrong type is logged while a missing
    // one passes silently.
    if (top->valueForKey("VisitPeriod")) {
        const auto period = number(top, "VisitPeriod");
        if (period && *period >= kYKRoutineScriptMinPeriod)
            out.visitPeriod = *period;
        else
            PVLOG_DEFAULT(routineLog(), "#Warning routine script: \"VisitPeriod\" is not a number of seconds "
                                        "from %.0f; the visits come once", kYKRoutineScriptMinPeriod);
    }
    return out;
}

// Empty, since a manager's handlers and sessions are kept in the Simulation under its address.
struct YKRoutineManager::State {};

YKRoutineManager::YKRoutineManager() : fState(std::make_shared<State>()) {}

// Each entry under this address has to go, or a later manager placed at the same address would
// inherit the handlers. Answers already queued carry their own copy of the handler and still run.
YKRoutineManager::~YKRoutineManager() {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    for (auto& handlers : simulation().visitHandlers)
        handlers.erase(this);
    simulation().visitSessions.erase(this);
    // The key pairs the manager with a trigger type, so the whole map is searched; erase returns
    // the next position, as the erased iterator is no longer valid.
    for (auto it = simulation().triggerHandlers.begin(); it != simulation().triggerHandlers.end();)
        it = it->first.first == this ? simulation().triggerHandlers.erase(it) : std::next(it);
}

bool YKRoutineManager::classIsPresent() {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    return simulation().classPresent;
}

void YKRoutineManager::startMonitoringVisitsWithHandler(VisitHandler handler) {
    record("startMonitoringVisits");
    // The handler is copied and not moved, because the planning below needs it again. It is
    // registered before any visit is planned, since sessionLive asks for both handler and session.
    startVisits(this, Kind::Visits, handler);
    uint64_t session = 0;
    {
        std::lock_guard<std::mutex> lock(simulation().mutex);
        // The new number replaces the old one, so a second start without a stop also ends the
        // rounds planned by the first.
        session = ++simulation().lastSession;
        simulation().visitSessions[this] = session;
    }
    bool unreadable = false;
    // An unreadable script is not reported to the handler; the monitoring stays registered and
    // still receives posted visits.
    if (auto script = currentScript(unreadable))
        planScriptVisits(this, session, *script, handler);
}
void YKRoutineManager::stopMonitoringVisits() {
    record("stopMonitoringVisits");
    stopVisits(this, Kind::Visits);
    // stopVisits has released the mutex by now. Between the two steps sessionLive already fails
    // for want of a handler, so no planned visit gets through.
    std::lock_guard<std::mutex> lock(simulation().mutex);
    simulation().visitSessions.erase(this);
}
void YKRoutineManager::startLeechingVisitsWithHandler(VisitHandler handler) {
    record("startLeechingVisits");
    // Leeching takes nothing from the script and gets no session; it hears only what
    // YKRoutineSimulation::postLeechedVisit sends.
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
    // A manager has one handler for each trigger type: starting the same type again replaces it,
    // and other types keep theirs.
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
    // Wraps the single-result handler as one for lists. The place handed over is the first match
    // in script order, which need not be the nearest, and a search without a match gives no place
    // and no error.
    answerLocations(
        [handler = std::move(handler)](std::optional<std::vector<YKLocationOfInterest>> found,
                                       std::optional<YKRoutineError> error) {
            std::optional<YKLocationOfInterest> first;
            if (found && !found->empty())
                first = found->front();
            handler(first, error);
        },
        [location](const YKLocationOfInterest& l) {
            // A place's uncertainty acts as its radius, so one with an uncertainty of 0 matches
            // only at a distance of 0.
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
    // An empty identifier matches nothing; otherwise it would match the places whose script entry
    // gave none.
    answerLocations(std::move(handler),
                    [identifier](const YKLocationOfInterest& l) { return !identifier.empty() && l.identifier == identifier; });
}
void YKRoutineManager::fetchLocationsOfInterestWithinDistanceOfLocationWithHandler(double distance,
                                                                                   YKLocation location,
                                                                                   LocationsHandler handler) {
    record("fetchLocationsOfInterestWithinDistanceOfLocation");
    answerLocations(std::move(handler), [distance, location](const YKLocationOfInterest& l) {
        // An infinite distance would otherwise match each place in the script. The uncertainty
        // widens the circle: a distance of 100 finds a place of uncertainty 50 up to 150 m away.
        return std::isfinite(distance) &&
               distanceMeters(location.latitude, location.longitude, l.latitude, l.longitude) <=
                   distance + l.uncertainty;
    });
}
void YKRoutineManager::fetchLocationsOfInterestOfTypeWithHandler(int32_t type, LocationsHandler handler) {
    record("fetchLocationsOfInterestOfType:" + std::to_string(type));
    bool unreadable = false;
    const auto script = currentScript(unreadable);
    if (!script || script->locationsOfInterest.empty()) {
        // Nothing learnt yet (no script, or one of visits only): the framework says so in its own domain.
        answer(std::move(handler), std::optional<std::vector<YKLocationOfInterest>>(),
               std::optional<YKRoutineError>(YKRoutineError{kYKRoutineErrorDomain, 1, "no routine yet"}));
        return;
    }
    // From here the script is known to hold places, so a type that none of them has gives an empty
    // list and not the error above.
    answerLocations(std::move(handler), [type](const YKLocationOfInterest& l) { return l.type == type; });
}
void YKRoutineManager::fetchLocationsOfInterestVisitedSinceDateWithHandler(double date, LocationsHandler handler) {
    char text[64];
    // The name and colon take 41 characters, which leaves 22 for the number; snprintf cuts a
    // longer one, and the recorded text is then incomplete. The date goes into the record only,
    // and no place is filtered by it.
    snprintf(text, sizeof text, "fetchLocationsOfInterestVisitedSinceDate:%.0f", date);
    record(text);
    answerLocations(std::move(handler), [](const YKLocationOfInterest&) { return true; });
}
void YKRoutineManager::fetchNextPredictedLocationsOfInterestFromLocationWithHandler(YKLocation, double, double,
                                                                                    LocationsHandler handler) {
    record("fetchNextPredictedLocationsOfInterestFromLocation");
    // The filter refuses each place, so a prediction is an empty list. Going through
    // answerLocations still reports an unreadable script as an error.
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
// Passing nothing returns to the script file. Clearing the start lets the next world-clock script
// count from its own first use, while rounds already planned keep the time line they were given.
void setScript(std::optional<YKRoutineScript> script) {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    simulation().script = std::move(script);
    simulation().ownWorldStartNs = 0;
}
// An empty list is a script without places, which hides the file; no list at all removes the test
// script. Either way, visits set earlier through setScript are dropped.
void setLocationsOfInterest(std::optional<std::vector<YKLocationOfInterest>> locations) {
    std::optional<YKRoutineScript> script;
    if (locations) {
        script.emplace();
        script->locationsOfInterest = std::move(*locations);
    }
    setScript(std::move(script));
}
std::string scriptPath() {
    auto routine = PVDevice::profile() ? PVDevice::profile()->valueForKeyAs<PVDictionary>("Routine") : nullptr;
    auto named = routine ? routine->valueForKeyAs<PVString>("Script") : nullptr;
    // The check for empty text guards the look at the first character. An absolute path is used as
    // it stands, and a relative one is placed below the root.
    if (named && !named->str().empty())
        return named->str()[0] == '/' ? named->str() : PVRoot::path(named->str());
    return PVRoot::path("/var/mobile/Library/Routine/LocationsOfInterest.plist");
}
void setClassPresent(bool present) {
    std::lock_guard<std::mutex> lock(simulation().mutex);
    // Changes only what classIsPresent answers; existing managers go on working.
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
// Reaches the handlers of this type across all managers, copied under the lock and queued after it
// as in post. False means that nobody monitors the type.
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
    // Returns once the blocks queued earlier have run. It does not wait for a visit planned for a
    // later time, so a test first moves the clock and then drains.
    frameworkQueue()->sync([] {});
}
} // namespace YKRoutineSimulation
