#pragma once
// The usage-context store: the device's current usage context (foreground application, audio route,
// Bluetooth, first wake of the day, home scenes and accessories, now playing) as values at key paths, the
// registrations that are told when a value changes, and the history streams of the context store
// (PVContextStore) with date-range queries.
//
// This platform has no system service behind it: the values come from tests (setValue) and from the
// device profile's script (below). A value change
// calls, on the store's own thread, every registered callback whose predicate matches; a callback gets
// the new value as its one argument. Reading values and (de)registering work from any thread.
#include "Platform/Core/PVType.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Env/PVContextStore.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace PVUsageContext {

// Key paths of the current context.
constexpr const char* kAppDataKeyPath = "/app/inFocus";
constexpr const char* kAudioOutputDataKeyPath = "/device/audioOutput";
constexpr const char* kBluetoothDataKeyPath = "/bluetooth/connection";
constexpr const char* kFirstWakeUpStatusKeyPath = "/device/firstWakeOfDay";
constexpr const char* kDomiraSceneDataKeyPath = "/domira/scene";
constexpr const char* kDomiraAccessoryDataKeyPath = "/domira/accessory";
constexpr const char* kDomiraAppViewDataKeyPath = "/domira/appView";
constexpr const char* kNowPlayingDataKeyPath = "/media/nowPlaying";

// Keys of the values' dictionaries.
constexpr const char* kAppBundleIdKey = "bundleID";
constexpr const char* kAppLaunchReasonKey = "launchReason";
constexpr const char* kSceneHomeIdentifierKey = "homeIdentifier";
constexpr const char* kSceneActionSetIdentifierKey = "actionSetIdentifier";
constexpr const char* kSceneActionSetNameKey = "actionSetName";
constexpr const char* kSceneActionSetTypeKey = "actionSetType";
constexpr const char* kSceneClientNameKey = "clientName";
constexpr const char* kSceneNameKey = "sceneName";
constexpr const char* kAccessoryHomeIdentifierKey = "homeIdentifier";
constexpr const char* kAccessoryIdentifierKey = "accessoryIdentifier";
constexpr const char* kAccessoryNameKey = "accessoryName";
constexpr const char* kAccessoryServiceNameKey = "serviceName";
constexpr const char* kAccessoryServiceTypeKey = "serviceType";
constexpr const char* kAccessoryCharacteristicTypeKey = "characteristicType";
constexpr const char* kAccessoryClientNameKey = "clientName";
constexpr const char* kAppViewHomeIdentifierKey = "homeIdentifier";
constexpr const char* kAppViewIdentifierKey = "viewIdentifier";
constexpr const char* kAppViewNameKey = "viewName";
constexpr const char* kAppViewInformationKey = "viewInformation";
constexpr const char* kNowPlayingBundleIdKey = "bundleID";
constexpr const char* kNowPlayingStatusKey = "playbackState";
constexpr const char* kNowPlayingTrackKey = "track";
constexpr const char* kNowPlayingOutputDeviceIDsKey = "outputDeviceIDs";
// The audio-output and Bluetooth values' connection flag.
constexpr const char* kConnectedKey = "connected";

// History streams (the micro-location one is the context store's).
constexpr const char* kAudioOutputRouteStream = "/device/audioOutputRoute";
constexpr const char* kBluetoothIsConnectedStream = "/bluetooth/isConnected";
constexpr const char* kFirstBacklightOnAfterWakeUpStream = "/device/firstBacklightOnAfterWakeUp";
constexpr const char* kMicroLocationVisitStream = PVContextStore::kMicroLocationVisitStream;
constexpr const char* kAppInFocusStream = "/app/inFocus";
constexpr const char* kDomiraSceneStream = "/domira/scene";
constexpr const char* kDomiraAccessoryControlStream = "/domira/accessoryControl";
constexpr const char* kDomiraAppViewStream = "/domira/appView";
constexpr const char* kNowPlayingStream = "/media/nowPlaying";

// A filter over the value at a key path: "(self.<k>.value != NULL) AND [NOT ](self.<k>.value.<key> IN
// <list>)" or "self.<k>.value = <value>". Its text is the filled format.
struct Filter {
    enum class Kind { KeyInList, KeyNotInList, ValueEquals };
    Kind kind = Kind::ValueEquals;
    std::string keyPath;
    std::string key;               // the list kinds
    std::vector<std::string> list; // the list kinds, sorted
    bool value = false;            // ValueEquals

    std::string text() const;
    bool matches(const PVTypeRef& value) const;
    friend bool operator==(const Filter&, const Filter&) = default;
};

// Fills a filter format ("%@" in order) and reads it back as a filter. The formats understood are the
// two list forms and the equality form above; any other gives none.
std::optional<Filter> filterWithFormat(const std::string& format, const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& list = {});

// A contextual predicate: when a registration's callback fires.
struct Predicate {
    enum class Kind { ChangeAtKeyPath, KeyPathWithFilter, AudioOutputStatus, BluetoothConnectionStatus };
    Kind kind = Kind::ChangeAtKeyPath;
    std::string keyPath;
    std::optional<Filter> filter; // KeyPathWithFilter
    bool argument = false;        // the status kinds: connected or not

    static Predicate changeAtKeyPath(std::string keyPath);
    static Predicate keyPathWithFilter(std::string keyPath, Filter filter);
    static Predicate audioOutputStatus(bool connected);
    static Predicate bluetoothConnectionStatus(bool connected);

    std::string description() const;
    size_t hash() const;
    // Whether a change of the value at keyPath to value fires it.
    bool matches(const std::string& changedKeyPath, const PVTypeRef& value) const;
    friend bool operator==(const Predicate&, const Predicate&) = default;
};

// The callback gets the new value; its result is the platform's (true: handled).
using Callback = std::function<bool(const PVTypeRef& info)>;

class ChangeRegistration {
public:
    ChangeRegistration(std::string identifier, Predicate predicate, bool mustWake, Callback callback)
        : fIdentifier(std::move(identifier)), fPredicate(std::move(predicate)), fMustWake(mustWake),
          fCallback(std::move(callback)) {}
    const std::string& identifier() const { return fIdentifier; }
    const Predicate& predicate() const { return fPredicate; }
    bool mustWake() const { return fMustWake; }
    const Callback& callback() const { return fCallback; }

private:
    std::string fIdentifier;
    Predicate fPredicate;
    bool fMustWake;
    Callback fCallback;
};
using ChangeRegistrationRef = std::shared_ptr<const ChangeRegistration>;

// dismissalPolicy and deviceSet are the platform's; this one keeps neither.
ChangeRegistrationRef makeRegistration(std::string identifier, Predicate predicate,
                                       const PVTypeRef& dismissalPolicy, const PVTypeRef& deviceSet,
                                       bool mustWake, Callback callback);

class UserContext {
public:
    static std::shared_ptr<UserContext> shared();
    // A registration registered twice is kept once.
    void registerCallback(const ChangeRegistrationRef& registration);
    void deregisterCallback(const ChangeRegistrationRef& registration);
    // The current value (null when none).
    PVTypeRef valueForKeyPath(const std::string& keyPath) const;
};

// The history: events whose start lies in [start, end], from the streams, skipping offset, at most limit,
// by start date.
struct Query {
    std::vector<std::string> streams;
    double startDate = 0;
    double endDate = 0;
    size_t offset = 0;
    size_t limit = 0;
    bool ascending = true;
};
using QueryHandler = std::function<void(const std::vector<PVContextStore::Event>& results,
                                        const std::optional<std::string>& error)>;
// The handler runs on queue (a global queue when none).
void executeQuery(const Query& query, const PVDispatchQueueRef& queue, QueryHandler handler);

// ---- the device profile's script ----
// The profile's "UsageContext" dictionary may hold "Changes", an array of dictionaries each played once per
// process, "After" seconds (a number from 0 to 86400; 0 without one) after the first callback is
// registered: "KeyPath" (a non-empty string) takes "Value" (any value; none removes the one there). An
// entry of another shape is skipped with a line naming its index.
struct ScriptedChange {
    double after = 0;
    std::string keyPath;
    PVTypeRef value;
};
constexpr size_t kMaxScriptedChanges = 256;
// The changes of a "UsageContext" dictionary (null: none), at most kMaxScriptedChanges; each entry
// refused goes into refused as "<index>: <reason>" when it is given.
std::vector<ScriptedChange> readScriptedChanges(const PVTypeRef& usageContext,
                                                std::vector<std::string>* refused = nullptr);

// ---- tests ----
// Sets the value at the key path (null removes it) and calls the matching callbacks on the store's thread.
void setValue(const std::string& keyPath, const PVTypeRef& value);
size_t registrationCount();
std::vector<std::string> registrationIdentifiers();
// How many times registerCallback reached the store (a repeat included).
size_t registerCallCount();
// Waits until the store's thread has run what was asked of it before.
void drainForTesting();
void resetForTesting();

} // namespace PVUsageContext
