#include "Platform/Core/PVData.h"
#include "Platform/Core/PVSingleBlock.h"

#include "Platform/Log/PVFileIO.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

bool PVDataWriteToFileAtomically(const std::string& path, const void* bytes, size_t length, mode_t mode,
                                 PVError* error) {
    if (path.empty() || path.back() == '/')
        return posixFailure(error, EINVAL, "bad path '" + path + "'");
    std::string dir = ".";
    if (auto slash = path.rfind('/'); slash != std::string::npos)
        dir = slash == 0 ? "/" : path.substr(0, slash);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            return posixFailure(error, errno, "create " + temp);
    }
    if (fd < 0)
        return posixFailure(error, EEXIST, "create " + temp);
    // The umask must not widen or narrow what the caller asked for.
    if (fchmod(fd, mode) != 0 || !PVWriteAll(fd, bytes, length) || fsync(fd) != 0) {
        int code = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return posixFailure(error, code, "write " + temp);
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return posixFailure(error, code, "rename to " + path);
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return true;
}
