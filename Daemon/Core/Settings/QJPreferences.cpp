#include "Daemon/Core/Settings/QJPreferences.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Process/PVProcess.h"
#include "Platform/Root/PVRoot.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kSettingsFileMode = 0600;

std::string text(const PVStringRef& value) {
    return value ? value->str() : std::string();
}

const char* keyText(const PVStringRef& key) {
    return key ? key->c_str() : "(null)";
}

// Whether a directory between the root and the settings file is a symbolic link (so that the file could
// be somewhere other than where the daemon means it to be).
bool parentDirContainsSymLink(const std::string& file, std::string& link) {
    const std::filesystem::path root = std::filesystem::path(PVRoot::directory()).lexically_normal();
    std::filesystem::path at = std::filesystem::path(file).lexically_normal().parent_path();
    const std::string rootText = root.string();
    while (!at.empty() && at.string().size() > rootText.size() && at != at.root_path()) {
        struct stat st {};
        if (lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            link = at.string();
            return true;
        }
        at = at.parent_path();
    }
    return false;
}

} // namespace

// ---- QJPreferences ----

QJPreferences::QJPreferences(const PVStringRef& domain, bool readOnly, const PVStringRef& user)
    : fDomain(text(domain)), fUser(text(user)), fReadOnly(readOnly) {
    initialize();
}

QJPreferences::QJPreferences(const char* domain, bool readOnly, const char* user)
    : fDomain(domain ? domain : ""), fUser(user ? user : ""), fReadOnly(readOnly) {
    initialize();
}

void QJPreferences::initialize() {
    PVAccount account;
    if (PVAccounts::lookup(fUser, account)) {
        fUid = account.uid;
        fGid = account.gid;
    } else {
        QJ_LEGACY_FAULT("could not read user %{public}s uid/gid", fUser.c_str());
    }
    fIsRoot = PVProcess::isRoot();
    synchronize();
}

QJPreferences::QJPreferences(const QJPreferences& other)
    : QJNameValuePair(other), fIsRoot(other.fIsRoot), fDomain(other.fDomain), fUser(other.fUser),
      fUid(other.fUid), fGid(other.fGid), fReadOnly(other.fReadOnly) {
    auto theirs = other.files();
    auto mine = std::make_shared<Files>(*theirs);
    mine->managed = std::make_shared<const OtherPrefs>(*theirs->managed);
    fFiles = std::move(mine);
}

QJPreferences::~QJPreferences() = default;

std::shared_ptr<const QJPreferences::Files> QJPreferences::files() const {
    const std::string root = PVRoot::directory();
    {
        std::lock_guard<std::mutex> lock(fFilesMutex);
        if (fFiles && fFiles->root == root)
            return fFiles;
    }
    // Another root than the one the managed values came from: what is under this one counts now.
    auto now = readFiles();
    std::lock_guard<std::mutex> lock(fFilesMutex);
    if (!fFiles || fFiles->root != now->root)
        fFiles = now;
    return fFiles;
}

std::shared_ptr<const QJPreferences::Files> QJPreferences::readFiles() const {
    auto now = std::make_shared<Files>();
    now->root = PVRoot::directory();
    now->settingsFile = PVPreferences::filePath(fDomain, fUser);
    now->managedFile = PVPreferences::managedFilePath(fDomain, fUser);
    now->managed = std::make_shared<const OtherPrefs>(PVPreferences::copyManagedValues(fDomain, fUser));
    return now;
}

std::shared_ptr<const QJPreferences::OtherPrefs> QJPreferences::managedValues() const {
    return files()->managed;
}

std::string QJPreferences::settingsFilePath() const {
    return files()->settingsFile;
}

std::string QJPreferences::managedFilePath() const {
    return files()->managedFile;
}

bool QJPreferences::synchronize() {
    const bool ok = PVPreferences::synchronize(fDomain, fUser);
    // Readers keep the table they hold; the next lookup sees the new one.
    auto now = readFiles();
    {
        std::lock_guard<std::mutex> lock(fFilesMutex);
        fFiles = std::move(now);
    }
    if (fIsRoot)
        setFileAttributes(false);
    return ok;
}

// A process running as root keeps the user's settings files for him: they must belong to the user and be
// 0600 (never writable by others: whoever can write the daemon's settings can redirect its files and
// hosts). check: also report a settings file that cannot be examined (a missing one included). The file is
// changed through a descriptor opened without following a link, and only when it is a regular file with one
// link, so that nobody can swap the path for another file (a link to a system file, or a hard link) between
// the check and the change. A link among the directories between the root and the file is reported and the
// file left alone.
void QJPreferences::setFileAttributes(bool check) {
    const std::string settingsFile = settingsFilePath();
    if (fReadOnly || settingsFile.empty())
        return;
    const char* path = settingsFile.c_str();
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (check || errno != ENOENT)) {
        QJ_LEGACY_DEFAULT("#Warning could not check %s (errno %d)", path, errno);
        return;
    }
    if (fd < 0)
        return; // no settings file yet
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        QJ_LEGACY_FAULT("settings file %{public}s is not a regular file with one link; not changing it",
                        path);
        ::close(fd);
        return;
    }
    // Another user's file is not taken over: the store ignores it, and its first write keeps it aside
    // (Platform/Prefs); made ours here, its planted values would count from then on.
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        QJ_LEGACY_FAULT("settings file %{public}s belongs to user %{public}d; not taking it over", path,
                        int(st.st_uid));
        ::close(fd);
        return;
    }
    // Nor is one that others could write: whoever did may have planted its values. The store ignores it
    // as well and its first write keeps it aside.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        QJ_LEGACY_FAULT("settings file %{public}s is writable by others (mode 0%o); not taking it over", path,
                        unsigned(st.st_mode & 07777));
        ::close(fd);
        return;
    }
    // Whether asked to check or not, a file that is already right is left alone and a wrong one is
    // reported before it is changed.
    const mode_t mode = st.st_mode & 07777;
    const bool ownerOK = fUid == uid_t(-1) || st.st_uid == fUid;
    const bool groupOK = fGid == gid_t(-1) || st.st_gid == fGid;
    if (ownerOK && groupOK && mode == kSettingsFileMode) {
        ::close(fd);
        return;
    }
    QJ_LEGACY_DEFAULT(
        "#Warning %s attributes incorrect (uid %d vs %d, gid %d vs %d, mode 0x%x vs 0x%x, resetting", path,
        int(st.st_uid), int(fUid), int(st.st_gid), int(fGid), unsigned(mode), unsigned(kSettingsFileMode));
    std::string link;
    if (parentDirContainsSymLink(settingsFile, link)) {
        QJ_LEGACY_FAULT("settings file %{public}s lies below the symbolic link %{public}s; not changing it",
                        path, link.c_str());
        ::close(fd);
        return;
    }
    if (mode != kSettingsFileMode && fchmod(fd, kSettingsFileMode) != 0)
        QJ_LEGACY_FAULT("could not lchmod %{public}s errno %{public}d (%{public}s)", path, errno,
                        strerror(errno));
    if ((st.st_uid != fUid || st.st_gid != fGid) && fchown(fd, fUid, fGid) != 0)
        QJ_LEGACY_FAULT("could not lchown %{public}s errno %{public}d (%{public}s)", path, errno,
                        strerror(errno));
    ::close(fd);
}

bool QJPreferences::refuseReadOnly(const char* what, const PVStringRef& key) const {
    if (!fReadOnly)
        return false;
    if (std::strcmp(what, "set") == 0)
        QJ_LEGACY_FAULT("Attempt to set key %{public}s for read-only preferences %{public}s/%{public}s!",
                        keyText(key), fDomain.c_str(), fUser.c_str());
    else
        QJ_LEGACY_FAULT(
            "Attempt to %{public}s key %{public}s for read-only preferences %{public}s/%{public}s!", what,
            keyText(key), fDomain.c_str(), fUser.c_str());
    return true;
}

bool QJPreferences::lookupInternal(const PVStringRef& key, PVTypeRef& out) const {
    if (!key)
        return false;
    if (PVTypeRef managed = managedValues()->getDictionary()->valueForKey(key->str())) {
        out = std::move(managed);
        return true;
    }
    out = PVPreferences::copyValue(key->str(), fDomain, fUser);
    return out != nullptr;
}

bool QJPreferences::containsInternal(const PVStringRef& key) const {
    PVTypeRef ignored;
    return lookupInternal(key, ignored);
}

bool QJPreferences::setInternal(const PVStringRef& key, const PVTypeRef& value) {
    if (!key || refuseReadOnly("set", key))
        return false;
    if (!PVPreferences::setValue(key->str(), value, fDomain, fUser))
        return false;
    valuesChanged();
    return true;
}

void QJPreferences::removeInternal(const PVStringRef& key) {
    if (!key || refuseReadOnly("remove", key))
        return;
    PVPreferences::setValue(key->str(), nullptr, fDomain, fUser);
    valuesChanged();
}

void QJPreferences::clearAllInternal() {
    std::vector<std::string> keys = PVPreferences::copyKeyList(fDomain, fUser);
    if (keys.empty() || refuseReadOnly("clear", PVString::create("*")))
        return;
    PVPreferences::setMultiple(nullptr, keys, fDomain, fUser);
    valuesChanged();
}

long QJPreferences::countInternal() const {
    return long(PVPreferences::copyKeyList(fDomain, fUser).size());
}

long QJPreferences::countInternal(const PVStringRef& key) const {
    PVTypeRef value;
    if (!lookupInternal(key, value))
        return 0;
    if (auto array = PVCast<PVArray>(value))
        return long(array->count());
    return 1;
}

void QJPreferences::print() const {
    PVLogRef direct = QJCommonLogDirectHandle();
    if (!PVLogTypeEnabled(direct, kPVLogTypeDebug))
        return;
    auto managed = managedValues();
    if (!managed->isEmpty())
        managed->print();
    PVDictionaryRef values = PVPreferences::copyValues(fDomain, fUser);
    if (values->empty()) {
        QJ_COMMON_LOG(direct, kPVLogTypeDebug, 2, "\t<empty>");
        return;
    }
    for (const auto& [key, value] : *values)
        QJNameValuePair::printKeyValue(key, value, nullptr);
}

bool QJPreferences::serialize(PVDataRef&) const {
    QJ_LEGACY_FAULT("***not supported***");
    return false;
}
bool QJPreferences::serializeBinary(PVDataRef&) const {
    QJ_LEGACY_FAULT("***not supported***");
    return false;
}
bool QJPreferences::deserialize(const PVDataRef&) {
    QJ_LEGACY_FAULT("***not supported***");
    return false;
}
bool QJPreferences::loadFromFile(const char*) {
    QJ_LEGACY_FAULT("***not supported***");
    return false;
}
bool QJPreferences::saveToFile(const char*) {
    QJ_LEGACY_FAULT("***not supported***");
    return false;
}
bool QJPreferences::saveToBinaryFile(const char*, QJNVPDataProtection) {
    QJ_LEGACY_FAULT("***not supported***");
    return false;
}
bool QJPreferences::merge(const QJPreferences&, bool) {
    QJ_LEGACY_FAULT("***not supported***");
    return false;
}
bool QJPreferences::saveToBinaryFile(const char*) {
    QJ_LEGACY_FAULT("***not supported***");
    return false;
}

// ---- QJSettings ----

QJSettings::QJSettings(const PVStringRef& domain, bool readOnly)
    : QJPreferences(domain, readOnly, PVString::create("mobile")), fFallback(PVDictionary::create({})) {
    if (isRootProcess())
        setFileAttributes(true);
}

QJSettings::QJSettings(const char* domain, bool readOnly)
    : QJPreferences(domain, readOnly, "mobile"), fFallback(PVDictionary::create({})) {
    if (isRootProcess())
        setFileAttributes(true);
}

QJSettings::QJSettings(const QJSettings& other) : QJPreferences(other), fFallback(other.fallbackValues()) {}

QJSettings::~QJSettings() = default;

void QJSettings::print() const {
    QJPreferences::print();
}

bool QJSettings::setInternal(const PVStringRef& key, const PVTypeRef& value) {
    if (!QJPreferences::setInternal(key, value))
        return false;
    synchronize();
    return true;
}

bool QJSettings::lookupInternal(const PVStringRef& key, PVTypeRef& out) const {
    if (QJPreferences::lookupInternal(key, out))
        return true;
    if (!key)
        return false;
    out = fallbackValues()->valueForKey(key->str());
    return out != nullptr;
}

void QJSettings::setFallbackValue(const char* key, const PVTypeRef& value) {
    if (!key)
        return;
    std::lock_guard<std::mutex> lock(fFallbackMutex);
    auto changed = PVMutableDictionary::createCopy(*fFallback);
    if (value)
        changed->setValue(key, PVCopyFrozen(value));
    else
        changed->removeValue(key);
    fFallback = PVDictionary::createCopy(*changed);
}

void QJSettings::setFallbackValues(const PVDictionaryRef& values) {
    if (!values)
        return;
    for (const auto& [key, value] : *values)
        setFallbackValue(key.c_str(), value);
}

PVDictionaryRef QJSettings::fallbackValues() const {
    std::lock_guard<std::mutex> lock(fFallbackMutex);
    return fFallback;
}
