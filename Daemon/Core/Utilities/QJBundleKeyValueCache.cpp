/*
 * Answers yes-or-no keys and the required capabilities of bundles, remembering the answers by path
 * in a separate table for each key. A question takes the mutex, looks in its table and asks the
 * reader only when the path is not there. Missing values are remembered as false or an empty
 * array, so later changes to a bundle go unseen.
 */
#include "Daemon/Core/Utilities/QJBundleKeyValueCache.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Core/PVBoolean.h"

QJBundleKeyValueCache& QJBundleKeyValueCache::instance() {
    // Never deleted, so the cache stays usable while the process exits.
    static QJBundleKeyValueCache* cache =
        new QJBundleKeyValueCache([](const std::string& path, const char* key) {
            // A bundle counts only where the system installed it: its keys grant privilege.
            return QJCommonCopyTrustedBundleInfoValue(path, key);
        });
    return *cache;
}

QJBundleKeyValueCache::QJBundleKeyValueCache(Reader reader) : fReader(std::move(reader)) {}

// The caller must hold fMutex. A null answer is not remembered here; the callers store their own
// default.
PVTypeRef QJBundleKeyValueCache::copyBundleValue(Table& table, const std::string& bundlePath,
                                                 const char* key) {
    if (bundlePath.empty())
        return nullptr;
    if (auto it = table.find(bundlePath); it != table.end())
        return it->second;
    PVTypeRef value = fReader(bundlePath, key);
    if (value)
        table[bundlePath] = value;
    return value;
}

bool QJBundleKeyValueCache::booleanValue(Table& table, const std::string& bundlePath, const char* key) {
    MutexLock lock(fMutex);
    // A value of another type fails the cast and is replaced by false in the table.
    if (auto b = PVCast<PVBoolean>(copyBundleValue(table, bundlePath, key)))
        return b->value();
    // Remembered, so that the bundle is not opened again for this key.
    if (!bundlePath.empty())
        table[bundlePath] = PVBoolean::create(false);
    return false;
}

bool QJBundleKeyValueCache::isSystemService(const std::string& path) {
    return booleanValue(fSystemService, path, "QJSystemService");
}
bool QJBundleKeyValueCache::isHarvestableSystemService(const std::string& path) {
    return booleanValue(fHarvestableSystemService, path, "QJHarvestableSystemService");
}
bool QJBundleKeyValueCache::isSeekora(const std::string& path) {
    return booleanValue(fSeekora, path, "QJIsSeekora");
}
bool QJBundleKeyValueCache::isHabitra(const std::string& path) {
    return booleanValue(fHabitra, path, "QJIsHabitra");
}
bool QJBundleKeyValueCache::isEmergencyService(const std::string& path) {
    return booleanValue(fEmergencyService, path, "QJEmergencyService");
}

PVArrayRef QJBundleKeyValueCache::copyRequiredCapabilities(const std::string& path) {
    if (path.empty())
        return nullptr;
    MutexLock lock(fMutex);
    if (auto array = PVCast<PVArray>(copyBundleValue(fRequiredCapabilities, path, "QJRequiredCapabilities")))
        return array;
    // A bundle without the key gets an empty array, while an empty path gets null.
    PVArrayRef none = PVArray::create({});
    fRequiredCapabilities[path] = none;
    return none;
}
