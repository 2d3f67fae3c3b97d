/*
 * Moves, compresses, decompresses, measures and labels files by POSIX path, reporting the outcome
 * as a bool, a size or a system call result. Copying and bzip2 compression share one path:
 * openTransfer opens both ends, forEachChunk feeds the source in pieces to a lambda, and the
 * caller then pushes out what is still buffered before it reports success. Gzip decompression runs
 * its own loop, because zlib reads the source and the output has a limit. File handles close
 * themselves when they go out of scope, which says nothing about whether the last bytes were
 * written, so each writer checks that first. Apart from log handles made once, nothing is
 * remembered between calls.
 */
#include "Daemon/Core/Utilities/QJCommonFile.h"

#include "Platform/Storage/PVMappedFile.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJLegacyFileManager.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Root/PVRoot.h"

#include <bzlib.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

// Subtracted from Unix seconds to get absolute time: a Unix time of 978307260 becomes 60, and
// earlier times come out negative.
constexpr double kUnixToAbsolute = 978307200.0;
// Also the largest count handed to bzip2, which takes an int, so the narrowing there cannot lose
// anything.
constexpr size_t kCopyBufferSize = 1024;
constexpr size_t kGzipBufferSize = 16384;
// The key under which the class is stored with the file. Reader and writer must use the same one;
// after a change, files already marked would read as carrying no class.
constexpr const char* kProtectionClassAttribute = "user.com.veltrix.protection-class";

// Made on first use; a function-local static is initialised once even when several threads arrive
// together.
PVLogRef utilityLog() {
    static const PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Utility", "Utility");
    return handle;
}

// Closes the stream when its owner goes away; unique_ptr skips the call for a null pointer. The
// result of fclose is dropped here, so code that writes must flush and check before the handle is
// released.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A new target: created 0600, truncated, never through a symbolic link.
File openTarget(const char* path) {
    // The mode applies only when the file is created; an existing one is emptied and keeps its
    // mode. O_NOFOLLOW looks at the last path component only, so links among the parent
    // directories are still followed.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        // Callers log errno after a null result, and close may overwrite it, so the reason fdopen
        // failed is kept across the close. Ownership passes to the stream only when fdopen
        // succeeds, hence the close by hand.
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return File(f);
}

// Unlike a target, a source may be a symbolic link. The "e" keeps the descriptor from being
// inherited by a program started through exec.
File openSource(const char* path) {
    return File(fopen(path, "rbe"));
}

// "/a/b.gz" gives "b.gz", a path without a slash comes back whole, and one ending in a slash gives
// an empty string. The path must not be null.
std::string lastPathComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The nanoseconds are dropped, so two changes within the same second compare equal.
double absoluteSeconds(const timespec& t) {
    return double(t.tv_sec) - kUnixToAbsolute;
}

// Opens source and target for a whole-file transfer, with the messages both transfers share.
bool openTransfer(const char* source, const char* target, File& in, File& out) {
    in = openSource(source);
    // The source is opened first, so a missing one is reported before the target is created or
    // emptied. Since opening the target truncates it, the two paths must name different files.
    if (!in) {
        QJ_LEGACY_FAULT("cannot open source file: %{public}s, errno %{public}d", source, errno);
        return false;
    }
    out = openTarget(target);
    if (!out) {
        QJ_LEGACY_FAULT("cannot open target file: %{public}s, errno %{public}d", target, errno);
        return false;
    }
    return true;
}

// Reads the source to its end in chunks, handing each to write; false (logged) on a read error or when
// write refuses a chunk.
template <class Write> bool forEachChunk(FILE* in, const char* source, Write&& write) {
    std::vector<char> buffer(kCopyBufferSize);
    // The end is known only after a read that meets it. A source of 2500 bytes comes as 1024, 1024
    // and 452; one of 2048 bytes takes a third read of 0 bytes, which is not passed on. An empty
    // source calls write not once and still succeeds.
    while (!feof(in)) {
        const size_t n = fread(buffer.data(), 1, buffer.size(), in);
        if (ferror(in)) {
            QJ_LEGACY_FAULT("error reading source file: %{public}s", source);
            return false;
        }
        // A refusal is not logged here: the callback knows the target and its error, and logs them
        // itself.
        if (n > 0 && !write(buffer.data(), n))
            return false;
    }
    return true;
}

} // namespace

// Follows links and accepts directories as well as files. A link whose target is missing answers
// false.
bool QJCommonFileExists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

// Removes a link itself, not what it points to.
bool QJCommonDeleteFile(const char* path) {
    return path && unlink(path) == 0;
}

// Succeeds only on an empty directory.
bool QJCommonRemoveDirectory(const char* path) {
    return path && rmdir(path) == 0;
}

// Replaces an existing file at the new path in one step, and fails when the two paths lie on
// different file systems.
bool QJCommonRenameFile(const char* from, const char* to) {
    return from && to && rename(from, to) == 0;
}

// Measured by opening the file and seeking to its end, so it needs read permission, which stat
// would not. An empty file and a failure both give 0 and cannot be told apart by the result.
int32_t QJCommonGetFileSize(const char* path) {
    if (!path)
        return 0;
    File f = openSource(path);
    if (!f || fseeko(f.get(), 0, SEEK_END) != 0)
        return 0;
    const off_t size = ftello(f.get());
    if (size < 0)
        return 0;
    // Held at the maximum rather than wrapped: a file of 3 GiB gives 2147483647, not a negative
    // number.
    return size > INT32_MAX ? INT32_MAX : int32_t(size);
}

bool QJCommonGetFileTimestamps(const char* path, double* statusChangeTime, double* modificationTime,
                               double* accessTime, uint64_t* size) {
    struct stat st;
    // A null path takes the same route as a failed stat, and the outputs are then left untouched.
    const int ret = path ? stat(path, &st) : -1;
    if (ret != 0) {
        QJ_LEGACY_DEFAULT("#Warning QJCommonGetFileTimestamps, failed to stat file, %s, ret, %d", path, ret);
        return false;
    }
    if (statusChangeTime)
        *statusChangeTime = absoluteSeconds(st.st_ctim);
    if (modificationTime)
        *modificationTime = absoluteSeconds(st.st_mtim);
    if (accessTime)
        *accessTime = absoluteSeconds(st.st_atim);
    if (size)
        *size = uint64_t(st.st_size);
    return true;
}

// A failure is not logged, and a null output turns this into a plain check that stat succeeds. A
// file changed at Unix time 978307201 with 500000000 ns gives 1.5.
bool QJCommonGetFileModificationTime(const char* path, double* modificationTime) {
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return false;
    if (modificationTime)
        *modificationTime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9 - kUnixToAbsolute;
    return true;
}

void QJCommonDeleteFileIfExists(const char* path) {
    QJ_LEGACY_DEBUG("TILE: delete file, %s", path);
    // Zeroed because the log line below prints its times and size even when stat was not called or
    // failed.
    struct stat st {};
    const int ret = path ? stat(path, &st) : -1;
    QJ_LEGACY_DEBUG("TILE: stat, %s, ret, %d, mtime, %lu, ctime, %lu, size, %lld", path, ret,
                    (unsigned long)st.st_mtim.tv_sec, (unsigned long)st.st_ctim.tv_sec,
                    (long long)st.st_size);
    if (ret == 0) {
        // The result only reaches the debug log; a caller that must know whether the file is gone
        // has to look for itself.
        const int unlinked = unlink(path);
        QJ_LEGACY_DEBUG("TILE: unlink, %s, ret, %d", path, unlinked);
    }
}

void QJCommonEnumerateDirectory(const char* path, const std::function<bool(const char*)>& block) {
    QJDirectoryForEachEntryForward(path, block);
}

bool QJCommonMakeDirectories(const char* path, uid_t user, gid_t group) {
    if (!path)
        return false;
    const size_t length = strlen(path);
    // Checked before the first mkdir, so a refusal leaves the file system as it was.
    if (length > kQJCommonMaxPathLength) {
        // A cut path would make the wrong directories and report them as the ones asked for.
        QJ_LEGACY_FAULT("QJCommonMakeDirectories, path too long, %zu, max, %zu", length,
                        kQJCommonMaxPathLength);
        return false;
    }
    std::string prefix;
    prefix.reserve(length);
    // Grows the prefix one character at a time and acts at each slash. For "/a/b/c" it looks at
    // "/", "/a/" and "/a/b/", and "c" is never made. Parents therefore exist before their
    // children, and when a later step fails the directories already made stay.
    for (size_t i = 0; i < length; ++i) {
        prefix.push_back(path[i]);
        if (path[i] != '/')
            continue;
        struct stat st;
        // The prefix ends in a slash, so stat succeeds only for a directory; a plain file in the
        // way ends in false. A directory that already exists keeps its owner and mode.
        if (stat(prefix.c_str(), &st) == 0)
            continue;
        // Made 0700 at once (no moment with wider rights), then owned and given its mode through a
        // descriptor of the directory itself, so nothing is done through a link put in its place.
        if (mkdir(prefix.c_str(), 0700) != 0) {
            // Another thread may make the same parent between the look and the mkdir (stores and
            // downloads set up their folders on different silos): its directory serves this chain too.
            if (errno == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            return false;
        }
        const int fd = open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // A failed change of owner is logged and the chain goes on, so true tells that the
            // directories exist, not that user and group were applied.
            if (fchown(fd, user, group) != 0)
                QJ_LEGACY_DEBUG("QJCommonMakeDirectories, chown, %s, errno, %d", prefix.c_str(), errno);
            // The umask may have taken bits away from the mode given to mkdir; this sets the exact
            // one.
            fchmod(fd, 0700);
            close(fd);
        }
    }
    return true;
}

int QJCommonChownToMobileUser(const char* path) {
    // These stand only when the account lookup fails. A null path gives -1 without a system call,
    // so errno then tells nothing.
    uid_t user = 501;
    gid_t group = 501;
    PVAccount account;
    if (PVAccounts::lookup(PVAccounts::kMobile, account)) {
        user = account.uid;
        group = account.gid;
    }
    return path ? lchown(path, user, group) : -1;
}

// On failure the target may hold a leading part of the source, and the caller decides what becomes
// of it.
bool QJCommonCopyFile(const char* source, const char* target) {
    if (!source || !target)
        return false;
    File in, out;
    if (!openTransfer(source, target, in, out))
        return false;
    const bool copied = forEachChunk(in.get(), source, [&](char* bytes, size_t n) {
        if (fwrite(bytes, 1, n, out.get()) == n)
            return true;
        QJ_LEGACY_FAULT("error writing target file: %{public}s", target);
        return false;
    });
    if (!copied)
        return false;
    // The last bytes may still sit in the stream's buffer, and a full disk can show up only when
    // they are written. The closing handle ignores such an error, so without this a short copy
    // would count as complete.
    if (fflush(out.get()) != 0) {
        QJ_LEGACY_FAULT("error writing target file: %{public}s", target);
        return false;
    }
    return true;
}

bool QJCommonBzipFile(const char* source, const char* target) {
    if (!source || !target)
        return false;
    File in, out;
    if (!openTransfer(source, target, in, out))
        return false;
    int bzError = BZ_OK;
    // The arguments after the file are block size 1 (100 kB, the smallest, using the least
    // memory), no diagnostics and the default work factor. The stream borrows the FILE and does
    // not close it, so it must be closed before out goes out of scope.
    BZFILE* stream = BZ2_bzWriteOpen(&bzError, out.get(), 1, 0, 0);
    if (bzError != BZ_OK) {
        QJ_LEGACY_FAULT("cannot open compression stream: %{public}s, bzerror %{public}d", target, bzError);
        if (stream)
            BZ2_bzWriteClose(&bzError, stream, 1, nullptr, nullptr);
        return false;
    }
    const bool ok = forEachChunk(in.get(), source, [&](char* bytes, size_t n) {
        BZ2_bzWrite(&bzError, stream, bytes, int(n));
        if (bzError == BZ_OK)
            return true;
        QJ_LEGACY_FAULT("error writing target file: %{public}s, bzerror: %{public}d", target, bzError);
        return false;
    });
    // The source has been read as far as it will be, so it is released before the archive is
    // finished.
    in.reset();
    // Closed without abandoning, so what was compressed is flushed and the trailer written even after a
    // failure. A close that could not write them leaves a broken archive: a failure too, or the caller
    // would delete the only good copy of the source.
    BZ2_bzWriteClose(&bzError, stream, 0, nullptr, nullptr);
    if (bzError != BZ_OK) {
        QJ_LEGACY_FAULT("error closing target file: %{public}s, bzerror: %{public}d", target, bzError);
        // A close that fails returns before it frees the stream, and so does an abandoning one while the
        // file's error is set: cleared, the abandoning close frees it.
        clearerr(out.get());
        int ignored = BZ_OK;
        BZ2_bzWriteClose(&ignored, stream, 1, nullptr, nullptr);
        return false;
    }
    // Still the result of the chunk loop: a close that succeeds after a failed write does not turn
    // the failure into success.
    return ok;
}

bool QJCommonBzipFileWithTransaction(const char* source, const char* target) {
    // lastPathComponent cannot take null, hence the empty string; the call below then answers
    // false. The transaction lives until the compression has returned.
    PVTransaction transaction("compress:" + lastPathComponent(target ? target : ""));
    return QJCommonBzipFile(source, target);
}

bool QJCommonGzipDecompressFile(const char* source, const char* target, uint64_t maxBytes) {
    if (!source || !target)
        return false;
    PVTransaction transaction("decompress:" + lastPathComponent(target));
    std::vector<char> buffer(kGzipBufferSize);

    double statusChangeTime = 0;
    uint64_t sourceSize = 0;
    bool ok = false;
    uint64_t totalRead = 0;
    uint64_t totalWritten = 0;
    // The work runs in a lambda so that an early return leaves only the lambda, and the summary
    // log at the end is still reached. ok starts false and is set on the last line alone, so any
    // return before that means failure.
    [&] {
        // Done before the target is opened, so a missing source does not empty an existing target.
        if (!QJCommonGetFileTimestamps(source, &statusChangeTime, nullptr, nullptr, &sourceSize)) {
            QJ_LEGACY_FAULT("QJCommonGzipDecompressFile, can't stat, %{public}s", source);
            return;
        }
        QJ_LEGACY_DEBUG("QJCommonGzipDecompressFile, from, %s, to, %s, size, %llu, cTime, %.1lf, isOK, %d",
                        source, target, (unsigned long long)sourceSize, statusChangeTime, 0);
        File out = openTarget(target);
        if (!out) {
            QJ_LEGACY_FAULT(
                "QJCommonGzipDecompressFile, can't open, file_path_to, %{public}s, errno %{public}d", target,
                errno);
            return;
        }
        // zlib passes input without a gzip header through unchanged, so a plain file is copied
        // rather than refused.
        gzFile in = gzopen(source, "rb");
        if (!in) {
            QJ_LEGACY_FAULT(
                "QJCommonGzipDecompressFile, can't open, file_path_from, %{public}s, errno, %{public}d",
                source, errno);
            return;
        }
        // Closes the gzip source on every way out of the lambda.
        std::unique_ptr<gzFile_s, int (*)(gzFile)> reader(in, gzclose);
        while (!gzeof(in)) {
            const int n = gzread(in, buffer.data(), unsigned(buffer.size()));
            // zlib reports its end only after a read that meets it: a read of 0 at the end is the end of
            // an empty (or exactly consumed) stream, not an error.
            if (n == 0 && gzeof(in))
                break;
            // Negative is an error from zlib; 0 away from the end means no progress, and going on
            // could loop forever.
            if (n <= 0) {
                QJ_LEGACY_FAULT("QJCommonGzipDecompressFile, error reading source file: %{public}s, errno, "
                                "%{public}d, read, %{public}d",
                                source, errno, n);
                return;
            }
            totalRead += uint64_t(n);
            // Counts decompressed bytes and is tested before the write, so the target never grows
            // past the limit; output of exactly maxBytes passes. With a limit of 20000, a first
            // read of 16384 is written, and a second of 16384 brings the total to 32768 and is
            // refused.
            if (totalRead > maxBytes) {
                QJ_LEGACY_FAULT("QJCommonGzipDecompressFile, too large, %{public}s, limit, %{public}llu",
                                source, (unsigned long long)maxBytes);
                // Closed first, so the buffered bytes go out and the handle is released before the
                // name is removed. The other failures leave the partial target in place.
                out.reset();
                unlink(target);
                return;
            }
            const size_t written = fwrite(buffer.data(), 1, size_t(n), out.get());
            if (written != size_t(n)) {
                QJ_LEGACY_FAULT("QJCommonGzipDecompressFile, can't write, %{public}s, errno, %{public}d, "
                                "write, %{public}zu",
                                target, errno, written);
                return;
            }
            totalWritten += written;
        }
        // A stream cut short also ends with a read of 0: only zlib's error state tells it from the end.
        int zError = Z_OK;
        gzerror(in, &zError);
        if (zError != Z_OK) {
            QJ_LEGACY_FAULT("QJCommonGzipDecompressFile, error reading source file: %{public}s, errno, "
                            "%{public}d, read, %{public}d",
                            source, errno, zError);
            return;
        }
        if (fflush(out.get()) != 0) {
            QJ_LEGACY_FAULT("QJCommonGzipDecompressFile, can't write, %{public}s, errno, %{public}d, write, "
                            "%{public}zu",
                            target, errno, size_t(0));
            return;
        }
        ok = true;
    }();
    // Compressed size over decompressed size, so smaller is better: 1000 bytes that inflate to
    // 4000 give 0.25. The test avoids dividing by zero when nothing was written.
    const double compression = totalWritten ? double(sourceSize) / double(totalWritten) : 0;
    QJ_LEGACY_DEBUG(
        "QJCommonGzipDecompressFile, from, %s, to, %s, isOK, %d, fileSize, %llu, totalReadBytes, %u, "
        "totalWrittenBytes, %u, compression, %.4lf",
        source, target, ok, (unsigned long long)sourceSize, unsigned(totalRead), unsigned(totalWritten),
        compression);
    return ok;
}

namespace {

// Tells "no class" (true, with -1) from "could not read" (false, output untouched, errno set). The
// caller keeps ownership of the descriptor.
bool readProtectionClass(int fd, int& protectionClass) {
    char text[16] = {};
    // One byte is held back so the zeroed buffer stays terminated, as the stored text has no
    // terminator. A value longer than 15 characters makes the call fail rather than be cut.
    const ssize_t n = fgetxattr(fd, kProtectionClassAttribute, text, sizeof text - 1);
    if (n < 0) {
        if (errno != ENODATA)
            return false;
        protectionClass = -1;
        return true;
    }
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    // Text that does not start with a number, or lies outside int, counts as no class. "3" gives
    // 3, "abc" gives -1, and "3x" gives 3, as what follows the digits is ignored.
    protectionClass = (end == text || value < INT_MIN || value > INT_MAX) ? -1 : int(value);
    return true;
}

} // namespace

bool QJCommonGetFileProtectionClass(const char* path, int* protectionClass) {
    if (!path || !protectionClass)
        return false;
    // A link as the last component is refused, so the answer is about the named file itself.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = readProtectionClass(fd, *protectionClass);
    close(fd);
    return ok;
}

bool QJCommonSetFileProtectionClass(const char* path, int protectionClass) {
    if (!path) {
        QJ_COMMON_LOG(utilityLog(), kPVLogTypeFault, 0, "QJCommonSetFileProtectionClass,sFilename==nullptr");
        return false;
    }
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        QJ_COMMON_LOG(utilityLog(), kPVLogTypeFault, 0,
                      "QJCommonSetFileProtectionClass,open,errno,%{public}d", errno);
        return false;
    }
    // Remains -1 in the log when the old class cannot be read; nothing is written in that case.
    int oldClass = -1;
    int ret = readProtectionClass(fd, oldClass) ? 0 : -1;
    // Saved at once, because close and the logging after it may change errno.
    int error = ret ? errno : 0;
    // An unchanged class costs no write. A file without a class that is asked for -1 also matches,
    // so it succeeds and gains no attribute.
    if (ret == 0 && oldClass != protectionClass) {
        const std::string text = std::to_string(protectionClass);
        // Stored as decimal text, which readProtectionClass parses; class 4 is the single byte
        // "4". Flags of 0 create the attribute or replace the one there.
        ret = fsetxattr(fd, kProtectionClassAttribute, text.data(), text.size(), 0);
        error = ret ? errno : 0;
    }
    close(fd);
    if (ret != 0) {
        QJ_COMMON_LOG(
            utilityLog(), kPVLogTypeInfo, 2,
            "#Warning,QJCommonSetFileProtectionClass,%s,oldPc,%{public}d,newPc,%{public}d,ret,%{public}d,"
            "errno,%{public}d",
            path, oldClass, protectionClass, ret, error);
        return false;
    }
    QJ_COMMON_LOG(utilityLog(), kPVLogTypeDebug, 2,
                  "QJCommonSetFileProtectionClass,%s,oldPc,%{public}d,newPc,%{public}d,ret,%{public}d", path,
                  oldClass, protectionClass, 0);
    return true;
}

PVDataRef QJDataCreateWithFileDescriptor(int fd) {
    static PVLogRef harvester = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    PVMappedFileError error;
    std::unique_ptr<PVMappedFile> file = PVMappedFile::map(fd, error);
    if (!file) {
        // error is consulted only when no mapping came back. Every failing call other than fstat
        // is reported with the mmap message.
        if (std::strcmp(error.call, "fstat") == 0)
            PVLOG_ERROR(harvester, "{\"msg%{public}.0s\":\"fstat failed\"}", "");
        else
            PVLOG_ERROR(harvester, "{\"msg%{public}.0s\":\"mmap failed\"}", "");
        return nullptr;
    }
    // Ownership of the mapping moves into the data object, so file is empty from here on.
    return PVMappedFile::createData(std::move(file));
}
