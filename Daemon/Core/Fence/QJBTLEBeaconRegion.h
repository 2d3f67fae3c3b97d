#pragma once
// The records of beacon regions: a beacon identity (Region, the key of a beacon zone), a region one client
// monitors (MonitoredRegion, identified by on-behalf bundle, bundle and identifier), and the beacon region
// manager's notifications and their payload. Plain copyable and movable values; nothing here locks.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace QJBTLEBeaconRegion_Type {

// Definition-mask bits: which parts of the identity a region defines.
constexpr int32_t kDefinesUUID = 1;
constexpr int32_t kDefinesMajor = 2;
constexpr int32_t kDefinesMinor = 4;

// Monitoring options of a monitored region.
constexpr int32_t kOptionNotifyOnEntry = 1;
constexpr int32_t kOptionNotifyOnExit = 2;
constexpr int32_t kOptionNotifyEntryStateOnDisplay = 4;
constexpr int32_t kOptionConservativeEntry = 8;

// True for the 36-character hyphenated hexadecimal form (8-4-4-4-12 digits), and nothing else.
bool isUUIDText(const std::string& text);

struct Region {
    std::string proximityUUID;
    uint16_t major = 0;
    uint16_t minor = 0;
    int32_t definitionMask = 0;

    Region() = default;
    Region(std::string uuid, uint16_t major, uint16_t minor, int32_t definitionMask)
        : proximityUUID(std::move(uuid)), major(major), minor(minor), definitionMask(definitionMask) {}
    virtual ~Region() = default;
    Region(const Region&) = default;
    Region& operator=(const Region&) = default;
    // Declared, since the virtual destructor and the copy take the implicit move away: a move keeps the
    // UUID text's buffer.
    Region(Region&&) noexcept = default;
    Region& operator=(Region&&) noexcept = default;

    // The UUID text parses and the mask defines the UUID; neither major, minor nor options are checked.
    bool isValid() const;
    // The UUID, then ".major" when defined, then ".minor" when major and minor are both defined; empty
    // without a defined UUID.
    virtual std::string description() const;
    // Mask first, then only the parts the mask defines.
    friend bool operator<(const Region& a, const Region& b);
};

struct MonitoredRegion : Region {
    std::string bundleIdentifier;
    std::string onBehalfBundleIdentifier;
    std::string identifier;
    int32_t options = 0;

    MonitoredRegion() = default;
    MonitoredRegion(const MonitoredRegion&) = default;
    MonitoredRegion& operator=(const MonitoredRegion&) = default;
    MonitoredRegion(MonitoredRegion&&) noexcept = default;
    MonitoredRegion& operator=(MonitoredRegion&&) noexcept = default;
    ~MonitoredRegion() override = default;

    // "[onBehalf]/bundle/identifier/" and the identity's text.
    std::string description() const override;
    bool sameOwnerAndIdentifier(const MonitoredRegion& other) const {
        return bundleIdentifier == other.bundleIdentifier &&
               onBehalfBundleIdentifier == other.onBehalfBundleIdentifier && identifier == other.identifier;
    }
    // By on-behalf bundle, bundle and identifier; identity and options take no part.
    friend bool operator<(const MonitoredRegion& a, const MonitoredRegion& b);
};

using MonitoredRegions = std::list<MonitoredRegion>;

} // namespace QJBTLEBeaconRegion_Type

namespace QJBTLEFenceManager_Type {

enum RegionState : int32_t {
    kRegionStateUnknown = 1,
    kRegionStateInside = 2,
    kRegionStateOutside = 4,
};

enum Notification : int32_t {
    kNotificationRegionAdded = 0,
    kNotificationRegionRemoved = 1,
    kNotificationRegionEvent = 2,
    kNotificationRegionState = 3,
};

// Errors of the notifications: 1 and 2 are the authorization manager's refusals, 3 any other failure.
constexpr int32_t kErrorNone = 0;
constexpr int32_t kErrorFailure = 3;

struct NotificationData {
    QJBTLEBeaconRegion_Type::MonitoredRegion region;
    int32_t error = kErrorNone;
    int32_t state = kRegionStateUnknown;
    int32_t monitoredRegionsClient = 0;
    int32_t monitoredZonesDevice = 0;
};

// Registration information is the bundle identifier whose regions a client serves (empty: every bundle).
using Notifier = QJNotifier<Notification, NotificationData, char, std::string>;
constexpr const char* kServiceName = "QJBTLEFenceManager";

// A client of the beacon region manager service, called back on its universe's silo.
class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
    }
};

} // namespace QJBTLEFenceManager_Type
