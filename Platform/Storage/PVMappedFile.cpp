/*
 * Maps a whole regular file for reading and, on failure, reports which call failed and why. The
 * path overload opens a descriptor, leaves the checks and the mapping to the descriptor overload,
 * then closes it. createData hands the mapping over to a shared data object.
 */
#include "Platform/Storage/PVMappedFile.h"

#include "Platform/Core/PVData.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The code arrives by value, so closing fd cannot change what is reported; -1 means there is
// nothing to close.
std::unique_ptr<PVMappedFile> fail(PVMappedFileError& error, const char* call, int code, int fd) {
    if (fd >= 0)
        ::close(fd);
    error.code = code;
    error.message = std::strerror(code);
    error.call = call;
    return nullptr;
}
} // namespace

std::unique_ptr<PVMappedFile> PVMappedFile::map(const std::string& path, PVMappedFileError& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, "open", errno, -1);
    std::unique_ptr<PVMappedFile> file = map(fd, error);
    ::close(fd);
    if (file)
        file->fPath = path;
    return file;
}

std::unique_ptr<PVMappedFile> PVMappedFile::map(int fd, PVMappedFileError& error) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(error, "fstat", errno, -1);
    // Tested before the general check so that a directory reports EISDIR rather than EINVAL.
    if (S_ISDIR(info.st_mode))
        return fail(error, "mmap", EISDIR, -1);
    if (!S_ISREG(info.st_mode) || info.st_size <= 0)
        return fail(error, "mmap", EINVAL, -1);
    const uint64_t size = uint64_t(info.st_size);
    // Matters where size_t has 32 bits: the casts below would cut the length short.
    if (size > uint64_t(SIZE_MAX))
        return fail(error, "mmap", EFBIG, -1);
    void* address = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED)
        return fail(error, "mmap", errno, -1);
    return std::unique_ptr<PVMappedFile>(
        new PVMappedFile(std::string(), static_cast<const uint8_t*>(address), size));
}

std::shared_ptr<const PVData> PVMappedFile::createData(std::unique_ptr<PVMappedFile> file) {
    if (!file)
        return nullptr;
    // Pointer and length are read first, because file is null once it has been moved from.
    const uint8_t* bytes = file->data();
    const size_t length = size_t(file->size());
    return PVData::createNoCopy(bytes, length, std::shared_ptr<const PVMappedFile>(std::move(file)));
}

PVMappedFile::~PVMappedFile() {
    ::munmap(const_cast<uint8_t*>(fData), size_t(fSize));
}
