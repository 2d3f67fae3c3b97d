#pragma once
// QJBluetoothService: the daemon's only holder of a classic Bluetooth session (Platform/Bluetooth). It
// keeps one session with the Bluetooth server, reads whether the module is powered and which devices are
// connected with which services, relays discovery and audio events, keeps two tables of connected
// devices, applies channel maps and starts scans, and publishes what it learns as the notifications of
// QJBluetoothServiceTypes.h (clients: QJBluetoothService_Type::Client).
//
// Everything runs on "QJBluetoothServiceSilo" under the notifier's mutex; the facility delivers its
// callbacks on the silo's queue. After a session loss or an attachment error it attaches again after a
// back-off that doubles from 1 s up to 60 s (reset by a successful attachment), so a server that keeps
// failing does not keep the silo busy. The service runs from construction: registrations start nothing.
//
// Other silos reach it through the service object QJBluetoothServiceAdapter (proxy of "QJBluetoothService",
// QJBluetoothService.silo). Notes: docs/Bluetooth.md.
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceProtocol.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceTypes.h"
#include "Platform/Bluetooth/PVBluetooth.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QJTimer;

class QJBluetoothService : public QJBluetoothService_Type::Notifier {
public:
    using Type = QJBluetoothService_Type;
    using Device = Type::Device;
    using NotificationData = Type::NotificationData;
    using AFHMap = std::array<uint8_t, kBTAFHMapSize>;

    // Attaches at once (on universe's silo).
    explicit QJBluetoothService(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJBluetoothService() override;

    // Refuses further posts and registrations, detaches the session and stops a pending re-attachment.
    void shutdown() override;

    std::string notificationName(Type::Notification n) override;
    bool registerForNotificationInternal(Type::Notification n) override;
    bool unregisterForNotificationInternal(Type::Notification n) override;
    // A new registrant for service connections hears every device with connected services, with its
    // accumulated mask: the one record kept of the last post names one device only, and a client that
    // registers after the attachment (the daemon's later services) would miss the others.
    using QJBluetoothService_Type::Notifier::registerForNotification;
    bool registerForNotification(int client, Type::Notification n, const char& info) override;
    // The record kept of a service disconnect or loss is stale for a device that has connected services
    // now (it came back since): a new registrant hears none then.
    bool getLastNotificationData(Type::Notification n, NotificationData& out) override;
    // Keeps the connected-device tables before the clients hear of the post.
    void notifyClientsWithData(Type::Notification n, const NotificationData& data, bool cache, int client = -1,
                               bool final = false) override;

    bool hasConnectedDevices();
    // The devices reported connected (kinds 4, 5 and 11) and those with connected services and their
    // accumulated masks (kinds 10, 5 and 11), by address.
    std::map<std::string, Device> connectedDevices();
    std::map<std::string, Device> serviceConnectedDevices();
    bool powered();
    bool attached();

    // Channel maps (every channel usable: nine bytes 0xFF, then 0x7F).
    static AFHMap allowAllMap();
    // The map that avoids the given channels (0 to 78; higher ones are skipped with a fault line); false,
    // with a fault line, for more than 10 channels.
    static bool getAFHBitmapFromIntArray(AFHMap& map, const uint32_t* channels, size_t count);
    void setAFHChannelAvoidance(const AFHMap& map);
    void clearAFHSettings();
    bool scan();

    // The OUI of an address text "aa:bb:cc:dd:ee:ff" ((aa << 16) | (bb << 8) | cc); 0, with a warning, for a
    // malformed one.
    static uint32_t getOuiFromBtMacAddress(const std::string& address);
    // Reads one device record; false (the record is not used) when its address cannot be read.
    static bool getBluetoothDevice(const BTDevice& device, Device& record);

    // Re-attachment back-off (seconds) after the given number of failures in a row (1: the first).
    static double reattachDelay(unsigned failures);

private:
    void attach();
    void scheduleReattach();
    void syncConnectedDevices();
    void refreshConnectedDevices(std::vector<Device>& devices);
    void initializePowerState();
    void updatePowerState();
    void updateStatusOfConnectedDevices(Type::Notification n, const NotificationData& data);

    static void sessionEventTrampoline(const BTSession& session, int event, BTResult result, void* context);
    static void serviceEventTrampoline(const BTDevice& device, uint32_t services, int eventType, int event,
                                       BTResult result, void* context);
    static void agentStatusTrampoline(const BTDiscoveryAgent& agent, int status, const BTDevice& device,
                                      BTResult result, void* context);
    static void agentDiscoveryTrampoline(const BTDiscoveryAgent& agent, int event, const BTDevice& device,
                                         uint32_t attributes, void* context);
    static void localDeviceTrampoline(const BTLocalDevice& device, int event, BTResult result, void* context);

    void onBluetoothSession(const BTSession& session, int event, BTResult result);
    void onBluetoothService(const BTDevice& device, uint32_t services, int eventType, int event,
                            BTResult result);
    void onBluetoothDiscoveryAgentStatusEventCallback(int status, BTResult result);
    void onBluetoothDiscoveryAgentDiscoveryEventCallback(int event, const BTDevice& device, uint32_t attributes);
    void onBluetoothLocalDeviceStatusEvent(int event, BTResult result);

    bool fRunning = true; // false once shut down (stands for the run-loop source of the daemon's main loop)
    bool fPowered = false;
    BTSession fSession;
    BTDiscoveryAgent fDiscoveryAgent;
    BTLocalDevice fLocalDevice;
    std::map<std::string, Device> fConnectedDevices;
    std::map<std::string, Device> fServiceConnectedDevices;
    std::shared_ptr<QJTimer> fReattachTimer;
    unsigned fAttachFailures = 0;
};

class QJBluetoothServiceAdapter : public QJNotifierServiceAdapter, public virtual QJBluetoothServiceProtocol {
public:
    QJBluetoothServiceAdapter();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;
    QJBluetoothService* adaptee() const;

    void setAFHChannelAvoidance(PVDataRef channels) override;
    void clearAFHSettings() override;
    void scan() override;
    void fetchHasConnectedDevicesWithReply(QJReply<void(bool)> reply) override;
    bool syncgetHasConnectedDevices() override;

    // Tests: the next beginService makes a new working object.
    static void forgetWorkingObjectForTesting();
};

// Registers the adapter's class with the vendor's registry under "QJBluetoothService"; idempotent.
void QJBluetoothServiceRegisterService();
