#include "Platform/Core/PVData.h"
#include "Platform/Core/PVSingleBlock.h"

#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"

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

void releaseTemporary(const std::string& temp, bool remove) {
    std::lock_guard<std::mutex> lock(writes().mutex);
    if (remove)
        ::unlink(temp.c_str());
    writes().inFlight.erase(temp);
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
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        int code = errno;
        releaseTemporary(temp, true);
        return posixFailure(error, code, "rename to " + path);
    }
    releaseTemporary(temp, false);
    // The rename itself lasts only once the folder is synced. A file system that cannot sync folders
    // (EINVAL) has nothing more to do.
    const std::string dir = directoryOf(path);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return posixFailure(error, errno, "open folder " + dir);
    const bool synced = fsync(dfd) == 0 || errno == EINVAL;
    const int code = errno;
    ::close(dfd);
    if (!synced)
        return posixFailure(error, code, "sync folder " + dir);
    return true;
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

std::string PVFileSetAside(const std::string& path, const std::string& suffix, PVError* error) {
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

void pvsim::AtomicWrites::setFailureCheck(std::function<int(const std::string& path)> check) {
    std::lock_guard<std::mutex> lock(writes().mutex);
    writes().failureCheck = std::move(check);
}
