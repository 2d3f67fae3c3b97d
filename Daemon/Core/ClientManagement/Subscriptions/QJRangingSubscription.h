#pragma once
// QJRangingSubscription: one client connection's beacon ranging. The client sends the complete set of
// regions it wants ranged in one "kQJConnectionMessageRanging" request; the subscription keeps them in a
// table keyed by beacon identity, registers them with the beacon range manager while the client holds the
// subscription and is authorized for ranging, and turns each of the manager's reports into one
// "kQJConnectionMessageRanging" message per monitored region of the report's key (or
// "kQJConnectionMessageRangingError": 1 refused, 16 not rangeable now, 17 any other failure). Each
// registration with the manager is one metrics session (BeaconRangingSession), submitted when ranging
// stops.
//
// The request is client input: it is read and checked whole before anything changes (parseRequest), with
// its region count and string lengths capped; a malformed request changes nothing.
//
// Everything runs on the session's silo.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Core/Fence/QJBTLERangeManager_Type.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QJRangingSubscription : public QJTransientSubscription<QJRangingSubscription> {
public:
    using Region = QJBTLEBeaconRegion_Type::Region;
    using MonitoredRegion = QJBTLEBeaconRegion_Type::MonitoredRegion;
    using Table = std::map<Region, std::set<MonitoredRegion>>;
    static constexpr const char* kClassName = "QJRangingSubscription";
    static constexpr const char* kEntitlement = "com.veltrix.vantaged.ranging";

    // Limits on a request: more regions refuse the whole request; a region with a longer identifier,
    // on-behalf or UUID text is skipped as malformed.
    static constexpr size_t kMaxRegions = 64;
    static constexpr size_t kMaxStringLength = 256;

    // A request read whole: the regions to range in request order, and those refused for want of the
    // ranging entitlement (flags 0: every beacon).
    struct Request {
        std::vector<MonitoredRegion> regions;
        std::vector<MonitoredRegion> unentitled;
    };
    enum class ParseResult {
        kParsed,
        kMissingFlag,    // a notify flag is missing: the request is ignored
        kTooManyRegions, // the request is ignored
        kMalformedList,  // "kQJConnectionMessageRegionsKey" is no array: the request is ignored
    };
    // Reads a request's payload (no session needed); logs what it skips. clientKey names the owner of
    // every region; entitledForAny says whether flags-0 regions are allowed.
    static ParseResult parseRequest(const QJNameValuePair& payload, const std::string& clientKey,
                                    bool entitledForAny, Request& out);

    QJRangingSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                          QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name);
    ~QJRangingSubscription() override;

    static HandlerMap handlerMap();
    void handleRequestRanging(bool subscribe, const QJNameValuePair& payload);
    void onBTLERangeNotification(QJBTLERangeManager_Type::Notification notification,
                                 const QJBTLERangeManager_Type::NotificationData& data);
    void onAuthorizationContextChanged() override;

    // The region fields of every message about region.
    static void writeRegion(const MonitoredRegion& region, QJNameValuePair& payload);

    const Table& table() const { return fTable; }
    const QJDaemonStats_Type::BeaconRangingSession& metricSession() const { return fMetricSession; }

private:
    static void rangeTrampoline(int, const QJBTLERangeManager_Type::Notification& n,
                                const QJBTLERangeManager_Type::NotificationData& data, void* context);
    QJBTLERangeManager_Type::Client* managerClient();
    void startRanging_nl();
    void stopRanging_nl();
    void endMetricSession();
    void sendError(const MonitoredRegion& region, int32_t error);

    Table fTable;
    std::unique_ptr<QJBTLERangeManager_Type::Client> fManagerClient;
    QJDaemonStats_Type::BeaconRangingSession fMetricSession;
    // Registered with the manager: reports it sent before a stop still arrive after it.
    bool fRanging = false;
};
