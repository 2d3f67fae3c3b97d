/*
 * Answers telephony client calls from one in-process state object instead of a radio. The
 * pvsim::Telephony functions change that state and post notifications; the YVServerConnection
 * functions read it, or change a few settings, on behalf of a client. A client first creates a
 * connection, then either attaches it to a run loop and registers names, or creates it on a
 * dispatch queue and registers blocks. Posting picks the matching connections under the shared
 * mutex and delivers after releasing it. Creating the first connection may also install a default
 * carrier bundle, whose values go to preferences and to the framework client.
 */
#include "Platform/Telephony/PVTelephonyServer.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Telephony/PVTelephony.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Telephony/PVTelephonySim.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

// The # operator turns the argument into a string literal without expanding it first, so each
// constant's text is exactly its identifier. YV_CONSTANT(kYVCampOnly) becomes a pointer to
// "kYVCampOnly", and renaming a constant therefore changes the text that clients compare.
#define YV_CONSTANT(name) const char* const name = #name
YV_CONSTANT(kYVDaemonReadyNotification);
YV_CONSTANT(kYVConnectionInvalidatedNotification);
YV_CONSTANT(kYVIndicatorRadioTransmitNotification);
YV_CONSTANT(kYVIndicatorsTemperatureChangeNotification);
YV_CONSTANT(kYVCellMonitorUpdateNotification);
YV_CONSTANT(kYVSIMSupportSIMStatusChangeNotification);
YV_CONSTANT(kYVCallStatusChangeNotification);
YV_CONSTANT(kYVRegistrationCellChangedNotification);
YV_CONSTANT(kYVRegistrationStatusChangedNotification);
YV_CONSTANT(kYVRegistrationNewServingNetworkNotification);
YV_CONSTANT(kYVRadioModuleUplinkChangedNotification);
YV_CONSTANT(kYVPowerRadioModuleResetNotification);
YV_CONSTANT(kYVCarrierSettingsNewCarrierNotification);
YV_CONSTANT(kYVCarrierSettingsNewOperatorNotification);
YV_CONSTANT(kYVVoiceCarrierBundleChangedNotification);
YV_CONSTANT(kYVEmergencyCallStatusChangeNotification);
YV_CONSTANT(kYVEmergencyCallBackMode);
YV_CONSTANT(kYVEmergencyCallBackModeStatusNotification);
YV_CONSTANT(kYVCellularPlanSimSubscriptionStatusNotification);
YV_CONSTANT(kYVCellularPlanSimSubscriptionStatusKey);
YV_CONSTANT(kYVMessageSentNotification);
YV_CONSTANT(kYVMessageSendErrorNotification);
YV_CONSTANT(kYVMessageIdKey);
YV_CONSTANT(kYVMessageSendErrorKey);
YV_CONSTANT(kYVMessageSendModemErrorKey);
YV_CONSTANT(kYVRegistrationInHomeCountry);
YV_CONSTANT(kYVRadioTransmitDCHStatus);
YV_CONSTANT(kYVSIMSupportSIMStatus);
YV_CONSTANT(kYVSIMSupportSIMStatusReady);
YV_CONSTANT(kYVSIMSupportSIMStatusNotInserted);
YV_CONSTANT(kYVRadioModuleUplinkFrequencyValue);
YV_CONSTANT(kYVRadioModuleUplinkBandwidthValue);
YV_CONSTANT(kYVRegistrationStatusNotRegistered);
YV_CONSTANT(kYVRegistrationStatusSearching);
YV_CONSTANT(kYVRegistrationStatusDenied);
YV_CONSTANT(kYVRegistrationStatusRegisteredHome);
YV_CONSTANT(kYVRegistrationStatusRegisteredRoaming);
YV_CONSTANT(kYVRegistrationStatusEmergencyOnly);
YV_CONSTANT(kYVMobileEquipmentInfoIMEI);
YV_CONSTANT(kYVCampOnly);
#undef YV_CONSTANT

// One client's registration, in one of two forms: callback, loop, mode and names for run loop
// delivery, or queue and blocks for queue delivery. The client's shared pointer keeps it alive,
// since the server holds only a weak one; dropping the last reference ends its notifications.
class YVServerConnection : public std::enable_shared_from_this<YVServerConnection> {
public:
    YVServerConnectionCallback callback = nullptr;
    void* context = nullptr;
    PVRunLoopRef loop;
    PVRunLoopMode mode;
    // Consulted only once a loop is set. Names may be registered before the run loop is attached,
    // but notifications posted in that gap are not kept for later.
    std::set<std::string> names;
    // A connection made on a target queue: its handler blocks by name.
    PVDispatchQueueRef queue;
    std::string identifier;
    // One block per name, so registering a name again replaces the earlier block.
    std::map<std::string, YVNotificationBlock> blocks;
};

// A token whose lifetime is the assertion: the release is recorded by the destructor, when the
// last shared reference goes away. Copying the reference delays that record but does not add
// another.
class YVAssertion {
public:
    ~YVAssertion() { pvsim::Telephony::record("RegistrationNotificationAssertionRelease", 0); }
};

namespace {

// Shared by all connections and by the simulation setters, with the mutex guarding the fields. The
// mutex is recursive, so a thread that already holds it can enter another function here that locks
// it again.
struct ServerState {
    std::recursive_mutex mutex;
    bool reachable = true;
    pvsim::Telephony::Registration registration;
    bool trackingOn = false;
    // Upper bound on tracked.size(), checked when cells are added.
    uint32_t trackingLimit = 16;
    std::vector<PVTypeRef> tracked;
    // Weak so that the list does not keep a client's connection alive. Expired entries are skipped
    // when posting and removed the next time a connection is created.
    std::vector<std::weak_ptr<YVServerConnection>> connections;
    std::set<std::string> identifierExceptions;
    bool carrierChosen = false; // the profile's carrier bundle was considered (or reset() ruled it out)
};
ServerState& server() {
    // Allocated once and never deleted, so calls made while static objects are being destroyed
    // still find a usable mutex and state. Initialisation of the local static is thread-safe.
    static ServerState* s = new ServerState;
    return *s;
}

// Returned for a null connection and for some other unusable arguments. A default-constructed
// YVError, written as {} below, is the success result.
constexpr YVError kNoConnection{1, 1};
constexpr size_t kMaxCarrierBundleBytes = 256 * 1024;
// Installation writes to this domain and user, and the voice carrier lookup reads from the same
// pair. Changing either name in one place only would make installed values invisible to that
// lookup.
const char* const kCarrierDomain = "com.veltrix.carrier";
const char* const kCarrierUser = "mobile";

PVLogRef serverLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Telephony");
    return log;
}

// Installs the bundle named by the device profile, at most once. It must be called without the
// server mutex held, because installation reads a file and posts a notification.
void chooseDefaultCarrierBundle() {
    {
        std::lock_guard lock(server().mutex);
        if (server().carrierChosen)
            return;
        // Set before the installation and outside its result, so a second caller does not start
        // another one and a failed installation is not retried.
        server().carrierChosen = true;
    }
    // The default stands when the profile has no CarrierBundle string. An empty string in the
    // profile is different: it means that no bundle is installed.
    std::string bundle = "Telephony/carrier.plist";
    if (auto telephony = PVDevice::profile()->valueForKeyAs<PVDictionary>("Telephony"))
        if (auto name = telephony->valueForKeyAs<PVString>("CarrierBundle"))
            bundle = name->str();
    // The empty test also protects front(), which is undefined on an empty string. A name starting
    // with '/' is used as it is; "Telephony/carrier.plist" starts with 'T' and so is resolved
    // through PVResources::path.
    if (!bundle.empty())
        pvsim::Telephony::installCarrierBundle(bundle.front() == '/' ? bundle : PVResources::path(bundle));
}

// Turns an empty value into a null string with a success result, so callers tell "unknown" from
// "no connection" by the error. With a null connection, out is left untouched; otherwise out must
// point to storage.
YVError copyString(const YVServerConnectionRef& c, const std::string& value, PVStringRef* out) {
    if (!c)
        return kNoConnection;
    *out = value.empty() ? nullptr : PVString::create(value);
    return {};
}

// Unlike copyString, this accepts a null out and still reports success. T is deduced from both
// value and out, so the two types must agree exactly; that is why a size_t count needs a cast
// before it is passed here.
template <class T> YVError read(const YVServerConnectionRef& c, T value, T* out) {
    if (!c)
        return kNoConnection;
    if (out)
        *out = value;
    return {};
}

} // namespace

namespace pvsim::Telephony {

// Restores the defaults silently: no notification is posted. Existing connections stay in the list
// with their registrations, so clients go on receiving what is posted later.
void resetServer() {
    std::lock_guard lock(server().mutex);
    ServerState& s = server();
    s.reachable = true;
    s.registration = Registration{};
    s.trackingOn = false;
    s.trackingLimit = 16;
    s.tracked.clear();
    s.identifierExceptions.clear();
    // True rather than false, so that creating a connection after a reset does not bring in the
    // profile's bundle. A bundle wanted after this point has to be installed explicitly.
    s.carrierChosen = true;
}

// Loads a property list and publishes it in three steps: preferences, per-slot bundle values, then
// the notification. Returns false, with nothing written, if the file cannot be read or parsed or
// if its top level is not a dictionary.
bool installCarrierBundle(const std::string& path) {
    PVError error;
    PVDataRef data = PVDataCreateWithContentsOfFile(path, kMaxCarrierBundleBytes, &error);
    auto bundle = data ? PVCast<PVDictionary>(PVPropertyListCreateWithData(data, nullptr, &error)) : nullptr;
    if (!bundle) {
        // An empty error description means that reading and parsing reported nothing, so the
        // remaining cause is a list whose root has another type.
        PVLOG_FAULT(serverLog(), "carrier bundle %{public}s not installed: %{public}s", path.c_str(),
                    error.description.empty() ? "not a dictionary" : error.description.c_str());
        return false;
    }
    // Each top-level key becomes its own preference. Keys written by an earlier bundle are
    // overwritten when the new one has them too, and otherwise not touched here.
    for (const auto& key : bundle->keys())
        PVPreferences::setValue(key, bundle->valueForKey(key), kCarrierDomain, kCarrierUser);
    PVPreferences::synchronize(kCarrierDomain, kCarrierUser);
    // The framework client answers slot 1's carrier bundle from the same file.
    std::vector<std::pair<std::string, PVDictionaryRef>> values;
    // Each of these names is passed on even if the bundle has no dictionary for it, so the list
    // always has three pairs.
    for (const char* key : {"Location", "LocationSecondaryOverlay", "SUPL"})
        values.emplace_back(key, bundle->valueForKeyAs<PVDictionary>(key));
    setBundleValues(1, 1, values);
    // The serving operator's bundle, when the file has one (the carrier's emergency delivery settings are
    // read from it).
    if (auto operatorBundle = bundle->valueForKeyAs<PVDictionary>("OperatorBundle")) {
        // Both calls use slot 1; the second argument is 1 for the carrier's values and 2 for the
        // operator's. Without an OperatorBundle dictionary the second call is not made.
        std::vector<std::pair<std::string, PVDictionaryRef>> operatorValues;
        for (const char* key : {"Location", "SUPL"})
            operatorValues.emplace_back(key, operatorBundle->valueForKeyAs<PVDictionary>(key));
        setBundleValues(1, 2, operatorValues);
    }
    PVLOG_DEFAULT(serverLog(), "carrier bundle %{public}s installed, keys, %lu", path.c_str(),
                  static_cast<unsigned long>(bundle->count()));
    // Posted last, so a client that reacts by reading carrier values finds the new ones already
    // stored.
    postServerNotification(kYVCarrierSettingsNewCarrierNotification, nullptr);
    return true;
}

// Checked only when a connection is created. Connections that already exist keep working and keep
// receiving notifications after this is set to false.
void setServerReachable(bool reachable) {
    std::lock_guard lock(server().mutex);
    server().reachable = reachable;
}

Registration registration() {
    std::lock_guard lock(server().mutex);
    return server().registration;
}

// Replaces the whole record, including call, emergency and cellular plan fields set through the
// narrower setters. To change one field, start from the copy returned by registration().
void setRegistration(const Registration& registration) {
    {
        std::lock_guard lock(server().mutex);
        server().registration = registration;
    }
    // The state is stored and the lock released before posting, so a handler that reads back sees
    // the new registration. Both notifications carry this same dictionary.
    auto info = PVMutableDictionary::create();
    info->setValue(kYVRegistrationInHomeCountry, PVBoolean::create(registration.inHomeCountry));
    postServerNotification(kYVRegistrationStatusChangedNotification, info);
    postServerNotification(kYVRegistrationCellChangedNotification, info);
}

void setOperator(const std::string& name) {
    {
        std::lock_guard lock(server().mutex);
        server().registration.operatorName = name;
    }
    postServerNotification(kYVRegistrationNewServingNetworkNotification, nullptr);
}

void setEmergencyCallStatus(bool active, bool overWifi) {
    {
        std::lock_guard lock(server().mutex);
        server().registration.emergencyCall = active;
        // The Wi-Fi flag is kept only while a call is active: (true, true) stores true, but
        // (false, true) stores false, so ending a call also clears it.
        server().registration.e911OverWifi = active && overWifi;
    }
    postServerNotification(kYVEmergencyCallStatusChangeNotification, nullptr);
}

// Posts only on a real change. Setting the current value again returns early, whereas the
// neighbouring setters post on each call.
void setCallActive(bool active) {
    {
        std::lock_guard lock(server().mutex);
        if (server().registration.callActive == active)
            return;
        server().registration.callActive = active;
    }
    postServerNotification(kYVCallStatusChangeNotification, nullptr);
}

void setEmergencyCallBackMode(bool on) {
    {
        std::lock_guard lock(server().mutex);
        server().registration.emergencyCallBackMode = on;
    }
    postServerNotification(kYVEmergencyCallBackModeStatusNotification, nullptr);
}

// Changes the stored mode without posting, so clients see it only when they next ask.
void setE911OverLteMode(bool on) {
    std::lock_guard lock(server().mutex);
    server().registration.e911OverLte = on;
}

void setCompanionPhoneNumber(const std::string& number) {
    std::lock_guard lock(server().mutex);
    server().registration.companionPhoneNumber = number;
}

void setCellularPlanStatus(int32_t status) {
    {
        std::lock_guard lock(server().mutex);
        server().registration.cellularPlanStatus = status;
    }
    auto info = PVMutableDictionary::create();
    // The same key and number type are used by YVServerConnectionGetSIMSubscriptionStatus, so a
    // client can parse the notification and the direct answer alike.
    info->setValue(kYVCellularPlanSimSubscriptionStatusKey, PVNumber::createSInt32(status));
    postServerNotification(kYVCellularPlanSimSubscriptionStatusNotification, info);
}

// Returns a copy of the list, which later additions and removals do not alter.
std::vector<PVTypeRef> trackedCells() {
    std::lock_guard lock(server().mutex);
    return server().tracked;
}

// Works in two phases: gather the matching connections and blocks under the lock, then hand them
// to their queues and run loops without it. Client code never runs inside this function's locked
// section.
void postServerNotification(const char* name, PVDictionaryRef info) {
    std::vector<YVServerConnectionRef> targets;
    std::vector<std::pair<PVDispatchQueueRef, YVNotificationBlock>> blocks;
    {
        std::lock_guard lock(server().mutex);
        for (auto& weak : server().connections) {
            // Locking the weak pointer gives a strong reference for the rest of the iteration, and
            // the one copied into targets lasts until its callback has run.
            auto c = weak.lock();
            if (!c)
                continue;
            if (c->loop && c->names.count(name))
                targets.push_back(c);
            // The block is copied with its queue, so unregistering or replacing it after this
            // point does not cancel a delivery already gathered.
            if (auto it = c->blocks.find(name); c->queue && it != c->blocks.end())
                blocks.emplace_back(c->queue, it->second);
        }
    }
    PVStringRef text = PVString::create(name);
    // The block is captured through an initialiser because a structured binding cannot be captured
    // by plain name before C++20. The lambda owns its copies, as it may run after this function
    // has returned.
    for (auto& [queue, block] : blocks)
        queue->async([block = block, text, info] { block(text, info); });
    for (auto& c : targets) {
        // The captured connection keeps the callback and context fields readable until delivery,
        // but context is a raw pointer, so what it points to must be kept alive by the client. A
        // connection without a callback drops the notification.
        c->loop->performBlock(c->mode, [c, text, info] {
            if (c->callback)
                c->callback(c, text, info, c->context);
        });
        // Follows performBlock so that a sleeping loop notices the new work.
        c->loop->wakeUp();
    }
}

} // namespace pvsim::Telephony

YVServerConnectionRef YVServerConnectionCreate(YVServerConnectionCallback callback, void* context) {
    // Done before taking the lock and before the connection joins the list. The notification from
    // this installation therefore reaches earlier connections, but not the one being created.
    chooseDefaultCarrierBundle();
    std::lock_guard lock(server().mutex);
    // An unreachable server is reported as a null connection, which the calls below answer with
    // kNoConnection.
    if (!server().reachable)
        return nullptr;
    auto c = std::make_shared<YVServerConnection>();
    c->callback = callback;
    c->context = context;
    auto& list = server().connections;
    // Connections are not removed when they are destroyed, so each creation sweeps out the expired
    // entries and keeps the list from growing without end.
    list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired(); }), list.end());
    list.push_back(c);
    return c;
}

// Works without a connection. A null identifier is stored and recorded as an empty string, and
// adding the same one twice leaves a single entry in the set.
YVError YVServerConnectionAddIdentifierException(const char* identifier) {
    std::lock_guard lock(server().mutex);
    server().identifierExceptions.insert(identifier ? identifier : "");
    pvsim::Telephony::record("AddIdentifierException", 0, identifier ? identifier : "");
    return {};
}

// Queue counterpart of YVServerConnectionCreate. A null queue is refused before the default bundle
// is considered, so such a call has no side effects.
YVServerConnectionRef YVServerConnectionCreateOnTargetQueue(const char* identifier, const PVDispatchQueueRef& queue) {
    if (!queue)
        return nullptr;
    chooseDefaultCarrierBundle();
    std::lock_guard lock(server().mutex);
    if (!server().reachable)
        return nullptr;
    auto c = std::make_shared<YVServerConnection>();
    c->queue = queue;
    c->identifier = identifier ? identifier : "";
    auto& list = server().connections;
    list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired(); }), list.end());
    list.push_back(c);
    return c;
}

YVError YVServerConnectionRegisterBlockForNotification(const YVServerConnectionRef& c, const char* name,
                                                       YVNotificationBlock block) {
    // A connection made for a run loop has no queue and is refused here, even though it is valid
    // for the name-based registration.
    if (!c || !c->queue || !name)
        return kNoConnection;
    std::lock_guard lock(server().mutex);
    c->blocks[name] = std::move(block);
    return {};
}

// Queues the block behind whatever was already submitted. On a serial queue it therefore runs
// after earlier notification blocks have finished; a null block still counts as success.
YVError YVServerConnectionSendBarrier(const YVServerConnectionRef& c, std::function<void()> block) {
    if (!c || !c->queue)
        return kNoConnection;
    if (block)
        c->queue->async(std::move(block));
    return {};
}

// Calling this again moves the connection to the new loop and mode rather than adding a second
// one. A null loop stops name-based delivery, because posting tests it.
void YVServerConnectionAddToRunLoop(const YVServerConnectionRef& connection, const PVRunLoopRef& loop,
                                    const PVRunLoopMode& mode) {
    if (!connection)
        return;
    std::lock_guard lock(server().mutex);
    connection->loop = loop;
    connection->mode = mode;
}

YVError YVServerConnectionRegisterForNotification(const YVServerConnectionRef& c, const char* name) {
    if (!c)
        return kNoConnection;
    std::lock_guard lock(server().mutex);
    c->names.insert(name);
    return {};
}

// Clears both forms of registration for the name, and a name that was not registered is no error.
// A delivery already queued still arrives.
YVError YVServerConnectionUnregisterForNotification(const YVServerConnectionRef& c, const char* name) {
    if (!c)
        return kNoConnection;
    std::lock_guard lock(server().mutex);
    c->names.erase(name);
    c->blocks.erase(name);
    return {};
}

YVError YVServerConnectionSetPeriodicTemperatureUpdate(const YVServerConnectionRef& c, int32_t period) {
    if (!c)
        return kNoConnection;
    // The request is only recorded: no timer is started and the period is not stored in the server
    // state.
    pvsim::Telephony::record("SetPeriodicTemperatureUpdate", period);
    return {};
}

// Reports the cells of slot 1. The valid flag says that the call was answered, not that there is
// any cell in the list.
YVError YVServerConnectionCellMonitorCopyCellInfo(const YVServerConnectionRef& c, bool* valid,
                                                  PVArrayRef* cells) {
    if (!c)
        return kNoConnection;
    *cells = PVTelephonyCellMonitor::copyCellInfo(1);
    *valid = true;
    return {};
}

namespace {

// The slot-1 cell monitor's UMTS (and UTRAN) entries, serving ones first, in report order otherwise.
std::vector<PVDictionaryRef> umtsEntries() {
    // Two lists keep the report order within each group. A report of neighbour N1, serving S1,
    // neighbour N2 gives S1, N1, N2, so index 0 is a serving cell whenever there is one.
    std::vector<PVDictionaryRef> serving, others;
    PVArrayRef cells = PVTelephonyCellMonitor::copyCellInfo(1);
    if (!cells)
        return {};
    for (const PVTypeRef& entry : *cells) {
        // Entries that are not dictionaries, or that have no technology string, are skipped and do
        // not use up an index.
        auto dict = PVCast<PVDictionary>(entry);
        auto rat = dict ? dict->valueForKeyAs<PVString>(kYVCellMonitorCellRadioAccessTechnology) : nullptr;
        if (!rat || (rat->str() != kYVCellMonitorRadioAccessTechnologyUMTS &&
                     rat->str() != kYVCellMonitorRadioAccessTechnologyUTRAN))
            continue;
        // An entry with no cell type is still listed, among the non-serving ones.
        auto type = dict->valueForKeyAs<PVString>(kYVCellMonitorCellType);
        (type && type->str() == kYVCellMonitorCellTypeServing ? serving : others).push_back(dict);
    }
    serving.insert(serving.end(), others.begin(), others.end());
    return serving;
}

// Uses -1 for a missing key, a value that is not a number and a failed conversion. A stored -1
// looks the same as a missing value.
int32_t entryInt(const PVDictionary& entry, const char* key) {
    int32_t value = -1;
    if (auto number = entry.valueForKeyAs<PVNumber>(key); !number || !number->getSInt32(value))
        return -1;
    return value;
}

} // namespace

// Counts a fresh list on each call, using the same filter as the indexed lookup, so valid indexes
// run from 0 to count - 1 while the report is unchanged.
YVError YVServerConnectionCellMonitorGetUmtsCellCount(const YVServerConnectionRef& c, uint32_t* count) {
    if (!c)
        return kNoConnection;
    *count = static_cast<uint32_t>(umtsEntries().size());
    return {};
}

YVError YVServerConnectionCellMonitorGetUmtsCellInfo(const YVServerConnectionRef& c, uint32_t index,
                                                     bool* valid, YVCellMonitorCellInfoType* info) {
    if (!c)
        return kNoConnection;
    // Built again for each index, so the cells may have changed since the count was read. An index
    // now out of range gives valid = false, a default-constructed info and a success result;
    // callers must check valid.
    std::vector<PVDictionaryRef> entries = umtsEntries();
    *info = YVCellMonitorCellInfoType{};
    *valid = index < entries.size();
    if (!*valid)
        return {};
    const PVDictionary& e = *entries[index];
    info->MCC = entryInt(e, kYVCellMonitorMCC);
    info->MNC = entryInt(e, kYVCellMonitorMNC);
    info->LAC = entryInt(e, kYVCellMonitorLAC);
    info->CI = entryInt(e, kYVCellMonitorCellId);
    info->ARFCN = entryInt(e, kYVCellMonitorARFCN);
    info->UARFCN = entryInt(e, kYVCellMonitorUARFCN);
    info->PSC = entryInt(e, kYVCellMonitorPSC);
    info->RSCP = entryInt(e, kYVCellMonitorRSCP);
    info->EcN0 = entryInt(e, kYVCellMonitorECN0);
    return {};
}

// Generates one getter per string field. The lock covers the copy, and copyString does the
// connection check, so an empty field gives null with success for the Get names as well as the
// Copy names.
#define REGISTRATION_STRING(function, field)                                                                 \
    YVError function(const YVServerConnectionRef& c, PVStringRef* out) {                                     \
        std::lock_guard lock(server().mutex);                                                                \
        return copyString(c, server().registration.field, out);                                              \
    }
REGISTRATION_STRING(YVServerConnectionCopyCountryCode, mcc)
REGISTRATION_STRING(YVServerConnectionCopyNetworkCode, mnc)
REGISTRATION_STRING(YVServerConnectionCopyLastKnownCountryCode, lastKnownMcc)
REGISTRATION_STRING(YVServerConnectionCopyLastKnownMobileSubscriberCountryCode, lastKnownSubscriberMcc)
REGISTRATION_STRING(YVServerConnectionGetRegistrationStatus, status)
REGISTRATION_STRING(YVServerConnectionGetRadioAccessTechnology, technology)
REGISTRATION_STRING(YVServerConnectionCopyOperatorName, operatorName)
REGISTRATION_STRING(YVServerConnectionCopyMobileSubscriberIdentity, imsi)
REGISTRATION_STRING(YVServerConnectionCopyProviderNameUsingCarrierBundle, carrierBundleProviderName)
REGISTRATION_STRING(YVServerConnectionCopyFirmwareVersion, firmwareVersion)
REGISTRATION_STRING(YVServerConnectionCopyFirmwareBaselineVersion, firmwareBaselineVersion)
REGISTRATION_STRING(YVServerConnectionCopyBasebandThumbprint, basebandThumbprint)
#undef REGISTRATION_STRING

YVError YVServerConnectionCopyPhoneNumber(const YVServerConnectionRef& c, int32_t kind, PVStringRef* number,
                                          PVStringRef* extra, int32_t, int32_t) {
    // The extra output is cleared before the connection is checked, so it is null even on failure.
    // Any kind other than 10 passes an empty string on, giving a null number and a success result.
    std::lock_guard lock(server().mutex);
    if (extra)
        *extra = nullptr;
    // Only the line's own number (kind 10) is simulated.
    return copyString(c, kind == 10 ? server().registration.phoneNumber : std::string(), number);
}

// Like the other getters built on read, this leaves the output untouched for a null connection and
// accepts a null output pointer.
YVError YVServerConnectionGetLocationAreaCode(const YVServerConnectionRef& c, int32_t* lac) {
    std::lock_guard lock(server().mutex);
    return read(c, server().registration.lac, lac);
}
YVError YVServerConnectionGetCellID(const YVServerConnectionRef& c, int32_t* ci) {
    std::lock_guard lock(server().mutex);
    return read(c, server().registration.ci, ci);
}
YVError YVServerConnectionIsInHomeCountry(const YVServerConnectionRef& c, bool* inHomeCountry) {
    std::lock_guard lock(server().mutex);
    return read(c, server().registration.inHomeCountry, inHomeCountry);
}
YVError YVServerConnectionCopyRegistrationInfo(const YVServerConnectionRef& c, PVDictionaryRef* info) {
    if (!c)
        return kNoConnection;
    std::lock_guard lock(server().mutex);
    auto dict = PVMutableDictionary::create();
    // Stored as the number 1 or 0 rather than as a boolean object, so readers should fetch it as a
    // number. It follows the last YVServerConnectionSetCampOnlyMode call or the last full
    // registration change.
    dict->setValue(kYVCampOnly, PVNumber::createSInt32(server().registration.campOnly ? 1 : 0));
    *info = dict;
    return {};
}
YVError YVServerConnectionSetCampOnlyMode(const YVServerConnectionRef& c, bool campOnly) {
    if (!c)
        return kNoConnection;
    std::lock_guard lock(server().mutex);
    server().registration.campOnly = campOnly;
    pvsim::Telephony::record("SetCampOnlyMode", campOnly);
    return {};
}
YVError YVServerConnectionCopyMobileEquipmentInfo(const YVServerConnectionRef& c, PVDictionaryRef* info) {
    if (!c)
        return kNoConnection;
    std::lock_guard lock(server().mutex);
    auto dict = PVMutableDictionary::create();
    // With no IMEI set, the caller gets an empty dictionary and success, not a null one.
    if (!server().registration.imei.empty())
        dict->setValue(kYVMobileEquipmentInfoIMEI, PVString::create(server().registration.imei));
    *info = dict;
    return {};
}
YVError YVServerConnectionGetSignalStrength(const YVServerConnectionRef& c, int32_t* strength, int32_t* bars,
                                            int32_t* maxBars) {
    std::lock_guard lock(server().mutex);
    // Bars and their maximum are fixed at 0 and 5; only the strength comes from the registration.
    // The first two results can be ignored because the last call makes the same connection check
    // and returns the same error.
    read(c, 0, bars);
    read(c, 5, maxBars);
    return read(c, server().registration.signalStrength, strength);
}
YVError YVServerConnectionIsAnyCallActiveOrHeld(const YVServerConnectionRef& c, bool* active) {
    std::lock_guard lock(server().mutex);
    return read(c, server().registration.callActive, active);
}
YVError YVServerConnectionGetEmergencyCallStatus(const YVServerConnectionRef& c, bool* active) {
    std::lock_guard lock(server().mutex);
    return read(c, server().registration.emergencyCall, active);
}
YVError YVServerConnectionGetE911OverWifiModeStatus(const YVServerConnectionRef& c, bool* on) {
    std::lock_guard lock(server().mutex);
    return read(c, server().registration.e911OverWifi, on);
}
YVError YVServerConnectionGetE911OverLTEModeStatus(const YVServerConnectionRef& c, bool* on) {
    std::lock_guard lock(server().mutex);
    return read(c, server().registration.e911OverLte, on);
}
YVError YVServerConnectionGetEmergencyCallBackMode(const YVServerConnectionRef& c, bool* on) {
    std::lock_guard lock(server().mutex);
    return read(c, server().registration.emergencyCallBackMode, on);
}
YVError YVServerConnectionGetCellularDataIsEnabled(const YVServerConnectionRef& c, bool* enabled) {
    std::lock_guard lock(server().mutex);
    return read(c, server().registration.cellularDataEnabled, enabled);
}
// Stores the setting for later reads and records the request; no notification is posted.
YVError YVServerConnectionSetCellularDataIsEnabled(const YVServerConnectionRef& c, bool enabled) {
    if (!c)
        return kNoConnection;
    {
        std::lock_guard lock(server().mutex);
        server().registration.cellularDataEnabled = enabled;
    }
    pvsim::Telephony::record("SetCellularDataIsEnabled", enabled);
    return {};
}
YVError YVServerConnectionCopyCompanionPhoneNumber(const YVServerConnectionRef& c, PVStringRef* number) {
    std::lock_guard lock(server().mutex);
    return copyString(c, server().registration.companionPhoneNumber, number);
}
// Follows a path of keys through nested dictionaries. For the path ["Location", "A"], "Location"
// is read from the carrier preferences and "A" is then looked up in the result. A missing step, a
// key that is not a string or a step into something other than a dictionary ends with a null value
// and success.
YVError YVServerConnectionCopyVoiceCarrierBundleValue(const YVServerConnectionRef& c, PVArrayRef keyPath,
                                                      PVTypeRef* value) {
    if (!c)
        return kNoConnection;
    *value = nullptr;
    // The voice carrier is the installed carrier: the first key from its domain, the rest down its value.
    if (!keyPath || keyPath->count() == 0)
        return {};
    // The walk uses a local variable, and the output is assigned only after the last key, so a
    // path that breaks halfway does not return the intermediate dictionary.
    PVTypeRef current;
    bool first = true;
    for (const PVTypeRef& part : *keyPath) {
        auto key = PVCast<PVString>(part);
        if (!key)
            return {};
        if (first) {
            current = PVPreferences::copyValue(key->str(), kCarrierDomain, kCarrierUser);
            first = false;
        } else {
            auto dictionary = PVCast<PVDictionary>(current);
            current = dictionary ? dictionary->valueForKey(key->str()) : nullptr;
        }
        if (!current)
            return {};
    }
    *value = current;
    return {};
}
YVError YVServerConnectionGetSIMSubscriptionStatus(const YVServerConnectionRef& c, const PVDispatchQueueRef& queue,
                                                   YVSIMSubscriptionStatusHandler handler) {
    if (!c || !queue)
        return kNoConnection;
    // The status is taken now and not when the handler runs, so a later change does not alter this
    // answer. The handler is called on the given queue and never directly from here.
    int32_t status;
    {
        std::lock_guard lock(server().mutex);
        status = server().registration.cellularPlanStatus;
    }
    auto info = PVMutableDictionary::create();
    info->setValue(kYVCellularPlanSimSubscriptionStatusKey, PVNumber::createSInt32(status));
    PVDictionaryRef answer = info;
    queue->async([handler = std::move(handler), answer] {
        if (handler)
            handler(true, answer);
    });
    return {};
}
// Records the request and leaves the server state as it is; a null reason is recorded as an empty
// string.
YVError YVServerConnectionResetModemWithCrashLogs(const YVServerConnectionRef& c, PVStringRef reason,
                                                  bool crashLogs) {
    if (!c)
        return kNoConnection;
    pvsim::Telephony::record("ResetModemWithCrashLogs", crashLogs, reason ? reason->str() : std::string());
    return {};
}
YVError YVServerConnectionDumpBasebandState(const YVServerConnectionRef& c, PVStringRef reason) {
    if (!c)
        return kNoConnection;
    pvsim::Telephony::record("DumpBasebandState", 0, reason ? reason->str() : std::string());
    return {};
}

// The flag is for status queries only: adding cells does not require tracking to be on. Starting
// twice is harmless and succeeds both times.
YVError YVServerConnectionStartCellTracking(const YVServerConnectionRef& c, bool* success) {
    std::lock_guard lock(server().mutex);
    if (c)
        server().trackingOn = true;
    return read(c, true, success);
}
// Turns the flag off but keeps the tracked cells, so a later start resumes with the same list.
YVError YVServerConnectionStopCellTracking(const YVServerConnectionRef& c, bool* success) {
    std::lock_guard lock(server().mutex);
    if (c)
        server().trackingOn = false;
    return read(c, true, success);
}
YVError YVServerConnectionGetCellTrackingStatus(const YVServerConnectionRef& c, bool* on) {
    std::lock_guard lock(server().mutex);
    return read(c, server().trackingOn, on);
}
YVError YVServerConnectionGetMaxCellTrackingCount(const YVServerConnectionRef& c, uint32_t* limit) {
    std::lock_guard lock(server().mutex);
    return read(c, server().trackingLimit, limit);
}
YVError YVServerConnectionGetCellTrackingCount(const YVServerConnectionRef& c, uint32_t* count) {
    std::lock_guard lock(server().mutex);
    return read(c, static_cast<uint32_t>(server().tracked.size()), count);
}
YVError YVServerConnectionCopyCellsTracking(const YVServerConnectionRef& c, PVArrayRef* cells,
                                            bool* success) {
    if (!c)
        return kNoConnection;
    std::lock_guard lock(server().mutex);
    *cells = PVArray::create(server().tracked);
    *success = true;
    return {};
}
// Adds all the cells or none. With a limit of 16 and 14 tracked, two more fit (14 + 2 = 16), but
// three do not, and the list stays at 14. Refusal shows only in the success flag, since the
// returned error is still empty; duplicates are kept and count towards the limit.
YVError YVServerConnectionAddCellsForTracking(const YVServerConnectionRef& c, PVArrayRef cells,
                                              bool* success) {
    if (!c)
        return kNoConnection;
    std::lock_guard lock(server().mutex);
    auto& tracked = server().tracked;
    *success = tracked.size() + cells->count() <= server().trackingLimit;
    if (*success)
        tracked.insert(tracked.end(), cells->begin(), cells->end());
    return {};
}
// Compares by PVEqual rather than by pointer and removes every match, so a cell added twice
// disappears in one call. Cells that were not tracked are ignored, and success is still true.
YVError YVServerConnectionRemoveCellsForTracking(const YVServerConnectionRef& c, PVArrayRef cells,
                                                 bool* success) {
    if (!c)
        return kNoConnection;
    std::lock_guard lock(server().mutex);
    auto& tracked = server().tracked;
    for (const PVTypeRef& cell : *cells)
        tracked.erase(std::remove_if(tracked.begin(), tracked.end(),
                                     [&](const PVTypeRef& t) { return PVEqual(t, cell); }),
                      tracked.end());
    *success = true;
    return {};
}
// Ties the create record to the assertion object, whose destruction writes the matching release.
// The caller must hold the returned reference for as long as the assertion should last; the string
// argument is ignored.
YVError YVServerConnectionRegistrationNotificationAssertionCreate(const YVServerConnectionRef& c, const char*,
                                                                  YVAssertionRef* assertion) {
    if (!c)
        return kNoConnection;
    pvsim::Telephony::record("RegistrationNotificationAssertionCreate", 0);
    *assertion = std::make_shared<YVAssertion>();
    return {};
}
