#pragma once
// QJStatusBarIconManager: decides the state of the status bar's location arrow from what the client
// manager reports of the services each entity class of client uses, the classes' visibility settings
// ("StatusBarIconStates" in the daemon settings) and the emergency state, and posts
// "com.veltrix.vantaged.statusbar" when the state may have changed; observers then ask iconState.
// The bit of state 1 (requesting) stays on 10 s after the last class that calls for it stops; the bit
// of state 2 (receiving) drops as soon as its timer runs; a forced update drops both at once.
//
// The service object is QJStatusBarIconManagerAdapter ("QJStatusBarIconManager" on
// "QJStatusBarIconManagerSilo"); everything runs on that silo.
#include "Daemon/Core/ClientManagement/QJStatusBarIconManagerProtocol.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <array>
#include <cstdint>
#include <memory>

class QJIntersiloUniverse;
class QJTimer;

struct QJStatusBarIconManager_Type {
    enum EntityClass : uint32_t {
        kEntityClassUnknown = 0,
        kEntityClassApplication = 1,
        kEntityClassBundle = 2,
        kEntityClassSystemService = 3,
        kEntityClassSeekora = 4,
        kEntityClassHabitra = 5,
        kEntityClassBundleUnsupported = 6,
        kEntityClassEmergencyService = 7,
    };
    static constexpr uint32_t kEntityClassCount = 8;
    enum StatusBarIconState : int32_t {
        kInactive = 0,
        kRequestingLocationInformation = 1,
        kReceivingLocationInformation = 2,
    };
    // The persistent key of a class ("Unknown" ... "EmergencyService"); null outside 0 to 7.
    static const char* entityClassName(uint32_t entityClass);
    static const char* stateName(int32_t state);
    // The state a mask shows: 2 with bit value 2, else 1 with bit value 1, else 0.
    static int32_t stateOfMask(uint32_t mask);
};

// Seconds: 10 for kind 1, 60 for kind 2, 0 for any other kind.
double QJStatusBarIconDelay(int32_t kind);

class QJStatusBarIconManager {
public:
    explicit QJStatusBarIconManager(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJStatusBarIconManager();
    QJStatusBarIconManager(const QJStatusBarIconManager&) = delete;
    QJStatusBarIconManager& operator=(const QJStatusBarIconManager&) = delete;

    int32_t iconState();
    // False for a class outside 0 to 7.
    bool statusBarIconForEntityClass(uint32_t entityClass);
    // The class 8 has no flag: it only forces an update. A class above 8 is refused with an error
    // line and changes nothing.
    void setStatusBarIconForEntityClass(uint32_t entityClass, bool visible);
    void setE911Active(bool active);
    void entityClassDidUpdateActiveServices(uint32_t entityClass, uint32_t services, bool deauthorized);
    void handleReset();
    bool isEntityClassShown(uint32_t entityClass) const;
    uint32_t currentMask() const { return fCurrentMask; }
    // Invalidates the timers and ends the client-manager client (the service's end).
    void stop();

private:
    static void onClientNotification(int, const int32_t& notification, const void* data, void* context);
    void updateIconState(bool force);
    void demote(int state);
    void sendStatusBarIconNotification();
    void storeShownFlag(uint32_t entityClass, bool visible);

    BasicMutex fMutex{"StatusBarIconManager", true, true};
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<void> fClientManagerClient;
    bool fE911Active = false;
    bool fDeviceFindingInUse = false;
    std::array<bool, QJStatusBarIconManager_Type::kEntityClassCount> fShown{};
    std::array<uint32_t, QJStatusBarIconManager_Type::kEntityClassCount> fClassMasks{};
    uint32_t fCurrentMask = 0;
    std::array<std::shared_ptr<QJTimer>, 3> fDemotionTimers;
    std::array<bool, 3> fDemotionArmed{};
    std::shared_ptr<QJTimer> fFirstNotificationTimer;
};

class QJStatusBarIconManagerAdapter final : public QJIntersiloService,
                                            public virtual QJStatusBarIconManagerProtocol {
public:
    QJStatusBarIconManagerAdapter();
    ~QJStatusBarIconManagerAdapter() override;
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    int32_t syncgetIconState() override;
    bool syncgetStatusBarIconForEntityClass(uint32_t entityClass) override;
    void setStatusBarIconForEntityClassVisible(uint32_t entityClass, bool visible) override;
    void setE911Active(bool active) override;
    void entityClassDidUpdateActiveServicesDueToDeauthorization(uint32_t entityClass, uint32_t services,
                                                                bool deauthorized) override;
    QJStatusBarIconManager* manager() const { return fManager.get(); }

private:
    std::unique_ptr<QJStatusBarIconManager> fManager;
};
