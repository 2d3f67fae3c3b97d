// Migration of stored clients: records written by earlier releases are brought to the current form in one
// pass over the clients store (renamed identities, retired clients, the old yes/no authorization, the
// paired device's usage once kept in top-level keys). The rename rows also run at every start.
//
// The tables are data: Resources/ClientManagement/ClientMigration.plist.
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"

#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"

#include <unistd.h>

namespace {

using Name = QJClientManager_Type::Name;

constexpr const char* kMigrationResource = "ClientManagement/ClientMigration.plist";
constexpr const char* kRemindersCapability = "location-reminders";
constexpr const char* kRemindersBundleIdentifier = "com.veltrix.reminders";
constexpr uint32_t kMaskNever = 1;
constexpr uint32_t kMaskWhenInUse = 2;
constexpr uint32_t kMaskAlways = 4;
constexpr uint32_t kDefaultSupportedMask = 7;

// The paired device's usage kinds and the kinds they are kept as inside "RemoteUsage".
constexpr std::pair<QJClientServiceType, QJClientServiceType> kRemoteUsagePairs[] = {
    {kQJClientServiceTypeRemoteLocation, kQJClientServiceTypeLocation},
    {kQJClientServiceTypeRemoteFence, kQJClientServiceTypeFence},
};

// An identity reference of the table: kind 0 executable path, 1 bundle identifier, 2 bundle path. The
// identity is made when the row runs, so that it follows the root and the installed applications of now.
struct IdentityRef {
    int64_t kind = -1;
    std::string text;

    Name name() const {
        switch (kind) {
        case 0:
            return Name::fromExecutablePath(text);
        case 1:
            return Name::fromBundleIdentifier(text);
        default:
            // A platform path: keyed below the root, as the bundle enumeration registers it.
            return Name::fromGivenBundlePath(text);
        }
    }
    // A bundle path's record of an older release may be keyed by the bare platform path.
    std::string bareKey() const { return kind == 2 ? Name::fromBundlePath(text).key() : std::string(); }
};

struct Rename {
    IdentityRef from;
    IdentityRef to;
};

struct MigrationTables {
    std::vector<Rename> renames;
    std::vector<std::string> obsoleteBundleIdentifiers;
    std::vector<std::string> obsoleteBundlePaths;
};

bool identityOf(const PVDictionaryRef& row, const char* kindKey, const char* textKey, IdentityRef& out) {
    auto kind = row->valueForKeyAs<PVNumber>(kindKey);
    auto text = row->valueForKeyAs<PVString>(textKey);
    if (!kind || !kind->getSInt64(out.kind) || !text || text->str().empty() || out.kind < 0 || out.kind > 2)
        return false;
    out.text = text->str();
    return true;
}

std::vector<std::string> stringsOf(const PVDictionaryRef& tables, const char* key) {
    std::vector<std::string> out;
    if (auto list = tables->valueForKeyAs<PVArray>(key))
        for (const auto& item : *list)
            if (auto text = PVCast<PVString>(item); text && !text->str().empty())
                out.push_back(text->str());
    return out;
}

// The tables, read once; a missing or broken file is logged and migrates nothing.
const MigrationTables& migrationTables() {
    static const MigrationTables tables = [] {
        MigrationTables out;
        const std::string path = PVResources::path(kMigrationResource);
        auto root =
            PVCast<PVDictionary>(QJClientManagerReadResource(kMigrationResource, "client migration tables"));
        if (!root)
            return out;
        if (auto rows = root->valueForKeyAs<PVArray>("Renames")) {
            for (const auto& item : *rows) {
                auto row = PVCast<PVDictionary>(item);
                Rename rename;
                if (row && identityOf(row, "FromKind", "From", rename.from) &&
                    identityOf(row, "ToKind", "To", rename.to))
                    out.renames.push_back(std::move(rename));
                else
                    PVLOG_FAULT(QJClientManagerLog(), "ignoring a malformed client rename row in %{public}s",
                                path.c_str());
            }
        }
        out.obsoleteBundleIdentifiers = stringsOf(root, "ObsoleteBundleIdentifiers");
        out.obsoleteBundlePaths = stringsOf(root, "ObsoleteBundlePaths");
        return out;
    }();
    return tables;
}

// Bundle paths of records are full paths (the enumeration resolves them); a platform path of an older
// release is also looked for below the root.
bool bundleExists(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0)
        return true;
    return !PVRoot::contains(path) && access(PVRoot::path(path).c_str(), F_OK) == 0;
}

} // namespace

void QJClientManager::renameMigratedClients() {
    MutexLock lock(QJNotifier::mutex());
    for (const Rename& row : migrationTables().renames) {
        const Name to = row.to.name();
        std::string oldKey = row.from.name().key();
        const std::string newKey = to.key();
        QJNameValuePair old;
        bool found = getClientRecord(oldKey, old);
        if (const std::string bare = row.from.bareKey();
            !found && !bare.empty() && getClientRecord(bare, old)) {
            oldKey = bare;
            found = true;
        }
        if (!found) {
            PVLOG_DEFAULT(QJClientManagerLog(), "\"%{public}s\" not found, skipping migration",
                          oldKey.c_str());
            continue;
        }
        QJNameValuePair existing;
        long long authorization = 0;
        if (getClientRecord(newKey, existing) && existing.get("Authorization", authorization)) {
            PVLOG_DEFAULT(
                QJClientManagerLog(),
                "#warning Can't migrate \"%{public}s\" to \"%{public}s\": client already exists with "
                "an auth of \"%{public}d\"",
                oldKey.c_str(), newKey.c_str(), int(authorization));
        } else {
            QJNameValuePair moved(old);
            moved.clear("BundleId", -1);
            moved.clear("BundlePath", -1);
            moved.clear("Executable", -1);
            if (!fClients->set(newKey.c_str(), moved))
                PVLOG_ERROR(QJClientManagerLog(),
                            "Can't migrate \"%{public}s\" to \"%{public}s\": NVP failure", oldKey.c_str(),
                            newKey.c_str());
            setClient(to);
        }
        removeClient(oldKey);
        PVLOG_DEFAULT(QJClientManagerLog(), "Migrated \"%{public}s\" to \"%{public}s\"", oldKey.c_str(),
                      newKey.c_str());
    }
}

void QJClientManager::performMigration() {
    MutexLock lock(QJNotifier::mutex());
    const MigrationTables& tables = migrationTables();

    renameMigratedClients();

    for (const std::string& identifier : tables.obsoleteBundleIdentifiers) {
        PVLOG_DEFAULT(QJClientManagerLog(), "Removing entry for bundle ID %{public}s if present",
                      identifier.c_str());
        removeClient(Name::fromBundleIdentifier(identifier).key());
    }

    auto reminders = PVCast<PVBoolean>(PVDevice::copyAnswer(kRemindersCapability));
    if (!reminders || !reminders->value()) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "%{public}s not supported, removing entry for bundle ID %{public}s if present",
                      kRemindersCapability, kRemindersBundleIdentifier);
        removeClient(Name::fromBundleIdentifier(kRemindersBundleIdentifier).key());
    }

    for (const std::string& path : tables.obsoleteBundlePaths) {
        PVLOG_DEFAULT(QJClientManagerLog(), "Removing entry for bundle path %{public}s if present",
                      path.c_str());
        removePlatformBundleClient(path);
    }

    std::vector<std::string> keys;
    if (!fClients->getKeys(keys)) {
        PVLOG_ERROR(QJClientManagerLog(), "could not retrieve bundle IDs");
    } else {
        migrateMissingBundles(keys);
        migrateAuthorizationForm(keys);
        migrateRemoteUsage(keys);
    }

    enumerateBundles();
    if (!fClients->store())
        PVLOG_ERROR(QJClientManagerLog(),
                    "Unable to save clients list after migration, data loss due to crash possible");
    scheduleAppStatusEvent();
    sendAppStatusNotification();
    considerPerformingAForcedFullSync();
}

void QJClientManager::migrateMissingBundles(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        const Name name = Name::fromKey(key);
        if (!name.bundlePath.empty() && !bundleExists(name.bundlePath)) {
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "#warning bundle path, '%{public}s', does not exist on disk;  clearing.",
                          name.bundlePath.c_str());
            removeClient(key);
        } else {
            clearClientRegions(key);
            clearClientSignificantLocationChange(key);
        }
    }
}

void QJClientManager::migrateAuthorizationForm(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        const Name name = Name::fromKey(key);
        QJNameValuePair record;
        if (!getClientRecord(key, record)) {
            PVLOG_ERROR(QJClientManagerLog(), "AuthMigrate(%{public}s): Skipping: could not get client nvp",
                        key.c_str());
            continue;
        }
        bool maskPresent = false;
        uint32_t mask = 0;
        if (record.get("SupportedAuthorizationMask", mask)) {
            maskPresent = true;
            if ((mask & kMaskAlways) && !(mask & kMaskWhenInUse)) {
                PVLOG_DEFAULT(QJClientManagerLog(),
                              "AuthMigrate(%{public}s): Authorization mask contains Always but not WhenInUse",
                              key.c_str());
                record.set("SupportedAuthorizationMask", mask | kMaskWhenInUse);
                setClientRecord(key, record);
            }
        }
        PVTypeRef authorizedValue;
        auto authorized =
            record.get("Authorized", authorizedValue) ? PVCast<PVBoolean>(authorizedValue) : nullptr;
        if (!authorized) {
            PVLOG_DEFAULT(QJClientManagerLog(), "AuthMigrate(%{public}s): Skipping: no Authorized key",
                          key.c_str());
            continue;
        }
        uint32_t authorization = 0;
        if (record.get("Authorization", authorization)) {
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "AuthMigrate(%{public}s): Preserving Authorization over Authorized", key.c_str());
        } else if (authorized->value()) {
            authorization = kMaskAlways;
            PVLOG_DEFAULT(QJClientManagerLog(), "AuthMigrate(%{public}s): Y => Always", key.c_str());
        } else {
            authorization = kMaskNever;
            PVLOG_DEFAULT(QJClientManagerLog(), "AuthMigrate(%{public}s): N => Never", key.c_str());
        }
        if (maskPresent) {
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "AuthMigrate(%{public}s): Authorization mask already available", key.c_str());
        } else {
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "AuthMigrate(%{public}s): Imputing default supported authorization mask",
                          key.c_str());
            record.set("SupportedAuthorizationMask", kDefaultSupportedMask);
        }
        record.clear("Authorized", -1);
        setClientRecord(key, record);
        if (!updateStaticAuthorizationMaskForClient(name, authorization, false, true))
            PVLOG_ERROR(QJClientManagerLog(),
                        "Client %{public}s missing for authorization update, but didn't we just create it?",
                        name.displayName().c_str());
    }
}

void QJClientManager::migrateRemoteUsage(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        QJNameValuePair record;
        if (!getClientRecord(key, record)) {
            PVLOG_ERROR(QJClientManagerLog(),
                        "#usesync Failed to retrieve client info for migration %{public}s", key.c_str());
            continue;
        }
        PVTypeRef existing;
        if (record.get("RemoteUsage", existing) && PVCast<PVDictionary>(existing))
            continue;
        QJNameValuePair remote;
        for (const auto& [from, to] : kRemoteUsagePairs) {
            const char *fromName, *fromStart, *fromStop, *toName, *toStart, *toStop;
            QJClientManagerServiceKeys(from, fromName, fromStart, fromStop);
            QJClientManagerServiceKeys(to, toName, toStart, toStop);
            double time = 0;
            if (record.get(fromStart, time)) {
                remote.set(toStart, time);
                record.clear(fromStart, -1);
            }
            if (record.get(fromStop, time)) {
                remote.set(toStop, time);
                record.clear(fromStop, -1);
            }
        }
        if (!remote.isEmpty()) {
            record.set("RemoteUsage", remote);
            setClientRecord(key, record);
        }
    }
}
