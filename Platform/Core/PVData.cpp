#include "Platform/Core/PVData.h"
#include "Platform/Core/PVSingleBlock.h"

#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

PVDataRef PVData::create(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    return create(length ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>());
}

PVDataRef PVData::create(std::vector<uint8_t> bytes) {
    return PVMakeSingleBlock<const PVData>([&](void* where) { return new (where) PVData(std::move(bytes)); });
}

PVDataRef PVData::createNoCopy(const uint8_t* bytes, size_t length, std::shared_ptr<const void> owner) {
    return PVMakeSingleBlock<const PVData>(
        [&](void* where) { return new (where) PVData(bytes, length, std::move(owner)); });
}

const uint8_t* PVData::bytes() const {
    static const uint8_t kEmpty = 0;
    return fLength == 0 || !fData ? &kEmpty : fData;
}

namespace {
bool posixFailure(PVError* error, int code, const std::string& what) {
    PVErrorSet(error, code, kPVPOSIXErrorDomain, what + ": " + strerror(code));
    return false;
}
} // namespace

PVDataRef PVDataCreateWithContentsOfFile(const std::string& path, size_t maxBytes, PVError* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        posixFailure(error, errno, "open " + path);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int code = errno ? errno : EINVAL;
        ::close(fd);
        posixFailure(error, S_ISDIR(st.st_mode) ? EISDIR : code, "not a regular file " + path);
        return nullptr;
    }
    if (size_t(st.st_size) > maxBytes) {
        ::close(fd);
        posixFailure(error, EFBIG, "file too large " + path);
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(st.st_size));
    uint8_t buffer[65536];
    for (;;) {
        ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            int code = errno;
            ::close(fd);
            posixFailure(error, code, "read " + path);
            return nullptr;
        }
        if (r == 0)
            break;
        // The file may grow while we read it; the cap holds all the same.
        if (bytes.size() + size_t(r) > maxBytes) {
            ::close(fd);
            posixFailure(error, EFBIG, "file too large " + path);
            return nullptr;
        }
        bytes.insert(bytes.end(), buffer, buffer + r);
    }
    ::close(fd);
    return PVData::create(std::move(bytes));
}

namespace {

PVLogRef storageLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Storage");
    return log;
}

// The temporary files this process is writing now, which no clean-up may take for leftovers.
struct Writes {
    std::mutex mutex;
    std::set<std::string> inFlight;
    std::function<int(const std::string&)> failureCheck;
    std::function<int(const std::string&)> folderSyncFailureCheck;
};

Writes& writes() {
    static Writes* w = new Writes; // reached from any thread until the process ends
    return *w;
}

int injectedFailure(const std::string& path) {
    std::function<int(const std::string&)> check;
    {
        std::lock_guard<std::mutex> lock(writes().mutex);
        check = writes().failureCheck;
    }
    return check ? check(path) : 0;
}

int injectedFolderSyncFailure(const std::string& path) {
    std::function<int(const std::string&)> check;
    {
        std::lock_guard<std::mutex> lock(writes().mutex);
        check = writes().folderSyncFailureCheck;
    }
    return check ? check(path) : 0;
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Claims a new temporary file beside path; -1 with errno set when none could be made.
int createTemporary(const std::string& path, mode_t mode, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(attempt);
        std::lock_guard<std::mutex> lock(writes().mutex);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            writes().inFlight.insert(temp);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// The copy is synced only when it is put back: until then the old file itself is on disk.
bool syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    const int code = errno;
    ::close(fd);
    errno = code;
    return synced;
}

int syncFolder(const std::string& path, const std::string& dir) {
    if (const int injected = injectedFolderSyncFailure(path))
        return injected;
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return errno;
    // A file system that cannot sync folders (EINVAL) has nothing more to do.
    const int code = fsync(dfd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(dfd);
    return code;
}

void releaseTemporary(const std::string& temp, bool remove) {
    std::lock_guard<std::mutex> lock(writes().mutex);
    if (remove)
        ::unlink(temp.c_str());
    writes().inFlight.erase(temp);
}

// What a failed write puts back under its path.
struct Previous {
    bool existed = false; // something stood under the path
    std::string keeper;   // a copy of that file beside it, when it was a regular file that could be copied
};

// Copies the whole of from into to (both open); false with errno set.
bool copyContents(int from, int to, off_t size) {
    off_t done = 0;
    while (done < size) {
        const ssize_t n = copy_file_range(from, nullptr, to, nullptr, size_t(size - done), 0);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n == 0)
            return true; // the file ended sooner than it said
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        // No in-kernel copy here: through a buffer.
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(from, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return false;
            if (got == 0)
                return true;
            if (!PVWriteAll(to, buffer, size_t(got)))
                return false;
        }
    }
    return true;
}

// Copies the file at path to a name of the temporary files' pattern beside it (so that a crash leaves
// only a leftover the next start removes): the old contents a failed write puts back. A copy, not a
// second link, so that the file under path always has one link. False when the file is there and could
// not be copied (errno set).
bool keepPrevious(const std::string& path, Previous& previous) {
    previous = Previous{};
    const int from = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (from < 0) {
        if (errno == ENOENT)
            return true;
        previous.existed = lstat(path.c_str(), &st) == 0 || errno != ENOENT;
        return true; // a link or a file we cannot read: nothing a rename back could restore
    }
    previous.existed = true;
    if (fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(from);
        return true;
    }
    std::string keeper;
    const int to = createTemporary(path, st.st_mode & 07777, keeper);
    const bool copied = to >= 0 && fchmod(to, st.st_mode & 07777) == 0 && copyContents(from, to, st.st_size);
    const int code = errno;
    ::close(from);
    if (to >= 0)
        ::close(to);
    if (!copied) {
        if (to >= 0)
            releaseTemporary(keeper, true);
        errno = code;
        return false;
    }
    previous.keeper = std::move(keeper);
    return true;
}

// "<pid>.<n>" of a temporary name after its prefix, or false.
bool parseTemporarySuffix(const char* rest, pid_t& pid) {
    char* end = nullptr;
    errno = 0;
    const long long id = std::strtoll(rest, &end, 10);
    if (end == rest || *end != '.' || errno != 0 || id <= 0 || id > INT32_MAX)
        return false;
    const char* attempt = end + 1;
    if (*attempt == '\0')
        return false;
    for (const char* c = attempt; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    pid = pid_t(id);
    return true;
}

} // namespace

bool PVDataWriteToFileAtomically(const std::string& path, const void* bytes, size_t length, mode_t mode,
                                 PVError* error) {
    if (path.empty() || path.back() == '/')
        return posixFailure(error, EINVAL, "bad path '" + path + "'");
    if (const int injected = injectedFailure(path))
        return posixFailure(error, injected, "write " + path);
    std::string temp;
    const int fd = createTemporary(path, mode, temp);
    if (fd < 0)
        return posixFailure(error, errno, "create " + temp);
    // The umask must not widen or narrow what the caller asked for.
    if (fchmod(fd, mode) != 0 || !PVWriteAll(fd, bytes, length) || fsync(fd) != 0) {
        int code = errno;
        ::close(fd);
        releaseTemporary(temp, true);
        return posixFailure(error, code, "write " + temp);
    }
    // A copy of the old file stays beside it until the folder is synced: a write that fails after its
    // rename puts it back, so that what the caller is told (not written) is also what the folder holds.
    struct stat written {};
    Previous previous;
    if (fstat(fd, &written) != 0 || ::close(fd) != 0 || !keepPrevious(path, previous)) {
        int code = errno;
        releaseTemporary(temp, true);
        return posixFailure(error, code, "write " + temp);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int code = errno;
        releaseTemporary(temp, true);
        if (!previous.keeper.empty())
            releaseTemporary(previous.keeper, true);
        return posixFailure(error, code, "rename to " + path);
    }
    releaseTemporary(temp, false);
    // The rename itself lasts only once the folder is synced.
    const std::string dir = directoryOf(path);
    const int code = syncFolder(path, dir);
    if (code == 0) {
        if (!previous.keeper.empty())
            releaseTemporary(previous.keeper, true);
        return true;
    }
    // Put back only over the file this write made: another writer's since then stands.
    struct stat now {};
    const bool ours =
        lstat(path.c_str(), &now) == 0 && now.st_ino == written.st_ino && now.st_dev == written.st_dev;
    bool restored = false;
    if (!ours)
        restored = true; // nothing of this write stands under the path
    else if (!previous.existed)
        restored = ::unlink(path.c_str()) == 0;
    else if (!previous.keeper.empty())
        restored = syncFile(previous.keeper) && ::rename(previous.keeper.c_str(), path.c_str()) == 0;
    else
        errno = ENOTSUP;
    const int why = errno;
    if (!previous.keeper.empty())
        releaseTemporary(previous.keeper, !(ours && restored));
    if (restored) {
        (void)syncFolder(path, dir); // the folder could not be synced a moment ago: the best it can do
        PVLOG_ERROR(storageLog(), "sync folder %{public}s failed (%{public}s): %{public}s %{public}s",
                    dir.c_str(), strerror(code), path.c_str(),
                    !ours              ? "since written again"
                    : previous.existed ? "put back as it was"
                                       : "removed again");
    } else {
        PVLOG_FAULT(
            storageLog(),
            "sync folder %{public}s failed (%{public}s) and %{public}s could not be put back: %{public}s",
            dir.c_str(), strerror(code), path.c_str(), strerror(why));
    }
    return posixFailure(error, code, "sync folder " + dir);
}

size_t PVDataRemoveAtomicWriteLeftovers(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = directoryOf(path);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    DIR* folder = ::opendir(dir.c_str());
    if (!folder)
        return 0;
    size_t removed = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const char* name = entry->d_name;
        pid_t writer = 0;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 ||
            !parseTemporarySuffix(name + prefix.size(), writer))
            continue;
        struct stat st {};
        if (fstatat(dirfd(folder), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        const std::string leftover = dir + "/" + name;
        std::lock_guard<std::mutex> lock(writes().mutex);
        if (writes().inFlight.count(leftover))
            continue;
        // Another process of that id may be writing now (kill answers EPERM for another user's).
        if (writer != getpid() && (::kill(writer, 0) == 0 || errno == EPERM))
            continue;
        if (unlinkat(dirfd(folder), name, 0) == 0) {
            ++removed;
            PVLOG_DEFAULT(storageLog(), "removed %{public}s, left by an interrupted write (%lld bytes)",
                          leftover.c_str(), (long long)st.st_size);
        }
    }
    ::closedir(folder);
    return removed;
}

namespace {

std::string setAsideUnder(const std::string& path, const std::string& suffix, PVError* error);

// Removes the oldest copies set aside beside kept (its name "<path><suffix>[.<n>]"), so that the newest
// kPVFileSetAsideKept of them stay, kept among them.
void dropOldestSetAside(const std::string& path, const std::string& suffix, const std::string& kept) {
    const auto slash = path.rfind('/');
    const std::string dir = directoryOf(path);
    const std::string base = (slash == std::string::npos ? path : path.substr(slash + 1)) + suffix;
    const std::string keptName = kept.substr(kept.rfind('/') + 1);
    DIR* folder = ::opendir(dir.c_str());
    if (!folder)
        return;
    struct Copy {
        struct timespec setAside;
        long number; // 0 for the bare suffix
        std::string name;
    };
    std::vector<Copy> copies;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.compare(0, base.size(), base) != 0 || name == keptName)
            continue;
        const std::string rest = name.substr(base.size());
        if (!rest.empty() && (rest.size() < 2 || rest[0] != '.' ||
                              rest.find_first_not_of("0123456789", 1) != std::string::npos))
            continue;
        struct stat st {};
        if (fstatat(dirfd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            // A rename sets the change time: when it was set aside.
            copies.push_back(
                {st.st_ctim, rest.empty() ? 0 : std::strtol(rest.c_str() + 1, nullptr, 10), name});
    }
    // Newest first; within one tick of the clock, the higher number (taken later).
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
        if (a.setAside.tv_sec != b.setAside.tv_sec)
            return a.setAside.tv_sec > b.setAside.tv_sec;
        if (a.setAside.tv_nsec != b.setAside.tv_nsec)
            return a.setAside.tv_nsec > b.setAside.tv_nsec;
        return a.number > b.number;
    });
    for (size_t i = kPVFileSetAsideKept - 1; i < copies.size(); ++i) {
        if (unlinkat(dirfd(folder), copies[i].name.c_str(), 0) == 0)
            PVLOG_DEFAULT(storageLog(), "removed %{public}s/%{public}s, the oldest of the copies kept aside",
                          dir.c_str(), copies[i].name.c_str());
    }
    ::closedir(folder);
}

} // namespace

std::string PVFileSetAside(const std::string& path, const std::string& suffix, PVError* error) {
    // The reason decides whether the oldest copies make room, whether or not the caller asks for it.
    PVError local;
    if (!error)
        error = &local;
    std::string kept = setAsideUnder(path, suffix, error);
    if (kept.empty() && error->code == EEXIST) {
        // Every name taken: the oldest make room.
        dropOldestSetAside(path, suffix, std::string());
        kept = setAsideUnder(path, suffix, error);
    }
    if (!kept.empty())
        dropOldestSetAside(path, suffix, kept);
    return kept;
}

namespace {

std::string setAsideUnder(const std::string& path, const std::string& suffix, PVError* error) {
    for (int n = 0; n < 100; ++n) {
        const std::string target = path + suffix + (n ? "." + std::to_string(n) : std::string());
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL) {
            posixFailure(error, errno, "rename " + path + " to " + target);
            return std::string();
        }
        // A file system without the no-replace rename: the target is checked first.
        struct stat st {};
        if (lstat(target.c_str(), &st) == 0)
            continue;
        if (::rename(path.c_str(), target.c_str()) == 0)
            return target;
        posixFailure(error, errno, "rename " + path + " to " + target);
        return std::string();
    }
    posixFailure(error, EEXIST, "set aside " + path);
    return std::string();
}

} // namespace

void pvsim::AtomicWrites::setFailureCheck(std::function<int(const std::string& path)> check) {
    std::lock_guard<std::mutex> lock(writes().mutex);
    writes().failureCheck = std::move(check);
}

void pvsim::AtomicWrites::setFolderSyncFailureCheck(std::function<int(const std::string& path)> check) {
    std::lock_guard<std::mutex> lock(writes().mutex);
    writes().folderSyncFailureCheck = std::move(check);
}
