/*
 * Turns Bluetooth LE scan reports into ranging reports for the registered regions. Registrations
 * are counted in fRegistered, and the scan runs while that map holds a region and fExceptions is
 * 0. Each scan report goes through updateCache, expireCache and postReports in that order, so what
 * is posted includes the new samples and leaves out stale beacons. Bluetooth power changes set or
 * clear an exception bit, which stops or restarts the scan. The unlocked* helpers take no lock
 * themselves and count on the caller holding mutex().
 */
#include "Daemon/Core/Fence/QJBTLERangeManagerConcrete.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJUuidStrings.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLERSSIRangeCalculator.h"
#include "Daemon/Shared/Bluetooth/QJBTLEBeaconProviderProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cstring>
#include <limits>

using QJBTLERangeManager_Type::kNotificationRanging;
using QJBTLERangeManager_Type::NotificationData;
using QJBTLERangeManager_Type::RangedBeacon;

namespace {
// QJBTLEBeaconProvider_Type::regionMatches with both UUID texts parsed beforehand (none: does not parse).
bool zoneMatches(const QJBTLEBeaconRegion_Type::Region& zone, const std::optional<std::string>& zoneUUID,
                 const QJBTLEBeaconRegion_Type::Region& region,
                 const std::optional<std::string>& regionUUID) {
    using namespace QJBTLEBeaconRegion_Type;
    // A field whose mask bit is clear is a wildcard. A zone that defines UUID and major 5 matches
    // a beacon with that UUID and major 5 whatever its minor is, and a zone with an empty mask
    // matches every beacon. A UUID text that did not parse, on either side, never matches a zone
    // that defines a UUID, not even when both raw texts are equal.
    if ((zone.definitionMask & kDefinesUUID) && (!zoneUUID || !regionUUID || *zoneUUID != *regionUUID))
        return false;
    if ((zone.definitionMask & kDefinesMajor) && zone.major != region.major)
        return false;
    if ((zone.definitionMask & kDefinesMinor) && zone.minor != region.minor)
        return false;
    return true;
}
} // namespace

QJBTLERangeManagerConcrete::CachedBeacon::CachedBeacon() = default;
QJBTLERangeManagerConcrete::CachedBeacon::~CachedBeacon() = default;
// Only moves are declared, so an entry cannot be copied and its calculator, with the sample
// history in it, keeps a single owner.
QJBTLERangeManagerConcrete::CachedBeacon::CachedBeacon(CachedBeacon&&) noexcept = default;
QJBTLERangeManagerConcrete::CachedBeacon&
QJBTLERangeManagerConcrete::CachedBeacon::operator=(CachedBeacon&&) noexcept = default;

void QJBTLERangeManagerConcrete::beaconTrampoline(int, const QJBTLEBeaconProvider_Type::Notification& n,
                                                  const QJBTLEBeaconProvider_Type::NotificationData& data,
                                                  void* context) {
    // The context is the `this` pointer handed to Client::create in the constructor, so the
    // manager must outlive the client.
    auto* self = static_cast<QJBTLERangeManagerConcrete*>(context);
    // The entry object stays in scope until the handler has returned, so it covers the whole call.
    QJNotificationEntry entry("QJBTLERangeManager::onBeaconNotification", *self->universe()->silo(), self);
    self->onBeaconNotification(n, data);
}

void QJBTLERangeManagerConcrete::motionTrampoline(int, const QJMotionState_Type::Notification& n,
                                                  const QJMotionState_Type::NotificationData& data,
                                                  void* context) {
    auto* self = static_cast<QJBTLERangeManagerConcrete*>(context);
    QJNotificationEntry entry("QJBTLERangeManager::onMotionStateNotification", *self->universe()->silo(),
                              self);
    self->onMotionStateNotification(n, data);
}

// Bluetooth power is subscribed to here and stays so while the manager is stopped, because a
// power-on is what lifts the exception and restarts ranging. Scan reports and motion context are
// subscribed to in unlockedStart instead.
QJBTLERangeManagerConcrete::QJBTLERangeManagerConcrete(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJBTLERangeManager(universe) {
    fBeaconClient = QJBTLEBeaconProvider_Type::Client::create(beaconTrampoline, this, universe);
    // The current power state arrives at once: the provider keeps it.
    fBeaconClient->registerForNotification(QJBTLEBeaconProvider_Type::kNotificationBluetoothPower);
    fMotionClient = QJMotionState_Type::Client::create(motionTrampoline, this, universe);
}

QJBTLERangeManagerConcrete::~QJBTLERangeManagerConcrete() = default;

std::shared_ptr<QJBTLEBeaconProviderProtocol> QJBTLERangeManagerConcrete::provider() {
    // The proxy is fetched on first use and kept until shutdown. A null result is not remembered,
    // so the next call asks again, and callers check the pointer before using it.
    if (!fProvider)
        fProvider = universe()->vendor()->proxyForService<QJBTLEBeaconProviderProtocol>(
            QJBTLEBeaconProvider_Type::kServiceName);
    return fProvider;
}

void QJBTLERangeManagerConcrete::shutdown() {
    MutexLock lock(mutex());
    // Stopping comes first because it still needs the provider and both clients, which are let go
    // right after it.
    unlockedStop();
    fMotionClient.reset();
    fBeaconClient.reset();
    fProvider.reset();
    // The index goes before the cache, since its keys are views into strings that the cache's
    // nodes own.
    fCacheIndex.clear();
    fCache.clear();
    fRegistered.clear();
    // From here on onBeaconNotification drops whatever still arrives.
    fEnded = true;
}

bool QJBTLERangeManagerConcrete::registerForNotification(int client, Notification n,
                                                         const MonitoredRegions& regions) {
    MutexLock lock(mutex());
    // The base class goes first, so a refused registration leaves the counts untouched.
    if (!QJBTLERangeManager::registerForNotification(client, n, regions)) {
        QJ_BEACON_FAULT("Unable to register with base-class");
        return false;
    }
    for (const auto& region : regions) {
        // Equal regions share one entry and differ only in its count. Two clients that register
        // the same region give one entry with count 2, so totalRegions in the log is the number of
        // distinct regions. A region listed twice in one request counts twice, and unregistering
        // walks the same list and takes both off again.
        auto [it, added] = fRegistered.try_emplace(Region(region), RegisteredRegion(region));
        (void)added;
        ++it->second.count;
    }
    QJ_BEACON_DEFAULT(
        "{\"msg%{public}.0s\":\"oV: Registered regions for ranging\", \"numRegions\":%{public}zu, "
        "\"totalRegions\":%{public}zu}",
        "", regions.size(), fRegistered.size());
    // While an exception holds, no scan will answer the new client, so it is told at once that its
    // regions are unavailable. The message goes to this client alone, as the others heard it when
    // the exception began. Otherwise the client's first answer comes with the next scan report.
    if (hasException()) {
        for (const auto& region : regions)
            notifyUnavailable(region, client);
    } else {
        unlockedStartIfInterested();
    }
    logPowerEvent("ranging_register", regions);
    return true;
}

bool QJBTLERangeManagerConcrete::unregisterForNotification(int client, Notification n) {
    MutexLock lock(mutex());
    // The regions are copied out of the client's registration before the base class is called at
    // the end, because that list says which counts have to go down.
    MonitoredRegions regions;
    bool found = false;
    if (!isShutdown()) {
        if (auto* registrations = registrationsFor(n)) {
            auto it = registrations->find(client);
            if (it != registrations->end()) {
                regions = it->second;
                found = true;
            }
        }
    }
    if (found) {
        for (const auto& region : regions) {
            auto it = fRegistered.find(region);
            if (it == fRegistered.end())
                continue;
            // The entry goes away with its last registration. With count 2 the first client to
            // leave brings it to 1 and the region stays ranged; the second brings it to 0 and
            // erases it.
            if (--it->second.count <= 0)
                fRegistered.erase(it);
        }
        QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"oV: Unregistered regions from ranging\", "
                          "\"numRegions\":%{public}zu, \"totalRegions\":%{public}zu}",
                          "", regions.size(), fRegistered.size());
        // This runs after the counts are lowered, because it decides by whether fRegistered is
        // empty.
        unlockedStopIfNotInterested();
        logPowerEvent("ranging_unregister", regions);
    } else {
        QJ_BEACON_DEFAULT("#Warning Unable to retrieve registration info for client,%{public}d", client);
    }
    return QJBTLERangeManager::unregisterForNotification(client, n);
}

// Nothing is started here, as no regions are known at this point. The overload that takes regions
// does it once they are counted.
bool QJBTLERangeManagerConcrete::registerForNotificationInternal(Notification) {
    return true;
}

// Drops all regions whatever their counts are. If the last unregistration has already stopped the
// scan, unlockedStop returns at once and the clear finds an empty map.
bool QJBTLERangeManagerConcrete::unregisterForNotificationInternal(Notification) {
    MutexLock lock(mutex());
    QJ_BEACON_DEFAULT("oV: Range manager has lost its last connection");
    unlockedStop();
    fRegistered.clear();
    return true;
}

void QJBTLERangeManagerConcrete::logPowerEvent(const char* key, const MonitoredRegions& regions) {
    // Checked before the descriptions are built, so that work is skipped when power logging is
    // off.
    if (!QJWattlogIsEnabled())
        return;
    std::vector<PVTypeRef> descriptions;
    descriptions.reserve(regions.size());
    for (const auto& region : regions)
        descriptions.push_back(PVString::create(region.description()));
    QJWattlogLogEventDictionary(PVDictionary::create({{key, PVArray::create(std::move(descriptions))}}),
                                "vantaged");
}

// Sends a report with status 1 and no beacons for one region. The region is rebuilt from its four
// identity fields, as postReports does, so clients can match both kinds of report in the same way.
void QJBTLERangeManagerConcrete::notifyUnavailable(const Region& region, int client) {
    NotificationData data;
    data.status = QJBTLERangeManager_Type::kStatusUnavailable;
    data.region = Region(region.proximityUUID, region.major, region.minor, region.definitionMask);
    notifyClientsWithData(kNotificationRanging, data, false, client);
}

// ---- starting and stopping ----

void QJBTLERangeManagerConcrete::unlockedStartIfInterested() {
    QJ_BEACON_DEFAULT("oV: Starting the manager if there's an interest in ranging");
    if (fStarted)
        QJ_BEACON_DEFAULT("oV: The manager is already started");
    else if (!hasException() && !fRegistered.empty())
        unlockedStart();
    else
        QJ_BEACON_DEFAULT("oV: There's no interest in ranging, the manager wont be started");
}

void QJBTLERangeManagerConcrete::unlockedStopIfNotInterested() {
    QJ_BEACON_DEFAULT("oV: Stopping the manager if there's no interest in ranging");
    // An exception stops the scan even while regions are registered. They stay in fRegistered, so
    // unlockedResumeForException can start again without the clients registering anew.
    if (fStarted && (hasException() || fRegistered.empty()))
        unlockedStop();
    else if (fStarted)
        QJ_BEACON_DEFAULT("oV: There's an interest in ranging, the manager wont be stopped");
    else
        QJ_BEACON_DEFAULT("oV:The manager is already stopped");
}

void QJBTLERangeManagerConcrete::unlockedStart() {
    if (fStarted)
        return;
    QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"oV: Starting range manager\", \"totalRegions\":%{public}zu}",
                      "", fRegistered.size());
    // The subscriptions are made before the scan starts, so its first report already finds a
    // listener and the activity used for measuring can come in.
    if (fBeaconClient)
        fBeaconClient->registerForNotification(QJBTLEBeaconProvider_Type::kNotificationProximityDevices);
    if (fMotionClient)
        fMotionClient->registerForNotification(QJMotionState_Type::kNotificationContext);
    if (auto p = provider())
        p->startScan();
    fStarted = true;
}

void QJBTLERangeManagerConcrete::unlockedStop() {
    if (!fStarted)
        return;
    QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"oV: Stopping range manager\", \"totalRegions\":%{public}zu}",
                      "", fRegistered.size());
    // The flag falls before stopScan, so a last flush of the scan is ignored even if it arrives
    // during that call. The cache is left alone: a beacon heard again soon after a restart goes on
    // with its old calculator, and older ones are removed by the next report's expireCache.
    fStarted = false;
    if (auto p = provider())
        p->stopScan();
    if (fMotionClient)
        fMotionClient->unregisterForNotification(QJMotionState_Type::kNotificationContext);
    if (fBeaconClient)
        fBeaconClient->unregisterForNotification(QJBTLEBeaconProvider_Type::kNotificationProximityDevices);
}

void QJBTLERangeManagerConcrete::unlockedSuspendForException(uint32_t exceptions) {
    // A repeated power-off ends here, so clients are not told twice.
    if (fExceptions & exceptions)
        return;
    // Clients are told only on the step from no exception to some exception. With fExceptions 0
    // and exceptions 1, each registered region is reported unavailable, fExceptions becomes 1 and
    // the scan stops. The -1 stands where registerForNotification passes a client's number.
    if (exceptions && !fExceptions) {
        for (const auto& [key, region] : fRegistered)
            notifyUnavailable(region, -1);
    }
    QJ_BEACON_DEFAULT("oV: Adding exception,%{public}#x, to stored exceptions %{public}#x", exceptions,
                      fExceptions);
    fExceptions |= exceptions;
    unlockedStop();
}

void QJBTLERangeManagerConcrete::unlockedResumeForException(uint32_t exceptions) {
    // A power-on while the bit is clear changes nothing, which covers the first power state when
    // Bluetooth is already on.
    if (!(fExceptions & exceptions))
        return;
    QJ_BEACON_DEFAULT("oV: Removing exception,%{public}#x, from stored exceptions %{public}#x.\n", exceptions,
                      fExceptions);
    // Clears just the given bits. Ranging restarts only if none is left, because
    // unlockedStartIfInterested checks hasException again.
    fExceptions &= ~exceptions;
    unlockedStartIfInterested();
}

// ---- notifications ----

void QJBTLERangeManagerConcrete::onBeaconNotification(
    QJBTLEBeaconProvider_Type::Notification n, const QJBTLEBeaconProvider_Type::NotificationData& data) {
    universe()->silo()->assertInside();
    MutexLock lock(mutex());
    if (fEnded)
        return;
    switch (n) {
    case QJBTLEBeaconProvider_Type::kNotificationBluetoothPower:
        QJ_BEACON_DEFAULT("oV: Received Bluetooth LE power,%{public}d", data.bluetoothPowered ? 1 : 0);
        if (data.bluetoothPowered)
            unlockedResumeForException(kRangingExceptionBluetoothOff);
        else
            unlockedSuspendForException(kRangingExceptionBluetoothOff);
        break;
    case QJBTLEBeaconProvider_Type::kNotificationProximityDevices:
        // The provider flushes its scan once more when the scan stops, after this manager stopped ranging
        // (Bluetooth LE went off, or no region is left): reporting it would tell clients that were just
        // told ranging is unavailable that no beacon is near.
        if (!fStarted) {
            QJ_BEACON_DEFAULT("oV: Ignoring proximity scan, the range manager is stopped");
            break;
        }
        QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"oV: Received proximity scan, updating beacon cache with "
                          "devices\", \"samples\":%{public}zu, \"totalCached\":%{public}zu}",
                          "", data.devices.size(), fCache.size());
        updateCache(data.devices);
        expireCache();
        postReports();
        break;
    default:
        break;
    }
}

// For 36 bytes the loop takes words at 0, 8, 16 and 24, and the closing read takes bytes 28 to 35,
// so five words are mixed and bytes 28 to 31 count twice. For exactly 8 bytes the loop does not
// run and the closing read covers them all. The result depends on the machine's byte order, so it
// is for use within the process only.
size_t QJBTLERangeManagerConcrete::IdentifierHash::operator()(std::string_view text) const noexcept {
    // Identifiers are mostly UUID texts of 36 bytes: eight bytes at a time, the last eight overlapping,
    // each word mixed in by a multiply. The cache is bounded, so even colliding identifiers cost a
    // bounded walk.
    const char* bytes = text.data();
    const size_t length = text.size();
    // The length is part of the seed, so texts of different length start from different states,
    // and the + 1 keeps the seed nonzero for an empty text.
    uint64_t hash = 0x9E3779B97F4A7C15ull * (length + 1);
    const auto mix = [&hash](uint64_t word) {
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        // A multiply carries bits only upwards. Folding the high half down lets the low bits
        // depend on the whole word too.
        hash ^= hash >> 32;
    };
    if (length >= 8) {
        uint64_t word;
        for (size_t at = 0; at + 8 < length; at += 8) {
            // memcpy is used because the text need not be aligned for a 64-bit load.
            std::memcpy(&word, bytes + at, 8);
            mix(word);
        }
        std::memcpy(&word, bytes + length - 8, 8);
        mix(word);
    } else {
        // Fewer than 8 bytes are packed into one word: "ab" gives 0x6162. An empty text reads no
        // memory and mixes a zero word.
        uint64_t word = 0;
        for (size_t at = 0; at < length; ++at)
            word = (word << 8) | uint8_t(bytes[at]);
        mix(word);
    }
    return size_t(hash);
}

void QJBTLERangeManagerConcrete::updateCache(
    const std::vector<QJBTLEBeaconProvider_Type::ProximityDevice>& devices) {
    for (const auto& device : devices) {
        auto found = fCacheIndex.find(device.beaconId);
        auto it = found == fCacheIndex.end() ? fCache.end() : found->second;
        if (it == fCache.end()) {
            // Room is made before the new entry goes in, so 256 entries drop to 255 and return to
            // 256. Evicting afterwards could pick the new entry itself, whose lastSeen is still 0.
            if (fCache.size() >= kMaxCachedBeacons)
                evictLeastRecentlySeen();
            QJBTLERSSIRangeCalculator_Type::Config config;
            // The reference power is the first sample's; later advertised values are not used.
            config.txPower = float(device.txPower);
            CachedBeacon entry;
            entry.calculator = std::make_unique<QJBTLERSSIRangeCalculator>(
                config, int16_t(QJPlatformInfo::getBtleRssiOffset()), device.beaconId);
            it = fCache.emplace(device.beaconId, std::move(entry)).first;
            // The view must be of the map's key and not of device.beaconId, which belongs to the
            // caller's report and does not outlive it.
            fCacheIndex.emplace(std::string_view(it->first), it);
            QJ_BEACON_DEFAULT(
                "{\"msg%{public}.0s\":\"oV: Caching new beacon identifier\", "
                "\"identifier\":\"%{private}s\", \"uuid\":\"%{private}s\", \"major\":%{private}u, "
                "\"minor\":%{private}u, \"mask\":%{public}d}",
                "", device.beaconId.c_str(), device.region.proximityUUID.c_str(),
                unsigned(device.region.major), unsigned(device.region.minor), device.region.definitionMask);
        }
        CachedBeacon& entry = it->second;
        // The identity as last advertised; mostly unchanged, so compared before it is copied.
        if (entry.region.definitionMask != device.region.definitionMask ||
            entry.region.major != device.region.major || entry.region.minor != device.region.minor ||
            entry.region.proximityUUID != device.region.proximityUUID) {
            entry.region = device.region;
            // The canonical text must change together with the region, because zoneMatches
            // compares this text and not the region's own.
            entry.canonicalUUID = QJCopyCanonicalUuidString(device.region.proximityUUID);
        }
        entry.pending.push_back({device.rssi, device.channel, device.discovered});
        // lastSeen only moves forward, so a sample that arrives out of order cannot make a beacon
        // look older and expire early.
        if (device.discovered > entry.lastSeen)
            entry.lastSeen = device.discovered;
    }
    // Each calculator takes its beacon's samples in the report's order; a beacon evicted above took its
    // pending samples with it, as its calculator would have.
    for (auto& [identifier, entry] : fCache) {
        if (entry.pending.empty())
            continue;
        entry.calculator->addRSSIs(entry.pending.data(), entry.pending.size());
        // Emptied after each report, so no sample reaches the calculator twice.
        entry.pending.clear();
    }
}

// The index entry is erased first, while the key string its view points to still exists. The
// iterator is invalid once this returns.
void QJBTLERangeManagerConcrete::eraseCached(std::map<std::string, CachedBeacon>::iterator it) {
    fCacheIndex.erase(std::string_view(it->first));
    fCache.erase(it);
}

void QJBTLERangeManagerConcrete::evictLeastRecentlySeen() {
    auto oldest = fCache.end();
    // A walk over the whole cache, at most 256 entries. The comparison is strict, so among equal
    // times the first in identifier order goes: with 12, 9 and 9 it is the first of the two nines.
    for (auto it = fCache.begin(); it != fCache.end(); ++it)
        if (oldest == fCache.end() || it->second.lastSeen < oldest->second.lastSeen)
            oldest = it;
    if (oldest == fCache.end())
        return;
    QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"oV: Beacon cache full, evicting least recently seen\", "
                      "\"identifier\":\"%{private}s\", \"lastSeen\":%{public}.3f}",
                      "", oldest->first.c_str(), oldest->second.lastSeen);
    eraseCached(oldest);
}

void QJBTLERangeManagerConcrete::expireCache() {
    // With the clock at 100 the limit is 90: a beacon last seen at 89.9 is removed and one seen at
    // exactly 90 stays. This runs only when a scan report is handled, so old entries can remain
    // while no reports come.
    const double limit = PVAbsoluteTimeGetCurrent() - kBeaconExpiry;
    size_t expired = 0;
    for (auto it = fCache.begin(); it != fCache.end();) {
        if (it->second.lastSeen < limit) {
            // The iterator steps on before the erase, because erasing its node would leave it
            // nothing to advance from.
            eraseCached(it++);
            ++expired;
        } else {
            ++it;
        }
    }
    if (expired)
        QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"oV: Removed expired beacons\", \"numExpired\":%{public}zu, "
                          "\"totalCached\":%{public}zu}",
                          "", expired, fCache.size());
}

// Sends one report for each registered region even if no beacon matched; the empty list is how
// clients learn that none is near. A beacon that matches two regions is measured and listed in
// both reports.
void QJBTLERangeManagerConcrete::postReports() {
    // Taken once, so all reports of this round are measured against the same moment.
    const double now = PVAbsoluteTimeGetCurrent();
    for (const auto& [key, registered] : fRegistered) {
        NotificationData report;
        report.status = QJBTLERangeManager_Type::kStatusRanged;
        report.region =
            Region(registered.proximityUUID, registered.major, registered.minor, registered.definitionMask);
        // The cache size is the most that can match, so the vector never grows during the loop and
        // no beacon already placed has to be moved.
        report.beacons.reserve(fCache.size());
        const std::optional<std::string> zoneUUID = QJCopyCanonicalUuidString(registered.proximityUUID);
        for (auto& [identifier, entry] : fCache) {
            if (!zoneMatches(registered, zoneUUID, entry.region, entry.canonicalUUID))
                continue;
            // Made in place: a region's copy is its only move, so a beacon moved in would copy its UUID.
            RangedBeacon& beacon = report.beacons.emplace_back();
            beacon.region = entry.region;
            QJBTLERSSIRangeCalculator_Type::RangeMeasurement measurement;
            // When the calculator has no measurement, the beacon is still listed, with proximity
            // 0, accuracy -1 and rssi 0: it was heard but could not be ranged.
            if (entry.calculator->getRangeMeasurement(fActivity, now, measurement, entry.region.proximityUUID,
                                                      entry.region.major, entry.region.minor)) {
                beacon.proximity = measurement.proximity;
                beacon.accuracy = measurement.accuracy;
                beacon.rssi = measurement.rssi;
                beacon.rssiSamples = std::move(measurement.rssiSamples);
            }
        }
        QJ_BEACON_DEFAULT(
            "oV: Notifying region proximityUUID,'%{private}s', major,%{private}d, minor,%{private}d, "
            "mask,%{public}d with beacons,%{public}zu",
            registered.proximityUUID.c_str(), int(registered.major), int(registered.minor),
            registered.definitionMask, report.beacons.size());
        // The report is given away here, so its beacon count is logged before this call.
        notifyClientsWithMovedData(kNotificationRanging, std::move(report));
    }
}

void QJBTLERangeManagerConcrete::onMotionStateNotification(QJMotionState_Type::Notification n,
                                                           const QJMotionState_Type::NotificationData& data) {
    universe()->silo()->assertInside();
    MutexLock lock(mutex());
    if (n == QJMotionState_Type::kNotificationContext) {
        // Kept for the next postReports, which passes it to each calculator. It outlives a stop,
        // so after a restart the last known activity is used until a new one arrives.
        fActivity = data;
        QJ_BEACON_DEFAULT("oV: Received activity update of activity,%{private}d", int(data.type));
    } else if (n == QJMotionState_Type::kNotificationMovementCoarse ||
               n == QJMotionState_Type::kNotificationContextSpectator) {
        QJ_BEACON_DEFAULT("#Warning Unexpected notification %{public}d", int(n));
    } else {
        QJ_BEACON_DEFAULT("#Warning Unhandled notification %{public}d", int(n));
    }
}

// ---- state ----

bool QJBTLERangeManagerConcrete::isStarted() {
    MutexLock lock(mutex());
    return fStarted;
}

uint32_t QJBTLERangeManagerConcrete::exceptions() {
    MutexLock lock(mutex());
    return fExceptions;
}

size_t QJBTLERangeManagerConcrete::cachedBeaconCount() {
    MutexLock lock(mutex());
    return fCache.size();
}

bool QJBTLERangeManagerConcrete::isCached(const std::string& beaconId) {
    MutexLock lock(mutex());
    return fCache.count(beaconId) != 0;
}

// Counts registrations and not scans or beacons: two clients with the same region give 2.
int32_t QJBTLERangeManagerConcrete::registrationCount(const Region& region) {
    MutexLock lock(mutex());
    auto it = fRegistered.find(region);
    return it == fRegistered.end() ? 0 : it->second.count;
}

size_t QJBTLERangeManagerConcrete::registeredRegionCount() {
    MutexLock lock(mutex());
    return fRegistered.size();
}
