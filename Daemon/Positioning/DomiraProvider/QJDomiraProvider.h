#pragma once
// QJDomiraProvider: the home-accessory provider ("QJDomiraProvider" on "QJDomiraProviderSilo"). It
// listens to the proximity framework's home-accessory scanner (manufacturer-data advertisements) and
// state tracker and to a Bluetooth LE central manager of its own scanning for service "FED4"
// (service-data advertisements); it checks each advertisement (QJDomiraAdvertisement.h), publishes each
// valid one at once (notification 1) and collects them for a batch published every 56.25 ms while a
// scan runs (notification 2). Notification 0 is the radio's power, posted at every state report and kept
// for clients that register later.
//
// A scan starts only through startScan while a client is registered for notification 1 or 2, and stops
// when the last of them leaves. One provider serves the process; a shut-down one is replaced at the next
// createInUniverse (its object stays, as every provider does). Silo-bound: call everything on its silo.
// Logs on "com.veltrix.vantaged.Utility" ("Utility") and the legacy log.
#include "Daemon/Shared/Bluetooth/QJDomiraProvider_Type.h"
#include "Platform/Core/PVType.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PVCentralManager;
class PVDomiraScanner;
class PVProximityStateTracker;
class QJDomiraDelegate;
class QJTimer;

class QJDomiraProvider : public QJDomiraProvider_Type::Notifier {
public:
    using Type = QJDomiraProvider_Type;
    using ScanningPolicy = uint8_t; // the framework's scan duty cycle
    using DomiraType = Type::DomiraType;
    using OvraVersion = Type::OvraVersion;

    // The central's scan window and interval in the Bluetooth unit of 0.625 ms, and the batch period they
    // make: (30 + 60) x 0.625 ms.
    static constexpr int kScanWindow = 30;
    static constexpr int kScanInterval = 60;
    static constexpr double kBatchPeriod = (kScanWindow + kScanInterval) * 0.625 / 1000.0;
    static constexpr const char* kServiceUUID = "FED4";

    // On the universe's silo.
    static QJDomiraProvider* createInUniverse(const std::shared_ptr<QJIntersiloUniverse>& universe);

    // type 1 or 2 (0 is a broken invariant).
    void startScan(ScanningPolicy policy, DomiraType type);
    void stopScan();
    void onDomiraDeviceFound(const std::string& identifier, uint8_t version, const PVDataRef& data,
                             int32_t rssi, double time, DomiraType type);
    void onDomiraScanningError(const std::string& error, DomiraType type);
    // Computes the delegate's power and tells every client (notification 0, kept).
    void publishPower();

    // The framework's type numbers and the daemon's: 0 -> 1, 1 -> 2, anything else -> 0 with an error line.
    static DomiraType getDomiraType(long frameworkType);
    static long getYBDomiraType(DomiraType type);

    // Clients of notifications 1 and 2 together (one of both counts twice); 0 once shut down.
    int interestCount();

    void shutdown() override;
    std::string notificationName(Type::Notification n) override;
    bool registerForNotificationInternal(Type::Notification n) override;
    bool unregisterForNotificationInternal(Type::Notification n) override;

    // What tests look at.
    double batchTimerNextFireTime() const;
    size_t bufferedDevices() const { return fBuffer.size(); }

    ~QJDomiraProvider() override;

private:
    explicit QJDomiraProvider(const std::shared_ptr<QJIntersiloUniverse>& universe);
    void onBatchTimer();

    std::unique_ptr<QJDomiraDelegate> fDelegate;
    std::shared_ptr<PVProximityStateTracker> fStateTracker;
    std::shared_ptr<PVDomiraScanner> fScanner;
    std::shared_ptr<PVCentralManager> fCentral;
    std::vector<Type::DomiraDevice> fBuffer;
    std::shared_ptr<QJTimer> fTimer;
};
