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
// Circular-region monitoring, where the framework offers it (isRegionMonitoringAvailable): a client
// starts and stops monitoring regions named by their identifier, and asks for a region's state. Its
// events carry the region ("RegionIdentifier" string, "RegionLatitude", "RegionLongitude",
// "RegionRadius" numbers): 40 entered, 41 exited, 42 monitoring started, 43 monitoring failed (with
// "Error": 4 not authorized, 5 any other failure), 44 state determined (with "RegionState": 0 unknown,
// 1 inside, 2 outside). A client of a framework without region monitoring hears nothing of regions.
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
    kEventRegionEntered = 40,
    kEventRegionExited = 41,
    kEventRegionMonitoringStarted = 42,
    kEventRegionMonitoringFailed = 43,
    kEventRegionState = 44,
};

enum RegionState : int {
    kRegionStateUnknown = 0,
    kRegionStateInside = 1,
    kRegionStateOutside = 2,
};

enum RegionError : long {
    kRegionErrorDenied = 4,
    kRegionErrorFailure = 5,
};

constexpr const char* kLocationKey = "Location";
constexpr const char* kLocationCountKey = "LocationCount";
constexpr const char* kLocationsKey = "Locations";
constexpr const char* kErrorKey = "Error";
constexpr const char* kAuthorizationStatusKey = "AuthorizationStatus";
constexpr const char* kRegionIdentifierKey = "RegionIdentifier";
constexpr const char* kRegionLatitudeKey = "RegionLatitude";
constexpr const char* kRegionLongitudeKey = "RegionLongitude";
constexpr const char* kRegionRadiusKey = "RegionRadius";
constexpr const char* kRegionStateKey = "RegionState";

// A circular region as clients name it: centre (degrees), radius (m) and the client's identifier;
// nearbyAllowed asks for monitoring also while the paired phone is near.
struct CircularRegion {
    double latitude = 0;
    double longitude = 0;
    double radius = 0;
    std::string identifier;
    bool nearbyAllowed = false;
};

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

    // Circular regions; a framework that does not serve them keeps these defaults.
    virtual bool isRegionMonitoringAvailable() { return false; }
    virtual void startMonitoringRegion(const CircularRegion&) {}
    virtual void stopMonitoringRegion(const CircularRegion&) {}
    virtual void requestRegionState(const CircularRegion&) {}
};

// Something the framework holds for its process until invalidated (invalidating twice does nothing).
class Assertion {
public:
    virtual ~Assertion() = default;
    virtual void invalidate() = 0;
};
using AssertionRef = std::shared_ptr<Assertion>;

class Framework {
public:
    virtual ~Framework() = default;
    // Null when the framework cannot open a client for the bundle.
    virtual ClientRef createClient(const std::optional<std::string>& bundleIdentifier,
                                   const std::optional<std::string>& bundlePath, EventCallback callback) = 0;
    // A location-independence assertion (locations streamed from the paired phone are not relied on
    // while it is held), given a reason; null where the framework cannot take one.
    virtual AssertionRef takeLocationIndependenceAssertion(const std::string& /*reason*/) { return nullptr; }
};

void setShared(std::shared_ptr<Framework> framework);
std::shared_ptr<Framework> shared();

// Readers of an event's info; false when the entry is missing or of another kind.
bool getLocation(const PVDictionaryRef& info, std::vector<uint8_t>& record);
bool getError(const PVDictionaryRef& info, long& error);
bool getAuthorizationStatus(const PVDictionaryRef& info, int& status);
// The region of a region event (its identifier at least; missing numbers read as 0) and its state.
bool getRegion(const PVDictionaryRef& info, CircularRegion& region);
bool getRegionState(const PVDictionaryRef& info, int& state);
// The event info of a region event (with the entries of extra), for the frameworks that serve them.
PVDictionaryRef regionInfo(const CircularRegion& region, PVDictionary::Map extra = {});

} // namespace PVLocationFramework
