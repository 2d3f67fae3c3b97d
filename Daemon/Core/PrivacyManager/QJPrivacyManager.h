#pragma once
// QJPrivacyManager ("QJPrivacyManager", silo "QJPrivacyManagerSilo"): vacuums the daemon's SQLite
// databases after the user reset location privacy or turned location services off (one vacuum 30 s after
// the last such event), and through its background activities "QJPrivacyManager.B", ".C" and ".D" (one per
// data-protection class) when the scheduler runs them. A premature run is retried after 5 minutes, a failed
// vacuum after 4 hours (for class B once class-B data is available again). "DisableQJPrivacyManager"
// (read at start) turns all vacuuming off.
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/PrivacyManager/QJPrivacyManagerProtocol.h"
#include "Platform/BackgroundActivity/PVBackgroundActivity.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <map>
#include <memory>
#include <string>

class PVDispatchTimerSource;

class QJPrivacyManager : public QJIntersiloService, public virtual QJPrivacyManagerProtocol {
public:
    static constexpr double kDebounceSeconds = 30;
    static constexpr double kFullVacuumGapSeconds = 1;
    static constexpr double kReadySeconds = 660;
    static constexpr double kNotReadyRetrySeconds = 300;
    static constexpr double kFailedRetrySeconds = 14400;
    enum RetryReason : int { kRetryNotReady = 0, kRetryFailed = 1 };

    QJPrivacyManager();
    ~QJPrivacyManager() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;

    void onClientManagerNotification(QJClientManager_Type::Notification notification,
                                     const QJClientManager_Type::NotificationData& data);
    void scheduleVacuumWithReason(const std::string& reason);
    void vacuumAll();
    void checkInForActivityWithIdentifier(const std::string& identifier);
    bool isReadyToVacuumEncryptionClass(const std::string& encryptionClass);
    void retryActivityForEncryptionClass(const std::string& encryptionClass, int reason);
    void onActivity(const PVBackgroundActivityRef& activity, const std::string& identifier);

    // Vacuums the class's database ("B", "C" or "D"); false when it could not be opened or vacuumed.
    static bool vacuumEncryptionClass(const std::string& encryptionClass);

    static void registerServiceClass();

private:
    std::unique_ptr<QJClientManager_Type::Client> fClientManagerClient;
    std::shared_ptr<PVDispatchTimerSource> fDeferVacuum;
    std::map<std::string, PVBackgroundActivityRef> fActivities;
    bool fDisabled = false;
    uint64_t fTimeStarted = 0;
};
