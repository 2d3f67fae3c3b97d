#pragma once
// The points-of-interest collector: a trigger that says the user is at a known place (a payment with a
// stored pass at a merchant with a place identifier, or the arrival at a visited place with one) opens a
// window around it; the fixes and Wi-Fi access points seen within it become one harvest record, filed in
// the home, work or main archive by the record's first location and uploaded to the POI endpoint. A
// sample a contributing tool submits is stored the same way. Runs on the harvester's silo.
//
// Deliveries: kQJHarvestLocation with a QJLocationProvider_Type::NotificationData, kQJHarvestWifi (number
// 3, the scan), kQJHarvestPassora with the notification's type and a QJHarvestPassoraNotification,
// kQJHarvestLeechedVisit with a QJSignificantVisit, kQJHarvestAppSageAuthorization with the status.
#include "Daemon/Shared/Harvester/Common/QJHarvesterSampleReceiver.h"
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/LocationMessages/QJPLocationMessages.pb.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class QJHLocationAwareRequestArchive;
struct QJSignificantVisit;

class QJPoiHarvestInterface {
public:
    class External {
    public:
        virtual ~External() = default;
        // The location clients' keys.
        virtual std::vector<std::string> getLocationClientKeys() = 0;
        // A low-priority scan whose cached results may be up to maxAge seconds old.
        virtual void startWifiScan(double maxAge) = 0;
    };
};

class QJSubHarvesterPoiExternal : public QJPoiHarvestInterface::External {
public:
    explicit QJSubHarvesterPoiExternal(std::shared_ptr<QJIntersiloUniverse> universe)
        : fUniverse(std::move(universe)) {}
    std::vector<std::string> getLocationClientKeys() override;
    void startWifiScan(double maxAge) override;

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};

// The place a visit is at, as the visit source rates it.
struct QJHarvestPoiVisitPlace {
    bool hasValidMuid = false;
    uint64_t muid = 0;
    uint32_t sourceBits = 0;
    int32_t resultProviderIdentifier = 0;
};

// The trigger subtype of a visit from its place's source bits (bit 5 dropped, 1 moved to 7, 2..4 and
// 6..15 one lower).
int32_t QJHarvestPoiVisitSubtype(uint32_t sourceBits);

class QJSubHarvesterPoi : public QJSubHarvester, public QJHarvesterSampleReceiver {
public:
    enum TriggerType : int32_t { kTriggerNone = 0, kTriggerPayment = 1, kTriggerVisit = 2 };
    struct Window {
        double timeBefore = 0, timeAfter = 0;
    };
    static constexpr double kMaxAccuracy = 1000; // m
    static const QJHarvestRule& defaultRule();

    QJSubHarvesterPoi(std::shared_ptr<QJIntersiloUniverse> universe,
                      std::shared_ptr<QJPoiHarvestInterface::External> external,
                      std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                      std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                      std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                      QJHNetworkController* networkController, QJHRequestStore* requestStore);
    ~QJSubHarvesterPoi() override;

    void onLocationNotification(int context, int notification, const void* data) override;
    void onAppSageAuthorizationNotification(int context, int status, const void* data) override;
    void onPassoraHarvestNotification(int context, int type, const void* data) override;
    void onLeechedVisitNotification(int context, int loiType, const void* data) override;
    void onWifiNotification(int context, int notification, const void* data) override;
    void shutdown() override;
    void applyHarvestRules(const QJNameValuePair& rules) override;
    bool isSupported() override;
    bool uploadRequirementsMet() override;
    void uploadHarvestData() override;
    bool registerForNotifications() override;
    void unregisterForNotifications() override;
    uint32_t getPointCount() override;
    void prunePoints() override;
    void clearPoints() override;

    // A sample from a contributing tool: one record, filed by its first location.
    void submitSample(const qjp::QJPPoiHarvest& sample) override;

    // A visit with its place (the delivered visit carries no place: see onLeechedVisitNotification).
    void onVisit(const QJSignificantVisit& visit, const QJHarvestPoiVisitPlace& place);
    void registerTriggerEvent(int32_t type, int32_t subtype, uint64_t muid, int32_t provider);
    double getEarliestNeededTime();
    void processReadyTransactions();

    const std::map<int32_t, Window>& windows() const { return fWindows; }
    double maxTimeBefore() const { return fMaxTimeBefore; }
    size_t bufferedLocationCount() const { return fLocationBuffer.size(); }
    size_t bufferedScanCount() const { return fScanBuffer.size(); }
    size_t activeTransactionCount() const { return fTransactions.size(); }

private:
    void buildHarvest(const qjp::QJPPoiTriggerEvent& trigger);
    void persistHarvest(const qjp::QJPPoiHarvest& harvest);

    std::shared_ptr<QJPoiHarvestInterface::External> fExternal;
    std::unique_ptr<QJHLocationAwareRequestArchive> fArchive;
    double fScanInterval = 5;
    double fLastScanTime = 0;
    std::map<double, std::vector<qjp::QJPPoiWifiAccessPoint>> fScanBuffer;
    std::vector<qjp::QJPLocation> fLocationBuffer;
    std::map<int32_t, Window> fWindows;
    std::vector<qjp::QJPPoiTriggerEvent> fTransactions;
    double fMaxTimeBefore = 30;
    bool fPaymentsRegistered = false; // registered for kQJHarvestPassora (the authorization was 3)
};
