// libFuzzer target: a client's peer-ranging request as the session decodes it (the keyed archive with the
// ranging peer class, its peers read as the session reads them), run through the manager, followed by
// Wi-Fi bursts made of the remaining bytes (address, status, target type, round-trip times).
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Positioning/PeerRanging/QJPeerRangingManager.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Counter : QJPeerRangingManagerDelegate {
    size_t calls = 0;
    size_t reported = 0;
    void onPeerRangingResults(const std::vector<QJPeerRangingResult>& r,
                              const std::vector<QJPeerRangingError>& e) override {
        ++calls;
        reported += r.size() + e.size();
    }
    void startRanging(const std::vector<QJRangingPeerInternal>&, double) override {}
    void allowBeingRanged(const std::vector<QJRangingPeerInternal>&, bool) override {}
    void setTimeoutTimer(double) override {}
    void registerForWifiRanging() override {}
    void unregisterForWifiRanging() override {}
    bool usesStandardThreshold() override { return false; }
};

template <class T> bool take(const uint8_t*& data, size_t& size, T& out) {
    if (size < sizeof(T))
        return false;
    std::memcpy(&out, data, sizeof(T));
    data += sizeof(T);
    size -= sizeof(T);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first two bytes split the input: the request's archive, then the bursts.
    uint16_t archiveLength = 0;
    if (!take(data, size, archiveLength))
        return 0;
    const size_t length = std::min<size_t>(archiveLength, size);
    QJConnectionMessageClassSet classes = QJConnectionMessage::defaultClasses();
    classes.insert("_QJRangingPeer");
    auto payload = PVCast<PVDictionary>(PVKeyedArchiveCopyRootObject(data, length, classes));
    data += length;
    size -= length;

    QJPeerRangeRequest request;
    if (auto peers = payload ? payload->valueForKeyAs<PVArray>("kQJConnectionMessageRangingPeersKey") : nullptr) {
        std::vector<PVTypeRef> bad;
        QJDaemonClient::readRangingPeers(*peers, 4, request.peers, bad);
    }
    Counter delegate;
    QJPeerRangingManager manager(delegate, false, false, false, false);
    request.initiator = size % 2 == 0;
    manager.requestRanging(request);

    std::vector<QJWifiRangeResult> bursts;
    uint64_t mac = 0;
    int32_t status = 0;
    uint8_t targetType = 0, count = 0;
    while (bursts.size() < 16 && take(data, size, mac) && take(data, size, status) && take(data, size, targetType) &&
           take(data, size, count)) {
        QJWifiRangeResult burst;
        burst.mac = QJMacAddress(mac & 0xFFFFFFFFFFFFull);
        burst.status = status;
        burst.targetType = targetType;
        int32_t rtt = 0;
        for (uint8_t i = 0; i < count % 16 && take(data, size, rtt); ++i)
            burst.measurements.push_back({-50, rtt});
        bursts.push_back(std::move(burst));
    }
    manager.onWifiRangeMeasurements(bursts);
    if (delegate.calls > 1 || delegate.reported > bursts.size())
        __builtin_trap();
    manager.onWifiError(kQJErrorDomainPrivate, 1, bursts);
    manager.cancelRanging(request);
    return 0;
}
