#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Root/PVRoot.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {
std::atomic<bool> gReadsFail{false};

PVLogRef prefsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Preferences");
    return log;
}

struct Domain {
    bool valuesLoaded = false;
    PVDictionaryRef values;
    bool managedLoaded = false;
    PVDictionaryRef managed;
};

// Domains are cached by the path of their file, so that a new root (a test's) starts afresh.
struct Store {
    std::mutex mutex;
    std::map<std::string, Domain, std::less<>> domains;
    std::set<std::string> cleaned; // files whose leftovers of interrupted writes are gone
};

Store& store() {
    static Store* s = new Store; // reached from any thread until the process ends
    return *s;
}

const PVDictionaryRef& emptyDictionary() {
    static const PVDictionaryRef empty = PVDictionary::create({});
    return empty;
}

std::string userName(std::string_view user) {
    return user.empty() ? PVAccounts::currentName() : std::string(user);
}

enum class ReadResult {
    Read,       // the file's dictionary
    Missing,    // no file: an empty domain
    Untrusted,  // a link, not a regular file, or a file others may write: read as empty
    Ignored,    // not a property-list dictionary (or too large): read as empty
    Unreadable, // the file exists but could not be read
};

// Reads one preferences file without following a link. A file that others may write is not trusted,
// the daemon's own too: whoever could write it could steer the daemon.
ReadResult readFile(const std::string& path, PVDictionaryRef& out) {
    out = emptyDictionary();
    int fd = gReadsFail.load() ? (errno = EMFILE, -1)
                               : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return ReadResult::Missing;
        const bool link = errno == ELOOP;
        PVLOG_ERROR(prefsLog(), "could not open preferences %{public}s: %{public}s", path.c_str(),
                    link ? "a symbolic link" : strerror(errno));
        return link ? ReadResult::Untrusted : ReadResult::Unreadable;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bool untrusted = !ok;
    if (!ok)
        PVLOG_ERROR(prefsLog(), "preferences %{public}s is not a regular file", path.c_str());
    const bool ours = st.st_uid == geteuid();
    // Ours or not: whoever could write it may have planted its values.
    if (ok && (st.st_mode & (S_IWGRP | S_IWOTH))) {
        PVLOG_ERROR(prefsLog(), "ignoring preferences %{public}s: writable by others (mode 0%o)",
                    path.c_str(), unsigned(st.st_mode & 07777));
        ok = false;
        untrusted = true;
    }
    if (ok && !ours && st.st_uid != 0) {
        PVLOG_ERROR(prefsLog(), "ignoring preferences %{public}s: owned by user %d", path.c_str(),
                    int(st.st_uid));
        ok = false;
        untrusted = true;
    }
    if (ok && size_t(st.st_size) > PVPreferences::kMaxFileBytes) {
        PVLOG_ERROR(prefsLog(), "ignoring preferences %{public}s: %lld bytes", path.c_str(),
                    (long long)st.st_size);
        ok = false;
    }
    std::vector<uint8_t> bytes;
    bool readError = false;
    if (ok) {
        bytes.resize(size_t(st.st_size));
        const ssize_t done = PVReadFully(fd, bytes.data(), bytes.size());
        readError = done < 0;
        bytes.resize(readError ? 0 : size_t(done));
    }
    ::close(fd);
    if (readError) {
        PVLOG_ERROR(prefsLog(), "could not read preferences %{public}s", path.c_str());
        return ReadResult::Unreadable;
    }
    if (!ok)
        return untrusted ? ReadResult::Untrusted : ReadResult::Ignored;
    if (bytes.empty())
        return ReadResult::Read; // an empty file is an empty domain
    PVError error;
    PVTypeRef parsed = PVPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &error);
    auto dictionary = PVCast<PVDictionary>(parsed);
    if (!dictionary) {
        PVLOG_ERROR(prefsLog(), "ignoring preferences %{public}s: %{public}s", path.c_str(),
                    parsed ? "not a dictionary" : error.description.c_str());
        return ReadResult::Ignored;
    }
    out = dictionary;
    return ReadResult::Read;
}

// The cached domain, loaded as needed. Called with the store's mutex held.
Domain& cached(const std::string& domain, const std::string& user, bool withManaged) {
    const std::string path = PVPreferences::filePath(domain, user);
    Domain& d = store().domains[path];
    if (!d.valuesLoaded) {
        readFile(path, d.values);
        d.valuesLoaded = true;
    }
    if (withManaged && !d.managedLoaded) {
        readFile(PVPreferences::managedFilePath(domain, user), d.managed);
        d.managedLoaded = true;
    }
    return d;
}

bool accepted(std::string_view domain, const std::string& user) {
    PVAccount account;
    return PVPreferences::isValidDomain(domain) && PVAccounts::lookup(user, account);
}

// Applies a change to the domain as it is on disk now and writes it back. The cache takes the new
// contents only once they are on disk.
bool change(std::string_view domainName, std::string_view userName_,
            const std::function<void(PVMutableDictionary&)>& apply) {
    const std::string domain(domainName);
    const std::string user = userName(userName_);
    if (!accepted(domain, user)) {
        PVLOG_ERROR(prefsLog(), "refusing to write preferences domain %{public}s of user %{public}s",
                    domain.c_str(), user.c_str());
        return false;
    }
    const std::string path = PVPreferences::filePath(domain, user);
    {
        std::lock_guard<std::mutex> lock(store().mutex);
        // The first write of a file in this process also clears what writes cut short by a crash left.
        if (store().cleaned.insert(path).second)
            PVDataRemoveAtomicWriteLeftovers(path);
        PVDictionaryRef current;
        const ReadResult read = readFile(path, current);
        if (read == ReadResult::Unreadable) {
            // Never replace a file we could not read: it may hold what the user set.
            PVLOG_ERROR(prefsLog(), "not writing preferences %{public}s over a file that cannot be read",
                        path.c_str());
            return false;
        }
        if (read == ReadResult::Untrusted || read == ReadResult::Ignored) {
            // Nor one that was ignored: it is kept under a name of its own (whoever wants its other
            // settings finds them there), and the domain starts afresh. Its values are never taken over.
            PVError error;
            const std::string aside =
                PVFileSetAside(path, read == ReadResult::Untrusted ? ".untrusted" : ".unreadable", &error);
            if (aside.empty()) {
                PVLOG_ERROR(prefsLog(),
                            "not writing preferences %{public}s: the ignored file could not be "
                            "kept aside: %{public}s",
                            path.c_str(), error.description.c_str());
                return false;
            }
            PVLOG_ERROR(prefsLog(), "preferences %{public}s were ignored, kept aside as %{public}s",
                        path.c_str(), aside.c_str());
        }
        auto updated = PVMutableDictionary::createCopy(*current);
        apply(*updated);
        PVError error;
        PVDataRef data = PVPropertyListCreateData(updated, kPVPropertyListBinaryFormat_v1_0, &error);
        std::string why;
        const std::string directory = std::filesystem::path(path).parent_path().string();
        if (!data) {
            why = error.description;
        } else if (!PVRoot::makeDirectories(directory, 0700, &why)) {
        } else if (!PVDataWriteToFileAtomically(path, data->bytes(), data->length(), 0600, &error)) {
            why = error.description;
        }
        if (!why.empty()) {
            PVLOG_ERROR(prefsLog(), "could not write preferences %{public}s: %{public}s", path.c_str(),
                        why.c_str());
            return false;
        }
        Domain& d = store().domains[path];
        d.values = PVDictionary::createCopy(*updated);
        d.valuesLoaded = true;
    }
    PVNotify::post(PVPreferences::changeNotificationName(domain));
    return true;
}

} // namespace

namespace PVPreferences {

bool isValidDomain(std::string_view domain) {
    if (domain.empty() || domain.size() > 200 || domain == "." || domain == "..")
        return false;
    return domain.find('/') == std::string_view::npos && domain.find('\0') == std::string_view::npos;
}

std::string changeNotificationName(std::string_view domain) {
    return std::string(domain) + "/Prefs";
}

std::string filePath(std::string_view domain, std::string_view user) {
    PVAccount account;
    if (!isValidDomain(domain) || !PVAccounts::lookup(userName(user), account))
        return std::string();
    return account.homeDirectory + "/Library/Preferences/" + std::string(domain) + ".plist";
}

std::string managedDirectory(std::string_view user) {
    return PVRoot::path("/private/var/Managed Preferences/") + userName(user);
}

std::string managedFilePath(std::string_view domain, std::string_view user) {
    if (!isValidDomain(domain) || userName(user).find('/') != std::string::npos)
        return std::string();
    return managedDirectory(user) + "/" + std::string(domain) + ".plist";
}

PVTypeRef copyValue(std::string_view key, std::string_view domain, std::string_view user) {
    const std::string name = userName(user);
    if (!accepted(domain, name))
        return nullptr;
    std::lock_guard<std::mutex> lock(store().mutex);
    return cached(std::string(domain), name, false).values->valueForKey(key);
}

PVTypeRef copyAppValue(std::string_view key, std::string_view domain, std::string_view user) {
    const std::string name = userName(user);
    if (!accepted(domain, name))
        return nullptr;
    std::lock_guard<std::mutex> lock(store().mutex);
    Domain& d = cached(std::string(domain), name, true);
    if (PVTypeRef forced = d.managed->valueForKey(key))
        return forced;
    return d.values->valueForKey(key);
}

bool isForced(std::string_view key, std::string_view domain, std::string_view user) {
    return copyManagedValues(domain, user)->containsKey(key);
}

std::vector<std::string> copyKeyList(std::string_view domain, std::string_view user) {
    return copyValues(domain, user)->keys();
}

PVDictionaryRef copyValues(std::string_view domain, std::string_view user) {
    const std::string name = userName(user);
    if (!accepted(domain, name))
        return emptyDictionary();
    std::lock_guard<std::mutex> lock(store().mutex);
    return cached(std::string(domain), name, false).values;
}

PVDictionaryRef copyManagedValues(std::string_view domain, std::string_view user) {
    const std::string name = userName(user);
    if (!accepted(domain, name))
        return emptyDictionary();
    std::lock_guard<std::mutex> lock(store().mutex);
    return cached(std::string(domain), name, true).managed;
}

bool setValue(std::string_view key, PVTypeRef value, std::string_view domain, std::string_view user) {
    return change(domain, user, [&](PVMutableDictionary& values) {
        if (value)
            values.setValue(key, PVCopyFrozen(value));
        else
            values.removeValue(key);
    });
}

bool setMultiple(const PVDictionaryRef& values, const std::vector<std::string>& keysToRemove,
                 std::string_view domain, std::string_view user) {
    return change(domain, user, [&](PVMutableDictionary& stored) {
        if (values)
            for (const auto& [key, value] : *values)
                stored.setValue(key, PVCopyFrozen(value));
        for (const auto& key : keysToRemove)
            stored.removeValue(key);
    });
}

void failReadsForTesting(bool fail) {
    gReadsFail = fail;
}

bool synchronize(std::string_view domainName, std::string_view user) {
    const std::string domain(domainName);
    const std::string name = userName(user);
    if (!accepted(domain, name))
        return false;
    std::lock_guard<std::mutex> lock(store().mutex);
    const std::string path = filePath(domain, name);
    Domain& d = store().domains[path];
    // A file that exists but cannot be read now (no descriptor left, an I/O error) says nothing about
    // its contents: what was read before stays, rather than the domain reading as empty.
    auto reload = [](const std::string& file, bool& loaded, PVDictionaryRef& values) {
        PVDictionaryRef now;
        const bool ok = readFile(file, now) != ReadResult::Unreadable;
        if (ok || !loaded)
            values = now;
        loaded = true;
        return ok;
    };
    const bool ok = reload(path, d.valuesLoaded, d.values);
    reload(managedFilePath(domain, name), d.managedLoaded, d.managed);
    return ok;
}

} // namespace PVPreferences
