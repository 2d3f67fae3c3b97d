#pragma once
// The base of every collector (sub-harvester): its identity, its links to the harvest controller through
// the controller's interfaces, the request store and the network controller, its own harvest rule, the
// last battery and reachability state, whether it may upload and when its next upload is due, and its
// metrics record. The controller owns the collectors, enables and disables them together, delivers their
// notifications, fires their uploads, prunes, clears and submits their metrics. Everything runs on the
// harvester's silo; nothing is locked.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Shared/Harvester/Common/QJHarvestInterfaces.h"
#include "Daemon/Shared/Harvester/Common/QJHarvestRule.h"
#include "Daemon/Shared/Harvester/Common/QJSubHarvesterIdentifier.h"

#include <cfloat>
#include <memory>
#include <optional>
#include <string>

class QJHLocationAwareRequestArchive;
class QJHNetworkController;
class QJHRequestStore;
class QJIntersiloUniverse;
class QJNameValuePair;
class PVURL;

// The name of an identifier; 10 ("Unknown") also logs a fault.
std::string subHarvesterIdentifierToString(int32_t identifier);

class QJSubHarvester {
public:
    static constexpr double kNoUpload = DBL_MAX;

    QJSubHarvester(std::shared_ptr<QJIntersiloUniverse> universe, QJSubHarvesterIdentifier identifier,
                   std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                   std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                   std::shared_ptr<QJHarvestSystemInterface::Controller> controller, QJHRequestStore* requestStore,
                   QJHNetworkController* networkController, const QJHarvestRule& defaultRule);
    virtual ~QJSubHarvester();

    // Deliveries of the kinds a collector registered for: the source's context, its notification number
    // and its data.
    virtual void onGpsLocationNotification(int, int, const void*) {}
    virtual void onLocationNotification(int, int, const void*) {}
    virtual void onMotionStateNotification(int, int, const void*) {}
    virtual void onTelephonyNotification(int, int, const void*) {}
    virtual void onAppSageAuthorizationNotification(int, int, const void*) {}
    virtual void onPassoraHarvestNotification(int, int, const void*) {}
    virtual void onLeechedVisitNotification(int, int, const void*) {}
    virtual void onWifiNotification(int, int, const void*) {}
    virtual void shutdown() {}
    virtual void applyHarvestRules(const QJNameValuePair& rules) = 0;
    virtual void onBatteryChanged(const QJDaemonStatus_Type::Battery& battery);
    virtual void onReachabilityChanged(QJDaemonStatus_Type::Reachability reachability);
    virtual bool isSupported() = 0;
    virtual void onDaemonStatusNotification(QJDaemonStatus_Type::Notification, const QJDaemonStatus_Type::NotificationData&) {}
    virtual bool uploadRequirementsMet() { return true; }
    virtual void uploadHarvestData() {}
    virtual bool registerForNotifications() { return true; }
    virtual void unregisterForNotifications() {}
    virtual uint32_t getPointCount() = 0;
    virtual void prunePoints() = 0;
    virtual void clearPoints() = 0;
    virtual double getMaxHarvestAge();
    virtual void onSubmitMetrics() {}

    QJSubHarvesterIdentifier getIdentifier() const { return fIdentifier; }
    std::string getIdentifierString() const { return subHarvesterIdentifierToString(fIdentifier); }
    void enable();
    void disable();
    void upload();
    void submitMetrics();
    void prune();
    void clear();
    void onStatusNotification(QJDaemonStatus_Type::Notification notification,
                              const QJDaemonStatus_Type::NotificationData& data);
    void updateUploadTimer();
    bool baseUploadRequirementsMet();
    bool isLocationWithinMaxAge(const QJDaemonLocation& location);
    bool isTimestampWithinMaxAge(double timestamp);
    void setLastUploadTime(double time);

    bool isEnabled() const { return fEnabled; }
    bool isUploadCapable() const { return fUploadCapable; }
    double nextUploadTime() const { return fNextUploadTime; }
    double lastUploadTime() const { return fLastUploadTime; }
    const QJHarvestRule& harvestRule() const { return fHarvestRule; }
    const QJDaemonStats_Type::SubHarvesterMetrics& metrics() const { return fMetrics; }
    // The daemon cache's key of the last upload time: "LastUploadTime" and the name.
    std::string lastUploadTimeKey() const;

protected:
    // The rule reset to the default, then the sub-dictionary under key applied; logs "harvest-apply-rules".
    void applyHarvestRulesWithKey(const QJNameValuePair& rules, const char* key, const QJHarvestRule& defaultRule);
    void resetMetrics();
    // The controller's provider bits, read once (they do not change while the daemon runs).
    int cachedProviders();
    // For the home, work and main archive, in that order, each holding records: the request message's
    // bytes as its primary data and an upload of it to the endpoint.
    void submitArchives(QJHLocationAwareRequestArchive& archives, const std::string& request,
                        const std::optional<PVURL>& endpoint);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    QJSubHarvesterIdentifier fIdentifier;
    std::shared_ptr<QJHarvestSystemInterface::Configuration> fConfiguration;
    std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> fStatusMonitor;
    std::shared_ptr<QJHarvestSystemInterface::Controller> fController;
    QJHRequestStore* fRequestStore;
    QJHNetworkController* fNetworkController;
    bool fEnabled = false;
    double fLastUploadTime = 0;
    QJDaemonStatus_Type::Battery fBattery{};
    QJDaemonStatus_Type::Reachability fReachability = 0;
    QJDaemonStats_Type::SubHarvesterMetrics fMetrics;
    bool fSpareFlag = false;
    uint32_t fSpareCounter1 = 0, fSpareCounter2 = 0;
    QJHarvestRule fHarvestRule;
    double fNextUploadTime = kNoUpload;
    double fLastDurationUpdateTime = 0;
    bool fUploadCapable = false;
    int fProviders = -1;
};
