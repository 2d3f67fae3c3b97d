#pragma once
// QJBTLEFenceManager: what other components program against of the beacon region manager (the service
// "QJBTLEFenceManager"): a notifier of QJBTLEFenceManager_Type's notifications, registered with the
// bundle identifier whose regions a client serves (empty: every bundle), and the beacon operations. The
// working object is QJBTLEFenceManagerConcrete.
#include "Daemon/Core/Fence/QJBTLEBeaconRegion.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <functional>
#include <set>
#include <string>

class QJBTLEFenceManager : public QJBTLEFenceManager_Type::Notifier {
public:
    using MonitoredRegion = QJBTLEBeaconRegion_Type::MonitoredRegion;
    using MonitoredRegions = QJBTLEBeaconRegion_Type::MonitoredRegions;
    using Kind = QJBTLEFenceManager_Type::Notification;
    using BundleSetReply = std::function<void(std::set<std::string>)>;

    explicit QJBTLEFenceManager(const std::shared_ptr<QJIntersiloUniverse>& universe)
        : QJBTLEFenceManager_Type::Notifier("QJBTLEFenceManager-Notifier", universe) {}
    ~QJBTLEFenceManager() override = default;

    std::string notificationName(Kind n) override { return std::to_string(static_cast<int>(n)); }

    virtual void addMonitoredRegion(const MonitoredRegion& region) = 0;
    virtual void getMonitoredRegions(const std::string& bundleId, MonitoredRegions& out) = 0;
    virtual bool hasMonitoredRegions(const std::string& bundleId) = 0;
    virtual void removeMonitoredRegion(const MonitoredRegion& region) = 0;
    virtual void requestRegionState(const MonitoredRegion& region) = 0;
    virtual void queryBundleIdentifiersWithEnteredRegions(const BundleSetReply& reply) = 0;
};
