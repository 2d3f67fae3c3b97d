#pragma once
// Network-configuration preferences of the simulated platform: the current network set, its services in
// their order, and each service's interface (type and configuration dictionary). The preferences are a
// property list:
//   { "CurrentSet": "<set id>",
//     "Sets": { "<set id>": { "ServiceOrder": [ "<service id>", ... ] } },
//     "NetworkServices": { "<service id>": { "ServiceID": "<id>",
//                                            "Interface": { "Type": "<type>", "Configuration": { ... } } } }
//                                            }
// read from what a test installed, else "<root>/etc/vantaged/NetworkConfiguration.plist", else the
// simulated device's fixture "Net/NetworkConfiguration.plist" (one cellular-data service with its "Setup"
// dictionary). Without any of them the preferences are unavailable. The file is outside input: it is
// size-capped and every piece of a service is checked for its kind, a wrong kind counting as missing.
// Any thread; read on each call.
#include "Platform/Core/PVDictionary.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace PVNetworkConfiguration {

// Preferences larger than this are treated as unreadable.
constexpr size_t kMaximumBytes = 256 * 1024;
// The interface type of the telephony service's cellular-data services.
inline constexpr const char* kInterfaceTypeCellularData = "com.veltrix.telephony.cellular-data";

// One network service of the current set; a piece that is absent (or of the wrong kind) is empty.
struct Service {
    bool present = false;      // the order names a service that exists as a dictionary
    bool hasInterface = false; // the service has an "Interface" dictionary
    std::optional<std::string> interfaceType;
    PVDictionaryRef interfaceConfiguration; // null when absent
    std::optional<std::string> serviceId;
};

enum class Status {
    kOk,
    kPreferencesUnavailable, // no preferences, or they do not read as a dictionary
    kNoCurrentSet,           // "cannot copy prefs": no current set, or it names no set
    kNoServices,             // "cannot copy services": the set has no service list
};

struct Snapshot {
    Status status = Status::kPreferencesUnavailable;
    std::vector<Service> services;
};

// The current set's services (clientName names the reader, for diagnostics only).
Snapshot copyCurrentServices(const std::string& clientName);
// The same from property-list bytes (the decoder the reader uses; exposed for tests and fuzzing).
Snapshot parse(const void* bytes, size_t length);

} // namespace PVNetworkConfiguration

namespace pvsim {
// Tests install preferences as property-list bytes (replacing the files); nullopt removes them again.
// An installed empty value makes the preferences unavailable.
void setNetworkConfiguration(std::optional<std::vector<uint8_t>> propertyList);
} // namespace pvsim
