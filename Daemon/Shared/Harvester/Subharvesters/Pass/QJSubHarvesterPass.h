#pragma once
// The pass collector: pass-use reports are cached (at most 50) until a fresh, accurate fix of the device
// is at hand and the app-suggestion feature is authorized; each cached pass is then stored with that fix
// in the home, work or main archive of its classifying store. Every upload is signed over exactly the
// records it posts (QJHarvestSignedUpload.h). Runs on the harvester's silo.
//
// Deliveries: kQJHarvestLocation with a QJLocationProvider_Type::NotificationData, kQJHarvestPassora with
// the notification's type as its number and a QJHarvestPassoraNotification, kQJHarvestAppSageAuthorization
// with the status (an int).
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/LocationMessages/QJPLocationMessages.pb.h"

#include <map>
#include <memory>

class QJHLocationAwareRequestArchive;
class QJQuinceSigner;

class QJPassHarvestInterface {
public:
    class External {
    public:
        virtual ~External() = default;
        // The daemon setting "MaxHarvestPasses"; false, out untouched, when absent.
        virtual bool getMaxHarvestPasses(int& out) = 0;
    };
};

class QJSubHarvesterPassExternal : public QJPassHarvestInterface::External {
public:
    bool getMaxHarvestPasses(int& out) override;
};

class QJSubHarvesterPass : public QJSubHarvester {
public:
    static constexpr int kDefaultMaxPasses = 150;
    static constexpr size_t kMaxCachedPasses = 50;
    static constexpr double kMaxPassAge = 900;          // s between a pass and the fix it is stored with
    static constexpr double kMaxLocationAge = 900;      // s
    static constexpr double kPreviousFixFreshness = 7000; // s a more accurate fix keeps blocking
    static constexpr double kMaxAccuracy = 10000;       // m
    static const QJHarvestRule& defaultRule();

    QJSubHarvesterPass(std::shared_ptr<QJIntersiloUniverse> universe,
                       std::shared_ptr<QJPassHarvestInterface::External> external,
                       std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                       std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                       std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                       QJHNetworkController* networkController, QJHRequestStore* requestStore);
    ~QJSubHarvesterPass() override;

    // Before the first upload; without one uploads go unsigned.
    void setSigner(std::shared_ptr<QJQuinceSigner> signer) { fSigner = std::move(signer); }

    void onLocationNotification(int context, int notification, const void* data) override;
    void onAppSageAuthorizationNotification(int context, int status, const void* data) override;
    void onPassoraHarvestNotification(int context, int type, const void* data) override;
    void applyHarvestRules(const QJNameValuePair& rules) override;
    bool isSupported() override;
    void uploadHarvestData() override;
    bool registerForNotifications() override;
    void unregisterForNotifications() override;
    uint32_t getPointCount() override;
    void prunePoints() override;
    void clearPoints() override;

    bool shouldIgnoreLocation(const QJDaemonLocation& location);
    bool isPassHarvestingEligible(const QJDaemonLocation& location);
    void harvestPasses();

    size_t cachedPassCount() const { return fPassCache.size(); }
    int maxPasses() const { return fMaxPasses; }
    const QJDaemonLocation& leechedLocation() const { return fLeechedLocation; }

private:
    std::map<double, qjp::QJPPassLocation> fPassCache;
    std::shared_ptr<QJPassHarvestInterface::External> fExternal;
    std::unique_ptr<QJHLocationAwareRequestArchive> fArchive;
    std::shared_ptr<QJQuinceSigner> fSigner;
    int fMaxPasses = kDefaultMaxPasses;
    QJDaemonLocation fLeechedLocation{};
    double fLastPassHarvestTime = 0;
    int32_t fAppSageAuthorization = 0;
};
