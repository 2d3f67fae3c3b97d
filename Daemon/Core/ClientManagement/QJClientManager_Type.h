#pragma once
// The client manager's value types that the client sessions share with it: who a client is (Name) and
// the in-use levels a client can be asserted at. Plain values, copied into sessions and subscriptions;
// a Name is resolved by its holder on its holder's silo.
#include <cstdint>
#include <string>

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

        static Name fromBundleIdentifier(const std::string& identifier);
        static Name fromBundlePath(const std::string& path);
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
};

// The key prefixes of clients known by bundle path and by executable path.
constexpr const char* kQJClientKeyBundlePrefix = "com.veltrix.vantaged.bundle-";
constexpr const char* kQJClientKeyExecutablePrefix = "com.veltrix.vantaged.executable-";
