#pragma once
// QJAppMonitor: the daemon's one source of facts about installed applications and the processes that run
// them. It follows the shell's application-state notices for its whole life and the registry's
// registered and unregistered notices while kind 7 (or 8) has clients, and republishes them as its
// notifications (QJAppMonitor_Type.h); it keeps the foreground application and posts kind 9 when that
// application is still in front 5 seconds after it came there (only when kind 9 had a client at the
// foreground notice). No notification is kept as last data: a late client hears only later events.
//
// Runs on "QJAppMonitorSilo"; the platform's notices arrive on their posting threads and are handed to the
// silo synchronously. The static lookups keep nothing and may run on any silo.
#include "Daemon/Shared/AppMonitor/QJAppMonitor_Type.h"
#include "Platform/Apps/PVAppRegistry.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class PVBundle;
class QJTimer;

class QJAppMonitor : public QJAppMonitor_Type::Notifier {
public:
    using Notification = QJAppMonitor_Type::Notification;
    using NotificationData = QJAppMonitor_Type::NotificationData;

    // Seconds an application stays in front before kind 9.
    static constexpr double kForegroundDwellSeconds = 5.0;

    // The process's one monitor while one is alive and not shut down, else a new one on universe's silo.
    static std::shared_ptr<QJAppMonitor> sharedMonitor(const std::shared_ptr<QJIntersiloUniverse>& universe);

    // On the monitor's silo.
    explicit QJAppMonitor(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJAppMonitor() override;

    // Refuses further work, stops the timer and the state notices.
    void shutdown() override;

    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    // The foreground record copied under the mutex; true when it names an application.
    bool copyForegroundApp(NotificationData& out);

    // The registry's record of an application; none with a fault line.
    static PVAppRecordRef getApplicationProxy(std::string_view bundleIdentifier);
    // Installed, and not a system application the user removed.
    static bool isApplicationInstalled(const std::string& bundleIdentifier);
    static QJAppMonitor_Type::AppType getAppType(const std::string& bundleIdentifier);
    static bool isPlugin(const std::string& identifier);
    // File URLs ("file://" + path) and paths of an installed application's bundle, else of the plug-in
    // of that identifier; none when the registry knows neither.
    static std::optional<std::string> getBundleURLForIdentifier(const std::string& identifier);
    static std::optional<std::string> getBundlePathForIdentifier(const std::string& identifier);
    // Watches only: the companion application's placeholder bundle inside the application's container
    // (the containing application of a plug-in); none when nothing is there.
    static std::shared_ptr<const PVBundle> copyCompanionPlaceholderBundle(const std::string& identifier);
    static std::optional<std::string> getCompanionPlaceholderBundleURL(const std::string& identifier);
    static std::optional<std::string> getCompanionPlaceholderBundlePath(const std::string& identifier);
    // Clears both outputs, then sorts the identifiers into them in input order.
    static void partitionByInstallation(const std::vector<std::string>& bundleIdentifiers,
                                        std::vector<std::string>& notInstalled,
                                        std::vector<std::string>& installed);

private:
    struct Observations;

    // The platform's notices, on their posting threads.
    void onApplicationStateChanged(const PVDictionaryRef& userInfo);
    void onApplicationRegistryNotice(Notification n, const PVDictionaryRef& userInfo);
    // The same on the silo, under the mutex.
    void handleStateChange(const PVDictionaryRef& userInfo);
    void handleRegistryNotice(Notification n, const PVDictionaryRef& userInfo);
    void onForegroundDwell();
    void setRegistryObserved(Notification n, bool observed);

    std::shared_ptr<QJTimer> fForegroundTimer;
    NotificationData fForeground;
    std::unique_ptr<Observations> fObservations;
    bool fShutdownDone = false;
};
