/*
 * Turns ranging requests into delegate calls and Wi-Fi deliveries into per-peer results or errors.
 * One request is held at a time, and it is what links the two directions: deliveries name peers by
 * MAC address, and the keys are looked up in the stored request. Deliveries are not checked
 * against that request, so one that arrives after a cancel is still reported, but without a key.
 * Each burst gets its own threshold and decision, while a whole delivery is reported in at most
 * one delegate call.
 */
#include "Daemon/Positioning/PeerRanging/QJPeerRangingManager.h"

#include "Daemon/Positioning/PeerRanging/QJLogNormalNormalHypothesisTestUnlockEstimator.h"
#include "Daemon/Shared/Bluetooth/QJPeerRangingUnlockDecision.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <memory>

// Created on the first call and shared with the notifier, which logs through the same function.
PVLogRef QJPeerRangingLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Proximity");
    return log;
}

namespace {

// __VA_OPT__ adds the comma only when arguments follow, so a message without any still expands to
// a valid call.
#define RTT_LOG(type, format, ...) QJ_COMMON_LOG(QJPeerRangingLog(), (type), 2, format __VA_OPT__(, ) __VA_ARGS__)

// Ranges outside these bounds (metres) are implausible for a burst and left out of the decision.
constexpr double kLowerRangeBound = -2.5;
constexpr double kUpperRangeBound = 15.0;
constexpr double kRangeCorrection = 0.5;
// Equals the last threshold in the estimator's table, so a corrected threshold never falls outside
// it.
constexpr double kMaxThreshold = 8.0;
constexpr double kSpeedOfLight = 299792458.0;

// A failed condition is logged as a fault and flushed, and execution goes on; code after a call
// must cope with the condition being false.
void assertSoft(bool holds, const char* condition, int line) {
    if (holds)
        return;
    RTT_LOG(kPVLogTypeFault, "Assert Failed, %s, %d, %s", "QJPeerRangingManager.cpp", line, condition);
    QJCommonLogFlush();
}

} // namespace

QJPeerRangingManager::QJPeerRangingManager(QJPeerRangingManagerDelegate& delegate, bool class0, bool class1,
                                           bool class2, bool extendedThreshold)
    : fDelegate(delegate) {
    assertSoft(!(class0 && class1), "!(class0 && class1)", __LINE__);
    assertSoft(!(class0 && class2), "!(class0 && class2)", __LINE__);
    assertSoft(!(class1 && class2), "!(class1 && class2)", __LINE__);
    // 3 stands for no flag set. It shares the 6.0 m default in unlockThreshold with type 1.
    fDeviceType = class0 ? 0 : class1 ? 1 : class2 ? 2 : 3;
    // For the other types the field keeps its false initial value, whatever the caller passed.
    if (fDeviceType == 0)
        fExtendedThreshold = extendedThreshold;
    RTT_LOG(kPVLogTypeDefault, "WRTT: device type,%{public}d", fDeviceType);
}

void QJPeerRangingManager::clearRequest() {
    fRequest = QJPeerRangeRequest{};
}

// The argument must not be the object returned by currentRequest(): the stored request is cleared
// before the argument is copied. Permission for the old peers is withdrawn before that clearing,
// because it needs their list.
void QJPeerRangingManager::requestRanging(const QJPeerRangeRequest& request) {
    // The earlier target request's peers must not go on ranging this device once it is replaced.
    if (!fRequest.initiator && !fRequest.peers.empty())
        fDelegate.allowBeingRanged(fRequest.peers, false);
    clearRequest();
    // Only logged; the request still goes to the delegate. The flag is false until a power
    // notification arrives, so this can also appear before the first one.
    if (!fWifiPower)
        RTT_LOG(kPVLogTypeDefault, "WRTT: request while wifi is off!");
    // Stored before the delegate is called, since the delegate may report a refusal through
    // onWifiError before its call returns.
    fRequest = request;
    if (request.initiator) {
        RTT_LOG(kPVLogTypeDefault, "WRTT: mgr received request as initiator, timeout, %{public}lf [s]",
                request.timeout);
        fDelegate.startRanging(request.peers, request.timeout);
    } else {
        RTT_LOG(kPVLogTypeDefault, "WRTT: mgr received request as target");
        fDelegate.allowBeingRanged(request.peers, true);
    }
}

// Drops whatever request is stored, without comparing it with the argument, and withdraws
// permission for the argument's peers whether it was an initiator or a target request. As in
// requestRanging, the argument must not be the stored request itself, which is already empty when
// the peers are read.
void QJPeerRangingManager::cancelRanging(const QJPeerRangeRequest& request) {
    RTT_LOG(kPVLogTypeDefault, "WRTT: mgr received cancel session");
    clearRequest();
    fDelegate.allowBeingRanged(request.peers, false);
}

void QJPeerRangingManager::onWifiPower(bool on) {
    RTT_LOG(kPVLogTypeDefault, "WRTT: WiFi power %{public}s", on ? "ON" : "OFF");
    fWifiPower = on;
}

void QJPeerRangingManager::onTimerFired() {
    RTT_LOG(kPVLogTypeDefault, "WRTT: timed out");
}

std::optional<QJRangingPeerInternal::SecureKey> QJPeerRangingManager::findKeyID(const QJMacAddress& mac) const {
    std::optional<QJRangingPeerInternal::SecureKey> key;
    int matches = 0;
    for (const QJRangingPeerInternal& peer : fRequest.peers) {
        if (peer.macAddress() != mac.toUInt64())
            continue;
        ++matches;
        // Assigned on every match, so a later match without a key also replaces an earlier key
        // with none.
        key = peer.secureKey();
    }
    if (matches > 1)
        RTT_LOG(kPVLogTypeDefault, "#Warning Multiple Peers in request with matching mac address, %{private}s",
                mac.toString().c_str());
    return key;
}

// Rebuilds a peer from its address alone; the key is present only if the current request still
// lists that address.
QJRangingPeerInternal QJPeerRangingManager::resultPeer(const QJMacAddress& mac) const {
    return QJRangingPeerInternal(mac.toUInt64(), findKeyID(mac), kResultPeerType);
}

QJPeerRangingPeer QJPeerRangingManager::sessionPeer(const QJRangingPeerInternal& peer) {
    QJPeerRangingPeer out;
    out.macAddress = peer.macAddress();
    // A peer without a key leaves secureRangingKeyID as default-constructed.
    if (const auto& key = peer.secureKey())
        out.secureRangingKeyID.assign(key->begin(), key->end());
    return out;
}

QJPeerRangingError QJPeerRangingManager::lowLevelError(const QJRangingPeerInternal& peer) const {
    QJPeerRangingError error;
    error.peer = sessionPeer(peer);
    error.time = PVAbsoluteTimeGetCurrent();
    error.domain = kQJErrorDomainPrivate;
    error.code = kQJErrorPrivateRangingLowLevelError;
    return error;
}

// Gives every listed peer the same error and delivers them together with an empty result list. An
// empty peer list still leads to a delegate call, with nothing in it.
void QJPeerRangingManager::onWifiError(const std::string& domain, int64_t code,
                                       const std::vector<QJRangingPeerInternal>& peers) {
    RTT_LOG(kPVLogTypeDefault, "WRTT: recieved Wifi error %{public}ld for %{public}ld peers", long(code),
            long(peers.size()));
    std::vector<QJPeerRangingError> errors;
    errors.reserve(peers.size());
    // One time for the whole delivery.
    const double now = PVAbsoluteTimeGetCurrent();
    for (const QJRangingPeerInternal& peer : peers) {
        QJPeerRangingError error;
        error.peer = sessionPeer(peer);
        error.time = now;
        error.domain = domain;
        error.code = code;
        errors.push_back(std::move(error));
    }
    fDelegate.onPeerRangingResults({}, errors);
}

// Reduces the results to peers and passes them to the overload above, which is chosen by the
// vector's element type. The code must not be 0.
void QJPeerRangingManager::onWifiError(const std::string& domain, int64_t code,
                                       const std::vector<QJWifiRangeResult>& results) {
    PV_ASSERT_MSG(code && "Should only be called when we have an error", "Should only be called when we have an error");
    std::vector<QJRangingPeerInternal> peers;
    for (const QJWifiRangeResult& result : results)
        peers.push_back(resultPeer(result.mac));
    // A failure that names no peer is charged to all peers of the current request, so that they
    // hear of it.
    if (peers.empty())
        peers = fRequest.peers;
    onWifiError(domain, code, peers);
}

double QJPeerRangingManager::rangeFromRoundTrip(int32_t rtt) {
    // Half the round trip is the one-way time. An rtt of 400 is 40 ns, so 20 ns one way, or about
    // 6.0 m; one unit is about 1.5 cm. A negative rtt gives a negative range, which the decision's
    // bounds admit down to -2.5 m.
    return double(rtt) * 0.5 * kSpeedOfLight * 1e-10;
}

double QJPeerRangingManager::unlockThreshold(uint32_t targetType) const {
    double threshold = 6.0;
    switch (fDeviceType) {
    case 0:
        // The notifier answers false to usesStandardThreshold and passes false for the extended
        // flag, so with it this type gets 4.0 m, or 4.5 m after the correction below.
        threshold = fDelegate.usesStandardThreshold() ? 6.0 : fExtendedThreshold ? 4.5 : 4.0;
        break;
    case 2:
        threshold = 8.0;
        break;
    default:
        break;
    }
    if (targetType == 1) {
        RTT_LOG(kPVLogTypeDefault, "WRTT, Target requires range correction. Target Type: %u", targetType);
        // The cap matters for type 2: 8.0 + 0.5 stays 8.0, while 6.0 becomes 6.5.
        threshold = std::min(threshold + kRangeCorrection, kMaxThreshold);
    } else {
        RTT_LOG(kPVLogTypeDefault, "WRTT, Target does NOT require range correction. Target Type: %u", targetType);
    }
    return threshold;
}

// Sorts each burst by status: 0 gives a result, 1 to 5 an error, and a value outside 0 to 5 is
// evaluated and logged but adds neither. If no burst adds anything, or the delivery is empty, the
// delegate is not called.
void QJPeerRangingManager::onWifiRangeMeasurements(const std::vector<QJWifiRangeResult>& results) {
    RTT_LOG(kPVLogTypeDefault, "WRTT: RTT measurements for %{public}ld peer(s)", long(results.size()));
    std::vector<QJPeerRangingResult> ranged;
    std::vector<QJPeerRangingError> errors;
    bool report = false;
    for (const QJWifiRangeResult& burst : results) {
        const int status = burst.status;
        if (status < 0 || status > 5) {
            RTT_LOG(kPVLogTypeFault, "WRTT: unknown status code %{public}d (%{public}#x)", status, unsigned(status));
        } else if (status != 0) {
            // Status 4 differs from the other errors only by this extra log line.
            if (status == 4)
                RTT_LOG(kPVLogTypeError, "WRTT: unexpected status code %{public}d (%{public}#x)", status,
                        unsigned(status));
            RTT_LOG(kPVLogTypeDefault,
                    "WRTT: error status code %{public}d (%{public}#x) reported from WiFi, report "
                    "kQJErrorPrivateRangingLowLevelError",
                    status, unsigned(status));
            errors.push_back(lowLevelError(resultPeer(burst.mac)));
            report = true;
            continue;
        }
        std::vector<double> ranges;
        ranges.reserve(burst.measurements.size());
        for (const QJWifiRangeResult::Measurement& m : burst.measurements)
            ranges.push_back(rangeFromRoundTrip(m.rtt));
        // An empty burst is still put to the decision and, with status 0, reported like any other.
        if (ranges.empty())
            RTT_LOG(kPVLogTypeFault, "WRTT: no individual measurements in burst");
        const double threshold = unlockThreshold(burst.targetType);
        // Built per burst because the threshold depends on the burst's target type; it takes
        // ownership of the estimator.
        QJPeerRangingUnlockDecision decision(std::make_unique<QJLogNormalNormalHypothesisTestUnlockEstimator>(),
                                             threshold, kLowerRangeBound, kUpperRangeBound);
        for (double range : ranges)
            PVLOG_DEBUG(QJPeerRangingLog(), "WRTT,range,%{private}f", range);
        const QJUnlockDecisionResult verdict = decision.shouldUnlock(ranges);
        const double distance = verdict.rangeEstimate.value_or(kNoRangeEstimate);
        const std::string macText = burst.mac.toString();
        RTT_LOG(kPVLogTypeDefault,
                "{\"msg%{public}.0s\":\"WRTT:\", \"peer\":%{private, location:escape_only}s, \"notify\":%{public}d, "
                "\"shouldUnlock\":%{public}d, \"rangeEstimate\":\"%{public}f\", \"threshold\":\"%{public}f\"}",
                "", macText.c_str(), int(status == 0), int(verdict.shouldUnlock), distance, threshold);
        // Reached with a non-zero status only for unknown codes, which stop here after their
        // verdict is logged.
        if (status != 0)
            continue;
        QJPeerRangingResult result;
        result.peer = sessionPeer(resultPeer(burst.mac));
        result.date = burst.timestamp;
        result.distance = distance;
        result.accuracy = burst.uncertainty;
        result.shouldUnlock = verdict.shouldUnlock;
        result.initiator = burst.isInitiator;
        ranged.push_back(std::move(result));
        report = true;
    }
    if (report)
        fDelegate.onPeerRangingResults(ranged, errors);
}
