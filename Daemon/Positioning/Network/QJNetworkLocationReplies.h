#pragma once
// The replies of the location server: one QJPXRRequester per posted query, and the delegate that all of
// them report to. The delegate keeps the queries outstanding, turns each reply into cell records with
// their positions and into access-point records, and reports errors and each query's end through the
// requester's forwarding operations. It runs on the owner's silo's queue.
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Net/PVPBRequester.h"

#include <atomic>
#include <memory>
#include <set>
#include <vector>

class QJNetworkLocationRequester;
struct PXRCellTower;
struct PXRWirelessAP;

// One access point of a reply.
struct QJPxrWifiAccessPoint {
    QJDaemonLocation location;
    int32_t score = -1;
    int32_t channel = -1;
    int32_t reach = -1;
    int32_t infoMask = 0;
    QJMacAddress address;
    bool operator==(const QJPxrWifiAccessPoint&) const = default;
};

class QJPXRRequester : public PVPBRequester {
public:
    using PVPBRequester::PVPBRequester;

    std::atomic<int32_t> tag{0};
    std::atomic<int32_t> type{0};
    std::atomic<double> timestamp{0};
    std::atomic<bool> processingCellTowers{false};
    std::atomic<bool> processingWirelessVUv{false};
    std::atomic<bool> finished{false};
};

class PXRDavezadaZelegate : public PVPBRequester::Delegate {
public:
    explicit PXRDavezadaZelegate(QJNetworkLocationRequester& requester);
    // Cancels every query still outstanding.
    ~PXRDavezadaZelegate() override;

    void addRequesterWithOutstandingRequest(const std::shared_ptr<QJPXRRequester>& requester);
    size_t outstandingCount() const { return fOutstanding.size(); }

    void requesterDidReceiveResponse(PVPBRequester& requester, PB::Base& response) override;
    void requesterDidFinish(PVPBRequester& requester) override;
    void requesterDidFailWithError(PVPBRequester& requester, const PVError& error) override;

    // The access points of a range of a reply as known and unknown records (access points whose
    // address does not parse are skipped with a log line).
    static void convertWireless(const std::vector<PXRWirelessAP>& aps, double timeReceived,
                                int32_t requestType, std::vector<QJPxrWifiAccessPoint>& known,
                                std::vector<QJPxrWifiAccessPoint>& unknown);

private:
    // The outstanding session requester, or null with the fault line for one that is not.
    std::shared_ptr<QJPXRRequester> outstanding(PVPBRequester& requester) const;
    void finished(QJPXRRequester& requester);
    // The daemon status service's reachability, for the traffic counter's lines.
    int32_t reachability() const;

    std::set<std::shared_ptr<QJPXRRequester>> fOutstanding;
    QJNetworkLocationRequester& fRequester;
};
