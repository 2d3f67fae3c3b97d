#pragma once
// QJImdHelper: keeps Bluetooth frequency hopping away from the channels whose difference with the cellular
// uplink (a second-order intermodulation product) falls on GPS L1, and tells its owner's actions about the
// Wi-Fi link in use.
//
// While the owner's periodic location session runs or a cellular emergency call is in progress, the
// uplink frequency and bandwidth of the telephony notifications (MHz, outside input) pick a row of the band
// table; its rule gives the Bluetooth channels (0 to 78) to leave out of the adaptive-frequency-hopping map,
// which goes to the Bluetooth service only when the list changes. The map is cleared when the activity
// ends, a Bluetooth device disconnects, the uplink lies in no band, or the notifications stop. Every rule
// checks its range before any float-to-integer conversion, so a negative, NaN, infinite or huge value
// writes nothing; a rule writes at most kMaxChannels entries.
//
// The Wi-Fi link (the associated access point, or the network the device hosts while it has clients) is
// handed with the map's state to the owner's actions while the periodic session runs; a link without a
// channel above 0 counts as no link. Runs on the owner's silo (the notification handlers assert it) under
// the helper's own recursive mutex.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceTypes.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QJIntersiloUniverse;
class QJBluetoothServiceProtocol;
class QJTelephonyServiceProtocol;
class QJWifiServiceProtocol;

struct QJImdHelper_Type {
    // The Wi-Fi link in use: an associated access point (with its MAC address) or the hosted network.
    struct WifiLink {
        QJMacAddress mac;
        bool hasMac = false;
        std::string name;
        int32_t channel = -1;
        int32_t mode = -1;
        double age = -1.0;
        // None (logged) for an access point without a channel above 0: such a link never reaches the
        // actions.
        static std::optional<WifiLink> newFromAccessPoint(const QJWifiService_Type::AccessPoint& ap);
        static std::optional<WifiLink> newFromHostedNetwork(const QJWifiService_Type::HostedNetwork& hosted);
    };
};

class QJImdHelper {
public:
    // (context, associated, Wi-Fi channel or -1, AFH map applied) -> 0 for success.
    using ActionBlock = std::function<int32_t(void* context, bool associated, int32_t channel, bool afhApplied)>;
    enum LocationSessionState : int32_t { kLocationSessionInactive = 0, kLocationSessionActive = 1 };

    // The channel buffer a rule writes into holds at least this many entries.
    static constexpr int kMaxChannels = 10;

    QJImdHelper(std::shared_ptr<QJIntersiloUniverse> universe, const char* name = nullptr);
    virtual ~QJImdHelper();
    QJImdHelper(const QJImdHelper&) = delete;
    QJImdHelper& operator=(const QJImdHelper&) = delete;

    // Adds, replaces or (empty action) removes the context's action; the first action starts the
    // notifications and removing the last stops them.
    void SetControllerAction(void* context, ActionBlock action);
    virtual void ClearControllerActions();
    void shutdown();
    // The owner's periodic location session started (1) or stopped (0); other values store nothing.
    void periodicLocation(int32_t state);
    // Every emergency-state change of the owner (QJEmergencyController::EmergencyState).
    void handleEmergencyStateChange(int32_t state);
    // Re-evaluates the Bluetooth channel map; clear forces it to be cleared.
    virtual void handleCellularCoex(bool clear);
    void getUplinkFrequency(float& mhz) const;
    void getUplinkBandwidth(float& mhz) const;
    virtual void registerForNotifications();
    virtual void unregisterForNotifications();

    // The notification handlers (the trampolines' targets; tests call them directly on the silo).
    void onWifiNotification(int client, const QJWifiService_Type::Notification& n,
                            const QJWifiService_Type::NotificationData& data);
    void onTelephonyNotification(int client, const QJTelephonyService_Type::Notification& n,
                                 const QJTelephonyService_Type::NotificationData& data);
    void onBluetoothNotification(int client, const QJBluetoothService_Type::Notification& n,
                                 const QJBluetoothService_Type::NotificationData& data);
    void onDaemonStatusNotification(int client, const QJDaemonStatus_Type::Notification& n,
                                    const QJDaemonStatus_Type::NotificationData& data);

    // What the owner and tests read.
    bool afhApplied() const;
    std::vector<uint32_t> afhList() const;
    std::optional<QJImdHelper_Type::WifiLink> wifiLink() const;
    bool isInEmergencyCall() const;
    int32_t periodicLocationState() const;
    bool isHosted() const;
    bool isUplinkValid() const;
    bool isRegisteredForTelephony() const;
    bool isBluetoothImdMonitoringEnabled() const;
    size_t numberOfActions() const;

    // The band table: the first row that applies to the uplink (tried in the table's order), its log
    // line and its rule's channels; false (count 0) when none applies. A row that applies may still give
    // count 0 (its rule's own bounds refuse the frequency).
    static bool channelsForUplink(float frequency, float bandwidth, unsigned int* channels, int& count,
                                  const char** line = nullptr);
    static void band5Lut(const float frequency, unsigned int* channels, int& count);
    static void band5LTELut(const float frequency, unsigned int* channels, int& count);
    static void band8Lut(const float frequency, unsigned int* channels, int& count);
    static void bandClass10Lut(const float frequency, unsigned int* channels, int& count);
    static void band20Lut(const float frequency, const float bandwidth, unsigned int* channels, int& count);
    static void band26Lut(const float frequency, const float bandwidth, unsigned int* channels, int& count);
    static void band18Lut(const float frequency, const float bandwidth, unsigned int* channels, int& count);
    static void band19Lut(const float frequency, const float bandwidth, unsigned int* channels, int& count);
    static bool isImd2(const float frequency, const float bandwidth);
    static void thinChannelList(unsigned int* channels, int& count);

    // An uplink report's value in Hz as float MHz; a value beyond the float range becomes an infinity of
    // its sign (NaN stays NaN), never an undefined conversion.
    static float hzToMhz(double hz);

protected:
    // The Wi-Fi service's answers (seams for tests).
    virtual QJWifiService_Type::AssociationState associatedNetwork();
    virtual QJWifiService_Type::OptionalHostedNetwork hostedNetwork();

    void refreshWifiAssociatedState();
    void updateImdState();
    void updateAfhMap(const unsigned int* channels, size_t count);
    void setCachedFreqBw(const QJTelephonyService_Type::NotificationData& data);

private:
    using Lock = std::lock_guard<BasicMutex>;

    mutable BasicMutex fMutex; // named as the helper, recursive, with the hold-time warning
    std::string fName;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::map<void*, ActionBlock> fActions;
    std::unique_ptr<QJWifiService_Type::Client> fWifiClient;
    std::shared_ptr<QJBluetoothServiceProtocol> fBluetooth;
    std::shared_ptr<QJTelephonyServiceProtocol> fTelephony;
    std::shared_ptr<QJWifiServiceProtocol> fWifi;
    std::optional<QJImdHelper_Type::WifiLink> fWifiLink;
    std::unique_ptr<QJTelephonyService_Type::Client> fTelephonyClient;
    bool fRegisteredForTelephony = false;
    float fUplinkFrequency = -1.0f;
    float fUplinkBandwidth = -1.0f;
    bool fUplinkValid = false;
    std::unique_ptr<QJBluetoothService_Type::Client> fBluetoothClient;
    bool fEnableBTIMDMonitoring = false;
    bool fAfhApplied = false;
    bool fInEmergencyCall = false;
    int32_t fPeriodicLocationState = kLocationSessionInactive;
    std::unique_ptr<QJDaemonStatus_Type::Client> fDaemonStatusClient;
    bool fHosted = false;
    std::vector<uint32_t> fAfhList;
};
