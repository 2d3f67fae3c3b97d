#pragma once
// QJPeerRangingManager: peer ranging by Wi-Fi round-trip time. It keeps the current request, asks its
// delegate (the peer ranging notifier) to range the request's peers as initiator or to let them range
// this device as target, turns each burst the Wi-Fi service delivers into ranges and an unlock decision,
// and hands the per-peer results and errors back to the delegate. A plain object of the notifier's silo;
// no lock.
#include "Daemon/Shared/Bluetooth/QJPeerRanging_Type.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Platform/Log/PVLog.h"

#include <string>
#include <vector>

// Peer ranging's log: "com.veltrix.vantaged.Position", "Proximity".
PVLogRef QJPeerRangingLog();

// The location framework's private error domain; peer-ranging failures carry code 1 in it.
constexpr const char* kQJErrorDomainPrivate = "kQJErrorDomainPrivate";
constexpr int64_t kQJErrorPrivateRangingLowLevelError = 1;

class QJPeerRangingManagerDelegate {
public:
    virtual ~QJPeerRangingManagerDelegate() = default;
    virtual void onPeerRangingResults(const std::vector<QJPeerRangingResult>& results,
                                      const std::vector<QJPeerRangingError>& errors) = 0;
    virtual void startRanging(const std::vector<QJRangingPeerInternal>& peers, double timeout) = 0;
    virtual void allowBeingRanged(const std::vector<QJRangingPeerInternal>& peers, bool enable) = 0;
    virtual void setTimeoutTimer(double fireDate) = 0;
    virtual void registerForWifiRanging() = 0;
    virtual void unregisterForWifiRanging() = 0;
    virtual bool usesStandardThreshold() = 0;
};

class QJPeerRangingManager {
public:
    // Peers rebuilt from Wi-Fi results carry this type.
    static constexpr int32_t kResultPeerType = 4;
    // Reported when the decision gives no range estimate.
    static constexpr double kNoRangeEstimate = 1000.0;

    // At most one class flag should be set (a violation is logged and the first set flag wins); the
    // extended-threshold flag matters only for class 0.
    QJPeerRangingManager(QJPeerRangingManagerDelegate& delegate, bool class0, bool class1, bool class2,
                         bool extendedThreshold);

    void requestRanging(const QJPeerRangeRequest& request);
    void cancelRanging(const QJPeerRangeRequest& request);
    void onWifiPower(bool on);
    void onWifiRangeMeasurements(const std::vector<QJWifiRangeResult>& results);
    void onWifiError(const std::string& domain, int64_t code, const std::vector<QJRangingPeerInternal>& peers);
    void onWifiError(const std::string& domain, int64_t code, const std::vector<QJWifiRangeResult>& results);
    void onTimerFired();
    // The current request's key for the address (the last match), or none.
    std::optional<QJRangingPeerInternal::SecureKey> findKeyID(const QJMacAddress& mac) const;

    // The unlock threshold (metres) for a burst of the target type on this device.
    double unlockThreshold(uint32_t targetType) const;
    int32_t deviceType() const { return fDeviceType; }
    const QJPeerRangeRequest& currentRequest() const { return fRequest; }
    bool isWifiPowered() const { return fWifiPower; }

    // Metres from a round-trip time in units of 0.1 ns.
    static double rangeFromRoundTrip(int32_t rtt);

private:
    void clearRequest();
    QJRangingPeerInternal resultPeer(const QJMacAddress& mac) const;
    // What the sessions receive of a peer: its address and key.
    static QJPeerRangingPeer sessionPeer(const QJRangingPeerInternal& peer);
    QJPeerRangingError lowLevelError(const QJRangingPeerInternal& peer) const;

    QJPeerRangingManagerDelegate& fDelegate;
    QJPeerRangeRequest fRequest;
    bool fWifiPower = false;
    bool fExtendedThreshold = false;
    int32_t fDeviceType = 3;
};
