// QJWifiService: ranging with peers by Wi-Fi round-trip time, and letting peers range with the device.
#include "Daemon/Shared/Bluetooth/QJRangingPeerInternal.h"
#include "Daemon/Shared/WifiService/QJWifiService.h"
#include "Daemon/Shared/WifiService/QJWifiServiceLog.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVKernelTrace.h"
#include "Platform/Time/PVTime.h"

namespace {

// Kernel trace points of a ranging request: the first argument sign-extended, the others 0.
void tracePoint(uint32_t code, int64_t first) {
    // An error of -1 is traced as 0xFFFFFFFFFFFFFFFF.
    PVKernelTrace(code, static_cast<uint64_t>(first));
}

constexpr uint32_t kTraceRangingStart = 0x2B9300B9;
constexpr uint32_t kTraceRangingEnd = 0x2B9300BA;

PVDataRef macBytes(const QJMacAddress& mac) {
    // The six octets in transmission order, those of the full text form. A client's peer number may carry
    // bits above the 48 of an address, whose text would be longer and start with them; they belong to no
    // octet, so the octets are the low 48 bits (the start of a longer text would name another device).
    const uint64_t value = mac.toUInt64();
    if (value >> 48)
        WIFI_RTT(kPVLogTypeDefault, "WRTT: peer address beyond 48 bits, only its low six octets are used");
    uint8_t bytes[6] = {};
    // Highest octet first: 0x010203040506 is shifted by 40 for i = 0, giving 01, and by 0 for i =
    // 5, giving 06. The cast drops whatever lies above the octet, bits beyond the 48 included.
    for (int i = 0; i < 6; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * (5 - i)));
    return PVData::create(bytes, sizeof bytes);
}

// False for a null dictionary, a missing key or a value that cannot be read as a double; the
// caller then skips the peer or puts in a default.
bool numberAs(const PVDictionaryRef& d, const char* key, double& out) {
    auto n = d ? d->valueForKeyAs<PVNumber>(key) : nullptr;
    return n && n->getDouble(out);
}

// The flags and features are 16-bit masks: a number of any width is read for its low 16 bits (a wider
// number is not a missing one, and its bits would be lost to an exact 16-bit read).
bool mask16(const PVDictionaryRef& d, const char* key, uint16_t& out) {
    auto n = d ? d->valueForKeyAs<PVNumber>(key) : nullptr;
    if (!n)
        return false;
    int64_t value = 0;
    (void)n->getSInt64(value); // inexact values come back truncated or clamped, which is what is wanted
    // Keeps the low 16 bits: 65538 (0x10002) becomes 2, and -1 becomes 0xFFFF.
    out = static_cast<uint16_t>(value);
    return true;
}

} // namespace

// Builds the request that both startRanging and allowBeingRanged hand to the platform: one
// dictionary per peer, in the order given, and an empty array for no peers.
PVArrayRef QJWifiService::createPVArrayOfPeers(const std::vector<QJRangingPeerInternal>& peers) {
    std::vector<PVTypeRef> list;
    list.reserve(peers.size());
    for (const auto& peer : peers) {
        PVDictionary::Map entries;
        entries["STATION_MAC"] = macBytes(QJMacAddress(peer.macAddress()));
        // A peer without a key stays in the request; its dictionary just has no RANGING_PMK entry.
        if (PVDataRef key = peer.getSecureRangingKeyID())
            entries["RANGING_PMK"] = key;
        else
            WIFI_RTT(kPVLogTypeDefault, "WRTT: adding peer without key");
        // A client's peer carries the session's burst size as its type.
        entries["RANGING_NUM_MEASUREMENTS"] = PVNumber::createSInt32(peer.type());
        list.push_back(PVDictionary::create(std::move(entries)));
    }
    return PVArray::create(std::move(list));
}

// Returns true on failure and false once the request has started, so the result must not be read
// as success. False says only that the asynchronous request began; the ranges are delivered later
// through the callback.
bool QJWifiService::startRanging(const std::vector<QJRangingPeerInternal>& peers, double timeout) {
    MutexLock lock(mutex());
    PVArrayRef request = createPVArrayOfPeers(peers);
    WIFI_RTT(kPVLogTypeDefault, "WRTT: startRanging, num peers, %{public}ld, timeout, %{public}lf",
             static_cast<long>(peers.size()), timeout);
    tracePoint(kTraceRangingStart, 0);
    // Without a device nothing is called and -1 stands in for the error, so that case is traced,
    // logged and returned like a platform failure.
    const int error = fWifiDevice ? WiFiDeviceClientRangingStartAsync(
                                        fWifiDevice, request, QJWifiServiceRangingCallback(), this, timeout)
                                  : -1;
    if (error == 0)
        return false;
    // A failed start closes its trace here with the error; a started one is closed by
    // onWiFiDeviceClientRangingCallback.
    tracePoint(kTraceRangingEnd, static_cast<int64_t>(error));
    WIFI_RTT(kPVLogTypeFault, "WRTT: Error starting ranging, wifi error %{public}d (%{public}#X)", error,
             error);
    return true;
}

// Uses the same inverted result as startRanging: true means failure, a missing device included.
// The peer list is sent along whether enable is true or false.
bool QJWifiService::allowBeingRanged(const std::vector<QJRangingPeerInternal>& peers, bool enable) {
    MutexLock lock(mutex());
    PVArrayRef request = createPVArrayOfPeers(peers);
    WIFI_RTT(kPVLogTypeDefault, "WRTT: allowBeingRanged, %{public}d", enable);
    tracePoint(kTraceRangingStart, 0);
    const int error = fWifiDevice ? WiFiDeviceClientSetRangeable(fWifiDevice, enable, request) : -1;
    if (error == 0)
        return false;
    tracePoint(kTraceRangingEnd, static_cast<int64_t>(error));
    WIFI_RTT(kPVLogTypeFault, "WRTT: Error setting rangeable, wifi error %{public}d (%{public}#X)", error,
             error);
    return true;
}

// Takes the outcome of ranging that this device initiated, hence true for isInitiator. A nonzero
// error does not end it early: whatever results came are still parsed, and clients are notified
// with rangingError set.
void QJWifiService::onWiFiDeviceClientRangingCallback(const PVArrayRef& results, int error) {
    const QJWifiServiceActivity activity(QJWifiServiceLog::proximity(), "onWiFiDeviceClientRangingCallback",
                                         QJWifiServiceActivity::Line::kHandlerName);
    tracePoint(kTraceRangingEnd, 0);
    WIFI_RTT(kPVLogTypeInfo, "WRTT: ranging callback, err code,%{public}ld", static_cast<long>(error));
    MutexLock lock(mutex());
    Type::NotificationData data;
    data.rangingError = error != 0;
    data.rangeResults = parseRangeResults(results, true);
    notifyClientsWithData(Type::kNotificationPeerRanging, data, false);
}

// Takes results of ranging that a peer initiated, hence false for isInitiator. No error code comes
// with a report, so rangingError keeps its default. Clients get the same notification as for the
// device's own requests and can tell the two apart by isInitiator in the results.
void QJWifiService::onWiFiDeviceClientRangingReportCallback(const PVArrayRef& results) {
    const QJWifiServiceActivity activity(QJWifiServiceLog::proximity(),
                                         "onWiFiDeviceClientRangingReportCallback",
                                         QJWifiServiceActivity::Line::kHandlerName);
    WIFI_RTT(kPVLogTypeInfo, "WRTT: ranging report callback");
    MutexLock lock(mutex());
    Type::NotificationData data;
    data.rangeResults = parseRangeResults(results, false);
    notifyClientsWithData(Type::kNotificationPeerRanging, data, false);
}

// The fixed prefix is passed as the first argument, so a format given to these macros must have a
// %s for it before its other conversions.
#define RTT_DICT_ERROR(format, ...)                                                                          \
    WIFI_RTT(kPVLogTypeFault, format, "WRTT: Dictionary error," __VA_OPT__(, ) __VA_ARGS__)
#define RTT_DICT_WARNING(format) WIFI_RTT(kPVLogTypeDefault, format, "WRTT: Dictionary error,")

// Leaves out what cannot be read instead of failing the whole batch, so the returned list may be
// shorter than the input but keeps its order. Address, status, distance and valid count are
// required, and a peer lacking one is skipped; flags, features and standard deviation fall back to
// 0. A null array gives an empty list.
std::vector<QJWifiRangeResult> QJWifiService::parseRangeResults(const PVArrayRef& results, bool isInitiator) {
    std::vector<QJWifiRangeResult> out;
    const long n = results ? static_cast<long>(results->count()) : 0;
    WIFI_RTT(kPVLogTypeInfo, "WRTT: parsing wifi callback data, nPeers, %{public}ld", n);
    // Read once before the loop, so the peers of one callback share the same timestamp.
    const double timestamp = PVAbsoluteTimeGetCurrent();
    for (long i = 0; i < n; ++i) {
        auto peer = PVCast<PVDictionary>(results->valueAt(static_cast<size_t>(i)));
        if (!peer) {
            RTT_DICT_ERROR("%{public}s dictionary type");
            continue;
        }
        auto macText = peer->valueForKeyAs<PVString>("STATION_MAC");
        if (!macText) {
            RTT_DICT_ERROR("%{public}s mac type");
            continue;
        }
        QJWifiRangeResult result;
        // The platform's text is outside input: an address that does not parse skips the peer.
        try {
            result.mac = QJMacAddress::parse(macText->str());
        } catch (const QJMacAddressParseError&) {
            RTT_DICT_ERROR("%{public}s mac value");
            continue;
        }
        // The status only has to be a readable number; its value is passed on to the clients and
        // filters nothing here.
        auto status = peer->valueForKeyAs<PVNumber>("RANGING_STATUS");
        if (!status || !status->getSInt32(result.status)) {
            RTT_DICT_ERROR("%{public}s status type");
            continue;
        }
        if (!numberAs(peer, "RANGING_DISTANCE", result.distance)) {
            RTT_DICT_ERROR("%{public}s distance type");
            continue;
        }
        // The flags go only into the log line at the end of the loop; the result does not carry
        // them.
        uint16_t flags = 0;
        if (!mask16(peer, "RANGING_FLAGS", flags)) {
            RTT_DICT_WARNING("#Warning %s flags");
            flags = 0;
        }
        uint16_t features = 0;
        if (!mask16(peer, "RANGING_FEATURES", features)) {
            RTT_DICT_WARNING("#Warning %s features");
            result.targetType = 0;
        } else {
            // Bit 1 of the mask picks the type: features 6 (binary 110) gives 1, features 5
            // (binary 101) gives 0, the same as missing features.
            result.targetType = (features & 2) ? 1 : 0;
        }
        if (!numberAs(peer, "RANGING_SD", result.uncertainty)) {
            RTT_DICT_WARNING("#Warning %s stdDev");
            // Set explicitly, so the value does not depend on what a failed read left behind.
            result.uncertainty = 0;
        }
        int32_t validCount = 0;
        auto countNumber = peer->valueForKeyAs<PVNumber>("RANGING_VALID_COUNT");
        if (!countNumber || !countNumber->getSInt32(validCount)) {
            RTT_DICT_ERROR("%{public}s count type");
            continue;
        }
        // Accepts 0 to 8. Turning negatives away here keeps the cast to size_t in the length check
        // below exact.
        if (validCount >= 9 || validCount < 0) {
            RTT_DICT_ERROR("%{public}s too many measurements in burst");
            continue;
        }
        // An array that is present must match the count: a count of 3 with 2 entries drops the
        // peer, while a count of 0 with an empty array keeps it with no measurements.
        auto burst = peer->valueForKeyAs<PVArray>("RANGING_RESULTS");
        if (!burst) {
            RTT_DICT_ERROR("%{public}s results array type");
        } else if (burst->count() != static_cast<size_t>(validCount)) {
            RTT_DICT_ERROR("%{public}s array length %{public}lu not equal to valid measurements %{public}lu",
                           static_cast<unsigned long>(burst->count()),
                           static_cast<unsigned long>(validCount));
            continue;
        } else {
            // A bad entry costs only itself: if one of 3 entries lacks its RTT, the peer is still
            // reported with 2 measurements. The list can therefore be shorter than the valid
            // count.
            for (long j = 0; j < static_cast<long>(burst->count()); ++j) {
                auto one = PVCast<PVDictionary>(burst->valueAt(static_cast<size_t>(j)));
                if (!one) {
                    RTT_DICT_ERROR("%{public}s oneMeas %{public}ld type", j);
                    continue;
                }
                QJWifiRangeResult::Measurement m;
                auto rssi = one->valueForKeyAs<PVNumber>("RANGING_RSSI");
                if (!rssi || !rssi->getSInt32(m.rssi)) {
                    RTT_DICT_ERROR("%{public}s oneRssi %{public}ld type", j);
                    continue;
                }
                auto rtt = one->valueForKeyAs<PVNumber>("RANGING_RTT");
                if (!rtt || !rtt->getSInt32(m.rtt)) {
                    RTT_DICT_ERROR("%{public}s oneRtt %{public}ld type", j);
                    continue;
                }
                WIFI_RTT(kPVLogTypeInfo,
                         "{\"msg%{public}.0s\":\"WRTT: adding meas to burst\", \"rssi\":%{public}d, "
                         "\"rtt\":%{public}d}",
                         "", m.rssi, m.rtt);
                // Reached only after both RSSI and RTT were read, so no half-filled measurement is
                // stored.
                result.measurements.push_back(m);
            }
        }
        result.timestamp = timestamp;
        result.isInitiator = isInitiator;
        WIFI_RTT(kPVLogTypeInfo,
                 "{\"msg%{public}.0s\":\"WRTT:\", \"peer #\":%{public}d, \"mac\":%{private, "
                 "location:escape_only}s, "
                 "\"status\":%{public}d, "
                 "\"distance\":\"%{private}f\", \"uncertainty\":\"%{public}f\", \"flags\":%{public}u, \"num "
                 "meas\":%{public}lu, \"target Type\":%{public}u}",
                 "", static_cast<int>(i), result.mac.toString().c_str(), result.status, result.distance,
                 result.uncertainty, static_cast<unsigned>(flags), static_cast<unsigned long>(validCount),
                 result.targetType);
        out.push_back(std::move(result));
    }
    return out;
}
