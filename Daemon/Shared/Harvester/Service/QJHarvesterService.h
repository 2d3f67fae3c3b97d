#pragma once
// QJHarvesterService ("QJHarvesterService", silo "QJHarvestControllerSilo"): builds the harvesting
// machinery when started (the controller with its bindings, the GPS monitor with its provider bindings,
// the endpoints, uploads, the classifier, the request store, the request signer, the proactive and trip
// policies and the ten collectors), switches it for other silos, and serves entitled processes on the IPC service
// "com.veltrix.vantaged.harvester": introspection ("fetchStateWithReply:", entitlement
// "com.veltrix.vantaged.harvest.introspection") and point-of-interest samples ("submitSample:",
// "com.veltrix.vantaged.harvest.contribute"). A connection needs either entitlement; every call checks
// its own. Harvesting stays off unless the setting "HarvestingEnabledForTesting" is true at start or a
// caller turns it on. Not started on a multi-user device.
#include "Daemon/Shared/Harvester/Common/QJHarvesterSampleReceiver.h"
#include "Daemon/Shared/Harvester/Service/QJHarvesterServiceProtocol.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class QJConnectionServer;
class QJConnectionMessage;
class QJHarvestController;
class QJHarvestControllerExternal;
class QJMonitorGps;
class QJPolicyProactive;
class QJPolicyTrip;
class QJHEndpointSelector;
class QJHLocationClassifier;
class QJHNetworkController;
class QJHRequestStore;
class QJQuinceSigner;
class QJSubHarvester;

constexpr const char* kQJHarvesterServiceName = "com.veltrix.vantaged.harvester";
// The service hands out the user's harvested locations: only the daemon's user and group may connect.
constexpr mode_t kQJHarvesterSocketMode = 0660;
// The daemon setting naming a certificate file (below the root) whose authorities the uploads trust
// instead of the system's: a test collection server's.
constexpr const char* kQJHarvesterTrustedCertificatesSetting = "HarvestTrustedCertificates";
constexpr const char* kQJHarvesterIntrospectionEntitlement = "com.veltrix.vantaged.harvest.introspection";
constexpr const char* kQJHarvesterContributeEntitlement = "com.veltrix.vantaged.harvest.contribute";
constexpr const char* kQJHarvesterMessageSubmitSample = "submitSample:";
constexpr const char* kQJHarvesterMessageFetchState = "fetchStateWithReply:";
// submitSample:'s dictionary: the sample's class name and its message bytes.
constexpr const char* kQJHarvesterSampleClassKey = "class";
constexpr const char* kQJHarvesterSampleDataKey = "sample";
constexpr const char* kQJHarvesterSampleClassPoi = "QJPPoiHarvest";
constexpr const char* kQJHarvesterEnabledSetting = "HarvestingEnabledForTesting";


class QJHarvesterService : public QJIntersiloService, public virtual QJHarvesterProtocol {
public:
    QJHarvesterService();
    ~QJHarvesterService() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    static bool isSupported();
    // Tests: whether the device is multi-user (null: the platform's answer again).
    static void setMultiUserForTesting(std::optional<bool> multiUser);

    void beginService() override;
    void endService() override;

    // QJHarvesterProtocol.
    void setHarvesterPrivateMode(bool privateMode) override;
    void setHarvestingEnabled(bool enabled) override;
    void shutdownHarvester() override;
    // Runs block with the controller (null before start), on the silo.
    void doAsync(std::function<void(QJHarvestController*)> block);

    // "endpointSelector" and "locationClassifier".
    PVDictionaryRef jsonObject() const;
    // "endpointSelector", "classifier" and "requestStore": what introspection-entitled peers get.
    PVDictionaryRef stateDictionary() const;
    const std::optional<std::string>& lastCountryCode() const { return fLastCountryCode; }
    void setLastCountryCode(std::optional<std::string> code) { fLastCountryCode = std::move(code); }
    // The country configuration's change: leaving China drops every collected point.
    void onCountryCodeChanged();
    QJHarvestController* controller() const { return fHarvestController.get(); }
    QJMonitorGps* monitorGps() const { return fMonitorGps.get(); }
    QJPolicyProactive* policyProactive() const { return fPolicyProactive.get(); }
    QJPolicyTrip* policyTrip() const { return fPolicyTrip.get(); }
    // The collectors in the order they were built.
    const std::vector<std::shared_ptr<QJSubHarvester>>& subHarvesters() const { return fSubHarvesters; }
    // Tests: a collector ahead of those the service built (so that it is the first of its kind).
    void addSubHarvesterForTesting(std::shared_ptr<QJSubHarvester> harvester) {
        fSubHarvesters.insert(fSubHarvesters.begin(), std::move(harvester));
    }

private:
    void acceptConnection(QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first);
    void handleMessage(QJConnection* connection, const std::shared_ptr<QJConnectionMessage>& message);
    void submitSample(QJConnection* connection, const std::shared_ptr<QJConnectionMessage>& message);
    void fetchState(QJConnection* connection, const std::shared_ptr<QJConnectionMessage>& message);
    void dropConnection(QJConnection* connection);

    std::unique_ptr<QJConnectionServer> fListener;
    std::map<QJConnection*, QJConnectionPtr> fConnections;
    std::shared_ptr<QJHEndpointSelector> fEndpointSelector;
    std::shared_ptr<QJHLocationClassifier> fClassifier;
    std::shared_ptr<QJHNetworkController> fNetworkController;
    std::shared_ptr<QJHRequestStore> fRequestStore;
    std::shared_ptr<QJQuinceSigner> fSigner;
    std::shared_ptr<QJHarvestControllerExternal> fExternal;
    std::shared_ptr<QJHarvestController> fHarvestController;
    std::shared_ptr<QJMonitorGps> fMonitorGps;
    std::shared_ptr<QJPolicyTrip> fPolicyTrip;
    std::shared_ptr<QJPolicyProactive> fPolicyProactive;
    std::vector<std::shared_ptr<QJSubHarvester>> fSubHarvesters;
    std::optional<std::string> fLastCountryCode;
    uint64_t fCountryCodeNotificationToken = 0;
    uint64_t fPersistNotificationToken = 0;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
