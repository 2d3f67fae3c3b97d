#pragma once
// Two periodic drivers of Wi-Fi scans for components that want scans without the Wi-Fi location
// provider; both live on the silo of the universe they are given and reach the Wi-Fi service through its
// proxy ("QJWifiService") and a client of its notifications.
//
// QJWifiScanner: a pluggable strategy gets every scan result and chooses the next scan's parameters and
// delay (the micro-location notifier's driver). Every scan, scan-cache, error or busy notification
// restarts the period from its arrival.
//
// QJOldWifiScanner: a fixed ScanningPolicy (scan type, period, retry delays after busy and error), with
// the period pushed back by listed notifications and, when configured, by good locations of chosen types:
// with a location configuration it holds a client of the filtered location controller
// ("QJFilteredLocationController"), registered for LocationBystander while started.
//
// Times are absolute times in seconds (PVAbsoluteTime); durations are qj::chrono::secondsf. A delay of
// the largest double means "no further scan"; a period of 0 or less arms no timer after a scan, so the next
// scan follows a notification.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QJTimer;
namespace QJLocationProvider_Type {
class Client;
}

namespace qj::chrono {
using secondsf = std::chrono::duration<double>;
}

class QJWifiScanner {
public:
    using TimePoint = double;
    using Type = QJWifiService_Type;

    struct WifiScanSettings {
        Type::ScanParameters fScanParameters;
        std::vector<std::pair<Type::Notification, Type::RegInfo>> fNotifications;
        qj::chrono::secondsf fScanDelay{0};
    };

    struct WifiNotificationResults {
        TimePoint scanTime = 0;
        Type::Notification notification = Type::kNotificationAvailable;
        Type::NotificationData notificationData;
        std::vector<Type::AccessPoint> accessPoints;
        bool predatesLastActivity = false;
    };

    class IWifiScanningStrategy {
    public:
        virtual ~IWifiScanningStrategy() = default;
        virtual void onScanningStarted(TimePoint now) = 0;
        virtual std::shared_ptr<WifiScanSettings>
        getNextScanSettings(TimePoint now, std::optional<WifiNotificationResults> results) = 0;
    };

    // Remembers the notifications it registered and unregisters them when it goes.
    class RegistrationSet {
    public:
        explicit RegistrationSet(Type::Client& client) : fClient(client) {}
        ~RegistrationSet();
        void registerNotification(Type::Notification n, const Type::RegInfo& info);
        const std::set<Type::Notification>& registered() const { return fRegistered; }

    private:
        Type::Client& fClient;
        std::set<Type::Notification> fRegistered;
    };

    QJWifiScanner(std::shared_ptr<QJIntersiloUniverse> universe,
                  std::shared_ptr<IWifiScanningStrategy> strategy);
    ~QJWifiScanner();

    void start();
    void stop();
    void scheduleNextScan(const std::shared_ptr<WifiScanSettings>& settings);
    bool requestScan(const std::shared_ptr<WifiScanSettings>& settings);
    void onTimerTriggered();
    void onWifiNotification(Type::Notification n, const Type::NotificationData& data);

    bool isStarted() const { return fIsStarted; }
    bool isWifiPowered() const { return fIsWifiPowered; }
    double nextFireTime() const;

private:
    static void trampoline(int, const Type::Notification& n, const Type::NotificationData& data,
                           void* context);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<Type::Client> fWifiClient;
    std::shared_ptr<QJTimer> fTimer;
    std::shared_ptr<QJWifiServiceProtocol> fWifiService;
    bool fIsWifiPowered = false;
    bool fIsStarted = false;
    TimePoint fLastScanActivityTime = 2.2250738585072014e-308;
    std::shared_ptr<IWifiScanningStrategy> fStrategy;
    std::unique_ptr<RegistrationSet> fScanRegistrations;
    std::unique_ptr<RegistrationSet> fPermanentRegistrations;
};

class QJOldWifiScanner {
public:
    using Type = QJWifiService_Type;

    struct WifiConfiguration {
        enum PriorityType : uint8_t { kNormal = 0, kLow = 1 };
        enum PassiveActiveType : uint8_t { kActive = 0, kPassive = 1 };
        // A negative scan delay is logged and becomes 0; NaN means one scan per trigger and no period.
        WifiConfiguration(Type::ScanType scanType, PassiveActiveType passiveActive, PriorityType priority,
                          qj::chrono::secondsf scanDelay, std::vector<Type::Notification> notifications,
                          qj::chrono::secondsf busyRetryDelay, qj::chrono::secondsf errorRetryDelay);
        Type::ScanType fScanType;
        PriorityType fPriority;
        PassiveActiveType fPassiveActive;
        qj::chrono::secondsf fScanDelay;
        std::vector<Type::Notification> fNotifications;
        qj::chrono::secondsf fBusyRetryDelay;
        qj::chrono::secondsf fErrorRetryDelay;
    };
    struct LocationConfiguration {
        std::vector<int32_t> fLocationTypes;
        double fMaximumAccuracy = 0;
    };
    struct ScanningPolicy {
        WifiConfiguration fWifiConfiguration;
        std::optional<LocationConfiguration> fLocationConfiguration;
    };

    QJOldWifiScanner(std::shared_ptr<QJIntersiloUniverse> universe, ScanningPolicy policy);
    ~QJOldWifiScanner();

    void start();
    void stop();
    void scheduleNextScan(qj::chrono::secondsf delay);
    void requestScan();
    void onTimerTrigger();
    void onWifiNotification(Type::Notification n, const Type::NotificationData& data);
    // Location (0) and LocationBystander (4) of the filtered location controller.
    void onLocationNotification(int notification, const QJDaemonLocation& location);

    bool isStarted() const { return fIsStarted; }
    double nextFireTime() const;

private:
    static void trampoline(int, const Type::Notification& n, const Type::NotificationData& data,
                           void* context);
    static void locationTrampoline(int, const QJLocationProvider_Type::Notification& n,
                                   const QJLocationProvider_Type::NotificationData& data, void* context);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    // Only with a location configuration.
    std::unique_ptr<QJLocationProvider_Type::Client> fLocationClient;
    std::unique_ptr<Type::Client> fWifiClient;
    std::shared_ptr<QJTimer> fTimer;
    std::shared_ptr<QJWifiServiceProtocol> fWifiService;
    bool fIsWifiPowered = false;
    bool fIsStarted = false;
    double fLastScanRequestTime = 2.2250738585072014e-308;
    ScanningPolicy fScanningPolicy;
    // The busy or error delay the timer waits out, when it does: its firing is then the retry itself,
    // measured with that delay rather than the whole period.
    std::optional<qj::chrono::secondsf> fRetryDelay;
};
