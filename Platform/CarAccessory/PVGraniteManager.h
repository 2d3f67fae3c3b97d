#pragma once
// The platform's car-accessory connection manager, a class looked up by name ("QJGraniteManager"): whether
// a car accessory (a dock or head unit) is connected, and a handler told of each change with the
// accessory's identifier. Devices without car-accessory support have no such class: the lookup answers
// null. Here the class exists when the device profile answers "CarAccessoryManager" true; nothing is
// connected unless the simulation (pvsim::CarAccessory) or a test connects one.
//
// Any thread. The update handler runs on a platform queue of the manager's own, never inline.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class PVGraniteManager {
public:
    // Connected flag and the accessory's identifier (empty when it gives none).
    using UpdateHandler = std::function<void(bool connected, const std::string& identifier)>;
    static constexpr const char* kClassName = "QJGraniteManager";

    // A manager of the class named className, or null when the platform has no such class.
    static std::shared_ptr<PVGraniteManager> create(std::string_view className);
    ~PVGraniteManager();

    bool isConnected() const;
    // Replaces the handler; null removes it (no delivery starts after this returns).
    void setConnectionUpdateHandler(UpdateHandler handler);

    struct Impl;

private:
    explicit PVGraniteManager(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> fImpl;
};

namespace pvsim {
namespace CarAccessory {
// Connects or disconnects the car accessory; every manager's handler hears it (also when nothing changed,
// as the platform repeats its updates).
void setConnected(bool connected, const std::string& identifier = {});
bool isConnected();
// Forgets the state, telling nobody.
void reset();
} // namespace CarAccessory
} // namespace pvsim
