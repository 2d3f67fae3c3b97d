#pragma once
// QJVehicleConnectionNotifier: whether the user is in a vehicle, published as notification 0 with the
// current connection record (Daemon/Shared/Context/QJVehicleConnectionNotifier_Type.h). Two sources are
// combined: the car-accessory manager ("QJGraniteManager", Platform/CarAccessory) and the Bluetooth
// hands-free units the Bluetooth service reports, judged by the hands-free list (QJBTHandsfreeWhitelist).
// The vehicle is connected while either side is; it is disconnected once both sides are known to be
// disconnected. Each change to connected that finds no open record opens one, each change to disconnected
// that finds one open closes it; the record is kept in the daemon cache ("LastVehicleConnection"), so a
// restart during a drive continues it. Connects and disconnects are posted as the motion framework's named
// notifications; after a disconnect the moment the user walks away is detected (a pedestrian activity of
// the motion-state service, or the activity alarm) and stored as the record's exit time.
//
// On internal builds of the phone class a Bluetooth audio device that connects or disconnects is asked
// about once (an alert: is it really a headset, vehicle, speaker, headphone?); the answers are remembered
// ("InVehicleRepromptedAddress") and submitted as diagnostic log entries.
//
// One notifier per process (made by the first beginService, with that universe; a vendor started afresh
// after a shutdown gets a new one). Everything runs on "QJVehicleConnectionNotifierSilo" under the
// notifier's recursive mutex. Notes: docs/VehicleConnection.md.
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceTypes.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/Context/QJVehicleConnectionNotifierProtocol.h"
#include "Daemon/Shared/Context/QJVehicleConnectionNotifier_Type.h"
#include "Daemon/Shared/VehicleConnection/QJBTHandsfreeWhitelist.h"
#include "Platform/Core/PVDictionary.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

class JXActivityAlarmLocal;
class PVGraniteManager;
class QJFileUpdate;
class QJTimer;

// The motion framework's named notifications of a vehicle connect, disconnect and exit.
constexpr const char* kJXVehicleConnectedNotification = "com.veltrix.motion.vehicle.connected";
constexpr const char* kJXVehicleDisconnectedNotification = "com.veltrix.motion.vehicle.disconnected";
constexpr const char* kJXVehicleExitNotification = "com.veltrix.motion.vehicle.exit";

class QJVehicleConnectionNotifier : public QJVehicleConnectionNotifier_Type::Notifier {
public:
    using Notification = QJVehicleConnectionNotifier_Type::Notification;
    // -1 not yet determined, 0 not connected, 1 connected.
    using ConnectionStatus = int32_t;

    // One device to ask about.
    struct QJBTDialogDeviceInfo {
        std::string address;
        std::string name;
        uint32_t deviceType = 0;
    };

    // Seconds the Bluetooth service has to become available before the start-up phase ends anyway.
    static constexpr double kBTAttachTimeout = 60;
    static constexpr double kDialogRetryDelay = 5;
    static constexpr double kDialogTimeout = 20;
    // The motion capability that serves exit detection.
    static constexpr uint64_t kExitDetectionCapability = 0x4000000;

    // The maintained hands-free list: a small version file fetched weekly announces the newest list; a
    // newer one is fetched (gzip-compressed) every 5 minutes until one is taken. Hosts are settings.
    static constexpr const char* kDefaultWhitelistUrl =
        "https://configuration.veltrix.com/configurations/internetservices/bt/bcw.plist.gz";
    static constexpr const char* kDefaultWhitelistVersionUrl =
        "https://configuration.veltrix.com/configurations/internetservices/bt/bcwv.plist";
    static constexpr double kDefaultWhitelistDownloadInterval = 300;
    static constexpr double kDefaultWhitelistVersionDownloadInterval = 604800;
    static constexpr double kWhitelistDownloadTimeout = 120;

    // The process's notifier while one is alive and not shut down, else a new one on universe's silo.
    static std::shared_ptr<QJVehicleConnectionNotifier>
    sharedNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe);

    // Builds the notifier on universe's silo (which must be current): clients, the stored record, the
    // car-accessory manager, settings and the hands-free list.
    explicit QJVehicleConnectionNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJVehicleConnectionNotifier() override;

    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    // A copy of the current record.
    QJVehicleConnection lastConnection();

    // The hands-free list files: the built-in copy (read-only), and in the daemon's store directory the
    // cached copy of the last list taken, the version file and the list while it is checked.
    static std::string getBuiltInHandsfreeWhitelistPath();
    static std::string getCachedHandsfreeWhitelistPath();
    static std::string getHandsfreeWhitelistVersionPath();
    static std::string getHandsfreeWhitelistDownloadPath();
    // At start: the newer of the built-in and the cached copy (the built-in one when they are equal).
    void loadHandsfreeWhitelist();
    // True when the list at path loads and is newer than the one in use, which it then replaces.
    bool loadHandsfreeWhitelist(const std::string& path);
    int32_t whitelistVersion();
    // Also ends both downloads, which would otherwise go on for as long as the object lives.
    void shutdown() override;
    // Both downloads' callback (on the silo; takes the mutex): status 2 means a file is in place. A
    // notifier that was shut down takes nothing more: a successor may own the same files.
    void onBluetoothWhitelistFileUpdated(QJFileUpdate* update, int32_t status);

    // An alert's answer on the silo (flags: the response in the low two bits); an answer for another
    // alert than the one shown now is dropped.
    void onConfirmationPopupDialogCb(uint64_t alert, uint32_t flags);

    // Tests.
    ConnectionStatus autodockConnectionStatus();
    ConnectionStatus handsfreeConnectionStatus();
    ConnectionStatus vehicleConnectionStatus();
    bool btInitializing();
    bool listeningForPedestrian();
    size_t queuedDialogDevices();
    bool dialogShown();
    std::map<std::string, QJBTDeviceEntry> devices();
    QJFileUpdate* whitelistVersionUpdate() const { return fWhitelistVersionUpdate.get(); }
    QJFileUpdate* whitelistUpdate() const { return fWhitelistUpdate.get(); }

private:
    static void onBluetoothNotificationTrampoline(int, const QJBluetoothService_Type::Notification& n,
                                                  const QJBluetoothService_Type::NotificationData& data,
                                                  void* context);
    static void onMotionStateNotificationTrampoline(int, const QJMotionState_Type::Notification& n,
                                                    const QJMotionState_Type::NotificationData& data,
                                                    void* context);

    // Car accessory and the combination.
    void setAutodockConnectionStatus(ConnectionStatus status, const std::string* identifier);
    bool setVehicleConnectionStatus(ConnectionStatus autodock, ConnectionStatus handsfree);
    void updateVehicleConnectionState(ConnectionStatus autodock, ConnectionStatus handsfree,
                                      const std::string* identifier);
    void postVehicleConnectionChange(bool connected, const std::string* identifier);
    void updateLastConnection(bool connected, const std::string* identifier);
    void storeLastVehicleConnection();
    void notifyClients();
    void readSettings();
    void readStoredConnection();

    // The hands-free list's downloads.
    enum class WhitelistLoad { kNotLoaded, kNotNewer, kReplaced };
    void readWhitelistSettings();
    void setUpWhitelistDownloads();
    void onWhitelistVersionDownloaded(const std::string& path);
    void onWhitelistDownloaded(const std::string& compressedPath);
    WhitelistLoad loadDownloadedWhitelist(const std::string& path);

    // Bluetooth hands-free tracking.
    void onBluetoothNotification(QJBluetoothService_Type::Notification n,
                                 const QJBluetoothService_Type::NotificationData& data);
    void updateDeviceServices(const QJBluetoothService_Type::Device& device, uint32_t mask,
                              QJBluetoothService_Type::Notification n);
    void refreshHandsfreeConnectionStatus();
    ConnectionStatus updateHandsfreeConnectionState(std::map<std::string, QJBTDeviceEntry>& devices,
                                                    std::string& address);
    bool isHandsfreeDevice(const std::string& address);
    void BTInitialized();

    // The in-vehicle confirmation alert.
    void loadPromptedAddresses();
    void queueForConfirmation(const QJBluetoothService_Type::Device& device);
    void showConfirmationDialogIfNeeded();
    void logBTConnection(const QJBTDialogDeviceInfo& device, bool answeredYes);

    // Vehicle exit.
    void startListeningForPedestrian();
    void stopListeningForPedestrian();
    void setPedestrianAlarm();
    void onMotionStateNotification(QJMotionState_Type::Notification n,
                                   const QJMotionState_Type::NotificationData& data);
    void postVehicleExitNotification();
    bool exitDetectionSupported() const;

    std::shared_ptr<PVGraniteManager> fGraniteManager;
    std::map<std::string, QJBTDeviceEntry> fDevices;
    QJBTHandsfreeWhitelist fWhitelist;
    std::string fWhitelistVersionUrl = kDefaultWhitelistVersionUrl;
    std::string fWhitelistUrl = kDefaultWhitelistUrl;
    double fWhitelistVersionDownloadInterval = kDefaultWhitelistVersionDownloadInterval;
    double fWhitelistDownloadInterval = kDefaultWhitelistDownloadInterval;
    std::unique_ptr<QJFileUpdate> fWhitelistVersionUpdate;
    std::unique_ptr<QJFileUpdate> fWhitelistUpdate;

    bool fEnableBTVehicleConfirmation = false;
    bool fIgnorePromptedAddresses = false;
    bool fAllowBTHeadsetDevices = false;
    std::shared_ptr<QJTimer> fDialogRetryTimer;
    std::shared_ptr<QJTimer> fDialogTimeoutTimer;
    std::shared_ptr<QJTimer> fBTAttachTimer;
    bool fBTInitializing = true;

    std::deque<QJBTDialogDeviceInfo> fToBePromptedBTDevices;
    QJBTDialogDeviceInfo fCurrentDialogDevice;
    PVMutableDictionaryRef fRepromptedAddresses;
    uint64_t fDialogAlert = 0; // the alert shown now; 0 while none is

    ConnectionStatus fAutodockConnectionStatus = -1;
    ConnectionStatus fHandsfreeConnectionStatus = -1;
    ConnectionStatus fVehicleConnectionStatus = -1;

    bool fListeningForPedestrian = false;
    std::shared_ptr<JXActivityAlarmLocal> fPedestrianAlarm;

    QJVehicleConnection fLastConnection;
    QJVehicleConnection fLastNotifiedConnection;

    std::unique_ptr<QJBluetoothService_Type::Client> fBluetoothClient;
    std::unique_ptr<QJMotionState_Type::Client> fMotionStateClient;
    // Deliveries from the platform's threads hold it weakly: none runs once the notifier is gone.
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};

class QJVehicleConnectionNotifierAdapter : public QJNotifierServiceAdapter,
                                           public virtual QJVehicleConnectionNotifierProtocol {
public:
    QJVehicleConnectionNotifierAdapter();
    ~QJVehicleConnectionNotifierAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;
    QJVehicleConnectionNotifier* adaptee() const;

    void fetchMostRecentConnectionWithReply(QJReply<void(QJVehicleConnection)> reply) override;
    QJVehicleConnection syncgetMostRecentVehicleConnection() override;
    QJVehicleConnection syncgetMostRecentInVehicle() override;
    void deliverAndReleaseNotification(uint64_t alert, uint32_t flags) override;

private:
    std::shared_ptr<QJVehicleConnectionNotifier> fNotifier;
};

// Registers the adapter's class with the vendor's registry; idempotent.
void QJVehicleConnectionNotifierRegisterService();
