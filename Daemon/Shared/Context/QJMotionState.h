#pragma once
// QJMotionState: the working object of the motion-state service. It publishes the current motion
// activity (notifications 0, 1, 2), every motion-state report (4) and, while someone listens, the dominant
// activity of the last 30 s (3); it derives the vehicular state and hints (named notifications with
// state, a power-log event) and the do-not-disturb location-of-interest state from routine visits and
// nearby locations of interest. The process has one concrete variant: QJMotionState7 (coprocessor) or,
// later, the accelerometer variant; the adapter makes it once (QJMotionStateAdapter::makeMotionState).
//
// Everything runs on the service silo ("QJMotionStateSilo") under the notifier's recursive mutex.
#include "Daemon/Shared/Context/QJMotionStateProtocol.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Daemon/Shared/Context/QJRoutineMonitorTypes.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QJMotionSettings;
class QJTimer;
class QJWifiServiceClient;
class QJMotionStateRoutineAdapter;
struct QJDaemonLocation;

class QJMotionState : public QJMotionState_Type::Notifier {
public:
    using Notification = QJMotionState_Type::Notification;
    static constexpr double kDominantWindow = 30;

    // settings: the motion settings to read once (null: QJMotionCore::getSettings()).
    explicit QJMotionState(const std::shared_ptr<QJIntersiloUniverse>& universe,
                           const QJMotionSettings* settings = nullptr);
    ~QJMotionState() override;

    void shutdown() override;
    std::string notificationName(Notification n) override { return std::to_string(n); }
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    virtual void getMotionState(QJMotionActivity& out);
    // The history between two absolute times appended to out; the number appended. The base has none.
    virtual size_t queryMotionStates(bool isFromInternalClient, std::vector<QJMotionActivity>& out,
                                     double startTime, double endTime);
    virtual void resetMotionState();

    void notifyCurrentStateToNewClient(Notification n);
    void setMotionState(const QJMotionActivity& activity);
    void notifyMotionStateReport(const QJMotionActivity& activity);
    void processDominantActivity();
    void logMotionStateChange(const QJMotionActivity& from, const QJMotionActivity& to);
    void updateVisitByLocation(const QJDaemonLocation& location);
    void resetVehicularFalsePositiveSuppressionStates();
    int numberOfClientsForNotifications(const Notification* list, int count);
    void updateVehicularState();
    void notifyMotionState();
    void notifyDominantActivity();

    void onVisit(const QJSignificantVisit& visit);
    void onLowConfidenceVisit(const QJSignificantVisit& visit);
    void onWifiNotification(int n, bool associated);
    // The routine monitor's answer to a query near the last location.
    void onLocationsOfInterest(const QJRoutineLocation& location, const QJRoutineLocationsOfInterest& lois,
                               const std::string& error);

    // Whether the platform offers motion activity at all (motion capability bit 18).
    static bool isAvailable();
    // Runs block on the service silo with the service's object before returning (nothing without one).
    static void runSync(const QJMotionStateBlock& block);

    // Read-outs for tests and the adapter.
    const QJMotionActivity& currentActivity() const { return fCurrent; }
    const QJMotionActivity& dominantActivity() const { return fDominant; }
    double dominantInterval() const { return fDominantInterval; }
    uint32_t vehicularState() const { return fVehicularState; }
    uint32_t vehicularHints() const { return fVehicularHints; }
    bool inDndLoi() const { return fDndLoi; }
    double dndLoiRange() const { return fDndLoiRange; }
    bool fastRange() const { return fFastRange; }
    bool suppression() const { return fSuppression; }
    bool notifyDisabled() const { return fNotifyDisabled; }
    bool loiStateKnown() const { return fLoiStateKnown; }
    int loiQueries() const { return fLoiQueries; }
    std::shared_ptr<QJTimer> dominantTimer() const { return fDominantTimer; }
    // Which value sets the mitigation mode is the routine service's; 3 starts the suppression.
    void setMitigationMode(int32_t mode) { fMitigationMode = mode; }
    void setWifiStateForTesting(bool power, bool associated);

protected:
    QJMotionActivity fCurrent;
    // "LogMotionStateReplay": the variants write their inputs as replay records.
    bool fLogReplay = false;

private:
    void notifyVehicularState();
    void notifyVehicularHints();
    bool suppressionStartCondition() const;
    void enterDNDLOI(double latitude, double longitude, double accuracy);
    void leaveDNDLOI();
    bool wifiAssociated() const;
    bool wifiPowerOn() const;

    uint32_t fVehicularState = 0;
    uint32_t fVehicularHints = 0;
    int32_t fVehicularStateToken = -1;
    int32_t fVehicularHintsToken = -1;
    std::unique_ptr<QJWifiServiceClient> fWifiClient;
    std::shared_ptr<QJMotionStateRoutineAdapter> fRoutineAdapter;
    std::shared_ptr<QJRoutineMonitorProtocol> fRoutineMonitor;
    bool fLoiStateKnown = false;
    bool fDndLoi = false;
    bool fFastRange = false;
    bool fSuppression = false;
    double fVehicleStartTime = 0;
    double fDndLoiLatitude;
    double fDndLoiLongitude;
    double fLastQueriedLatitude;
    double fLastQueriedLongitude;
    double fDndLoiRange = 0;
    bool fNotifyDisabled = false;
    bool fSuppressionDisabled = false;
    bool fDominantMonitoring = false;
    QJMotionActivity fDominant;
    double fDominantInterval = -1;
    std::vector<QJMotionActivity> fDominantHistory;
    std::shared_ptr<QJTimer> fDominantTimer;
    int32_t fMitigationMode = 0;
    int fLoiQueries = 0;
    // Tests set the Wi-Fi state directly (no Wi-Fi service there).
    bool fWifiOverride = false;
    bool fWifiPower = false;
    bool fWifiAssociated = false;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};

// The routine monitor's delegate: visits come back through it on the service silo.
class QJMotionStateRoutineAdapter : public QJIntersiloProxyDelegateProtocol,
                                    public virtual QJRoutineMonitorClientProtocol {
public:
    static std::shared_ptr<QJMotionStateRoutineAdapter> initWithMotionState(QJMotionState* state);
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }
    void onVisit(QJSignificantVisit visit) override;
    void onLowConfidenceVisit(QJSignificantVisit visit) override;

private:
    explicit QJMotionStateRoutineAdapter(QJMotionState* state) : fState(state), fValid(state != nullptr) {}
    QJMotionState* fState;
    std::atomic<bool> fValid;
};

class QJMotionStateAdapter : public QJNotifierServiceAdapter, public virtual QJMotionStateProtocol {
public:
    QJMotionStateAdapter();
    ~QJMotionStateAdapter() override;
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // The variant for this device: QJMotionState7 with a coprocessor unless "JuniperActivity" is false,
    // else QJMotionState6 with an accelerometer; null on a device with neither.
    static std::shared_ptr<QJMotionState>
    makeMotionState(const std::shared_ptr<QJIntersiloUniverse>& universe);
    // Whether makeMotionState would make one: the service is supported only then (elsewhere a lookup
    // answers it is not supported, at debug level).
    static bool hasVariantForDevice();
    static bool isSupported() { return hasVariantForDevice(); }

    void beginService() override;
    void endService() override;
    QJMotionState* adaptee() const;

    void doAsyncOnMotionState(QJMotionStateBlock block) override;
    void doAsyncOnMotionStateWithReply(QJMotionStateBlock block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnMotionState(QJMotionStateBlock block) override;
    void queryMotionStatesWithStartTimeEndTimeIsFromInternalClientWithReply(
        double startTime, double endTime, bool isFromInternalClient,
        QJReply<void(PVArrayRef)> reply) override;
    void fetchVehicularFalsePositiveSuppressionStatusWithReply(QJReply<void(bool)> reply) override;

private:
    // The process's one state as this service began with it: kept while the service lasts, also when a
    // later vendor's service replaces the shared one.
    std::shared_ptr<QJMotionState> fState;
};

// A motion activity as the property-list dictionary that crosses to clients.
PVDictionaryRef QJMotionActivityDictionary(const QJMotionActivity& activity);

// Registers the adapter's class with the vendor's registry; idempotent.
void QJMotionStateRegisterService();
