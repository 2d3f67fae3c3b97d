#pragma once
// The records every region component passes around: a client's circular region (Fence), its status, the
// group of nearby regions the Wi-Fi calculator treats as one (CombinedFence), the region manager's
// notifications and their payload, and the two-sided normal tail probability of the calculator's hearing
// model. Plain copyable values; a region is identified everywhere by (onBehalfBundleId, bundleId,
// identifier) in that order of comparison. Used on their owner's silo; nothing here locks.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cfloat>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace QJFenceManager_Type {

enum FenceStatus : int32_t {
    Unknown = -1,
    Inside = 0,
    Outside = 1,
    Invalid = 2,
};
// "(Unknown)", "(Inside)", "(Outside)", "(Invalid)"; "---" for any other value.
const char* fenceStatusToString(int32_t status);

constexpr int32_t kFenceKeyNotSet = -1;
// Fine regions (Wi-Fi monitored) are at most this large; large ones (judged from locations only) at least
// the other.
constexpr double kFineFenceRadius = 400;
constexpr double kLargeFenceRadius = 7000;
// The one client whose small regions keep their radius.
constexpr const char* kUnraisedRadiusBundle = "com.veltrix.store.Quokka";

struct Fence {
    std::string bundleId;
    std::string identifier;
    std::string onBehalfBundleId;
    double latitude = DBL_MAX;
    double longitude = DBL_MAX;
    double distance = -1;
    double effectiveDistance = -1;
    double desiredAccuracy = -1;
    int32_t lastStatus = Unknown;
    double lastDownloadTime = -1.0;
    double timestamp = 0;
    double changeTime = -1.0;
    int32_t monitorContext = 0;
    uint64_t monitorFlags = 0;
    int32_t referenceFrame = 0;
    int32_t fenceKey = kFenceKeyNotSet;
    bool throttled = false;

    Fence();
    Fence(std::string bundleId, std::string identifier, std::string onBehalfBundleId);
    Fence(std::string bundleId, std::string identifier, std::string onBehalfBundleId, double latitude,
          double longitude, double distance, double desiredAccuracy, int32_t fenceKey);
    virtual ~Fence() = default;
    Fence(const Fence&) = default;
    Fence& operator=(const Fence&) = default;

    bool hasFenceKey() const { return fenceKey != kFenceKeyNotSet; }
    bool isFine() const;
    bool isLarge() const { return effectiveDistance >= kLargeFenceRadius; }
    std::string description() const;

    // Identity order: onBehalfBundleId, then bundleId, then identifier, byte-wise.
    friend bool operator<(const Fence& a, const Fence& b);
    bool sameIdentity(const Fence& other) const {
        return bundleId == other.bundleId && identifier == other.identifier &&
               onBehalfBundleId == other.onBehalfBundleId;
    }
};

struct CombinedFence : Fence {
    std::set<Fence> fences;
    bool isExit = false;
    double latitudeSum = 0;
    double longitudeSum = 0;
    double maxRadius = 0;
    int32_t queryTag = -1;

    CombinedFence();

    // A member without a key is a broken invariant of our own code.
    void addFence(const Fence& fence);
    bool removeFence(const std::string& bundleId, const std::string& identifier,
                     const std::string& onBehalfBundleId);
    // Metres from the point to the first member's centre (the group's own centre when empty).
    double distanceTo(double latitude, double longitude) const;
};

// The members' keys in member order; true when there is at least one.
bool getFenceKeysForCombinedFence(const CombinedFence& combined, std::vector<int32_t>& keys);

enum Notification : int32_t {
    kNotificationFenceEntered = 0,
    kNotificationFenceExited = 1,
    kNotificationFenceSetupDelayed = 2,
    kNotificationFenceSetupCompleted = 3,
    kNotificationFenceFailure = 4,
    kNotificationFenceAlternateRegion = 5,
    kNotificationRegionStateRequest = 6,
    kNotificationFenceNotAuthorized = 7,
};

struct NotificationData {
    Fence fence;
    Fence alternateFence;
    QJDaemonLocation location;
    int32_t status = Unknown;
};

// The region manager's notifier: registration information is the client key (empty: every client).
using Notifier = QJNotifier<Notification, NotificationData, char, std::string>;
constexpr const char* kServiceName = "QJFenceManager";

// A client of the region manager service ("QJFenceManager"), called back on its universe's silo.
class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
    }
};

} // namespace QJFenceManager_Type

// P(|Z| > x) for a standard normal Z from a table of step 0.02 (truncating, no interpolation): 1 at 0,
// 0 beyond 5, -1 for a negative argument.
double QJStandardNormalDistribution(double x);
