#pragma once
// The platform location framework, client side: a client opened for a bundle (identifier, path or
// both) that starts and stops location updates with a desired accuracy and distance filter and reports
// events (0 location, 3 location unavailable, 25 error, 27 authorization change) to its callback, with
// an event-info dictionary. The framework gives the special accuracies their meaning.
//
// Event info: event 0 "Location" (data, the 140-byte client record) or, for a batch, "LocationCount"
// (number) and "Locations" (data, the records back to back); event 25 "Error" (number); event 27
// "AuthorizationStatus" (number).
//
// The process installs one framework (PVLocationFramework::setShared); until then none is installed
// and no client can be created. Callbacks arrive on the main queue.
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace PVLocationFramework {

enum EventType : int {
    kEventLocation = 0,
    kEventLocationUnavailable = 3,
    kEventError = 25,
    kEventAuthorizationChange = 27,
};

constexpr const char* kLocationKey = "Location";
constexpr const char* kLocationCountKey = "LocationCount";
constexpr const char* kLocationsKey = "Locations";
constexpr const char* kErrorKey = "Error";
constexpr const char* kAuthorizationStatusKey = "AuthorizationStatus";

class Client;
using ClientRef = std::shared_ptr<Client>;
using EventCallback =
    std::function<void(const ClientRef& client, int eventType, const PVDictionaryRef& info)>;

class Client {
public:
    virtual ~Client() = default;
    virtual void setAllowsMapCorrection(bool allow) = 0;
    virtual void startLocationUpdates(int desiredAccuracy, double distanceFilter) = 0;
    virtual void stopLocationUpdates() = 0;
    virtual void invalidate() = 0;
    virtual bool retrieveAuthorizationStatus(const std::optional<std::string>& bundleIdentifier,
                                             const std::optional<std::string>& bundlePath, int& status) = 0;
    // The client's last location as the 140-byte record.
    virtual bool retrieveLocation(std::vector<uint8_t>& record) = 0;
    virtual void markAsHavingReceivedLocation() = 0;
};

class Framework {
public:
    virtual ~Framework() = default;
    // Null when the framework cannot open a client for the bundle.
    virtual ClientRef createClient(const std::optional<std::string>& bundleIdentifier,
                                   const std::optional<std::string>& bundlePath, EventCallback callback) = 0;
};

void setShared(std::shared_ptr<Framework> framework);
std::shared_ptr<Framework> shared();

// Readers of an event's info; false when the entry is missing or of another kind.
bool getLocation(const PVDictionaryRef& info, std::vector<uint8_t>& record);
bool getError(const PVDictionaryRef& info, long& error);
bool getAuthorizationStatus(const PVDictionaryRef& info, int& status);

} // namespace PVLocationFramework
