#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVData.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Root/PVInstanceLock.h"
#include "Platform/Root/PVStateFolders.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

PVDataProtectionClass protectionClassOf(QJPersistentStoreDataProtection protection) {
    switch (protection) {
    case kQJPersistentStoreDataProtectionComplete:
        return kPVDataProtectionClassA;
    case kQJPersistentStoreDataProtectionUntilFirstUnlock:
        return kPVDataProtectionClassC;
    default:
        return kPVDataProtectionClassD;
    }
}

QJNameValuePair::QJNVPDataProtection nvpProtectionOf(QJPersistentStoreDataProtection protection) {
    switch (protection) {
    case kQJPersistentStoreDataProtectionComplete:
        return QJNameValuePair::kQJNVPDataProtectionComplete;
    case kQJPersistentStoreDataProtectionUntilFirstUnlock:
        return QJNameValuePair::kQJNVPDataProtectionUntilFirstUnlock;
    default:
        return QJNameValuePair::kQJNVPDataProtectionNone;
    }
}

} // namespace

QJPersistentStore::QJPersistentStore(std::shared_ptr<QJIntersiloUniverse> universe, const char* name,
                                     Domain domain, QJPersistentStoreType type,
                                     QJPersistentStoreDataProtection protection)
    : fUniverse(std::move(universe)), fDomain(domain), fName(name ? name : ""), fDataProtection(protection) {
    switch (domain) {
    case kDomainSupport:
        fDirectory = getSupportDirectory();
        break;
    case kDomainMutable:
        fDirectory = getMutableStorePath(type);
        break;
    case kDomainUserLibrary:
        fDirectory = getUserLibraryDirectory();
        break;
    case kDomainCurrentDirectory:
        fDirectory = getCurrentDirectory();
        break;
    default:
        QJ_LEGACY_FAULT("Unknown persistent domain: %{public}d", int(domain));
        break;
    }
    if (!fDirectory.empty() && domain != kDomainSupport &&
        !QJCommonMakeDirectories(fDirectory.c_str(), geteuid(), getegid()))
        QJ_LEGACY_FAULT("could not create path %{public}s", fDirectory.c_str());
    fFilePath = fDirectory + fName + ".plist";
    // What a write cut short by a crash left beside the file is of no use to anyone.
    if (!fDirectory.empty() && domain != kDomainSupport)
        PVDataRemoveAtomicWriteLeftovers(fFilePath);
    loadFile();
    fDirty = false;
}

QJPersistentStore::~QJPersistentStore() {
    if (fDomain != kDomainSupport)
        store();
    cancelStoreInterval();
}

std::string QJPersistentStore::getDomainName() const {
    return fDirectory;
}

// Loads without counting the load as a change. A file of a protection class that is locked now is not
// read, and remembered as such, so that nothing is written over it until a refresh reads it.
bool QJPersistentStore::loadFile() {
    if (fDirectory.empty())
        return false; // no place of ours: the store lives in memory only
    if (!PVKeyBag::isClassAvailable(protectionClassOf(fDataProtection))) {
        QJ_LEGACY_DEFAULT("#Warning persistent store %s is protected and cannot be read now", fName.c_str());
        fLoadRefused = true;
        return false;
    }
    // A file another user could have written or swapped in (itself, or through a folder that holds it) is
    // never read (nor written over): it is set aside and the store starts empty, or, when even that
    // fails, left alone and not written.
    if (fDomain != kDomainSupport && PVCheckStateFileAndFolders(fFilePath) == PVStateFileCheck::Refused) {
        fLoading = true;
        clearAllInternal();
        fLoading = false;
        fLoadRefused = true;
        return false;
    }
    struct stat st {};
    const bool present = lstat(fFilePath.c_str(), &st) == 0 && st.st_size > 0;
    fLoading = true;
    const bool loaded = loadFromFile(fFilePath.c_str());
    fLoading = false;
    fLoadRefused = false;
    if (!loaded && present)
        keepUnreadableFileAside();
    return loaded;
}

// A file that is there but cannot be read (damaged, too large, not a dictionary) would be replaced by the
// next write with what little the empty store holds: it is kept aside under a name of its own, and the
// store starts afresh on a new file. One that cannot even be kept aside may hold what someone decided: it
// is neither used nor written.
void QJPersistentStore::keepUnreadableFileAside() {
    PVError error;
    const std::string kept = PVFileSetAside(fFilePath, ".unreadable", &error);
    if (!kept.empty()) {
        fLoading = true;
        clearAllInternal();
        fLoading = false;
        QJ_LEGACY_FAULT("could not read the %{public}s store, kept as %{public}s", fName.c_str(), kept.c_str());
        return;
    }
    QJ_LEGACY_FAULT("could not read the %{public}s store %{public}s and could not keep it aside; not writing "
                    "it: %{public}s",
                    fName.c_str(), fFilePath.c_str(), error.description.c_str());
    refuseFile();
}

void QJPersistentStore::refuseFile() {
    fLoading = true;
    clearAllInternal();
    fLoading = false;
    fLoadRefused = true;
    fDirty = false;
}

void QJPersistentStore::valuesChanged() {
    if (fLoading)
        return;
    fDirty = true;
    if (fStoreInterval == 0)
        store();
}

bool QJPersistentStore::store() {
    return storeUnlocked();
}

bool QJPersistentStore::storeUnlocked() {
    if (fDomain == kDomainSupport) {
        QJ_LEGACY_DEFAULT("#Warning data set %s is not changeable - not storing", fName.c_str());
        return false;
    }
    if (!fDirty)
        return true;
    // Held through the write: the daemon says it lost the root only once this write has ended.
    const PVInstanceLock::StateWrite write;
    if (!write.allowed()) {
        // A second daemon may own the root now: its files are no longer this one's to write.
        QJ_LEGACY_DEFAULT("#Warning persistent store %s not stored: this daemon no longer holds its root",
                          fName.c_str());
        return false;
    }
    if (fDirectory.empty()) {
        QJ_LEGACY_FAULT("persistent store %{public}s has no directory - not storing", fName.c_str());
        return false;
    }
    if (fLoadRefused || !PVKeyBag::isClassAvailable(protectionClassOf(fDataProtection), true)) {
        QJ_LEGACY_DEFAULT(
            "#Warning persistent store %s cannot be written while its data is protected - not storing",
            fName.c_str());
        return false;
    }
    if (!saveToBinaryFile(fFilePath.c_str(), nvpProtectionOf(fDataProtection)))
        return false;
    QJ_LEGACY_DEBUG("%s stored to disk %s", fName.c_str(), fFilePath.c_str());
    fDirty = false;
    return true;
}

bool QJPersistentStore::refresh() {
    if (fDirty)
        QJ_LEGACY_DEFAULT("#Warning persistent store %s has been modified - refreshing will lose changes",
                          fName.c_str());
    const bool loaded = loadFile();
    fDirty = false;
    return loaded;
}

void QJPersistentStore::setStoreInterval(double interval, StoreTimerCallback callback, void* context) {
    fStoreInterval = interval;
    if (interval > 0) {
        if (callback == nullptr)
            PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "callback != __null");
        if (!fStoreTimer) {
            // Idle until armed; the first callback and context stay for the life of the timer.
            fStoreTimer = fUniverse->silo()->newTimer();
            void* target = context ? context : this;
            fStoreTimer->setHandler([callback, target] { callback(target); });
        }
        QJ_LEGACY_DEBUG("scheduling to auto-store %s every %.3fs", fName.c_str(), interval);
        armTimer();
    } else if (fStoreTimer) {
        QJ_LEGACY_DEBUG("disabling auto-store for %s", fName.c_str());
        fStoreTimer->invalidate();
        fStoreTimer.reset();
    }
}

void QJPersistentStore::armTimer() {
    if (fStoreTimer && fStoreInterval > 0)
        fStoreTimer->setNextFireAfterDelay(fStoreInterval);
}

void QJPersistentStore::cancelStoreInterval() {
    setStoreInterval(0, nullptr, nullptr);
}

void QJPersistentStore::onStoreTimer() {
    store();
    armTimer();
}

// ---- paths ----

std::string QJPersistentStore::getHomeDirectory(const std::string& user) {
    PVAccount account;
    if (!PVAccounts::lookup(user.empty() ? PVAccounts::currentName() : user, account))
        return std::string();
    return account.homeDirectory;
}

std::string QJPersistentStore::getManagedPreferencesDirectory(const std::string& user) {
    return PVPreferences::managedDirectory(user);
}

std::string QJPersistentStore::getSystemRootDirectory() {
    return PVRoot::directory();
}

std::string QJPersistentStore::getMutableStorePath(QJPersistentStoreType type) {
    if (type != kQJPersistentStoreTypeDefault) {
        QJ_LEGACY_FAULT("could not get mutable store path for type, %{public}d", int(type));
        return std::string();
    }
    const std::string home = getHomeDirectory(QJPlatformInfo::supportsMultiUser() ? "mobile" : "root");
    return home.empty() ? std::string() : home + "/Library/Caches/vantaged/";
}

std::string QJPersistentStore::getSupportDirectory() {
    return getFrameworkDirectory() + "/Support/";
}

std::string QJPersistentStore::getFrameworkDirectory() {
    return getSystemRootDirectory() + "/System/Library/Frameworks/Ubiqor.framework";
}

std::string QJPersistentStore::getUserLibraryDirectory() {
    const std::string home = getHomeDirectory("mobile");
    return home.empty() ? std::string() : home + "/Library/vantaged/";
}

std::string QJPersistentStore::getCurrentDirectory() {
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof buffer))
        return std::string();
    return std::string(buffer) + "/";
}
