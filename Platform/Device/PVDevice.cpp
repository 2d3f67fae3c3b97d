/*
 * Answers questions about the device from a property-list profile, or from a built-in one when the
 * file cannot be used. Queries go through current(), which finds the profile for the present path
 * in a mutex-guarded cache and loads it on a miss. Loading also turns the "Registry" array into
 * entry objects, which the PVRegistry lookups then scan. The wake reason differs: a simulated
 * value under its own lock is tried before the profile.
 */
#include "Platform/Device/PVDevice.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

namespace {

PVLogRef deviceLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Device");
    return log;
}

// The dictionary and the entries built from it are cached as one unit, so both come from the same
// load.
struct Profile {
    PVDictionaryRef dictionary;
    std::vector<PVRegistryEntryRef> registry;
};

PVDictionaryRef versionDictionary(const char* name, const char* version, const char* build) {
    return PVDictionary::create({{"ProductName", PVString::create(name)},
                                 {"ProductVersion", PVString::create(version)},
                                 {"ProductBuildVersion", PVString::create(build)}});
}

// Has the same layout as a profile file, so the same readers serve both. It has no "WakeReason",
// for instance, so wakeReason() answers false until the simulation sets one.
PVDictionaryRef makeDefaultProfile() {
    auto answers = PVDictionary::create({
        {"IsSimulator", PVBoolean::trueValue()},
        {"DeviceClass", PVString::create("Watch")},
        {"HWModelStr", PVString::create("VX-SIM")},
        {"UniqueDeviceID", PVString::create("00000000-0000-0000-0000-5155D0000001")},
        {"InternalBuild", PVBoolean::falseValue()},
        {"CobaltCapability", PVBoolean::falseValue()},
        {"gas-gauge-battery", PVBoolean::trueValue()},
        {"watch-companion", PVBoolean::falseValue()},
        {"WLANBkgScanCache", PVNumber::createSInt32(0)},
    });
    auto platform = PVDictionary::create({
        {"Name", PVString::create(PVRegistry::kPlatformEntryName)},
        {"Class", PVString::create("PVPlatformDevice")},
        {"Properties",
         PVDictionary::create({{PVRegistry::kSerialNumberKey, PVString::create("SN801SIM001")}})},
    });
    return PVDictionary::create({
        {"DeviceTypes", PVArray::create({PVString::create("VXSim1,1")})},
        {"Answers", answers},
        {"HardwareModel", PVString::create("VXSim1,1")},
        {"SystemVersion", versionDictionary("Veltrix OS", "1.0", "1A100")},
        {"Registry", PVArray::create({platform})},
    });
}

// A null dictionary, a missing key and an empty value all give "", so callers cannot tell them
// apart.
std::string stringFor(const PVDictionaryRef& dictionary, std::string_view key) {
    auto value = dictionary ? dictionary->valueForKeyAs<PVString>(key) : nullptr;
    return value ? value->str() : std::string();
}

// Needs a non-null profile. Entries keep the order of the array, which decides the winner when
// firstMatching() or entryNamed() meets duplicates.
std::vector<PVRegistryEntryRef> registryOf(const PVDictionaryRef& profile) {
    std::vector<PVRegistryEntryRef> entries;
    auto list = profile->valueForKeyAs<PVArray>("Registry");
    if (!list)
        return entries;
    for (const auto& item : *list) {
        auto description = PVCast<PVDictionary>(item);
        // An item that is not a dictionary is skipped without discarding the rest.
        if (!description)
            continue;
        auto entry = std::make_shared<PVRegistryEntry>();
        entry->name = stringFor(description, "Name");
        entry->className = stringFor(description, "Class");
        entry->parent = stringFor(description, "Parent");
        entry->properties = description->valueForKeyAs<PVDictionary>("Properties");
        // searchProperty() dereferences the properties unchecked, so an entry must have a
        // dictionary even when the profile gives none.
        if (!entry->properties)
            entry->properties = PVDictionary::create({});
        entries.push_back(std::move(entry));
    }
    return entries;
}

Profile load(const std::string& path) {
    Profile profile;
    PVError error;
    PVDataRef data = PVDataCreateWithContentsOfFile(path, PVDevice::kMaxProfileBytes, &error);
    // A file that does not exist is a normal case and is passed over silently; other read
    // failures, and data that is not a dictionary, are logged before the built-in profile steps
    // in.
    if (data) {
        profile.dictionary = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, nullptr, &error));
        if (!profile.dictionary)
            PVLOG_ERROR(deviceLog(),
                        "device profile %{public}s is not a property-list dictionary (%{public}s); "
                        "using the built-in profile",
                        path.c_str(), error.description.c_str());
    } else if (error.code != ENOENT) {
        PVLOG_ERROR(deviceLog(),
                    "could not read device profile %{public}s (%{public}s); using the built-in profile",
                    path.c_str(), error.description.c_str());
    }
    // From here on the dictionary is not null; registryOf() and the callers of profile()
    // dereference it without a check.
    if (!profile.dictionary)
        profile.dictionary = PVDevice::defaultProfile();
    profile.registry = registryOf(profile.dictionary);
    return profile;
}

struct Cache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const Profile>> byPath;
};

Cache& cache() {
    static Cache* c = new Cache; // reached from any thread until the process ends
    return *c;
}

// The lock is dropped while the file is read, so a slow read does not hold up other queries. Two
// threads may therefore load the same path at once; emplace keeps the entry stored first and both
// threads return that one.
std::shared_ptr<const Profile> current() {
    // Worked out on each call because the path is the cache key: if the root changes, the next
    // query uses another entry.
    const std::string path = PVDevice::profilePath();
    {
        std::lock_guard<std::mutex> lock(cache().mutex);
        auto found = cache().byPath.find(path);
        if (found != cache().byPath.end())
            return found->second;
    }
    auto loaded = std::make_shared<const Profile>(load(path));
    std::lock_guard<std::mutex> lock(cache().mutex);
    return cache().byPath.emplace(path, loaded).first->second; // a racing first load wins
}

} // namespace

namespace PVDevice {

std::string profilePath() {
    return PVRoot::path("/etc/vantaged/device.plist");
}

PVDictionaryRef profile() {
    return current()->dictionary;
}

PVDictionaryRef defaultProfile() {
    static const PVDictionaryRef profile = makeDefaultProfile();
    return profile;
}

// Only forgets the entry for the present path; the next query does the reading. Profiles cached
// for other roots stay.
void reload() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    cache().byPath.erase(profilePath());
}

PVTypeRef copyAnswer(std::string_view key) {
    auto answers = profile()->valueForKeyAs<PVDictionary>("Answers");
    return answers ? answers->valueForKey(key) : nullptr;
}

bool isDeviceType(std::string_view token) {
    if (token.empty())
        return false;
    PVTypeRef types = profile()->valueForKey("DeviceTypes");
    // A lone string is compared whole and is not split into several tokens.
    if (auto single = PVCast<PVString>(types))
        return single->str() == token;
    if (auto list = PVCast<PVArray>(types))
        for (const auto& item : *list)
            if (auto name = PVCast<PVString>(item); name && name->str() == token)
                return true;
    return false;
}

bool isAnyDeviceType(const std::vector<std::string>& tokens) {
    for (const auto& token : tokens)
        if (isDeviceType(token))
            return true;
    return false;
}

std::string hardwareModel() {
    return stringFor(profile(), "HardwareModel");
}

namespace {
// Separate from the cache's mutex, so setting or reading the simulated reason does not wait for
// profile lookups.
std::mutex gWakeReasonLock;
std::optional<std::string> gWakeReason;
} // namespace

// On false, out keeps its earlier content. A simulated reason that is set but empty still counts
// as an answer and hides the profile's.
bool wakeReason(std::string& out) {
    {
        std::lock_guard<std::mutex> guard(gWakeReasonLock);
        if (gWakeReason) {
            out = *gWakeReason;
            return true;
        }
    }
    // The guard's scope has ended, so a first profile load does not run with the wake-reason lock
    // held.
    auto value = profile()->valueForKeyAs<PVString>("WakeReason");
    if (!value)
        return false;
    out = value->str();
    return true;
}

PVDictionaryRef copySystemVersion() {
    return profile()->valueForKeyAs<PVDictionary>("SystemVersion");
}
PVDictionaryRef copyServerVersion() {
    return profile()->valueForKeyAs<PVDictionary>("ServerVersion");
}

} // namespace PVDevice

namespace pvsim::Device {
void setWakeReason(std::optional<std::string> reason) {
    std::lock_guard<std::mutex> guard(PVDevice::gWakeReasonLock);
    PVDevice::gWakeReason = std::move(reason);
}
} // namespace pvsim::Device

namespace PVRegistry {

PVRegistryEntryRef platformEntry() {
    return entryNamed(kPlatformEntryName);
}

std::vector<PVRegistryEntryRef> entries() {
    return current()->registry;
}

PVRegistryEntryRef firstMatching(std::string_view className) {
    for (const auto& entry : current()->registry)
        if (entry->className == className)
            return entry;
    return nullptr;
}

PVRegistryEntryRef entryNamed(std::string_view name) {
    for (const auto& entry : current()->registry)
        if (entry->name == name)
            return entry;
    return nullptr;
}

// The parent is stored as a name and looked up on each call. An unknown name gives null, just as
// an empty one does, and ends the search in searchProperty().
PVRegistryEntryRef parentOf(const PVRegistryEntry& entry) {
    return entry.parent.empty() ? nullptr : entryNamed(entry.parent);
}

PVTypeRef searchProperty(const PVRegistryEntryRef& entry, std::string_view key, bool recursive) {
    PVRegistryEntryRef at = entry;
    // Step 0 looks at the entry itself and steps 1 to 64 at its ancestors. Two entries naming each
    // other as parent thus end after 65 lookups, with null if neither has the key. A null entry
    // skips the loop.
    for (int step = 0; at && step <= 64; ++step) {
        if (PVTypeRef value = at->properties->valueForKey(key))
            return value;
        if (!recursive)
            break;
        at = parentOf(*at);
    }
    return nullptr;
}

} // namespace PVRegistry
