#pragma once
// The device profile: what the platform's device-property service, device-type tests, kernel model
// string, system version and device registry answer. It is read from "<root>/etc/vantaged/device.plist"
// when that file exists, else the built-in default profile is used: a simulated device (its answer
// "IsSimulator" is true, which gives it the simulated location provider) with a platform registry entry
// and nothing else. Any thread; the profile is read once per root and kept (reload() reads it again).
//
// Profile file (a property-list dictionary; every part is optional, and a part of the wrong type counts
// as missing):
//   "DeviceTypes":   array of device-type tokens the device answers to (a single string is accepted)
//   "Answers":       dictionary of device-property answers ("IsSimulator", "DeviceClass", "ReleaseType",
//                    "UniqueDeviceID", "HWModelStr", "CobaltCapability", ...)
//   "HardwareModel": the kernel's hardware model string ("hw.model")
//   "WakeReason":    the kernel's text of why the device last woke ("kern.wakereason"); absent: none
//   "SystemVersion", "ServerVersion": dictionaries with "ProductName", "ProductVersion",
//                    "ProductBuildVersion"
//   "Registry":      array of entries {"Name", "Class", "Parent" (a name), "Properties" (dictionary)}
//   "PowerSources":  array of battery property dictionaries, or "Host" for the host's batteries
//                    (Platform/DeviceState/PVPowerSources.h); absent: one battery off its charger
//   "WorldClock":    the clock file of a simulated world's feeds (Platform/Device/PVWorldClock.h)
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace PVDevice {

// Profile files larger than this are treated as unreadable.
constexpr size_t kMaxProfileBytes = size_t(1) << 20;

// "<root>/etc/vantaged/device.plist".
std::string profilePath();
// The profile in use: the file's dictionary, or the built-in default when the file is missing or
// unreadable (which is logged). Never null.
PVDictionaryRef profile();
PVDictionaryRef defaultProfile();
// Reads the profile again (after a test or a tool replaced the file).
void reload();

// The device-property answer for key, or null.
PVTypeRef copyAnswer(std::string_view key);
// Whether the device answers to the device-type token; the empty token matches no device.
bool isDeviceType(std::string_view token);
// Whether the device answers to any of the tokens.
bool isAnyDeviceType(const std::vector<std::string>& tokens);
// The kernel's hardware model string; empty when the profile has none.
std::string hardwareModel();
// The kernel's wake-reason text ("kern.wakereason"): the simulation's value when one is set
// (pvsim::Device::setWakeReason), else the profile's; false when there is none (the query fails).
bool wakeReason(std::string& out);
// The system's and the server's version dictionaries, or null.
PVDictionaryRef copySystemVersion();
PVDictionaryRef copyServerVersion();

} // namespace PVDevice

// The device registry: named entries with a class, a parent and properties.
struct PVRegistryEntry {
    std::string name;
    std::string className;
    std::string parent;
    PVDictionaryRef properties;
};
using PVRegistryEntryRef = std::shared_ptr<const PVRegistryEntry>;

namespace PVRegistry {
// The platform's own entry, which holds the device's serial number.
constexpr const char* kPlatformEntryName = "platform";
constexpr const char* kSerialNumberKey = "serial-number";

PVRegistryEntryRef platformEntry();
// Every entry, in profile order.
std::vector<PVRegistryEntryRef> entries();
// The first entry of the class, in profile order, or null.
PVRegistryEntryRef firstMatching(std::string_view className);
PVRegistryEntryRef entryNamed(std::string_view name);
PVRegistryEntryRef parentOf(const PVRegistryEntry& entry);
// The property of the entry, or, when recursive, of the nearest ancestor that has it. Parent chains
// are followed at most 64 steps (a profile may loop).
PVTypeRef searchProperty(const PVRegistryEntryRef& entry, std::string_view key, bool recursive);
} // namespace PVRegistry
