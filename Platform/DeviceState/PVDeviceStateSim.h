#pragma once
// Simulation controls of the device-state sources (namespace pvsim): tests and the scenario player send
// system power messages and read the acknowledgements, set batteries, the thermal level, airplane mode
// and the radio preferences, the on-wrist state and the watch's wrist and crown preferences, and read
// the system sounds asked for; each change raises the callbacks the real facility would. Any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/DeviceState/PVOnWristMonitor.h"
#include "Platform/DeviceState/PVPowerSources.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pvsim {

namespace SystemPower {
// Delivers the message to every registration and answers its notification identifier (growing).
intptr_t send(uint32_t messageType);
// Acknowledged notification identifiers, in order.
std::vector<intptr_t> acknowledgements();
// While set, registerForSystemPower refuses.
void setRegistrationFails(bool fails);
void reset();
} // namespace SystemPower

namespace PowerSources {
// Sets (adding when new) the properties of a simulated source and tells its interests.
void set(PVPowerSourceID source, PVDictionaryRef properties);
void setHasBatteryGauge(bool has);
// Drops the simulated sources and interests, back to the host's or the default battery.
void reset();
} // namespace PowerSources

namespace Thermal {
// Sets the level and posts the thermal notification; nullopt goes back to the host's reading.
void setLevel(std::optional<int32_t> level);
} // namespace Thermal

namespace Radio {
void setAirplaneMode(bool on);
// Sets (nullptr: removes) a value of the radio preferences file and calls the callbacks with
// notification type (apply by default).
void setPreference(const std::string& key, PVTypeRef value, uint32_t notificationType = 3);
void setPreferencesCreationFails(bool fails);
void reset();
} // namespace Radio

namespace OnWrist {
// Sets the state and calls every activated monitor's delegate with it and the state before.
void setState(const PVOnWristState& state);
PVOnWristState state();
// Back to the default state (unknown, no confidence); tells nobody.
void reset();
} // namespace OnWrist

namespace WatchOrientation {
// The watch system's preferences of wrist and crown (domain "com.veltrix.orbel", user "mobile"): each
// setter stores the value (nullopt: removes it) and posts the setting's named notification.
constexpr const char* kDomain = "com.veltrix.orbel";
constexpr const char* kInvertUIChangedNotification = "com.veltrix.orbel.invertUIChangedNotification";
constexpr const char* kWristOrientationChangedNotification =
    "com.veltrix.orbel.wristOrientationChangedNotification";
void setInvertUI(std::optional<bool> inverted);
void setWornOnRightArm(std::optional<bool> right);
} // namespace WatchOrientation

namespace SystemSound {
// The sound identifiers asked for, in order.
std::vector<uint32_t> played();
void reset();
} // namespace SystemSound

} // namespace pvsim
