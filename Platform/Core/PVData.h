#pragma once
// Immutable bytes, and reading and writing whole files. Thread-safe (immutable).
#include "Platform/Core/PVError.h"
#include "Platform/Core/PVType.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class PVData final : public PVType {
public:
    static constexpr PVTypeID kTypeID = kPVDataTypeID;

    static PVDataRef create(const void* bytes, size_t length);
    static PVDataRef create(std::vector<uint8_t> bytes);
    // Over bytes that owner keeps alive (a mapped file, say), without copying them; the owner is
    // released when the data object goes. The bytes must not change while it lives.
    static PVDataRef createNoCopy(const uint8_t* bytes, size_t length, std::shared_ptr<const void> owner);

    // Never null, also for empty data.
    const uint8_t* bytes() const;
    size_t length() const { return fLength; }
    // A copy of the bytes.
    std::vector<uint8_t> vector() const { return std::vector<uint8_t>(bytes(), bytes() + fLength); }

private:
    explicit PVData(std::vector<uint8_t> bytes)
        : PVType(kTypeID, false), fBytes(std::move(bytes)), fData(fBytes.data()), fLength(fBytes.size()) {}
    PVData(const uint8_t* bytes, size_t length, std::shared_ptr<const void> owner)
        : PVType(kTypeID, false), fOwner(std::move(owner)), fData(bytes), fLength(length) {}
    const std::vector<uint8_t> fBytes;
    const std::shared_ptr<const void> fOwner;
    const uint8_t* const fData;
    const size_t fLength;
};

// Reads a whole regular file, refusing symbolic links and files larger than maxBytes. The error carries
// the errno value in the POSIX domain (ENOENT for a missing file, EFBIG for a file too large).
PVDataRef PVDataCreateWithContentsOfFile(const std::string& path, size_t maxBytes, PVError* error = nullptr);

// Writes the bytes atomically: a new temporary file beside the target ("<path>.tmp.<pid>.<n>", created
// with mode, never through a symbolic link), written, synced, renamed over the target, then the folder
// synced. True only once all of it succeeded, so a caller may answer that the bytes are on disk; on
// failure the old file is what the path names and the temporary file is removed: one that fails after
// its rename (the folder's sync) puts the old file back (or removes the new one when there was none), so
// a process ended then (kill -9) finds the old contents, as the caller was told. Until the folder is
// synced a copy of the old file stays beside it under a name of the temporary pattern, so the write
// needs room for both.
bool PVDataWriteToFileAtomically(const std::string& path, const void* bytes, size_t length,
                                 mode_t mode = 0600, PVError* error = nullptr);

// Removes the temporary files that writes of path interrupted by a crash left beside it: names of the
// writer's pattern for this path only, regular files of this process's user, of no writer still at work
// (one of this process, or a live process of that id). Each is logged; the count removed.
size_t PVDataRemoveAtomicWriteLeftovers(const std::string& path);

// Renames path to "<path><suffix>" (or "<path><suffix>.<n>" when that exists: nothing set aside before
// is replaced), without following a link; the new path, or empty on failure (error filled). Only the
// newest kPVFileSetAsideKept copies of that suffix stay: the oldest others (by the time they were set
// aside; files and links, never a directory) are removed, each logged.
constexpr size_t kPVFileSetAsideKept = 3;
std::string PVFileSetAside(const std::string& path, const std::string& suffix, PVError* error = nullptr);

namespace pvsim {
// The failure switch of the atomic writer, for tests of what callers do when a write fails. The check
// is asked before every write with the target path: an errno value fails that write with it (nothing is
// written, as when the disk is full), 0 lets it go on. A null check removes the switch.
namespace AtomicWrites {
void setFailureCheck(std::function<int(const std::string& path)> check);
// The same for the folder's sync after the rename (as a disk failing with EIO there): an errno value
// fails that write at that step, 0 lets it go on.
void setFolderSyncFailureCheck(std::function<int(const std::string& path)> check);
} // namespace AtomicWrites
} // namespace pvsim
