#pragma once
// QJBundleKeyValueCache: the daemon-wide cache of the Info-dictionary keys that decide how a bundle
// client is treated (system service, harvestable system service, device-finding service, routine
// service, emergency service, required capabilities). Each key of each bundle path is read once and
// remembered for the life of the process; a later change of the bundle is seen only after a restart.
//
// Called from several silos (client manager, capability monitor, status bar icons): every accessor
// holds the cache's recursive mutex for its whole run, bundle read included.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVType.h"

#include <functional>
#include <map>
#include <string>

class QJBundleKeyValueCache {
public:
    // Reads one key of a bundle's Info dictionary (null when the bundle or the key is missing).
    using Reader = std::function<PVTypeRef(const std::string& bundlePath, const char* key)>;

    // The shared cache, made once (thread-safe) and never destroyed; it reads bundles from disk.
    static QJBundleKeyValueCache& instance();
    explicit QJBundleKeyValueCache(Reader reader);

    // Boolean keys: the key's value when it is a boolean; false (remembered) for a missing bundle or key
    // and for a value of another kind.
    bool isSystemService(const std::string& bundlePath);
    bool isHarvestableSystemService(const std::string& bundlePath);
    bool isSeekora(const std::string& bundlePath);
    bool isHabitra(const std::string& bundlePath);
    bool isEmergencyService(const std::string& bundlePath);
    // The "QJRequiredCapabilities" array; empty (remembered) when the key is missing or not an array.
    // Null for an empty path, and nothing is stored then.
    PVArrayRef copyRequiredCapabilities(const std::string& bundlePath);

private:
    using Table = std::map<std::string, PVTypeRef>;
    PVTypeRef copyBundleValue(Table& table, const std::string& bundlePath, const char* key);
    bool booleanValue(Table& table, const std::string& bundlePath, const char* key);

    Reader fReader;
    // Guards the tables; a long bundle read under it shows up as a hold-time warning.
    BasicMutex fMutex{"QJBundleKeyValueCache", true, true};
    Table fSystemService, fHarvestableSystemService, fSeekora, fHabitra, fEmergencyService,
        fRequiredCapabilities;
};
