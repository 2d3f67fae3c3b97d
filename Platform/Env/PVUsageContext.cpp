/*
 * Keeps one process-wide table of values by key path and a list of registrations, both behind a
 * single mutex, and turns value changes into callbacks. setValue stores the value and picks the
 * matching registrations under the lock, then runs their callbacks on one serial queue without it,
 * so a callback may register, deregister or set values itself. The first registration also reads
 * the device profile's script and queues its changes, which go through setValue too. History
 * queries leave this state alone: they filter events of PVContextStore and answer on the caller's
 * queue.
 */
#include "Platform/Env/PVUsageContext.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>

namespace PVUsageContext {
namespace {

struct UsageStore {
    // Guards the fields below. It is not recursive, so code that holds it must not call another
    // function that takes it.
    mutable std::mutex mutex;
    std::map<std::string, PVTypeRef> values;
    std::vector<ChangeRegistrationRef> registrations;
    size_t registerCalls = 0;
    bool scriptPlayed = false;
};

UsageStore& usageStore() {
    static UsageStore* s = new UsageStore; // reached from any thread until the process ends
    return *s;
}

const PVDispatchQueueRef& storeQueue() {
    // Serial, so the callbacks of one setValue call never overlap those of another.
    static PVDispatchQueueRef q = PVDispatchQueue::createSerial("PVUsageContextStore");
    return q;
}

// Also keeps the conversion to int64_t below in range: 86400 * 1e9 is 8.64e13.
constexpr double kUsageMaxScriptDelay = 86400; // s

const PVLogRef& storeLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform.Env", "UsageContext");
    return log;
}

// The profile's changes, each queued once, when the first callback exists (a change before it would
// reach nobody).
void playScriptedChanges() {
    std::vector<std::string> refused;
    auto part = PVDevice::profile() ? PVDevice::profile()->valueForKey("UsageContext") : nullptr;
    std::vector<ScriptedChange> changes = readScriptedChanges(part, &refused);
    for (const auto& reason : refused)
        PVLOG_ERROR(storeLog(), "scripted usage-context change refused, %{public}s", reason.c_str());
    if (!changes.empty())
        PVLOG_DEFAULT(storeLog(), "playing %{public}zu scripted usage-context changes", changes.size());
    // Delays count from this moment, not from one change to the next. Each block copies its change
    // because the vector is gone when it runs.
    for (auto& change : changes)
        storeQueue()->after(PVDispatchTimeAfter(int64_t(change.after * 1e9)),
                            [change] { setValue(change.keyPath, change.value); });
}

std::string joined(const std::vector<std::string>& list) {
    std::string out = "{";
    for (size_t i = 0; i < list.size(); ++i)
        out += (i ? ", \"" : "\"") + list[i] + "\"";
    return out + "}";
}

// A removed value, one that is no dictionary and one without a boolean flag all read as not
// connected, so a predicate for "not connected" also fires on removal.
bool connectedFlag(const PVTypeRef& value) {
    auto d = PVCast<PVDictionary>(value);
    auto flag = d ? d->valueForKeyAs<PVBoolean>(kConnectedKey) : nullptr;
    return flag && flag->value();
}

} // namespace

std::string Filter::text() const {
    const std::string value = "self." + keyPath + ".value";
    switch (kind) {
    case Kind::KeyInList:
        return "(" + value + " != NULL) AND (" + value + "." + key + " IN " + joined(list) + ")";
    case Kind::KeyNotInList:
        return "(" + value + " != NULL) AND NOT (" + value + "." + key + " IN " + joined(list) + ")";
    case Kind::ValueEquals:
        // The local string hides the member of the same name, hence this->.
        return value + " = " + (this->value ? "1" : "0");
    }
    return {};
}

bool Filter::matches(const PVTypeRef& v) const {
    if (kind == Kind::ValueEquals) {
        // A value that is no boolean equals neither 1 nor 0, so removing the value doesn't fire a
        // filter for 0.
        auto b = PVCast<PVBoolean>(v);
        return b && b->value() == value;
    }
    auto d = PVCast<PVDictionary>(v);
    // This is the "!= NULL" half of the list formats: without a dictionary even KeyNotInList
    // fails.
    if (!d)
        return false;
    // A dictionary that lacks the key, or holds no string there, counts as not listed and so
    // matches KeyNotInList. The binary search needs the list sorted, which a Filter filled by hand
    // must see to itself.
    auto entry = d->valueForKeyAs<PVString>(key);
    const bool listed = entry && std::binary_search(list.begin(), list.end(), entry->str());
    return kind == Kind::KeyInList ? listed : !listed;
}

std::optional<Filter> filterWithFormat(const std::string& format, const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& list) {
    // Sorted without repeats, so that the same set in any order gives equal filters, texts and
    // hashes: {b, a, b} becomes {a, b}.
    std::vector<std::string> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    Filter f;
    if (format == "(self.%@.value != NULL) AND (self.%@.value.%@ IN %@)" ||
        format == "(self.%@.value != NULL) AND NOT (self.%@.value.%@ IN %@)") {
        // Both list formats name the key path twice, and a Filter has room for one, so the two
        // must agree.
        if (arguments.size() != 3 || arguments[0] != arguments[1])
            return std::nullopt;
        f.kind =
            format.find("NOT") != std::string::npos ? Filter::Kind::KeyNotInList : Filter::Kind::KeyInList;
        f.keyPath = arguments[0];
        f.key = arguments[2];
        f.list = std::move(sorted);
    } else if (format == "self.%@.value = %@") {
        // The kind stays at its default, ValueEquals, and the list is ignored. Only the texts "1"
        // and "0" are taken.
        if (arguments.size() != 2 || (arguments[1] != "1" && arguments[1] != "0"))
            return std::nullopt;
        f.keyPath = arguments[0];
        f.value = arguments[1] == "1";
    } else {
        return std::nullopt;
    }
    return f;
}

Predicate Predicate::changeAtKeyPath(std::string keyPath) {
    Predicate p;
    p.keyPath = std::move(keyPath);
    return p;
}

// Matching compares the changed key path with this keyPath alone; the filter's own one only
// appears in its text, so pass the same path in both.
Predicate Predicate::keyPathWithFilter(std::string keyPath, Filter filter) {
    Predicate p;
    p.kind = Kind::KeyPathWithFilter;
    p.keyPath = std::move(keyPath);
    p.filter = std::move(filter);
    return p;
}

Predicate Predicate::audioOutputStatus(bool connected) {
    Predicate p;
    p.kind = Kind::AudioOutputStatus;
    p.keyPath = kAudioOutputDataKeyPath;
    p.argument = connected;
    return p;
}

Predicate Predicate::bluetoothConnectionStatus(bool connected) {
    Predicate p;
    p.kind = Kind::BluetoothConnectionStatus;
    p.keyPath = kBluetoothDataKeyPath;
    p.argument = connected;
    return p;
}

std::string Predicate::description() const {
    switch (kind) {
    case Kind::ChangeAtKeyPath:
        return "change at " + keyPath;
    case Kind::KeyPathWithFilter:
        return keyPath + " where " + (filter ? filter->text() : std::string());
    case Kind::AudioOutputStatus:
        return std::string("audio output connected = ") + (argument ? "1" : "0");
    case Kind::BluetoothConnectionStatus:
        return std::string("bluetooth connected = ") + (argument ? "1" : "0");
    }
    return {};
}

// Equal predicates have equal descriptions, so they hash alike, as a hash table needs.
size_t Predicate::hash() const {
    return std::hash<std::string>{}(description());
}

bool Predicate::matches(const std::string& changedKeyPath, const PVTypeRef& value) const {
    // The whole path must be equal; a change below or above it doesn't count.
    if (changedKeyPath != keyPath)
        return false;
    switch (kind) {
    case Kind::ChangeAtKeyPath:
        return true;
    case Kind::KeyPathWithFilter:
        return filter && filter->matches(value);
    case Kind::AudioOutputStatus:
    case Kind::BluetoothConnectionStatus:
        return connectedFlag(value) == argument;
    }
    return false;
}

ChangeRegistrationRef makeRegistration(std::string identifier, Predicate predicate, const PVTypeRef&,
                                       const PVTypeRef&, bool mustWake, Callback callback) {
    return std::make_shared<ChangeRegistration>(std::move(identifier), std::move(predicate), mustWake,
                                                std::move(callback));
}

// UserContext has no state of its own, so another instance would work on the same store.
std::shared_ptr<UserContext> UserContext::shared() {
    static std::shared_ptr<UserContext> context = std::make_shared<UserContext>();
    return context;
}

void UserContext::registerCallback(const ChangeRegistrationRef& registration) {
    if (!registration)
        return;
    UsageStore& s = usageStore();
    bool play = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.registerCalls;
        // Compares pointers: two registrations made with the same identifier and predicate are
        // both kept.
        if (std::find(s.registrations.begin(), s.registrations.end(), registration) == s.registrations.end())
            s.registrations.push_back(registration);
        // exchange returns the old flag, so the first call alone gets play = true. Under the lock,
        // two threads registering at once can't both play the script.
        play = !std::exchange(s.scriptPlayed, true);
    }
    // By now the registration is in the list, so a change with a delay of 0 reaches it.
    if (play)
        playScriptedChanges();
}

std::vector<ScriptedChange> readScriptedChanges(const PVTypeRef& usageContext,
                                                std::vector<std::string>* refused) {
    std::vector<ScriptedChange> out;
    auto part = PVCast<PVDictionary>(usageContext);
    auto entries = part ? part->valueForKeyAs<PVArray>("Changes") : nullptr;
    if (!entries)
        return out;
    // The index is the place in the profile's array, refused entries included: a bad second entry
    // gives "1: no KeyPath".
    auto refuse = [refused](size_t index, const char* reason) {
        if (refused)
            refused->push_back(std::to_string(index) + ": " + reason);
    };
    // The bound is on changes kept, not entries read. If the first 10 of 300 entries are refused,
    // reading stops after index 265 with 256 kept, and the rest go unreported.
    for (size_t i = 0; i < entries->count() && out.size() < kMaxScriptedChanges; ++i) {
        auto entry = PVCast<PVDictionary>(entries->valueAt(i));
        if (!entry) {
            refuse(i, "not a dictionary");
            continue;
        }
        ScriptedChange change;
        auto keyPath = entry->valueForKeyAs<PVString>("KeyPath");
        if (!keyPath || keyPath->str().empty()) {
            refuse(i, "no KeyPath");
            continue;
        }
        change.keyPath = keyPath->str();
        if (auto after = entry->valueForKeyAs<PVNumber>("After")) {
            // NaN passes both range comparisons, so it needs the isfinite test. Both 0 and 86400
            // are accepted.
            if (!after->getDouble(change.after) || !std::isfinite(change.after) || change.after < 0 ||
                change.after > kUsageMaxScriptDelay) {
                refuse(i, "After is not from 0 to 86400 s");
                continue;
            }
        } else if (entry->containsKey("After")) {
            // The typed lookup gives null for a missing key and for a wrong type alike;
            // containsKey tells them apart, so only the missing one falls back to 0.
            refuse(i, "After is not a number");
            continue;
        }
        change.value = PVCopyFrozen(entry->valueForKey("Value"));
        out.push_back(std::move(change));
    }
    return out;
}

// A callback that setValue has already queued holds its own reference to the registration and may
// still run after this returns.
void UserContext::deregisterCallback(const ChangeRegistrationRef& registration) {
    UsageStore& s = usageStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.registrations.erase(std::remove(s.registrations.begin(), s.registrations.end(), registration),
                          s.registrations.end());
}

// Null covers both a key path never set and one whose value was removed.
PVTypeRef UserContext::valueForKeyPath(const std::string& keyPath) const {
    UsageStore& s = usageStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.values.find(keyPath);
    return it == s.values.end() ? nullptr : it->second;
}

// Filtering and sorting happen on the calling thread; only the handler is deferred.
void executeQuery(const Query& query, const PVDispatchQueueRef& queue, QueryHandler handler) {
    std::vector<PVContextStore::Event> results;
    for (const std::string& stream : query.streams)
        for (PVContextStore::Event& e : PVContextStore::events(stream))
            if (e.startDate >= query.startDate && e.startDate <= query.endDate)
                results.push_back(std::move(e));
    // Stable, so events with the same start date stay in the order of the streams and of their
    // events, whichever direction is asked for.
    std::stable_sort(results.begin(), results.end(), [&](const auto& a, const auto& b) {
        return query.ascending ? a.startDate < b.startDate : a.startDate > b.startDate;
    });
    // min keeps the end iterator inside the vector: an offset of 5 over 3 results leaves none.
    results.erase(results.begin(), results.begin() + std::min(query.offset, results.size()));
    // A limit of 0 means no limit. It applies after the offset: offset 4 and limit 3 over 10
    // results give the fifth to the seventh.
    if (query.limit && results.size() > query.limit)
        results.resize(query.limit);
    (queue ? queue : PVDispatchQueue::global())
        ->async([handler = std::move(handler), results = std::move(results)] {
            if (handler)
                handler(results, std::nullopt);
        });
}

void setValue(const std::string& keyPath, const PVTypeRef& value) {
    UsageStore& s = usageStore();
    std::vector<ChangeRegistrationRef> fired;
    {
        // Storing and matching share one lock, so a registration made meanwhile either gets this
        // change or can already read its value.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (value)
            s.values[keyPath] = PVCopyFrozen(value);
        else
            s.values.erase(keyPath);
        // The old value isn't compared: setting an equal value, or removing one that isn't there,
        // still fires matching registrations.
        for (const ChangeRegistrationRef& r : s.registrations)
            if (r->predicate().matches(keyPath, value))
                fired.push_back(r);
    }
    // Null for a removal, so callbacks must be ready for a null argument.
    PVTypeRef frozen = value ? PVCopyFrozen(value) : nullptr;
    storeQueue()->async([fired = std::move(fired), frozen] {
        for (const ChangeRegistrationRef& r : fired)
            if (r->callback())
                r->callback()(frozen);
    });
}

size_t registrationCount() {
    UsageStore& s = usageStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.registrations.size();
}

std::vector<std::string> registrationIdentifiers() {
    UsageStore& s = usageStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<std::string> out;
    for (const ChangeRegistrationRef& r : s.registrations)
        out.push_back(r->identifier());
    return out;
}

size_t registerCallCount() {
    UsageStore& s = usageStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.registerCalls;
}

// Work not yet due isn't waited for, nor are callbacks queued by a block that runs during the
// wait, as a scripted change does. Don't call it from a callback, which runs on the queue being
// waited for.
void drainForTesting() {
    storeQueue()->sync([] {});
}

void resetForTesting() {
    // Must come before the lock: a queued block may need the mutex, and waiting for it while
    // holding the mutex would deadlock.
    drainForTesting();
    UsageStore& s = usageStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.values.clear();
    s.registrations.clear();
    s.registerCalls = 0;
    // Lets the next registration read and play the profile's script again.
    s.scriptPlayed = false;
}

} // namespace PVUsageContext
