/*
 * Answers battery queries from layers tried in order: sources set by the simulation, then the
 * device profile's entries or the host's batteries, then one default battery. matchingSources
 * hands out ids and copyProperties resolves them through the same layers, so the two must agree on
 * order and numbering. Simulated sources, interests and the gauge flag live in one state object
 * behind one mutex, which is not held while files are read or handlers run. A change set by the
 * simulation is queued on the run loop of each interest in that source.
 */
#include "Platform/DeviceState/PVPowerSources.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/DeviceState/PVDeviceStateScript.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

// The handler is shared so that queued blocks can hold it weakly: erasing the interest drops the
// owning reference, and a block still waiting then has nothing to call.
struct Interest {
    PVPowerSourceID source = 0;
    PVRunLoopRef runLoop;
    PVRunLoopMode mode;
    std::shared_ptr<PVPowerSourceHandler> handler;
};

struct PowerSourcesState {
    std::mutex mutex;
    // One entry here is enough to hide the profile, host and default sources: with only id 7 set,
    // id 1 is unknown.
    std::map<PVPowerSourceID, PVDictionaryRef> simulated;
    std::map<PVPowerSourceInterest, Interest> interests;
    // Starts at 1 because addInterest returns 0 for failure. reset leaves it running, so an id
    // from before a reset does not match a later interest.
    PVPowerSourceInterest nextInterest = 1;
    bool hasGauge = true;
};

PowerSourcesState& powerSourcesState() {
    static PowerSourcesState* s = new PowerSourcesState; // reached from any thread until the process ends
    return *s;
}

constexpr PVPowerSourceID kDefaultSource = 1;
// Host batteries are numbered from here, apart from the profile's ids: the third host battery is
// 102.
constexpr PVPowerSourceID kFirstHostSource = 100;
constexpr const char* kPowerSupplyDirectory = "/sys/class/power_supply";

// Gives the first line without its newline, so callers can compare it directly with a word such as
// "Battery". False when the file cannot be opened or has no content.
bool readLine(const std::string& path, std::string& out) {
    std::ifstream in(path);
    return in && std::getline(in, out);
}

// The host's batteries, by directory name (read-only; nothing tells of their changes).
std::vector<std::string> hostBatteries() {
    std::vector<std::string> names;
    DIR* dir = opendir(kPowerSupplyDirectory);
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        std::string type;
        if (name[0] != '.' && readLine(std::string(kPowerSupplyDirectory) + "/" + name + "/type", type) &&
            type == "Battery")
            names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order. Sorting ties the index, and with it the id, to the names: BAT0
    // becomes 100 and BAT1 101.
    std::sort(names.begin(), names.end());
    return names;
}

bool hostMainsOnline() {
    DIR* dir = opendir(kPowerSupplyDirectory);
    if (!dir)
        return false;
    bool online = false;
    while (dirent* entry = readdir(dir)) {
        const std::string base = std::string(kPowerSupplyDirectory) + "/" + entry->d_name;
        std::string type, value;
        if (entry->d_name[0] != '.' && readLine(base + "/type", type) && type == "Mains" &&
            readLine(base + "/online", value) && value == "1")
            online = true;
    }
    closedir(dir);
    return online;
}

PVDictionaryRef hostProperties(const std::string& battery) {
    const std::string base = std::string(kPowerSupplyDirectory) + "/" + battery;
    std::string capacity, status;
    long percent = 0;
    if (!readLine(base + "/capacity", capacity))
        return nullptr;
    try {
        // stol throws on text that is no number or does not fit a long; such a battery is reported
        // like one without a capacity file, as null.
        percent = std::stol(capacity);
    } catch (...) {
        return nullptr;
    }
    readLine(base + "/status", status);
    // The status can establish external power by itself, as when the charger is listed under a
    // type other than "Mains". An unreadable status leaves the decision to the mains check.
    const bool connected = hostMainsOnline() || status == "Charging" || status == "Full";
    PVDictionary::Map entries{
        {"CurrentCapacity", PVNumber::createSInt64(percent)},
        {"MaxCapacity", PVNumber::createSInt64(100)},
        {"ExternalConnected", PVBoolean::create(connected)},
        {"FullyCharged", PVBoolean::create(status == "Full")},
    };
    if (connected)
        entries.emplace("AdapterDetails",
                        PVDictionary::create({{"Description", PVString::create("external power")}}));
    return PVDictionary::create(std::move(entries));
}

// What the device profile says of the batteries: its "PowerSources" array (sources 1, 2, ...), the host's
// own batteries for "Host", or nothing (the default battery). A test host or a developer's laptop on its
// charger must not put a simulated watch on its charger.
struct ProfileSources {
    bool host = false;
    std::vector<PVDictionaryRef> sources;
};

ProfileSources profileSources() {
    ProfileSources out;
    PVTypeRef value = PVDevice::profile()->valueForKey("PowerSources");
    if (auto text = PVCast<PVString>(value)) {
        out.host = text->str() == "Host";
    } else if (auto list = PVCast<PVArray>(value)) {
        // Entries that are not dictionaries are skipped and use up no id: in a list of a string
        // and then a dictionary, the dictionary is source 1.
        for (size_t i = 0; i < list->count(); ++i)
            if (auto properties = PVCast<PVDictionary>(list->valueAt(i)))
                out.sources.push_back(properties);
    }
    return out;
}

// FullyCharged is false here although the capacity is 100 of 100, so the one cannot be inferred
// from the other.
PVDictionaryRef defaultProperties() {
    return PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(100)},
                                 {"MaxCapacity", PVNumber::createSInt64(100)},
                                 {"ExternalConnected", PVBoolean::create(false)},
                                 {"FullyCharged", PVBoolean::create(false)}});
}

} // namespace

namespace PVPowerSources {

bool hasBatteryGauge() {
    // Comes before the lock: the mutex is not recursive, and a script that sets power state needs
    // it too.
    pvsim::DeviceStateScript::startProfileScript();
    PowerSourcesState& s = powerSourcesState();
    std::lock_guard lock(s.mutex);
    return s.hasGauge;
}

std::vector<PVPowerSourceID> matchingSources() {
    pvsim::DeviceStateScript::startProfileScript();
    PowerSourcesState& s = powerSourcesState();
    {
        std::lock_guard lock(s.mutex);
        // The gauge flag outranks even simulated sources in this list; copyProperties does not
        // consult it.
        if (!s.hasGauge)
            return {};
        if (!s.simulated.empty()) {
            std::vector<PVPowerSourceID> ids;
            for (auto& [id, properties] : s.simulated)
                ids.push_back(id);
            return ids;
        }
    }
    const ProfileSources profile = profileSources();
    std::vector<PVPowerSourceID> ids;
    for (size_t i = 0; i < profile.sources.size(); ++i)
        ids.push_back(kDefaultSource + PVPowerSourceID(i));
    if (profile.host) {
        const auto host = hostBatteries();
        for (size_t i = 0; i < host.size(); ++i)
            ids.push_back(kFirstHostSource + PVPowerSourceID(i));
    }
    // Reached for a profile that names no usable source, and for "Host" on a machine without
    // batteries; copyProperties answers id 1 with the default properties in both cases.
    if (ids.empty())
        ids.push_back(kDefaultSource);
    return ids;
}

PVDictionaryRef copyProperties(PVPowerSourceID source) {
    pvsim::DeviceStateScript::startProfileScript();
    PowerSourcesState& s = powerSourcesState();
    {
        std::lock_guard lock(s.mutex);
        if (!s.simulated.empty()) {
            auto found = s.simulated.find(source);
            // An id missing from the simulated sources ends here as null and does not fall through
            // to the profile.
            return found == s.simulated.end() ? nullptr : found->second;
        }
    }
    const ProfileSources profile = profileSources();
    if (source >= kFirstHostSource) {
        if (!profile.host)
            return nullptr;
        const auto host = hostBatteries();
        const size_t index = source - kFirstHostSource;
        return index < host.size() ? hostProperties(host[index]) : nullptr;
    }
    // With two profile entries, ids 1 and 2 give indexes 0 and 1, while 0 and 3 end as null below.
    if (source >= kDefaultSource && source - kDefaultSource < profile.sources.size())
        return profile.sources[source - kDefaultSource];
    return source == kDefaultSource && profile.sources.empty() ? defaultProperties() : nullptr;
}

PVPowerSourceInterest addInterest(PVPowerSourceID source, const PVRunLoopRef& runLoop,
                                  const PVRunLoopMode& mode, PVPowerSourceHandler handler) {
    // copyProperties locks the state's mutex itself, so this check has to come before the lock
    // below.
    if (!runLoop || !handler || !copyProperties(source))
        return 0;
    PowerSourcesState& s = powerSourcesState();
    std::lock_guard lock(s.mutex);
    PVPowerSourceInterest interest = s.nextInterest++;
    s.interests[interest] =
        Interest{source, runLoop, mode, std::make_shared<PVPowerSourceHandler>(std::move(handler))};
    return interest;
}

bool isOnExternalPower() {
    // The list and each lookup lock separately, so a source may vanish in between; its null
    // properties count as not connected. Without a gauge the list is empty and the answer false.
    for (PVPowerSourceID source : matchingSources()) {
        PVDictionaryRef properties = copyProperties(source);
        auto connected = properties ? properties->valueForKeyAs<PVBoolean>("ExternalConnected") : nullptr;
        if (connected && connected->value())
            return true;
    }
    return false;
}

void removeInterest(PVPowerSourceInterest interest) {
    PowerSourcesState& s = powerSourcesState();
    std::lock_guard lock(s.mutex);
    s.interests.erase(interest);
}

} // namespace PVPowerSources

namespace pvsim::PowerSources {

// Replaces the source's whole dictionary without merging, and tells its interests even when the
// new properties equal the old ones.
void set(PVPowerSourceID source, PVDictionaryRef properties) {
    PowerSourcesState& s = powerSourcesState();
    std::lock_guard lock(s.mutex);
    s.simulated[source] = std::move(properties);
    for (auto& [id, interest] : s.interests) {
        if (interest.source != source)
            continue;
        interest.runLoop->performBlock(interest.mode,
                                       [id = id, source, weak = std::weak_ptr(interest.handler)] {
                                           {
                                               PowerSourcesState& st = powerSourcesState();
                                               std::lock_guard again(st.mutex);
                                               // The interest may have been removed between the
                                               // queuing and this moment.
                                               if (!st.interests.count(id))
                                                   return;
                                           }
                                           // The mutex is free again here, so a handler may call
                                           // copyProperties or remove its own interest; the locked
                                           // pointer keeps it alive until it returns.
                                           if (auto handler = weak.lock())
                                               (*handler)(source, kPVPowerSourceMessageStatusChanged);
                                       });
    }
}

void setHasBatteryGauge(bool has) {
    PowerSourcesState& s = powerSourcesState();
    std::lock_guard lock(s.mutex);
    s.hasGauge = has;
}

void reset() {
    // The script is stopped first, as a later step of it could put sources back after the
    // clearing.
    pvsim::DeviceStateScript::stopForTesting();
    PowerSourcesState& s = powerSourcesState();
    std::lock_guard lock(s.mutex);
    s.simulated.clear();
    s.interests.clear();
    s.hasGauge = true;
}

} // namespace pvsim::PowerSources
