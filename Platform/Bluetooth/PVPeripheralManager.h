#pragma once
// The Bluetooth LE peripheral manager: makes this device advertise a payload (a beacon advertisement),
// over the simulated radio of PVBluetoothSim.h. Nothing transmits: what is advertised is only recorded
// for the simulation controls below.
//
// A new manager's state is unknown; its first state (powered on or off, after the module's power) is
// reported to the delegate shortly after creation, and every later change of the module's power after
// that. Advertising needs the powered-on state: a start in another state fails with an error, and the
// module powering off ends advertising (it is not resumed by itself). Starting while advertising replaces
// the payload.
//
// Delegate calls run on the queue given at creation, and never after invalidate() returns on that queue;
// state() is the state last reported there. Any thread otherwise.
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr int kPVPeripheralManagerStateUnknown = 0;
constexpr int kPVPeripheralManagerStatePoweredOff = 2;
constexpr int kPVPeripheralManagerStatePoweredOn = 3;

class PVPeripheralManager;

class PVPeripheralManagerDelegate {
public:
    virtual ~PVPeripheralManagerDelegate() = default;
    virtual void peripheralManagerDidUpdateState(PVPeripheralManager& manager) = 0;
    // error: none when advertising started.
    virtual void peripheralManagerDidStartAdvertising(PVPeripheralManager& manager,
                                                      const std::optional<std::string>& error) = 0;
};

class PVPeripheralManager {
public:
    // Null when the simulation refuses managers (setPeripheralManagerUnavailable). The delegate must stay
    // alive until invalidate() (or destruction) has returned on the queue.
    static std::shared_ptr<PVPeripheralManager> create(PVPeripheralManagerDelegate* delegate,
                                                       PVDispatchQueueRef queue);
    ~PVPeripheralManager();
    PVPeripheralManager(const PVPeripheralManager&) = delete;
    PVPeripheralManager& operator=(const PVPeripheralManager&) = delete;

    int state() const;
    bool isAdvertising() const;
    // The outcome reaches the delegate (peripheralManagerDidStartAdvertising).
    void startAdvertising(const std::vector<uint8_t>& payload);
    void stopAdvertising();
    void invalidate();

    struct Impl;

private:
    PVPeripheralManager();
    std::shared_ptr<Impl> fImpl;
};

// Simulation controls of the peripheral managers. Any thread.
namespace pvsim::Bluetooth {
// Managers can be made, no start failure, an empty advertising journal.
void resetPeripheralManagers();
// true: PVPeripheralManager::create answers null.
void setPeripheralManagerUnavailable(bool unavailable);
// Non-empty: the next starts fail with this error text (advertising does not start).
void setAdvertisingStartFailure(const std::string& error);
// The payloads advertised now, one per advertising manager, in creation order of the managers.
std::vector<std::vector<uint8_t>> advertisedPayloads();
// Managers alive now (made and not yet destroyed).
size_t livePeripheralManagers();
// What the managers were asked, in order: "start" and "stop".
std::vector<std::string> advertisingJournal();
} // namespace pvsim::Bluetooth
