// QJWifiService: scanning. Requests become options dictionaries for the manager, wait in a queue of at
// most 7, and are handed over one at a time from the scanning queue; results are filtered into access
// points and published as Scan, ScanError and ScanErrorBusy.
#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/WifiService/QJWifiService.h"
#include "Daemon/Shared/WifiService/QJWifiServiceLog.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLogPeerCarry.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <set>

namespace {

// At this many waiting requests startScan stops queueing: an eighth is logged as maxed and
// dropped, yet the call still returns true, so a true result does not promise a scan.
constexpr size_t kMaxPendingScans = 7;
// Seconds after fLastScanStartTime during which a scan counts as still running and the next one is
// held back. The same limit decides when the manager call in performPendingScans is logged as
// having blocked.
constexpr double kScanInFlightWindow = 3.0;
// Seconds for which startScan turns requests away after the manager has refused a scan. A busy
// answer does not start this wait.
constexpr double kScanCoolOff = 10.0;

// Each channel list ends in -1, which is how createScanOptions finds its end. A list without it
// would be read past its last element.
const int32_t kChannels2GhzSet1[] = {1, 6, 11, -1};
const int32_t kChannels2GhzSet2[] = {2, 3, 4, 5, 7, 8, 9, 10, 12, 13, -1};
const int32_t kChannels5GhzSet1[] = {36, 40, 44, 48, 52, 56, 60, 64, -1};
const int32_t kChannels5GhzSet2[] = {100, 104, 108, 112, 116, 120, 124, -1};
const int32_t kChannels5GhzSet3[] = {128, 132, 136, 140, 149, 153, 157, 161, 165, -1};
const int32_t kChannelsAll2Ghz[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, -1};

} // namespace

// Builds a new dictionary on each call, so the stored sets made from it share nothing. The channel
// list is passed as a bare pointer and must end in -1. A null list, or one that starts with -1,
// leaves SCAN_CHANNELS out altogether instead of storing an empty array.
PVMutableDictionaryRef QJWifiService::createScanOptions(int32_t numScans, int32_t scanMode, int32_t phyMode,
                                                        const int32_t* channels, int64_t dwellTimeMs,
                                                        int64_t maxAgeS, bool lowPriority) {
    auto options = PVMutableDictionary::create();
    options->setValue("SCAN_MERGE", PVBoolean::create(false));
    options->setValue("SCAN_TRIM_RESULTS", PVBoolean::create(true));
    options->setValue("SCAN_PHY_MODE", PVNumber::createSInt32(phyMode));
    options->setValue("SCAN_TYPE", PVNumber::createSInt32(scanMode));
    options->setValue("SCAN_DWELL_TIME", PVNumber::createSInt32(static_cast<int32_t>(dwellTimeMs)));
    options->setValue("SCAN_NUM_SCANS", PVNumber::createSInt32(numScans));
    options->setValue("SCAN_MAXAGE", PVNumber::createSInt32(static_cast<int32_t>(maxAgeS)));
    options->setValue("SCAN_LOW_PRIORITY", PVBoolean::create(lowPriority));
    if (channels && channels[0] != -1) {
        std::vector<PVTypeRef> list;
        // For {1, 6, 11, -1} this makes three entries, for channels 1, 6 and 11; the -1 ends the
        // walk and is not stored.
        for (const int32_t* c = channels; *c != -1; ++c) {
            list.push_back(PVDictionary::create(
                {{"CHANNEL", PVNumber::createSInt32(*c)}, {"CHANNEL_FLAGS", PVNumber::createSInt32(0)}}));
        }
        options->setValue("SCAN_CHANNELS", PVArray::create(std::move(list)));
    }
    return options;
}

// Builds the stored dictionary for each predefined type from the settings. These are not read
// again when a scan is requested, so a changed setting takes effect only when this runs again.
void QJWifiService::createScanOptions() {
    int iterations = 1;
    long long dwell = 110;
    auto settings = QJDaemonSettings::instance();
    settings->getExact("WifiScanIterations", iterations);
    settings->getExact("WifiScanDwellTime", dwell);
    WIFI_INFO("wifi scan iterations %d dwell time is %lldms", iterations, dwell);
    // "WifiMaxAge" is a setting: a bound, so a value past 64 bits is the largest one.
    const int64_t maxAge = PVSaturateToInteger<int64_t>(fWifiMaxAge);
    // The three 5 GHz sets use a fixed dwell time of 50, a maximum age of 2 and low priority.
    // WifiScanDwellTime does not reach them, while WifiScanIterations does.
    fScanOptionsHarvest5GhzSet1 = createScanOptions(iterations, 1, 30, kChannels5GhzSet1, 50, 2, true);
    fScanOptionsHarvest5GhzSet2 = createScanOptions(iterations, 1, 30, kChannels5GhzSet2, 50, 2, true);
    fScanOptionsHarvest5GhzSet3 = createScanOptions(iterations, 1, 30, kChannels5GhzSet3, 50, 2, true);
    fScanOptionsHarvest2GhzSet1 = createScanOptions(iterations, 1, 14, kChannels2GhzSet1, dwell, 0, false);
    fScanOptionsHarvest2GhzSet2 = createScanOptions(iterations, 1, 14, kChannels2GhzSet2, dwell, 0, false);
    // Covers the same channels as stage 1 but with the fixed dwell time of 50 in place of the
    // configured one.
    fScanOptionsFast = createScanOptions(iterations, 1, 14, kChannels2GhzSet1, 50, 0, false);
    fScanOptionsStage1 = createScanOptions(iterations, 1, 14, kChannels2GhzSet1, dwell, 0, false);
    fScanOptionsStage2 = createScanOptions(iterations, 1, 14, kChannels2GhzSet2, dwell, 0, false);
    fScanOptionsNormal = createScanOptions(iterations, 1, 14, kChannelsAll2Ghz, dwell, 0, false);
    // Differs from the normal options only in its maximum age, which comes from fWifiMaxAge where
    // the normal scan passes 0.
    fScanOptionsCached = createScanOptions(iterations, 1, 14, kChannelsAll2Ghz, dwell, maxAge, false);
    fScanOptionsLowPriority = createScanOptions(iterations, 1, 14, kChannelsAll2Ghz, dwell, 0, true);
    // The channel options depend on the current association and not on settings. Until
    // createScanOptionsChannel fills them again, kScanTypeChannel falls back to the normal
    // options.
    fScanOptionsChannel.reset();
}

// Rebuilds the single-channel options from the network associated at this moment and remembers
// that access point in fAssociatedAccessPoint, which the result filter and the result log compare
// against. It has to run again after the association changes, or both keep describing the earlier
// network. Like the other methods that take both locks, it takes mutex() before
// fInternalStateMutex.
void QJWifiService::createScanOptionsChannel() {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    AccessPoint refreshed = AccessPoint::Uninitialized;
    queryAssociatedNetwork(refreshed);
    fScanOptionsChannel.reset();
    AccessPoint ap = AccessPoint::Uninitialized;
    if (getAssociatedNetwork(ap)) {
        // A channel of -1 would be taken for the end of the list below, and the options would then
        // carry no channel restriction at all.
        PV_ASSERT(ap.channel() != -1);
        WIFI_INFO("currently associated on channel %d; setting up kScanTypeChannel accordingly", ap.fChannel);
        // On channel 6 the list is {6, -1}, so the scan is limited to that one channel.
        const int32_t channels[] = {ap.fChannel, -1};
        fScanOptionsChannel = createScanOptions(1, 1, 14, channels, 110, 0, false);
        fAssociatedAccessPoint = ap;
    } else {
        WIFI_INFO("cannot determine currently associated channel; no kScanTypeChannel available");
        fAssociatedAccessPoint = AccessPoint::Uninitialized;
    }
}

// Hands out the stored dictionary itself for a predefined type, so whatever a caller writes into
// it stays there for the next user of that type. Callers must hold fInternalStateMutex and must
// copy the dictionary before letting go of the lock. The result can be null and has to be checked.
PVMutableDictionaryRef QJWifiService::toWifiDeviceOptions(Type::ScanType type) {
    switch (type) {
    case Type::kScanTypeHarvest2GhzSet1:
        return fScanOptionsHarvest2GhzSet1;
    case Type::kScanTypeHarvest2GhzSet2:
        return fScanOptionsHarvest2GhzSet2;
    case Type::kScanTypeHarvest5GhzSet1:
        return fScanOptionsHarvest5GhzSet1;
    case Type::kScanTypeHarvest5GhzSet2:
        return fScanOptionsHarvest5GhzSet2;
    case Type::kScanTypeHarvest5GhzSet3:
        return fScanOptionsHarvest5GhzSet3;
    case Type::kScanTypeCached:
        return fScanOptionsCached;
    case Type::kScanTypeLowPriority:
        return fScanOptionsLowPriority;
    case Type::kScanTypeChannel:
        // Without a known association there is no single channel to scan, so the request widens to
        // the normal list of 2.4 GHz channels instead of failing.
        return fScanOptionsChannel ? fScanOptionsChannel : fScanOptionsNormal;
    case Type::kScanTypeFast:
        return fScanOptionsFast;
    case Type::kScanTypeStage1:
        return fScanOptionsStage1;
    case Type::kScanTypeStage2:
        return fScanOptionsStage2;
    case Type::kScanTypeNormal:
        return fScanOptionsNormal;
    case Type::kScanTypeCustomScanParameters:
        PV_ASSERT(!"No predefined scan options exist for this type. Call "
                   "toWifiDeviceOptions(const QJWifiService_Type::ScanParameters&) instead");
        return nullptr;
    default:
        if (static_cast<int>(type) == 13 || static_cast<int>(type) == -1)
            PV_ASSERT(!"Attempting to scan with an invalid scan type");
        return nullptr;
    }
}

// A predefined type gets its stored dictionary, and the other values held in the parameters are
// not looked at here. Custom parameters get a fresh dictionary. Their channel vector must carry
// its own closing -1, because only its data pointer is passed on, without a length.
PVMutableDictionaryRef QJWifiService::toWifiDeviceOptions(const Type::ScanParameters& p) {
    if (p.getScanType() != Type::kScanTypeCustomScanParameters)
        return toWifiDeviceOptions(p.getScanType());
    return createScanOptions(p.getNumScans(), p.getWifiScanType(), p.getPhyMode(), p.getChannels().data(),
                             p.getDwellTime(), p.getMaxAge(), p.isLowPriority());
}

// Turns a predefined type into parameters by writing the requested mode and priority into the
// stored dictionary and reading the whole back. Missing options, or a std::logic_error thrown
// while reading them, give an empty result, which startScan reports as false.
std::optional<QJWifiService_Type::ScanParameters>
QJWifiService::toWifiScanParameters(Type::ScanType type, int32_t scanMode,
                                    Type::ScanParameters::Priority priority) {
    PVMutableDictionaryRef options = toWifiDeviceOptions(type);
    if (!options) {
        WIFI_INFO("Got null wifi device options for scan type %d", static_cast<int>(type));
        return std::nullopt;
    }
    // These two writes land in the stored dictionary and outlast this call. That is why
    // performPendingScans sets both keys again from the request it is about to run.
    options->setValue("SCAN_TYPE", PVNumber::createSInt32(scanMode));
    options->setValue("SCAN_LOW_PRIORITY", PVBoolean::create(priority));
    try {
        return Type::ScanParameters::fromDictionary(type, options);
    } catch (const std::logic_error&) {
        return std::nullopt;
    }
}

// Converts the type and passes it to the overload that takes parameters. That overload takes the
// same two locks again while they are held here, so both mutexes must allow the owning thread to
// lock them repeatedly. A type of -1 becomes 255 as a uint8_t, fails the range test and returns
// false.
bool QJWifiService::startScan(Type::ScanType type, bool lowPriority, bool passive) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    std::optional<Type::ScanParameters> parameters;
    // A type from a client is outside input: only the predefined types 0 to 11 convert.
    if (static_cast<uint8_t>(type) < Type::kScanTypeCustomScanParameters)
        parameters = toWifiScanParameters(type, passive ? 2 : 1, lowPriority);
    if (!parameters) {
        WIFI_INFO("Unable to convert type: %d, isLowPriority: %d, isPassiveScan: %d to scan parameters. Not "
                  "attempting to scan",
                  static_cast<int>(type), lowPriority, passive);
        return false;
    }
    return startScan(*parameters);
}

// Checks the request, queues it and wakes the scanning queue; it does not call the manager to
// scan. False means the request was turned away by a check. True means only that it passed them,
// and the outcome arrives later as a notification.
bool QJWifiService::startScan(Type::ScanParameters parameters) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (std::string why = parameters.validationError(); !why.empty()) {
        WIFI_ERROR("WifiScan, skip, invalid parameters, %{public}s, type, %{public}d", why.c_str(),
                   static_cast<int>(parameters.getScanType()));
        return false;
    }
    if (!fWifiDevice) {
        WIFI_INFO("WifiScan, skip, null device, #KvCheck");
        return false;
    }
    if (!fDpcSource) {
        WIFI_INFO("WifiScan, skip, null dpc, #KvCheck");
        return false;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    const Type::ScanType type = parameters.getScanType();
    // After a refusal at time 100, a request at 104 is 4 s old and is turned away, while one at
    // 110 gets through because the comparison is strict. A successful or busy completion moves
    // fLastScanErrorTime far into the past, which ends the wait early.
    if (now - fLastScanErrorTime < kScanCoolOff) {
        WIFI_INFO("WifiScan, skip, cooloff, type, %{public}d, since, %{public}.1lf, error, %{public}d",
                  static_cast<int>(type), now - fLastScanErrorTime, fLastScanError);
        return false;
    }
    // Counted after the checks but before the queue limit, so the statistics include requests that
    // are then dropped because the queue is full.
    fScanStats.incrementScan(type);
    WIFI_INFO(
        "WIFI_SCAN: startScan, type, %d, %s, isLowPriorityScan, %d, isPassiveScan, %d, pendingScans, %lu",
        static_cast<int>(type), Type::scanTypeToString(type), parameters.isLowPriority(),
        parameters.isPassive(), static_cast<unsigned long>(fPendingScans.size()));
    if (QJWattlogIsEnabled()) {
        QJWattlogLogEventDictionary(
            PVDictionary::create({{"scan", PVString::create(Type::scanTypeToString(type))},
                                  {"low_priority", PVBoolean::create(parameters.isLowPriority())},
                                  {"passive", PVBoolean::create(parameters.isPassive())}}),
            "vantaged");
    }
    if (fPendingScans.size() < kMaxPendingScans) {
        // The override is applied on entry to the queue, to this request's own copy of the
        // parameters. Requests already waiting keep the mode they were queued with.
        if (fPassiveScansOnly) {
            WIFI_INFO("override scan, passive scans only...");
            parameters.setWifiScanType(2);
        }
        // The log peer is stored with the request because the scan is started later, from another
        // context, where the requester is no longer the current peer.
        fPendingScans.push_back({parameters, PVLogPeerForNextHop()});
    } else {
        WIFI_INFO("WifiScan, misc, maxed, %{public}ld", static_cast<long>(fPendingScans.size()));
    }
    // With a scan started at 50.0, a request at 52.5 only waits in the queue, and the completion
    // handler signals for it. At 53.5 the window has passed and the request signals by itself, so
    // a completion that never comes does not block the queue for good. A finished scan sets the
    // start time to 0, which opens this test at once.
    if (now - fLastScanStartTime <= kScanInFlightWindow) {
        WIFI_INFO("WifiScan, misc, inprogress, last, %{public}.1f, interval, %{public}.1f",
                  fLastScanStartTime, kScanInFlightWindow);
    } else {
        registerScanUpdateCallback(true);
        signalDpc();
    }
    return true;
}

// Switches the manager's scan update callback on, or off by registering a null one. It reads
// fWifiDevice without locking, so callers must hold fInternalStateMutex. performPendingScans
// switches it off before its own scan, and the completion or the failure path switches it back on.
void QJWifiService::registerScanUpdateCallback(bool on) {
    if (!fWifiDevice)
        return;
    if (on)
        WiFiDeviceClientRegisterScanUpdateCallback(fWifiDevice, QJWifiServiceScanUpdateCallback(), 1, this);
    else
        WiFiDeviceClientRegisterScanUpdateCallback(fWifiDevice, nullptr, 1, reinterpret_cast<void*>(-1));
}

// Hands over at most one scan per run; the loop goes round again only when a request has no
// options or the manager rejects it. It locks by hand because the mutex has to be released in the
// middle of the loop, so each return must unlock first. It never takes mutex() on its own thread
// while holding the internal lock.
void QJWifiService::performPendingScans() {
    fInternalStateMutex.lock();
    if (!fDpcSource || !fWifiDevice) {
        if (!fDpcSource)
            WIFI_WARNING("#Warning fDpcSource is NULL - shutting down?");
        if (!fWifiDevice)
            WIFI_WARNING("#Warning no wifi interface available");
        fInternalStateMutex.unlock();
        return;
    }
    const double begin = PVAbsoluteTimeGetCurrent();
    // A signal may arrive while a scan is running. Returning here loses nothing: the requests stay
    // queued, and the completion signals again.
    if (begin - fLastScanStartTime <= kScanInFlightWindow) {
        WIFI_INFO("scan in progress - not processing queued requests yet");
        fInternalStateMutex.unlock();
        return;
    }
    WIFI_INFO("WifiScan, perform, size, %{public}lu", static_cast<unsigned long>(fPendingScans.size()));
    while (!fPendingScans.empty()) {
        // Peer and parameters are copied out before pop_front destroys the entry.
        const std::optional<PVLogPeer> peer = fPendingScans.front().peer;
        Type::ScanParameters request = fPendingScans.front().parameters;
        fPendingScans.pop_front();
        PVMutableDictionaryRef options = toWifiDeviceOptions(request);
        const Type::ScanType type = request.getScanType();
        WIFI_INFO(
            "WIFI_LOC: executing scan, type, %d, %s, isLowPriorityScan, %d, isPassiveScan, %d, options?, %d",
            static_cast<int>(type), Type::scanTypeToString(type), request.isLowPriority(),
            request.isPassive(), options != nullptr);
        // A request that yields no options is dropped, and the next one gets its turn in the same
        // run.
        if (!options)
            continue;
        // The stored dictionary may have been rewritten by a later startScan of the same type. If
        // an active and then a passive scan of one type are queued, it says passive by the time
        // the first runs, so mode and priority are taken from the request again.
        options->setValue("SCAN_LOW_PRIORITY", PVBoolean::create(request.isLowPriority()));
        options->setValue("SCAN_TYPE", PVNumber::createSInt32(request.isPassive() ? 2 : 1));
        // A local reference keeps the device alive through the call below, during which the mutex
        // is free and fWifiDevice may be replaced.
        WiFiDeviceClientRef device = fWifiDevice;
        // A copy is needed because another startScan can write to the stored dictionary as soon as
        // the mutex is released.
        PVDictionaryRef frozen = PVDictionary::createCopy(*options);
        // The completion does not say which scan it belongs to, so handleScanCompletion takes the
        // type from this one field.
        fScanTypeInFlight = type;
        // In flight before the call: the manager may answer before the call returns, and its completion
        // must find the scan in flight and leave the service idle (scan updates heard, next scan free).
        if (fScanReplyPending)
            WIFI_INFO("WifiMgr, Requesting scan with pending scan reply, #CloneMe");
        fScanReplyPending = true;
        fScanDevice = device;
        fScanPeer = peer;
        // Kept so that a rejected scan can put the old start time back. Otherwise the failed
        // attempt would count as a running scan for 3 s and hold up new requests.
        const double previousStartTime = fLastScanStartTime;
        fLastScanStartTime = begin;
        registerScanUpdateCallback(false);
        // The manager call can block, and its completion needs this same mutex. Holding it here
        // would stall clients, and could deadlock if the answer came on another thread while the
        // call waited for it.
        fInternalStateMutex.unlock();
        const double callStart = PVAbsoluteTimeGetCurrent();
        int error = 0;
        // The stored peer is used only when there is no current one; a peer already in force on
        // this thread is left as it is.
        PVLogRunForPeer(PVLogCurrentPeer() ? std::nullopt : peer, [&] {
            error = WiFiDeviceClientScanAsync(device, frozen, QJWifiServiceScanCallback(), this);
        });
        const double callTime = PVAbsoluteTimeGetCurrent() - callStart;
        fInternalStateMutex.lock();
        if (callTime >= kScanInFlightWindow)
            WIFI_WARNING("#Warning WIFI: ScanAsync blocked for, %.1lf", callTime);
        if (error != 0) {
            WIFI_WARNING("#Warning asynchronous scan type %d %s failed (%lu requests left) - error %d, "
                         "scanWaitInterval, %.3lf",
                         static_cast<int>(type), Type::scanTypeToString(type),
                         static_cast<unsigned long>(fPendingScans.size()), error, callTime);
            // The earlier results are thrown away along with their time and type, so getScanResult
            // does not pass off an old list as the outcome of the failed request.
            fScanResults.clear();
            fScanResultsTime = 0;
            fLastScanType = Type::kScanTypeNone;
            // Not started: back to how the request found the service.
            fLastScanStartTime = previousStartTime;
            fScanDevice.reset();
            fScanPeer.reset();
            registerScanUpdateCallback(true);
            std::weak_ptr<bool> alive = fAlive;
            // Notifying clients is done under mutex(), which the other methods lock before
            // fInternalStateMutex. Taking it here, with the internal lock held, would reverse that
            // order and risk a deadlock, so the notification is posted to the silo. The weak
            // pointer lets the block return without touching the service if it has been destroyed
            // by then.
            universe()->silo()->async([this, alive] {
                if (!alive.lock())
                    return;
                MutexLock lock(mutex());
                MutexLock internal(fInternalStateMutex);
                notifyClientsWithData(Type::kNotificationScanError, Type::NotificationData{}, false);
            });
            // A rejected scan produces no completion to signal for the rest of the queue, so the
            // next request is tried right away. With three queued and the first rejected, the
            // second starts and the third waits.
            continue;
        }
        WIFI_INFO("asynchronous scan type %d %s in progress (%lu requests left), scanWaitInterval, %.3lf",
                  static_cast<int>(type), Type::scanTypeToString(type),
                  static_cast<unsigned long>(fPendingScans.size()), callTime);
        if (!fWifiDevice)
            WIFI_INFO("WifiService, performPendingScans, fWifiDevice NULL");
        // One scan is now in flight; its completion signals for whatever is still queued.
        break;
    }
    fInternalStateMutex.unlock();
}

// Restores the requester's log peer around the completion. The peer must be read first, because
// handleScanCompletion clears it. The internal lock is released again before that call, since the
// handler has to take mutex() ahead of it.
void QJWifiService::onWiFiDeviceClientScanCallback(const WiFiNetworkListRef& networks, int error) {
    std::optional<PVLogPeer> requester;
    if (!PVLogCurrentPeer()) {
        MutexLock internal(fInternalStateMutex);
        requester = fScanPeer;
    }
    PVLogRunForPeer(requester, [&] { handleScanCompletion(networks, error); });
}

// Ends the scan in flight: stores the results or clears them, updates error state and statistics,
// tells the clients, and then lets the queue move on. A completion that arrives with no reply
// pending is logged and still handled in full.
void QJWifiService::handleScanCompletion(const WiFiNetworkListRef& networks, int error) {
    const QJWifiServiceActivity activity(QJWifiServiceLog::general(), "onWiFiDeviceClientScanCallback");
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    const Type::ScanType type = fScanTypeInFlight;
    if (!fScanReplyPending)
        WIFI_INFO("WifiMgr, Multiple scan callbacks, #CloneMe");
    fScanReplyPending = false;
    fScanDevice.reset();
    fScanPeer.reset();
    AccessPoint associated = AccessPoint::Uninitialized;
    const bool haveAssociated = getAssociatedNetwork(associated);
    const double now = PVAbsoluteTimeGetCurrent();
    // Both conditions are needed: a null list with error 0 is handled as a failure too.
    if (networks && error == 0) {
        WIFI_INFO("WifiMgr, onWiFiDeviceClientScanCallback, %{public}lu",
                  static_cast<unsigned long>(networks->size()));
        fLastScanType = type;
        fScanResultsTime = now;
        fScanResults.clear();
        fLastScanError = 0;
        // Puts the error time far in the past, so a refusal remembered from before no longer holds
        // back new requests.
        fLastScanErrorTime = -kPVAbsoluteTimeIntervalSince1970;
        const bool associatedNow = isAssociated();
        if (associatedNow != haveAssociated) {
            // A platform race can leave the two views apart for a moment: the scan goes on without it.
            WIFI_FAULT(
                "Inconsisted association state, isAssociated, %{public}d, associatedNetwork, %{public}d",
                associatedNow, haveAssociated);
        } else if (associatedNow) {
            WIFI_INFO("currently associated to %{private}s; adding to scan results, channel, %d, rssi, %d",
                      associated.fMac.toShortString().c_str(), associated.fChannel, associated.fRssi);
            // The associated access point goes in first. addAccessPoints treats entries already in
            // the list as seen, so this one is kept and the scan's own entry for the same address
            // is not added a second time.
            fScanResults.push_back(associated);
        }
        addAccessPoints(networks, fWifiMaxAge, fScanResults, "scan");
        WIFI_INFO("asynchronous scan type %d %s completed - %lu results (%.3fs scan time), max age, %.3f",
                  static_cast<int>(type), Type::scanTypeToString(type),
                  static_cast<unsigned long>(fScanResults.size()), fScanResultsTime - fLastScanStartTime,
                  fWifiMaxAge);
        // Zero means no scan is running. It is set after the log line above, which needs the start
        // time for the scan duration, and before the signal at the end, which performPendingScans
        // would otherwise ignore while inside the 3 s window.
        fLastScanStartTime = 0;
        ++fScanStats.numOfReceivedScans;
        logWifiScanResult(fScanResults, type, false);
        Type::NotificationData data;
        data.scanType = type;
        // Sent once the results, their time and their type are all in place, so a client that
        // reads them in response sees this scan. An empty result list is announced as well.
        notifyClientsWithData(Type::kNotificationScan, data, true);
    } else {
        const bool busy = error == kWiFiErrorBusy;
        WIFI_INFO(
            "WifiMgr, onWiFiDeviceClientScanCallback, invalid, %{public}d, scanResult, %{public}p, busy, "
            "%{public}d",
            error, networks.get(), busy);
        fScanResultsTime = 0;
        fLastScanType = Type::kScanTypeNone;
        fScanResults.clear();
        fLastScanStartTime = 0;
        if (busy) {
            fLastScanError = kWiFiErrorBusy;
            // A busy answer is remembered as the last error but with a time far in the past, so
            // clients may ask again without the 10 s wait.
            fLastScanErrorTime = -kPVAbsoluteTimeIntervalSince1970;
            // A negative value means no busy period has been recorded. Later busy answers leave
            // the recorded start alone: if the first came at 200 and another at 205, the second
            // logs a delay of 5.000 s.
            if (fScanBusySince < 0) {
                WIFI_INFO("recording busy start time as now");
                fScanBusySince = now;
            }
            // Both branches only write to the log. No channel scan is started from here; that is
            // left to whoever receives the busy notification.
            if (haveAssociated) {
                WIFI_INFO(
                    "#Notice received EBUSY, try kScanTypeChannel, channel, %{public}d, rssi %{public}d, "
                    "delayed %{public}.3fs",
                    associated.fChannel, associated.fRssi, now - fScanBusySince);
            } else {
                WIFI_INFO("#Notice received EBUSY, but not associated, can't issue kScanTypeChannel, delayed "
                          "%{public}.3fs",
                          now - fScanBusySince);
            }
            ++fScanStats.numOfScanBusies;
            Type::NotificationData data;
            data.scanType = type;
            notifyClientsWithData(Type::kNotificationScanErrorBusy, data, false);
        } else {
            notifyClientsWithData(Type::kNotificationScanError, Type::NotificationData{}, false);
            // Of the failures, only a refusal starts the cool-off. Other errors leave the previous
            // error and its time unchanged.
            if (error == kWiFiErrorRefused) {
                fLastScanError = kWiFiErrorRefused;
                fLastScanErrorTime = now;
            }
            ++fScanStats.numOfScanErrors;
        }
    }
    // performPendingScans switched the update callback off for its own scan, so it must come back
    // on after success and failure alike.
    if (fWifiDevice)
        registerScanUpdateCallback(true);
    else
        WIFI_INFO("WifiService, scan callback, fWifiDevice NULL");
    if (!fPendingScans.empty())
        signalDpc();
}

// Ends a scan whose device is being let go, since its completion can no longer be counted on. It
// takes no lock although it changes the state that handleScanCompletion guards with both mutexes,
// so the caller must hold them. It must also run while fWifiDevice still refers to the old device,
// or the comparison fails and nothing is done.
void QJWifiService::abandonScanOfReleasedDevice() {
    // fScanDevice is a weak reference to the device the scan was started on. If it has expired or
    // names another device, the pending scan is not this device's and is left alone.
    if (!fScanReplyPending || !fWifiDevice || fScanDevice.lock() != fWifiDevice)
        return;
    const Type::ScanType type = fScanTypeInFlight;
    WIFI_WARNING("#Warning WifiMgr, scan type %d %s lost with the released device (%lu requests left)",
                 static_cast<int>(type), Type::scanTypeToString(type),
                 static_cast<unsigned long>(fPendingScans.size()));
    // As a failed completion: its clients hear ScanError, and the requests behind it need not wait for a
    // request more than 3 s later.
    fScanReplyPending = false;
    fScanDevice.reset();
    fScanPeer.reset();
    fScanResults.clear();
    fScanResultsTime = 0;
    fLastScanType = Type::kScanTypeNone;
    fLastScanStartTime = 0;
    notifyClientsWithData(Type::kNotificationScanError, Type::NotificationData{}, false);
    ++fScanStats.numOfScanErrors;
    if (!fPendingScans.empty())
        signalDpc();
}

// Takes in results of a scan this service did not request. It leaves the in-flight fields and the
// start time alone, because a scan of its own may be running at the same time. An error or a null
// list returns before anything is changed, so the earlier results survive.
void QJWifiService::onWiFiDeviceClientScanCacheCallback(const PVDictionaryRef& info,
                                                        const WiFiNetworkListRef& networks, int error) {
    const QJWifiServiceActivity activity(QJWifiServiceLog::general(), "onWiFiDeviceClientScanCacheCallback");
    if (error != 0 || !networks) {
        WIFI_INFO("WifiMgr, error, cache callback, %{public}d, %{public}p", error, networks.get());
        return;
    }
    WIFI_INFO("WifiMgr, onWiFiDeviceClientScanCacheCallback, %{public}lu",
              static_cast<unsigned long>(networks->size()));
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    // The manager's description of the other scan, privately: it may name networks and addresses.
    if (info)
        QJNameValuePair(info).printCSVPrivate("scanResults");
    // No startScan call counted this scan, so it is entered here both as a scan and as a received
    // result, which keeps the two totals comparable.
    fScanStats.incrementScan(Type::kScanTypeCached);
    ++fScanStats.numOfReceivedScans;
    fLastScanType = Type::kScanTypeCached;
    fScanResultsTime = PVAbsoluteTimeGetCurrent();
    fScanResults.clear();
    AccessPoint associated = AccessPoint::Uninitialized;
    // The associated access point is added only if both views agree; if they differ it is simply
    // left out.
    if (isAssociated() && getAssociatedNetwork(associated)) {
        WIFI_INFO("WifiScan, add associated to %{private}s, channel, %{public}d, rssi, %{public}d",
                  associated.fMac.toShortString().c_str(), associated.fChannel, associated.fRssi);
        fScanResults.push_back(associated);
    }
    addAccessPoints(networks, fWifiMaxAge, fScanResults, "cache");
    logWifiScanResult(fScanResults, Type::kScanTypeCached, false);
    // Unlike a completed request, an empty cache result is not announced, although it has already
    // replaced the stored list.
    if (!fScanResults.empty()) {
        Type::NotificationData data;
        data.scanType = Type::kScanTypeCached;
        notifyClientsWithData(Type::kNotificationScan, data, true);
    }
}

// Appends the usable networks to the list without removing what is there. The checks run in a
// fixed order: signal strength, associated update, blacklist, duplicate, age. The first accepted
// entry for an address wins. It reads and updates fAssociatedAccessPoint, so the caller must hold
// the locks.
void QJWifiService::addAccessPoints(const WiFiNetworkListRef& networks, double maxAge,
                                    std::vector<AccessPoint>& out, const char* label) {
    // Starts with the addresses already in the list, so an associated access point added by the
    // caller is not repeated.
    std::set<QJMacAddress> seen;
    for (const auto& ap : out)
        seen.insert(ap.fMac);
    int inserted = 0, kept = 0, stale = 0, ignored = 0;
    const size_t count = networks ? networks->size() : 0;
    const double now = PVAbsoluteTimeGetCurrent();
    const std::optional<QJMacAddress> blackListed = blackListedAP();
    for (size_t i = 0; i < count; ++i) {
        const WiFiNetworkRef& network = (*networks)[i];
        const int index = static_cast<int>(i) + 1;
        if (!network) {
            WIFI_INFO("WifiScan, failed to retrieve index %{public}d in array", static_cast<int>(i));
            continue;
        }
        AccessPoint ap = AccessPoint::Uninitialized;
        if (!getAccessPoint(network, ap, kQueryTypeNetwork))
            continue;
        // Turns an age into a point in time: with now at 1000 and an age of 12 the timestamp is
        // 988. One value of now serves the whole list, so the timestamps can be compared with each
        // other.
        ap.fTimestamp = now - ap.fAge;
        WIFI_DEBUG(
            "WIFI_SCAN: raw scan result, ap, %d, %ld, mac, %{private}-20s, ssid, %{private}-30s, rssi, %+4d, "
            "mode, %d, channel, %3d, age, %5.2lf, timestamp, %.1lf",
            index, static_cast<long>(count), ap.fMac.toShortString().c_str(), ap.fSsid.c_str(), ap.fRssi,
            ap.fMode, ap.fChannel, ap.fAge, ap.fTimestamp);
        if (isBadRssi(ap.fRssi)) {
            WIFI_INFO("WifiScan, addAp, %{public}d, badrssi, %{public}d, #CloneMe", index, ap.fRssi);
            ++ignored;
            continue;
        }
        // This has to come before the duplicate check. The associated address is usually in the
        // list already, and the loop would skip the entry before its newer signal strength was
        // noted. Only the remembered access point is updated, not the copy in the list.
        if (fAssociatedAccessPoint && fAssociatedAccessPoint->fChannel > 0 &&
            fAssociatedAccessPoint->fMac == ap.fMac) {
            fAssociatedAccessPoint->fRssi = ap.fRssi;
            WIFI_INFO(
                "WifiScan, update associated rssi, mac, %{private}s, ssid, %{private}s, rssi, %{public}d",
                ap.fMac.toShortString().c_str(), ap.fSsid.c_str(), ap.fRssi);
        }
        if (blackListed && *blackListed == ap.fMac) {
            WIFI_INFO("WifiScan, addAp, %{public}d, blacklisted, %{private}s", index,
                      ap.fMac.toShortString().c_str());
            ++ignored;
            continue;
        }
        if (seen.count(ap.fMac)) {
            WIFI_INFO("WifiScan, addAp, %{public}d, keep, mac, %{private}s, ssid, %{private}s", index,
                      ap.fMac.toShortString().c_str(), ap.fSsid.c_str());
            ++kept;
            continue;
        }
        // A negative maximum age switches the limit off. A stale entry is not marked as seen, so a
        // fresher one for the same address can still get in: with a limit of 60, an entry aged 90
        // is skipped and a later one aged 5 is added.
        if (maxAge < 0 || ap.fAge <= maxAge) {
            seen.insert(ap.fMac);
            WIFI_INFO("WifiScan, addAp, %{public}d, insert, %{private}s, ssid, %{private}s, rssi, "
                      "%{public}d, channel, "
                      "%{public}d, age, %{public}0.1lf, timestamp, %{public}.1lf",
                      index, ap.fMac.toShortString().c_str(), ap.fSsid.c_str(), ap.fRssi, ap.fChannel,
                      ap.fAge, ap.fTimestamp);
            out.push_back(ap);
            ++inserted;
        } else {
            WIFI_INFO(
                "WifiScan, addAp, %{public}d, stale, %{private}s, age, %{public}.3fs, max %{public}.3fs",
                index, ap.fMac.toShortString().c_str(), ap.fAge, maxAge);
            ++stale;
        }
    }
    WIFI_POS(
        "WifiScan, addVuv, %{public}s, returned, %{public}ld, unique, %{public}ld, insert, %{public}d, keep, "
        "%{public}d, stale, %{public}d, ignore, %{public}d",
        label, static_cast<long>(count), static_cast<long>(seen.size()), inserted, kept, stale, ignored);
}

// Only writes to the logs and changes no state. It reads fAssociatedAccessPoint without locking,
// so the caller must hold fInternalStateMutex.
void QJWifiService::logWifiScanResult(const std::vector<AccessPoint>& aps, Type::ScanType type,
                                      bool ignored) {
    if (QJWattlogIsEnabled()) {
        QJWattlogLogEventDictionary(
            PVDictionary::create({{"scanResult", PVNumber::createSInt64(static_cast<int64_t>(aps.size()))},
                                  {"wasIgnored", PVBoolean::create(ignored)}}),
            "vantaged");
    }
    WIFI_POS("WifiScan, result, type, %{public}d, %{public}s, size, %{public}lu, wasIgnored, %{public}d",
             static_cast<int>(type), Type::scanTypeToString(type), static_cast<unsigned long>(aps.size()),
             ignored);
    for (size_t i = 0; i < aps.size(); ++i) {
        const AccessPoint& ap = aps[i];
        // The channel test is needed because fAssociatedAccessPoint may have been assigned an
        // uninitialized access point, which must not match anything.
        const bool associated = fAssociatedAccessPoint && fAssociatedAccessPoint->fChannel > 0 &&
                                fAssociatedAccessPoint->fMac == ap.fMac;
        WIFI_POS(
            "WifiScan, result, mac, %{private}s, i, %{public}d, ssid, %{private}s, rssi, %{public}d, mode, "
            "%{public}d, channel, %{public}d, age, %{public}0.1lf, timestamp, %{public}.1lf, associated, "
            "%{public}d",
            ap.fMac.toShortString().c_str(), static_cast<int>(i), ap.fSsid.c_str(), ap.fRssi, ap.fMode,
            ap.fChannel, ap.fAge, ap.fTimestamp, associated);
    }
}

// Appends to the list and does not clear it first. With no device, or if the property is not an
// array, it returns with the list unchanged, so an empty list can also mean that the channels
// could not be read.
void QJWifiService::getSupportedChannels(std::vector<int32_t>& out, bool add2Ghz, bool add5Ghz) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (!fWifiDevice)
        return;
    auto list =
        PVCast<PVArray>(WiFiDeviceClientCopyProperty(fWifiDevice, kWiFiDevicePropertySupportedChannels));
    if (!list)
        return;
    const long count = static_cast<long>(list->count());
    long index = 0;
    for (const auto& element : *list) {
        auto dictionary = PVCast<PVDictionary>(element);
        // A malformed element is skipped and the rest are still read. The index moves on in each
        // branch, so the logged positions match the array.
        if (!dictionary) {
            WIFI_WARNING("#Warning WIFI: supported channels, invalid object, index, %ld", index);
            ++index;
            continue;
        }
        int32_t channel = 0;
        auto number = dictionary->valueForKeyAs<PVNumber>("SUP_CHANNEL");
        if (!number || !number->getSInt32(channel)) {
            WIFI_WARNING("#Warning WIFI: supported channels, invalid dictionary, no SUP_CHANNEL, index, %ld",
                         index);
            ++index;
            continue;
        }
        WIFI_INFO("WIFI: index, %ld, %ld, channel, %d", index, count, channel);
        // Channel 14 is the last one counted as 2.4 GHz. With only add5Ghz set, channel 11 is left
        // out and channel 36 is added.
        if ((channel <= 14 && add2Ghz) || (channel > 14 && add5Ghz))
            out.push_back(channel);
        ++index;
    }
}

// Copies the list and its time under one lock, so the two belong to the same scan. A time of 0
// goes with an empty list after a failed scan.
void QJWifiService::getScanResult(std::vector<AccessPoint>& out, double& time) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    out = fScanResults;
    time = fScanResultsTime;
}

// Reads and resets the counters under one lock, so a scan counted in between is neither lost nor
// reported twice. Each call therefore covers only the time since the one before, and two
// independent callers would split the counts between them.
QJWifiService_Type::ScanStats QJWifiService::takeScanStats() {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    Type::ScanStats copy = fScanStats;
    fScanStats = Type::ScanStats{};
    return copy;
}
