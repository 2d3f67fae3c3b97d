#pragma once
// PVMappedFile: one whole regular file mapped read-only and private, for decoders that read a file in
// place (tile files). The mapping stays valid while the object lives and is unmapped when it is
// destroyed; the descriptor is closed as soon as the mapping exists.
//
// Reads are bounded: bytes(offset, length) answers a pointer only when [offset, offset + length) lies
// inside the file, computed in 64 bits so that no offset or length from the file can wrap around. An
// empty file cannot be mapped and fails like any other: the error carries the system's error number
// and text (EINVAL, "Invalid argument", for an empty file). Any thread; the object is immutable.
#include <cstdint>
#include <memory>
#include <string>

struct PVMappedFileError {
    int code = 0;          // errno of the failing call
    std::string message;   // strerror(code)
    const char* call = ""; // "open", "fstat" or "mmap" (an empty or non-regular file fails as "mmap")
};

class PVData;

class PVMappedFile {
public:
    // Null with error filled when the file cannot be opened, is not a regular file, is empty or cannot
    // be mapped.
    static std::unique_ptr<PVMappedFile> map(const std::string& path, PVMappedFileError& error);
    // The whole file open on fd; the descriptor stays the caller's (the mapping outlives its close).
    static std::unique_ptr<PVMappedFile> map(int fd, PVMappedFileError& error);
    // A data object over the mapping, without copying; the mapping goes with the last of them.
    static std::shared_ptr<const PVData> createData(std::unique_ptr<PVMappedFile> file);
    ~PVMappedFile();
    PVMappedFile(const PVMappedFile&) = delete;
    PVMappedFile& operator=(const PVMappedFile&) = delete;

    const std::string& path() const { return fPath; }
    uint64_t size() const { return fSize; }
    const uint8_t* data() const { return fData; }
    bool contains(uint64_t offset, uint64_t length) const {
        return offset <= fSize && length <= fSize - offset;
    }
    // The bytes at [offset, offset + length), or null when they do not all lie inside the file.
    const uint8_t* bytes(uint64_t offset, uint64_t length) const {
        return contains(offset, length) ? fData + offset : nullptr;
    }

private:
    PVMappedFile(std::string path, const uint8_t* data, uint64_t size)
        : fPath(std::move(path)), fData(data), fSize(size) {}

    std::string fPath;
    const uint8_t* fData;
    uint64_t fSize;
};
