#pragma once
// The client manager's value types that the client sessions share with it: who a client is (Name) and
// the in-use levels a client can be asserted at. Plain values, copied into sessions and subscriptions;
// a Name is resolved by its holder on its holder's silo.
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

struct PVAuditToken;
struct PVIPCPeerIdentity;
class QJIntersiloUniverse;

struct QJClientManager_Type {
    // How strongly a client is in use; the assertion levels lie strictly between NotInUse and Count.
    enum ClientInUseLevel : int32_t {
        NotInUse = 0,
        InUseLevel1 = 1,
        InUseLevel2 = 2,
        InUseLevel3 = 3,
        InUseLevel4 = 4,
        Count = 5,
    };

    // Which authorization prompt a session has in flight.
    enum AuthorizationRequestType : int32_t {
        AuthorizationRequestTypeInvalid = 0,
        AuthorizationRequestTypeWhenInUse = 1,
        AuthorizationRequestTypeAlways = 2,
        AuthorizationRequestTypeLegacyOnDemand = 3,
        AuthorizationRequestTypeTrialReprompt = 4,
        AuthorizationRequestTypeUpgradeToAlways = 5,
        AuthorizationRequestTypeLocationServices = 6,
    };

    // The identity of a client: an application or extension (bundle identifier), a location bundle
    // (bundle path) or a bare executable (executable path).
    struct Name {
        std::string executablePath;
        std::string bundlePath;
        // The plug-in lookup (resolve) must run before the key, the identifiers or the display name
        // are read. The lookup fields are mutable so a record held by constant reference resolves.
        mutable bool needsResolution = false;
        bool isSystemService = false;
        bool isHarvestableSystemService = false;
        mutable std::string bundleIdentifier;
        mutable std::string pluginIdentifier;
        mutable bool resolved = false;
        // The client is an extension of a watch application.
        mutable bool isBezelwareExtension = false;

        Name() = default;
        // The process of the token (its process id and start time): its bundle's identifier when its
        // executable belongs to a bundle of the application registry, else its executable path.
        explicit Name(const PVAuditToken& token);
        // The same from the identity the connection layer captured when the peer connected.
        static Name fromPeerIdentity(const PVIPCPeerIdentity& peer);

        // An application or extension: an extension of a watch application is known by the companion
        // application's identifier, with its own identifier as the plug-in identifier.
        static Name fromBundleIdentifier(const std::string& identifier);
        static Name fromBundlePath(const std::string& path);
        // A bundle path a caller gave: resolved as the client manager registers bundles, a path outside
        // the root being a platform path below it (QJClientKeyForPlatformBundle's key).
        static Name fromGivenBundlePath(const std::string& path);
        static Name fromExecutablePath(const std::string& path);
        // The inverse of key().
        static Name fromKey(const std::string& key);
        static bool isBundleIdentifierKey(const std::string& key);

        // The plug-in lookup, at most once per record.
        void resolve() const;
        // The key text: the bundle identifier, else the bundle-path key, else the executable key.
        std::string key() const;
        // The printable name: "bundle(plugin)", the bundle identifier, the bundle path or the executable.
        std::string displayName() const;
        // The bundle identifier, else the bundle path, else the executable path (may be empty).
        std::string clientIdentifier();
    };

    // The client manager's notifications (QJNotifier kinds); names are their decimal numbers.
    using Notification = int32_t;
    static constexpr Notification kNotificationClientsReset = 0;
    static constexpr Notification kNotificationClientRemoved = 1;
    static constexpr Notification kNotificationClientAuthorizationChanged = 2;
    static constexpr Notification kNotificationAppStatusChanged = 3;
    static constexpr Notification kNotificationLocationServicesEnabledStatus = 4;
    static constexpr Notification kNotificationLocationRestricted = 5;
    static constexpr Notification kNotificationKeepAppsUpToDateChanged = 7;

    // What every notification carries: the client (kinds 1 and 2), first value (kind 5: 1 restricted),
    // second value (kind 4: 0 off, 1 on, 2 unavailable).
    // The client manager's notifier client ("QJClientManager"); defined in QJClientManagerClient.h.
    class Client;

    struct NotificationData {
        Name name;
        int32_t first = 0;
        int32_t second = 0;
    };

    // The combined location use of all connections of one application.
    struct ClientState {
        bool active = false;        // a location subscription with a real desired accuracy
        double desiredAccuracy = 0; // the smallest of those (metres; meaningful only when active)
        double distanceFilter = 0;  // the smallest of those (metres; meaningful only when active)
        bool batchEnabled = false;  // a location subscription is batching
        bool spectator = false;     // a subscription with a spectator accuracy
        bool background = false;    // a background-location process assertion is held
        bool nonPersistentSignificantChange = false;
    };
};

// The key prefixes of clients known by bundle path and by executable path.
constexpr const char* kQJClientKeyBundlePrefix = "com.veltrix.vantaged.bundle-";
constexpr const char* kQJClientKeyExecutablePrefix = "com.veltrix.vantaged.executable-";

// The bundle of the daemon's own "MotionCalibration" service, a platform path.
constexpr const char* kQJMotionCalibrationBundlePath =
    "/System/Library/LocationBundles/MotionCalibration.bundle";
// The client key of one of the platform's own bundles (platformPath: "/System/Library/LocationBundles/
// <name>.bundle"): that bundle below the root with its links resolved, the path under which the client
// manager registers the location bundles (the bare platform path names no client under a root).
std::string QJClientKeyForPlatformBundle(const std::string& platformPath);
// Whether key is that client key of the platform's bundle at platformPath. Keys of other kinds (bundle
// identifiers, executables) are told apart without a look at the file system.
bool QJClientKeyIsPlatformBundle(const std::string& key, const std::string& platformPath);

// The executable path of a process, canonical; "" when it cannot be read.
std::string QJCommonGetExecutablePathForPid(pid_t pid);
// The identifier of the registry bundle that holds the executable of the token's process; "" when the
// process is gone (its start time no longer matches), its executable cannot be read or has no bundle.
std::string QJCommonCopyBundleIdentifierForAuditToken(const PVAuditToken& token);
// That bundle identifier (isExecutablePath false), else the process's executable path (true).
std::string QJCommonGetClientIdentifierForAuditToken(const PVAuditToken& token, bool& isExecutablePath);
