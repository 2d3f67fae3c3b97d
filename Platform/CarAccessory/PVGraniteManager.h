#pragma once
// The platform's car-accessory connection manager, a class looked up by name ("QJGraniteManager"): whether
// a car accessory (a dock or head unit) is connected, and a handler told of each change with the
// accessory's identifier and the identity strings it reports (manufacturer, name, model, serial number,
// firmware, hardware revision; any may be absent). Devices without car-accessory support have no such class:
// the lookup answers null. Here the class exists when the device profile answers "CarAccessoryManager" true;
// nothing is connected unless the simulation (pvsim::CarAccessory) or a test connects one.
//
// Any thread. The update handler runs on a platform queue of the manager's own, never inline.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class PVGraniteManager {
public:
    // The identity strings an accessory reports; a string it does not report is absent.
    struct Identity {
        std::optional<std::string> manufacturer, name, model, serialNumber, firmware, hardwareRevision;
    };
    // Connected flag, the accessory's identifier (empty when it gives none) and its identity strings.
    using UpdateHandler =
        std::function<void(bool connected, const std::string& identifier, const Identity& identity)>;
    static constexpr const char* kClassName = "QJGraniteManager";

    // A manager of the class named className, or null when the platform has no such class.
    static std::shared_ptr<PVGraniteManager> create(std::string_view className);
    ~PVGraniteManager();

    bool isConnected() const;
    // The identity strings of the connected accessory (all absent when none is connected).
    Identity identity() const;
    // Replaces the handler; null removes it (no delivery starts after this returns).
    void setConnectionUpdateHandler(UpdateHandler handler);

    struct Impl;

private:
    explicit PVGraniteManager(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> fImpl;
};

namespace pvsim {
namespace CarAccessory {
// Connects or disconnects the car accessory with the identity strings it reports; every manager's handler
// hears it (also when nothing changed, as the platform repeats its updates).
void setConnected(bool connected, const std::string& identifier = {},
                  const PVGraniteManager::Identity& identity = {});
bool isConnected();
// Forgets the state, telling nobody.
void reset();
} // namespace CarAccessory
} // namespace pvsim
