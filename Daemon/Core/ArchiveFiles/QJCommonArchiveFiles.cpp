#include "Daemon/Core/ArchiveFiles/QJCommonArchiveFiles.h"

#include "Platform/Device/PVKeyBag.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

int openConfined(const char* path, int flags, mode_t mode) {
    if (!path || !QJCommonIsConfinedPath(path)) {
        PVLOG_ERROR(harvesterLog(), "refused archive path, %{private}s", path ? path : "(null)");
        return -1;
    }
    return ::open(path, flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

} // namespace

bool QJCommonIsConfinedPath(const char* path) {
    if (!path || path[0] != '/')
        return false;
    const std::string full(path);
    if (!PVRoot::contains(full))
        return false;
    for (const std::string& part : split(full, '/'))
        if (part == "." || part == "..")
            return false;
    // Every existing part below the root must be no symbolic link (the root itself may be one).
    const std::string root = PVRoot::directory();
    std::string prefix = root;
    for (const std::string& part : split(full.substr(root.size()), '/')) {
        if (part.empty())
            continue;
        prefix += "/" + part;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0)
            return errno == ENOENT;
        if (S_ISLNK(st.st_mode))
            return false;
    }
    return true;
}

std::string QJCommonSecondaryFileName(double time, size_t count) {
    char name[128];
    std::snprintf(name, sizeof(name), "secondary-%f-%zu", time, count);
    return name;
}

std::pair<double, size_t> QJCommonParseSecondaryFileName(const std::optional<std::string>& path) {
    if (!path)
        return {0, 0};
    const size_t slash = path->rfind('/');
    const std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
    auto parts = split(name, '-');
    // A time before 2001 (a clock not yet set) is written with its sign, "secondary--5.000000-3": the
    // empty part is the sign's, and the count follows the time, not the time's digits.
    size_t time = 1;
    if (parts.size() >= 4 && parts[1].empty()) {
        parts[2] = "-" + parts[2];
        time = 2;
    }
    if (parts.size() < time + 2)
        return {0, 0};
    return {std::strtod(parts[time].c_str(), nullptr),
            size_t(std::strtoull(parts[time + 1].c_str(), nullptr, 10))};
}

std::pair<double, size_t> QJCommonParseSecondaryFileURL(const std::string& url) {
    constexpr const char* kScheme = "file://";
    if (url.rfind(kScheme, 0) != 0)
        return {0, 0};
    return QJCommonParseSecondaryFileName(url.substr(std::strlen(kScheme)));
}

int QJCommonOpenForAppending(const char* path) {
    // Class B: a new file may be made while the device is locked; this platform keeps no class tag on
    // files, so the class is only asked of the key bag.
    if (!PVKeyBag::isClassAvailable(kPVDataProtectionClassB, true))
        return -1;
    // 0600: the archives hold the user's location history, which is no one else's to read.
    return openConfined(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
}

int QJCommonOpenForReading(const char* path) {
    return openConfined(path, O_RDONLY, 0);
}

bool QJCommonConcatenateFiles(const char* leading, const char* trailing) {
    const int out = QJCommonOpenForAppending(leading);
    const int in = out < 0 ? -1 : QJCommonOpenForReading(trailing);
    if (out < 0 || in < 0) {
        PVLOG_ERROR(harvesterLog(), "failed to concatenate files, %{private}s, %{private}s",
                    leading ? leading : "", trailing ? trailing : "");
        if (out >= 0)
            ::close(out);
        return false;
    }
    bool appended = false, empty = false;
    struct stat st {}, before {};
    const bool leadingKnown = ::fstat(out, &before) == 0;
    if (::fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_size == 0) {
            empty = true;
        } else {
            void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, in, 0);
            if (map == MAP_FAILED) {
                PVLOG_ERROR(harvesterLog(), "failed to map file, %{private}s, %{public}s", trailing,
                            std::strerror(errno));
            } else {
                appended = PVWriteAll(out, map, size_t(st.st_size));
                const int error = errno;
                ::munmap(map, size_t(st.st_size));
                if (!appended) {
                    // A full disk takes part of the file: cut the leading file back, so that it holds no
                    // torn record and the trailing file, which stays, is not appended twice later.
                    if (leadingKnown)
                        (void)::ftruncate(out, before.st_size);
                    PVLOG_ERROR(harvesterLog(),
                                "failed to concatenate files, %{private}s, %{private}s, %{public}s", leading,
                                trailing, std::strerror(error));
                }
            }
        }
    }
    ::close(out);
    ::close(in);
    if (appended || empty) {
        if (::unlink(trailing) == 0)
            PVLOG_DEBUG(harvesterLog(), "removed fs item, %{private}s", trailing);
        else
            PVLOG_ERROR(harvesterLog(), "failed to remove fs item, %{private}s, %{public}s", trailing,
                        std::strerror(errno));
    }
    // A trailing file whose contents did not reach the leading one is no success: its caller still
    // counts its records as the archive's own.
    return appended || empty;
}

PVDataRef QJCommonSha1Digest(const PVDataRef& data) {
    std::vector<uint8_t> digest(SHA_DIGEST_LENGTH);
    static const uint8_t kNothing = 0;
    SHA1(data && data->length() ? data->bytes() : &kNothing, data ? data->length() : 0, digest.data());
    return PVData::create(std::move(digest));
}
