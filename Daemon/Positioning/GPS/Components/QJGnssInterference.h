#pragma once
// GNSS interference monitoring: the cellular uplink and Bluetooth can mix into a product on GPS L1.
// QJGnssInterference follows the uplink frequency and bandwidth that telephony reports and the Bluetooth
// connection state; while GNSS is on and a Bluetooth device is connected it has the Bluetooth channels
// that would mix onto L1 avoided (QJBluetoothIMDHandler, on hardware families 5 to 8 only), and after
// every uplink report it tells QJLTEBand13Handler whether the uplink lies in LTE band 13.
//
// Owned by the GNSS controller; runs on its silo (the notifier callbacks arrive there).
#include "Daemon/Positioning/GPS/Components/QJBluetoothIMDHandler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QJIntersiloUniverse;
namespace QJTelephonyService_Type {
class Notification;
struct NotificationData;
class Client;
} // namespace QJTelephonyService_Type
struct QJBluetoothService_Type;

namespace GNSS::Interference {
// The Bluetooth channels (0 to 78, channel i at 2402 + i MHz) whose difference band with the uplink
// touches the L1 window, ascending; none outside the intermodulation range 749.9 to 950.1 MHz.
std::vector<uint32_t> identifyBadBTChannels(const float frequencyMHz, const float bandwidthMHz);
// Every step-th channel of the list (step 2 below ten channels, else n / 5 + 1): at most about five.
std::vector<uint32_t> limitNumberOfBTChannels(const std::vector<uint32_t>& channels);
} // namespace GNSS::Interference

class QJLTEBand13Handler {
public:
    using CLLTEBand13HandlerCallBack = std::function<void(bool)>;
    explicit QJLTEBand13Handler(CLLTEBand13HandlerCallBack callback);
    ~QJLTEBand13Handler();
    // Reports whether the uplink lies in band 13 (776.95 to 787.05 MHz, bounds included).
    void update(float uplinkFrequencyMHz);
    void clear();

private:
    CLLTEBand13HandlerCallBack fLTEband13Callback;
};

class QJGnssInterference {
public:
    // Null when ImdCoexEnable is 0.
    static std::unique_ptr<QJGnssInterference>
    createObject(std::shared_ptr<QJIntersiloUniverse> universe,
                 QJLTEBand13Handler::CLLTEBand13HandlerCallBack band13,
                 QJBluetoothIMDHandler::AFHSender sender = {});
    QJGnssInterference(std::shared_ptr<QJIntersiloUniverse> universe,
                       QJLTEBand13Handler::CLLTEBand13HandlerCallBack band13,
                       QJBluetoothIMDHandler::AFHSender sender = {});
    ~QJGnssInterference();
    QJGnssInterference(const QJGnssInterference&) = delete;
    QJGnssInterference& operator=(const QJGnssInterference&) = delete;

    void start();
    void stop();
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }
    float uplinkFrequency() const { return fUplinkFrequency; }
    float uplinkBandwidth() const { return fUplinkBandwidth; }

    void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                 const QJTelephonyService_Type::NotificationData& data);
    void onBluetoothNotification(int32_t notification);

    const QJBluetoothIMDHandler* imdHandler() const { return fIMDHandler.get(); }
    bool isBluetoothConnected() const { return fBTIsConnected; }

private:
    void updateInterferenceMonitoring();
    void updateBluetoothHandler();

    std::unique_ptr<QJTelephonyService_Type::Client> fTelephonyClient;
    struct BluetoothClient;
    std::unique_ptr<BluetoothClient> fBluetoothClient;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    bool fGnssIsOn = false;
    bool fBTIsConnected = true;
    float fUplinkFrequency = -1;
    float fUplinkBandwidth = -1;
    bool fUplinkValid = false;
    std::unique_ptr<QJLTEBand13Handler> fBand13Handler;
    std::unique_ptr<QJBluetoothIMDHandler> fIMDHandler;
};
