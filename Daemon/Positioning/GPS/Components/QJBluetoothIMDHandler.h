#pragma once
// QJBluetoothIMDHandler: keeps the Bluetooth channels whose mixing product with the cellular uplink
// lands on GPS L1 out of Bluetooth's adaptive frequency hopping, through the Bluetooth service. It
// remembers the list it last asked for, so that an unchanged list is not sent again and clearing is sent
// only when something was asked for. Owned by the GNSS interference monitor, on its silo.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QJIntersiloUniverse;

class QJBluetoothIMDHandler {
public:
    // Where the requests go: channels to avoid, or an empty list for "every channel allowed". The default
    // sends them through the Bluetooth service's proxy.
    using AFHSender = std::function<void(const std::vector<uint32_t>& channels)>;

    explicit QJBluetoothIMDHandler(std::shared_ptr<QJIntersiloUniverse> universe, AFHSender sender = {});
    ~QJBluetoothIMDHandler();
    QJBluetoothIMDHandler(const QJBluetoothIMDHandler&) = delete;
    QJBluetoothIMDHandler& operator=(const QJBluetoothIMDHandler&) = delete;

    void setIsInterferenceMonitoringOn(bool on);
    bool isInterferenceMonitoringOn() const { return fIsInterferenceMonitoringOn; }
    // Uplink centre frequency and bandwidth, MHz.
    void handleFrequency(const float freq, const float bw);
    void updateAFHMap(std::vector<uint32_t> channels);
    void clearSettings();

    const std::vector<uint32_t>& savedChannels() const { return fChannels; }

private:
    void send(const std::vector<uint32_t>& channels);

    std::vector<uint32_t> fChannels;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    bool fIsInterferenceMonitoringOn = false;
    AFHSender fSender;
};
