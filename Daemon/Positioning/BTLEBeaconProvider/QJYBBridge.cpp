/*
 * Relays between the framework's state tracker, scanner and zone tracker and the handlers the
 * owner installs. Requests go down under the lock: a scan replaces the update handler and the
 * scanner's registration, while a zone is entered in the handler map and then registered by its
 * data. Events come back up by copying the handlers concerned under the lock and calling the
 * copies after its release, so a handler may start, stop or replace things from inside its own
 * call. Power changes end in updateState, which stays silent unless the combined state differs.
 */
#include "Daemon/Positioning/BTLEBeaconProvider/QJYBBridge.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace QJYBBridge_Type;

// Made on first use and then kept: the language runs the initialization of a local static once,
// even when several threads get here together.
PVLogRef proximityLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Proximity");
    return log;
}

// Two lowercase digits per byte, high half first: the byte 0xA5 becomes "a5".
std::string hex(const uint8_t* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// A JSON-like text of the options and zone data the bridge logs (data as hexadecimal); bounded, since a
// failed registration's options come back from the framework.
void describe(const PVTypeRef& value, std::string& out, unsigned depth) {
    // The outermost value has depth 0, so values down to depth 4 are written and one at depth 5
    // becomes "...". The test comes before a value is written, so brackets already opened still
    // close.
    if (depth > 4 || out.size() > 1024) {
        out += "...";
        return;
    }
    if (!value) {
        out += "null";
    } else if (auto text = PVCast<PVString>(value)) {
        out += '"' + text->str().substr(0, 64) + '"';
    } else if (auto data = PVCast<PVData>(value)) {
        // The cap counts bytes, so up to 128 digits come out. A zone's own data has at most 20
        // bytes (UUID, major, minor) and is shown whole.
        out += '"' + hex(data->bytes(), std::min<size_t>(data->length(), 64)) + '"';
    } else if (auto flag = PVCast<PVBoolean>(value)) {
        out += flag->value() ? "true" : "false";
    } else if (auto number = PVCast<PVNumber>(value)) {
        double v = 0;
        number->getDouble(v);
        // %g keeps six significant digits, so even a text like -1.23457e-300 fits the buffer.
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%g", v);
        out += buffer;
    } else if (auto list = PVCast<PVArray>(value)) {
        out += '[';
        for (size_t i = 0; i < list->count(); ++i) {
            if (i)
                out += ',';
            describe(list->valueAt(i), out, depth + 1);
        }
        out += ']';
    } else if (auto dictionary = PVCast<PVDictionary>(value)) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : *dictionary) {
            if (!first)
                out += ',';
            first = false;
            out += '"' + key.substr(0, 64) + "\":";
            describe(item, out, depth + 1);
        }
        out += '}';
    } else {
        out += "?";
    }
}

std::string describe(const PVTypeRef& value) {
    std::string out;
    describe(value, out, 0);
    return out;
}

// Registering and unregistering both build their zone list here, so they name a zone by the same
// bytes. A zone without advertisement data gives an empty list.
PVArrayRef zoneArray(const QJYBZone& zone) {
    std::vector<PVTypeRef> zones;
    if (zone.advertisementData())
        zones.push_back(PVData::create(*zone.advertisementData()));
    return PVArray::create(std::move(zones));
}

// Any other value, including the unknown one fYbPowerState starts with, keeps the combined state
// at not ready.
bool isKnownState(int32_t state) {
    return state == kPVProximityStatePoweredOff || state == kPVProximityStatePoweredOn;
}

// A number of the report when it is an integer in [low, high]; else nothing (counted as missing).
PVNumberRef integerIn(const PVDictionaryRef& report, const char* key, int64_t low, int64_t high) {
    // The value is read as 64 bits and checked before it is narrowed, so the cast keeps it as long
    // as the bounds passed in fit 32 bits. A major of 65536 gives null; it is not cut down to fit.
    auto number = report->valueForKeyAs<PVNumber>(key);
    int64_t value = 0;
    if (!number || !number->getSInt64(value) || value < low || value > high)
        return nullptr;
    return PVNumber::createSInt32(int32_t(value));
}

// Parses the text and writes it out again, so different spellings of one UUID leave here as the
// same text.
PVStringRef uuidIn(const PVDictionaryRef& report, const char* key) {
    auto text = report->valueForKeyAs<PVString>(key);
    auto uuid = text ? PVProximityUUIDFromText(text->str()) : std::nullopt;
    return uuid ? PVString::create(PVProximityUUIDText(*uuid)) : nullptr;
}

// Each name is tested by itself, so a list with both known names gives 1 | 2 = 3. Entries that are
// not strings and unknown names are skipped; without a list the mask is 0.
int32_t typeMaskOf(const PVDictionaryRef& report) {
    int32_t mask = 0;
    auto types = report->valueForKeyAs<PVArray>(kPuckTypes);
    if (!types)
        return mask;
    for (const auto& value : *types) {
        auto text = PVCast<PVString>(value);
        if (!text)
            continue;
        if (text->str() == kYBPuckCompany)
            mask |= kBeaconTypeCompany;
        else if (text->str() == kYBPuckBeaconNoRanging)
            mask |= kBeaconTypeNoRanging;
    }
    return mask;
}

} // namespace

QJYBBridge::QJYBBridge(PVDispatchQueueRef queue)
    : fInstanceLock(std::make_unique<BasicMutex>("com.veltrix.location.ybbridge", true, true)) {
    // The three objects receive this bridge as delegate while the constructor still runs. A
    // callback on another thread that needs the lock waits until all three members are set.
    MutexLock lock(*fInstanceLock);
    fYbStateTracker = PVProximityStateTracker::create(this, queue);
    fScanner = PVProximityDeviceScanner::create(this, queue);
    fTracker = PVProximityZoneTracker::create(this, queue);
}

QJYBBridge::~QJYBBridge() {
    {
        // Takes things down in the reverse order of construction, and invalidates each framework
        // object while the bridge it knows as delegate still exists.
        MutexLock lock(*fInstanceLock);
        fTracker->invalidate();
        fTracker.reset();
        fZonesAndHandlers.clear();
        fUpdateHandler = nullptr;
        fScanner->invalidate();
        fScanner.reset();
        fStateHandler = nullptr;
        fYbStateTracker->invalidate();
        fYbStateTracker.reset();
    }
    // The scope above has released the lock by now; the mutex must not be destroyed while a
    // MutexLock still refers to it.
    fInstanceLock.reset();
}

// The immediate call works under the lock because the lock is recursive: a handler may ask for
// state() on the same thread. Later calls come from updateState.
void QJYBBridge::registerForStateUpdates(StateHandler handler) {
    MutexLock lock(*fInstanceLock);
    fStateHandler = std::move(handler);
    if (fStateHandler)
        fStateHandler(fState);
}

void QJYBBridge::unregisterForStateUpdates() {
    MutexLock lock(*fInstanceLock);
    fStateHandler = nullptr;
}

void QJYBBridge::startScanForBeaconTypes(int32_t typeMask, UpdateHandler handler) {
    MutexLock lock(*fInstanceLock);
    // Stored before the scanner is registered, so that a report arriving at once finds its handler
    // and is not dropped by scannerFoundDevice.
    fUpdateHandler = std::move(handler);
    // The scanner takes one type at a time; company beacons win when both are asked for.
    std::vector<PVTypeRef> types;
    if (typeMask & kBeaconTypeCompany)
        types.push_back(PVString::create(kYBPuckCompany));
    else if (typeMask & kBeaconTypeNoRanging)
        types.push_back(PVString::create(kYBPuckBeaconNoRanging));
    auto matching = PVDictionary::create({{kPuckTypes, PVArray::create(std::move(types))}});
    PVLOG_DEFAULT(proximityLog(),
                  "{\"msg%{public}.0s\":\"@oV: Scanner starting for beacons\", \"matching\":%{public}s}", "",
                  describe(matching).c_str());
    // The registration before is removed first, so the scanner is left with the new match alone.
    fScanner->unregisterAllDeviceChanges();
    fScanner->registerForDevicesMatching(matching, nullptr);
}

void QJYBBridge::stopScan() {
    MutexLock lock(*fInstanceLock);
    PVLOG_DEFAULT(proximityLog(), "{\"msg%{public}.0s\":\"@oV: Scanner stopping\"}", "");
    // Without a handler, a report still on its way is dropped in scannerFoundDevice and a late
    // registration failure is passed to nobody.
    fUpdateHandler = nullptr;
    fScanner->unregisterAllDeviceChanges();
}

bool QJYBBridge::startTrackingZone(const QJYBZone& zone, int32_t stateMask, TransitionHandler handler) {
    if (stateMask == 0)
        return false;
    MutexLock lock(*fInstanceLock);
    // Stored ahead of the registration, so an event that follows at once finds it. A null handler
    // leaves a handler stored earlier in place, and a zone with data is still registered.
    if (handler)
        fZonesAndHandlers.insert_or_assign(zone, std::move(handler));
    if (!zone.advertisementData())
        return false;
    auto options =
        PVDictionary::create({{kZTZonesArray, zoneArray(zone)},
                              {kZTZoneEntry, PVBoolean::create((stateMask & kZoneStateEntry) != 0)},
                              {kZTZoneExit, PVBoolean::create((stateMask & kZoneStateExit) != 0)}});
    PVLOG_DEFAULT(proximityLog(),
                  "{\"msg%{public}.0s\":\"@oV: Tracker registering zone\", \"zone\":%{private}s}", "",
                  describe(options).c_str());
    fTracker->registerForZoneChangesMatching(options);
    return true;
}

void QJYBBridge::stopTrackingZone(const QJYBZone& zone) {
    MutexLock lock(*fInstanceLock);
    // Must come before the search below: a zone still in the map would match its own data there
    // and never be unregistered.
    fZonesAndHandlers.erase(zone);
    // The tracker knows zones by their data alone: another zone with the same data (a UUID with a minor
    // but no major, beside the UUID alone) keeps the registration, or it would stop hearing its events.
    for (const auto& [other, handler] : fZonesAndHandlers)
        if (zone.advertisementData() && other.advertisementData() == zone.advertisementData())
            return;
    auto options = PVDictionary::create({{kZTZonesArray, zoneArray(zone)}});
    PVLOG_DEFAULT(proximityLog(),
                  "{\"msg%{public}.0s\":\"@oV: Tracker unregistering zone\", \"zone\":%{private}s}", "",
                  describe(options).c_str());
    fTracker->unregisterForZoneChanges(options);
}

void QJYBBridge::stopTrackingZones() {
    MutexLock lock(*fInstanceLock);
    // No search for shared data is needed here, since no zone keeps its handler.
    fTracker->unregisterAllZoneChanges();
    fZonesAndHandlers.clear();
}

void QJYBBridge::updateState() {
    StateHandler handler;
    int32_t state;
    {
        MutexLock lock(*fInstanceLock);
        // An object not made yet, or already reset by the destructor, counts as unknown and so
        // gives not ready.
        const int32_t states[] = {fScanner ? fScanner->state() : kPVProximityStateUnknown,
                                  fTracker ? fTracker->state() : kPVProximityStateUnknown, fYbPowerState};
        // Assumes powered on until a source says otherwise. Off is looked for only once all three
        // are known: off, on, unknown gives 0, while off, on, on gives 2.
        state = kStatePoweredOn;
        for (int32_t s : states)
            if (!isKnownState(s))
                state = kStateNotReady;
        if (state != kStateNotReady)
            for (int32_t s : states)
                if (s == kPVProximityStatePoweredOff)
                    state = kStatePoweredOff;
        if (state == fState)
            return;
        // Stored before the handler runs, so a handler that calls state() sees the value it was
        // given, and one that calls updateState() finds no change and does not recurse.
        fState = state;
        handler = fStateHandler;
    }
    if (handler)
        handler(state);
}

int32_t QJYBBridge::state() const {
    MutexLock lock(*fInstanceLock);
    return fState;
}

StateHandler QJYBBridge::stateHandler() const {
    MutexLock lock(*fInstanceLock);
    return fStateHandler;
}

// Makes no immediate call, unlike registerForStateUpdates: the new handler first hears of the next
// change.
void QJYBBridge::setStateHandler(StateHandler handler) {
    MutexLock lock(*fInstanceLock);
    fStateHandler = std::move(handler);
}

UpdateHandler QJYBBridge::updateHandler() const {
    MutexLock lock(*fInstanceLock);
    return fUpdateHandler;
}

// Leaves the scanner's registration as it is; a null handler only makes incoming reports be
// dropped.
void QJYBBridge::setUpdateHandler(UpdateHandler handler) {
    MutexLock lock(*fInstanceLock);
    fUpdateHandler = std::move(handler);
}

int32_t QJYBBridge::ybPowerState() const {
    MutexLock lock(*fInstanceLock);
    return fYbPowerState;
}

// Stores the raw framework value only; fState keeps its old value until updateState runs.
void QJYBBridge::setYbPowerState(int32_t state) {
    MutexLock lock(*fInstanceLock);
    fYbPowerState = state;
}

size_t QJYBBridge::trackedZoneCount() const {
    MutexLock lock(*fInstanceLock);
    return fZonesAndHandlers.size();
}

PVDictionaryRef QJYBBridge::recordFromReport(const PVDictionaryRef& report, PVAbsoluteTime now) {
    PVDictionary::Map record;
    if (!report)
        return PVDictionary::create(std::move(record));
    const int32_t mask = typeMaskOf(report);
    // The first six in order; the first one missing ends them.
    [&] {
        // A return in here ends the ordered part only. A report whose identifier does not parse
        // still reaches the company keys below, so a record can hold a proximity UUID without a
        // beacon identifier.
        auto id = uuidIn(report, kPuckID);
        if (!id)
            return;
        record.emplace(kRecordBeaconID, id);
        record.emplace(kRecordTypeMask, PVNumber::createSInt32(mask));
        // An RSSI of 40000 is above the 16-bit maximum of 32767, so the record then ends at the
        // type mask, without power, date or channel even if the report has them.
        auto rssi = integerIn(report, kPuckRSSI, INT16_MIN, INT16_MAX);
        if (!rssi)
            return;
        record.emplace(kRecordRSSI, rssi);
        auto tx = integerIn(report, kPuckTx, INT16_MIN, INT16_MAX);
        if (!tx)
            return;
        record.emplace(kRecordTx, tx);
        record.emplace(kRecordDiscovered, PVDate::create(now));
        if (auto channel = integerIn(report, kPuckAdvertisingChannel, INT16_MIN, INT16_MAX))
            record.emplace(kRecordChannel, channel);
    }();
    // These keys do not depend on each other: a minor can stand in the record without a major, and
    // readers must allow for that.
    if (mask & (kBeaconTypeCompany | kBeaconTypeNoRanging)) {
        if (auto uuid = uuidIn(report, kPuckCompanyUUID))
            record.emplace(kRecordProximityUUID, uuid);
        if (auto major = integerIn(report, kPuckCompanyMajor, 0, UINT16_MAX))
            record.emplace(kRecordMajor, major);
        if (auto minor = integerIn(report, kPuckCompanyMinor, 0, UINT16_MAX))
            record.emplace(kRecordMinor, minor);
    }
    return PVDictionary::create(std::move(record));
}

// ---- framework callbacks ----

void QJYBBridge::closebandDidChangeState(PVProximityStateTracker&, int state) {
    // Has to precede updateState, which reads the power state from the field.
    setYbPowerState(state);
    updateState();
}

void QJYBBridge::deviceScannerDidUpdateState(PVProximityDeviceScanner&) {
    updateState();
}

void QJYBBridge::scannerFoundDevice(PVProximityDeviceScanner&, const std::optional<std::string>&,
                                    const PVDictionaryRef& report) {
    UpdateHandler handler;
    PVDictionaryRef record;
    {
        MutexLock lock(*fInstanceLock);
        // Looked up before the conversion, so a report without a scan costs no parsing. The copy
        // also stays alive if the handler replaces or clears fUpdateHandler while it runs.
        handler = fUpdateHandler;
        if (!handler)
            return;
        record = recordFromReport(report, PVAbsoluteTimeGetCurrent());
    }
    handler(record, nullptr);
}

// The error handed on is the caller's object, so a handler that needs it after the call must copy
// it.
void QJYBBridge::scannerDidFailToRegisterDevices(PVProximityDeviceScanner&, const PVDictionaryRef&,
                                                 const PVError& error) {
    UpdateHandler handler;
    {
        MutexLock lock(*fInstanceLock);
        handler = fUpdateHandler;
    }
    if (handler)
        handler(nullptr, &error);
}

void QJYBBridge::zoneTrackerDidUpdateState(PVProximityZoneTracker&) {
    updateState();
}

void QJYBBridge::zoneTrackerEnteredZone(PVProximityZoneTracker&, const PVDataRef& zone) {
    PVLOG_DEFAULT(proximityLog(), "{\"msg%{public}.0s\":\"oV: Tracker entered zone\", \"zone\":%{private}s}",
                  "", describe(zone).c_str());
    dispatchZoneEvent(zone, kTrackerStateEntered);
}

void QJYBBridge::zoneTrackerExitedZone(PVProximityZoneTracker&, const PVDataRef& zone) {
    PVLOG_DEFAULT(proximityLog(), "{\"msg%{public}.0s\":\"oV: Tracker exited zone\", \"zone\":%{private}s}",
                  "", describe(zone).c_str());
    dispatchZoneEvent(zone, kTrackerStateExited);
}

// Nothing is done with this callback; handlers hear of an entry through zoneTrackerEnteredZone.
void QJYBBridge::zoneTrackerEnteredZoneInfo(PVProximityZoneTracker&, const PVDictionaryRef&) {}

void QJYBBridge::dispatchZoneEvent(const PVDataRef& data, int32_t trackerState) {
    if (!data)
        return;
    ZoneHandlers handlers;
    {
        MutexLock lock(*fInstanceLock);
        // The whole map is copied, so handlers may start or stop zones without disturbing the loop
        // below. One that is removed by an earlier handler of the same event is still called this
        // time.
        handlers = fZonesAndHandlers;
    }
    // Compared with each zone's optional data: a zone without any equals no bytes, not even an
    // empty list, so its handler is not called.
    const std::vector<uint8_t> bytes = data->vector();
    for (const auto& [zone, handler] : handlers)
        if (zone.advertisementData() == bytes && handler)
            handler(zone, trackerState, nullptr);
}

void QJYBBridge::zoneTrackerDidFailToRegisterZones(PVProximityZoneTracker&, const PVDictionaryRef& options,
                                                   const PVError& error) {
    ZoneHandlers handlers;
    {
        MutexLock lock(*fInstanceLock);
        handlers = fZonesAndHandlers;
    }
    QJ_COMMON_LOG(proximityLog(), kPVLogTypeDefault, 1,
                  "#Warning Tracker failed to register zones,%{private}s with error,%{private}s",
                  describe(options).c_str(), error.description.c_str());
    // The failed zones are known only from the options handed back. Null options or options
    // without a zone list are logged and reach no handler.
    auto zones = options ? options->valueForKeyAs<PVArray>(kZTZonesArray) : nullptr;
    if (!zones)
        return;
    for (const auto& item : *zones) {
        auto data = PVCast<PVData>(item);
        if (!data)
            continue;
        // Matched by data as in dispatchZoneEvent, so zones that share these bytes all hear of the
        // failure.
        const std::vector<uint8_t> bytes = data->vector();
        for (const auto& [zone, handler] : handlers)
            if (zone.advertisementData() == bytes && handler)
                handler(zone, kTrackerStateFailed, &error);
    }
}
