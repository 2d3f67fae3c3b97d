#pragma once
// Immutable bytes, and reading and writing whole files. Thread-safe (immutable).
#include "Platform/Core/PVError.h"
#include "Platform/Core/PVType.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class PVData final : public PVType {
public:
    static constexpr PVTypeID kTypeID = kPVDataTypeID;

    static PVDataRef create(const void* bytes, size_t length);
    static PVDataRef create(std::vector<uint8_t> bytes);

    // Never null, also for empty data.
    const uint8_t* bytes() const;
    size_t length() const { return fBytes.size(); }
    const std::vector<uint8_t>& vector() const { return fBytes; }

private:
    explicit PVData(std::vector<uint8_t> bytes) : PVType(kTypeID, false), fBytes(std::move(bytes)) {}
    const std::vector<uint8_t> fBytes;
};

// Reads a whole regular file, refusing symbolic links and files larger than maxBytes. The error carries
// the errno value in the POSIX domain (ENOENT for a missing file, EFBIG for a file too large).
PVDataRef PVDataCreateWithContentsOfFile(const std::string& path, size_t maxBytes, PVError* error = nullptr);

// Writes the bytes atomically: a new temporary file beside the target (created with mode, never through
// a symbolic link), written, synced, then renamed over the target. On failure the old file is untouched.
bool PVDataWriteToFileAtomically(const std::string& path, const void* bytes, size_t length,
                                 mode_t mode = 0600, PVError* error = nullptr);
