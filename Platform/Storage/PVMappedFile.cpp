#include "Platform/Storage/PVMappedFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::unique_ptr<PVMappedFile> fail(PVMappedFileError& error, int code, int fd) {
    if (fd >= 0)
        ::close(fd);
    error.code = code;
    error.message = std::strerror(code);
    return nullptr;
}
} // namespace

std::unique_ptr<PVMappedFile> PVMappedFile::map(const std::string& path, PVMappedFileError& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, errno, -1);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(error, errno, fd);
    if (S_ISDIR(info.st_mode))
        return fail(error, EISDIR, fd);
    if (!S_ISREG(info.st_mode) || info.st_size <= 0)
        return fail(error, EINVAL, fd);
    const uint64_t size = uint64_t(info.st_size);
    if (size > uint64_t(SIZE_MAX))
        return fail(error, EFBIG, fd);
    void* address = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED)
        return fail(error, errno, fd);
    ::close(fd);
    return std::unique_ptr<PVMappedFile>(new PVMappedFile(path, static_cast<const uint8_t*>(address), size));
}

PVMappedFile::~PVMappedFile() {
    ::munmap(const_cast<uint8_t*>(fData), size_t(fSize));
}
