// The proximity scripts of PVProximitySim.h: read whole, checked whole, then played one event at a time on
// the platform clock (one deadline waits at a time, so a long or repeating script costs one timer).
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Bluetooth/PVProximityPlay.h"
#include "Platform/Bluetooth/PVProximitySim.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVWorldClock.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>

namespace {

using namespace pvsim::Bluetooth;

// Turns a JSON text into a time-ordered list of events and hands them one by one to the Bluetooth
// simulation. Parsing finishes before a play gets its generation, so a refused script leaves the
// running play alone. A play is then an immutable shared object: a timer callback on one serial
// queue checks that the generation is still current, runs its event and arms the timer for the
// next. A start that lies in the past first goes through a catch-up step that restores power and
// state, then joins the same chain.
constexpr size_t kMaxScriptBytes = size_t(1) << 20;
constexpr size_t kMaxEvents = 100000;
constexpr double kMaxSeconds = 1e6;
constexpr size_t kMaxTypes = 4;
constexpr size_t kMaxTypeBytes = 64;

PVLogRef scriptLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Platform", "Proximity");
    return log;
}

// One script step. Only the fields that belong to its kind are filled: beacon for kBeacon, zone
// for kEnter and kExit, on for kPower, object and state for kState. The others keep their defaults
// and mean nothing.
struct Event {
    enum Kind { kBeacon, kEnter, kExit, kPower, kState } kind = kBeacon;
    double at = 0;
    BeaconAdvertisement beacon;
    std::vector<uint8_t> zone;
    bool on = false;
    ProximityObject object = ProximityObject::kStateTracker;
    std::optional<int> state;
};

struct Script {
    std::vector<Event> events; // by time, file order among equal times
    double repeat = 0;         // 0: once
};

// Always returns false, so a caller can refuse and give the reason in one return statement. A null
// why drops the reason.
bool fail(std::string* why, std::string reason) {
    if (why)
        *why = std::move(reason);
    return false;
}

// An integer under key in [low, high]; a missing key is fine unless required.
bool readInt(const PVDictionaryRef& d, const char* key, int64_t low, int64_t high,
             std::optional<int64_t>& out, bool required) {
    // An absent optional key returns true and leaves out empty, so callers can tell "not given"
    // from a value. A key that is present but of the wrong type or out of range is refused even
    // when optional.
    auto value = d->valueForKey(key);
    if (!value)
        return !required;
    auto number = PVCast<PVNumber>(value);
    int64_t v = 0;
    if (!number || !number->getSInt64(v) || v < low || v > high)
        return false;
    out = v;
    return true;
}

bool readUUID(const PVDictionaryRef& d, const char* key, std::optional<PVProximityUUID>& out) {
    auto text = d->valueForKeyAs<PVString>(key);
    if (!text)
        return false;
    out = PVProximityUUIDFromText(text->str());
    return out.has_value();
}

// The identity of a beacon or zone: "uuid", "major", "minor" (a minor needs a major).
bool readIdentity(const PVDictionaryRef& d, std::optional<PVProximityUUID>& uuid,
                  std::optional<uint16_t>& major, std::optional<uint16_t>& minor, std::string& why) {
    if (!readUUID(d, "uuid", uuid)) {
        why = "no UUID text under \"uuid\"";
        return false;
    }
    std::optional<int64_t> majorValue, minorValue;
    if (!readInt(d, "major", 0, 65535, majorValue, false) ||
        !readInt(d, "minor", 0, 65535, minorValue, false)) {
        why = "\"major\" or \"minor\" is not 0 to 65535";
        return false;
    }
    // Zone data is a prefix of the advertised identity: 16 bytes of UUID, 18 with the major, 20
    // with the minor after it. A minor alone would have no place in that layout.
    if (minorValue && !majorValue) {
        why = "a minor without a major";
        return false;
    }
    if (majorValue)
        major = uint16_t(*majorValue);
    if (minorValue)
        minor = uint16_t(*minorValue);
    return true;
}

bool readBeacon(const PVDictionaryRef& d, BeaconAdvertisement& beacon, std::string& why) {
    if (!readIdentity(d, beacon.uuid, beacon.major, beacon.minor, why))
        return false;
    std::optional<int64_t> rssi, tx, channel;
    if (!readInt(d, "rssi", -200, 127, rssi, true)) {
        why = "\"rssi\" is not -200 to 127";
        return false;
    }
    if (!readInt(d, "tx", -200, 127, tx, false) || !readInt(d, "channel", 0, 255, channel, false)) {
        why = "\"tx\" is not -200 to 127 or \"channel\" not 0 to 255";
        return false;
    }
    // The dereference relies on rssi having been read as required, and the range checks above make
    // the narrowing to 16 bits lossless. An absent tx or channel keeps the default of
    // BeaconAdvertisement.
    beacon.rssi = int16_t(*rssi);
    if (tx)
        beacon.tx = int16_t(*tx);
    if (channel)
        beacon.channel = int16_t(*channel);
    if (auto value = d->valueForKey("device")) {
        auto text = PVCast<PVString>(value);
        if (!text || !PVProximityUUIDFromText(text->str())) {
            why = "\"device\" is not UUID text";
            return false;
        }
        // The parsed UUID serves only as a check; the text is kept as the script spells it, letter
        // case included.
        beacon.device = text->str();
    }
    if (auto value = d->valueForKey("types")) {
        auto list = PVCast<PVArray>(value);
        if (!list || list->count() > kMaxTypes) {
            why = "\"types\" is not a list of at most 4 names";
            return false;
        }
        // A given list replaces the default types instead of adding to them, so an empty list
        // leaves the beacon with no type at all. Without the key the defaults stay.
        beacon.types.clear();
        for (const auto& item : *list) {
            auto text = PVCast<PVString>(item);
            if (!text || text->str().empty() || text->str().size() > kMaxTypeBytes) {
                why = "a type name is not text of 1 to 64 bytes";
                return false;
            }
            beacon.types.push_back(text->str());
        }
    }
    return true;
}

bool readEvent(const PVTypeRef& value, Event& event, std::string& why) {
    auto d = PVCast<PVDictionary>(value);
    if (!d) {
        why = "an event is not an object";
        return false;
    }
    auto at = d->valueForKeyAs<PVNumber>("at");
    // The range tests alone would let a NaN through, since its comparisons are all false. Times
    // must also be ordinary numbers for the sort in parse to have a valid order.
    if (!at || !at->getDouble(event.at) || !std::isfinite(event.at) || event.at < 0 ||
        event.at > kMaxSeconds) {
        why = "\"at\" is not 0 to 1e6 seconds";
        return false;
    }
    auto kind = d->valueForKeyAs<PVString>("kind");
    // A missing or non-text kind becomes the empty string, matches none of the branches and ends
    // up refused as an unknown kind.
    const std::string name = kind ? kind->str() : "";
    if (name == "beacon") {
        event.kind = Event::kBeacon;
        return readBeacon(d, event.beacon, why);
    }
    if (name == "enter" || name == "exit") {
        event.kind = name == "enter" ? Event::kEnter : Event::kExit;
        std::optional<PVProximityUUID> uuid;
        std::optional<uint16_t> major, minor;
        if (!readIdentity(d, uuid, major, minor, why))
            return false;
        // uuid can be dereferenced here because readIdentity returns true only once it has been
        // filled.
        event.zone = zoneData(*uuid, major, minor);
        return true;
    }
    if (name == "power") {
        event.kind = Event::kPower;
        auto on = d->valueForKeyAs<PVBoolean>("on");
        if (!on) {
            why = "\"power\" without a boolean \"on\"";
            return false;
        }
        event.on = on->value();
        return true;
    }
    if (name == "state") {
        event.kind = Event::kState;
        auto object = d->valueForKeyAs<PVString>("object");
        const std::string which = object ? object->str() : "";
        if (which == "tracker")
            event.object = ProximityObject::kStateTracker;
        else if (which == "scanner")
            event.object = ProximityObject::kDeviceScanner;
        else if (which == "zones")
            event.object = ProximityObject::kZoneTracker;
        else {
            why = "\"object\" is not \"tracker\", \"scanner\" or \"zones\"";
            return false;
        }
        std::optional<int64_t> state;
        if (!readInt(d, "state", 0, 3, state, false)) {
            why = "\"state\" is not 0 to 3";
            return false;
        }
        // A state event without "state" is valid: event.state stays empty and run passes it on
        // that way.
        if (state)
            event.state = int(*state);
        return true;
    }
    // The name comes from the script and may be very long, so only its first 32 bytes go into the
    // message.
    why = "unknown kind \"" + name.substr(0, 32) + "\"";
    return false;
}

// Fills script as it goes, so after a false return its content is partial and must be discarded.
// An empty "events" list is accepted.
bool parse(const std::string& text, Script& script, std::string* why) {
    if (text.size() > kMaxScriptBytes)
        return fail(why, "larger than 1 MiB");
    PVError error;
    PVJSONLimits limits;
    limits.maxBytes = kMaxScriptBytes;
    limits.maxDepth = 8;
    auto root = PVCast<PVDictionary>(PVJSONCreateWithText(text, &error, limits));
    if (!root)
        return fail(why, "not a JSON object");
    auto events = root->valueForKeyAs<PVArray>("events");
    if (!events)
        return fail(why, "no \"events\" list");
    if (events->count() > kMaxEvents)
        return fail(why, "more than 100000 events");
    double last = 0;
    for (size_t i = 0; i < events->count(); ++i) {
        Event event;
        std::string reason;
        if (!readEvent(events->valueAt(i), event, reason))
            return fail(why, "event " + std::to_string(i) + ": " + reason);
        // Events may stand in the file in any order, so the latest time is tracked here rather
        // than taken from the last entry; the "repeat" check needs it. The index in the error
        // message above is the zero-based position in the file, before sorting.
        last = std::max(last, event.at);
        script.events.push_back(std::move(event));
    }
    // The period must be strictly longer than the last event's time, so that one round ends before
    // the next begins. With a last event at 8, a repeat of 8 is refused, because an event at 0 in
    // the next round would fall on the same instant. It also means that a given repeat is above 0,
    // leaving 0 to mean "once".
    if (auto value = root->valueForKey("repeat")) {
        auto repeat = PVCast<PVNumber>(value);
        if (!repeat || !repeat->getDouble(script.repeat) || !std::isfinite(script.repeat) ||
            script.repeat <= last || script.repeat > kMaxSeconds)
            return fail(why, "\"repeat\" is not above the last event's time and at most 1e6 seconds");
    }
    // The sort has to be stable: a power off and a power on both at 5 seconds must run in file
    // order, or the radio would end in the wrong state.
    std::stable_sort(script.events.begin(), script.events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    return true;
}

// Called only from blocks on the script queue, after the generation check, so events do not
// overlap.
void run(const Event& event) {
    switch (event.kind) {
    case Event::kBeacon:
        advertiseBeacon(event.beacon);
        break;
    case Event::kEnter:
        enterZonesOf(event.zone);
        break;
    case Event::kExit:
        exitZonesOf(event.zone);
        break;
    case Event::kPower:
        setPowered(event.on);
        break;
    case Event::kState:
        setProximityState(event.object, event.state);
        break;
    }
}

PVDispatchQueueRef scriptQueue() {
    // Held through a pointer that is never freed, so the queue is not torn down by static
    // destruction at exit while a block may still use it.
    static auto* queue =
        new PVDispatchQueueRef(PVDispatchQueue::createSerial("com.veltrix.platform.proximity.script"));
    return *queue;
}

// Complete before it is shared, then only read through pointers to const, so no lock is needed.
// The pending block holds a reference; when the chain stops, the last one frees the play.
struct Play {
    Script script;
    uint64_t generation = 0;
    PVDispatchTime startNs = 0;
};

// Counts from the start of the play, not from the previous event, so late timers do not add up to
// drift. With a repeat of 10, the event at 4 in round 2 is due 24 seconds after startNs.
PVDispatchTime timeOf(const Play& play, size_t index, uint64_t round) {
    const double offset = double(round) * play.script.repeat + play.script.events[index].at;
    const int64_t ns = PVSecondsToNanoseconds(offset);
    // Comparing against what is left before "forever" avoids an overflow in the sum below. Such a
    // time comes back as "forever", which scheduleNext takes as the end of the play.
    if (ns < 0 || uint64_t(ns) >= kPVDispatchTimeForever - play.startNs)
        return kPVDispatchTimeForever;
    return play.startNs + uint64_t(ns);
}

void scheduleNext(std::shared_ptr<const Play> play, size_t index, uint64_t round) {
    if (index >= play->script.events.size()) {
        // Past the last event the play either ends or wraps to the first event of the next round.
        // The check for an empty list matters: a script with "repeat" but no events would
        // otherwise index into nothing.
        if (play->script.repeat <= 0 || play->script.events.empty())
            return;
        index = 0;
        ++round;
    }
    const PVDispatchTime when = timeOf(*play, index, round);
    if (when == kPVDispatchTimeForever)
        return;
    scriptQueue()->after(when, [play, index, round] {
        // A superseded play is not cancelled; its waiting block wakes, finds its generation out of
        // date and returns without arming another, which ends the chain.
        if (!detail::proximityPlayIsCurrent(play->generation))
            return;
        run(play->script.events[index]);
        scheduleNext(play, index + 1, round);
    });
}

// A play whose start lies before now (a world whose other feeds started first) does not play the past:
// it goes on from the first event still ahead, after the latest past power event and the latest past
// state event of each object, which say how the radio is now. Beacons and zone events of the past are
// gone as they would be on a device.
void startLate(std::shared_ptr<const Play> play, PVDispatchTime now) {
    const auto& events = play->script.events;
    // The subtraction is unsigned and needs startNs to be before now, which start checks before
    // calling.
    const double elapsed = double(now - play->startNs) / 1e9;
    uint64_t round = 0;
    // A period can be tiny when the events are all at 0, so the quotient is capped before the
    // conversion to an integer. Normally it is just rounded down: 25 seconds into a period of 10
    // is round 2.
    if (play->script.repeat > 0)
        round = uint64_t(std::min(elapsed / play->script.repeat, 1e12));
    size_t index = 0;
    // An event due exactly now counts as ahead and is still played. If the whole round is past,
    // index ends at the list's size, and scheduleNext wraps or stops.
    while (index < events.size() && timeOf(*play, index, round) < now)
        ++index;
    // The latest past event of each kind that holds a state: this round's before index, else the
    // round before's.
    std::vector<const Event*> latest;
    // Reads latest by reference, so an accepted event must be pushed before the next is tested. As
    // the loops below walk from newest to oldest, the first hit for power, or for a given object's
    // state, shuts out the older ones.
    auto wanted = [&](const Event& e) {
        if (e.kind != Event::kPower && e.kind != Event::kState)
            return false;
        for (const Event* seen : latest)
            if (seen->kind == e.kind && (e.kind == Event::kPower || seen->object == e.object))
                return false;
        return true;
    };
    for (size_t i = index; i-- > 0;)
        if (wanted(events[i]))
            latest.push_back(&events[i]);
    // Example: repeat 10, power off at 1, power on at 8. At 20.5 seconds nothing of round 2 has
    // passed, so power on from round 1 is taken. At 25 seconds the power off of round 2 was found
    // first, and the power on is passed over.
    if (round > 0)
        for (size_t i = events.size(); i-- > index;)
            if (wanted(events[i]))
                latest.push_back(&events[i]);
    std::vector<Event> catchUp;
    // latest runs from newest to oldest; reversing it replays the events in the order they
    // happened.
    for (auto it = latest.rbegin(); it != latest.rend(); ++it)
        catchUp.push_back(**it);
    // Catching up and arming the next timer share one block, so the restored power and states are
    // in place before the first event still ahead runs.
    scriptQueue()->async([play, catchUp = std::move(catchUp), index, round] {
        if (!detail::proximityPlayIsCurrent(play->generation))
            return;
        for (const Event& event : catchUp)
            run(event);
        scheduleNext(play, index, round);
    });
}

// startNs 0: from now.
bool start(const std::string& text, std::string* why, PVDispatchTime startNs = 0) {
    auto play = std::make_shared<Play>();
    if (!parse(text, play->script, why))
        return false;
    // Taking a generation ends the play before, so this comes only after the script has parsed.
    play->generation = detail::newProximityPlay();
    const PVDispatchTime now = PVDispatchTimeAfter(0);
    play->startNs = startNs ? startNs : now;
    // A start still in the future needs no special case: the first deadline simply lies that much
    // later.
    if (play->startNs < now)
        startLate(std::move(play), now);
    else
        scheduleNext(std::move(play), 0, 0);
    return true;
}

bool readFile(const std::string& path, std::string& text, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(why, "cannot open " + path);
    // Reading one byte past the cap is enough to refuse a file that is too large.
    text.resize(kMaxScriptBytes + 1);
    in.read(text.data(), std::streamsize(text.size()));
    // A file shorter than the buffer makes read() report failure, which is expected here; gcount()
    // tells how many bytes arrived.
    text.resize(size_t(in.gcount()));
    if (text.size() > kMaxScriptBytes)
        return fail(why, "larger than 1 MiB");
    return true;
}

} // namespace

namespace pvsim::Bluetooth {

bool playProximityScript(const std::string& path, std::string* why, uint64_t startNs) {
    std::string text;
    return readFile(path, text, why) && start(text, why, startNs);
}

bool playProximityScriptText(const std::string& text, std::string* why) {
    return start(text, why);
}

// Checks a script without taking a generation, so a running play goes on. A valid script may hold
// 0 events, so test the optional itself, not its value.
std::optional<size_t> checkProximityScriptText(const std::string& text, std::string* why) {
    Script script;
    if (!parse(text, script, why))
        return std::nullopt;
    return script.events.size();
}

bool detail::playProfileProximityScript() {
    PVDictionaryRef profile = PVDevice::profile();
    auto bluetooth = profile ? profile->valueForKeyAs<PVDictionary>("Bluetooth") : nullptr;
    auto name = bluetooth ? bluetooth->valueForKeyAs<PVString>("ProximityScript") : nullptr;
    if (!name || name->str().empty())
        return false;
    const std::string path = name->str()[0] == '/' ? name->str() : PVResources::path(name->str());
    // This reason is logged only when path is empty and playProximityScript is never called;
    // otherwise a failure there replaces it.
    std::string why = "the name is refused";
    // The start of the profile's world clock may already be past, in which case the script joins
    // part-way through startLate.
    if (path.empty() || !playProximityScript(path, &why, profileWorldClockStart())) {
        PVLOG_ERROR(scriptLog(), "Proximity script %{public}s could not be played: %{public}s", name->c_str(),
                    why.c_str());
        return false;
    }
    PVLOG_DEFAULT(scriptLog(), "Proximity script %{public}s playing", name->c_str());
    return true;
}

} // namespace pvsim::Bluetooth
