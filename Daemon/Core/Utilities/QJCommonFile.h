#pragma once
// The common file helpers: existence, deletion, renaming and size; directory chains with an owner;
// ownership by the "mobile" user; whole-file copy; bzip2 compression (rotated logs and other files);
// gzip decompression (downloaded tiles, elevation and assistance files); time stamps; and the
// data-protection class of a file. Plain functions over POSIX paths that keep no state and log their
// failures (unified log "com.veltrix.vantaged.Legacy"/"Generic_deprecated", mirrored to the legacy log).
// Any thread; callers serialize work on one file themselves.
//
// The source of a copy, compression or decompression is never removed. Targets are created 0600 and
// never through a symbolic link; a failed copy or compression leaves what was written of its target.
#include "Platform/Core/PVType.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>

// The whole contents of the regular file open on fd as a read-only data object over a private mapping,
// without copying (the harvester's and micro-location's file reads); the descriptor stays the caller's
// and the mapping outlives its close. Null after {"msg":"fstat failed"} or {"msg":"mmap failed"} (error
// level, "com.veltrix.vantaged.Core"/"Harvester"); an empty file cannot be mapped.
PVDataRef QJDataCreateWithFileDescriptor(int fd);

bool QJCommonFileExists(const char* path);
bool QJCommonDeleteFile(const char* path);
bool QJCommonRemoveDirectory(const char* path);
bool QJCommonRenameFile(const char* from, const char* to);
// 0 when the file cannot be opened; INT32_MAX for a file larger than that.
int32_t QJCommonGetFileSize(const char* path);
// Whole seconds of absolute time; each output may be null.
bool QJCommonGetFileTimestamps(const char* path, double* statusChangeTime, double* modificationTime,
                               double* accessTime, uint64_t* size);
// The modification time with its nanoseconds, as absolute time.
bool QJCommonGetFileModificationTime(const char* path, double* modificationTime);
void QJCommonDeleteFileIfExists(const char* path);
// Calls block with each entry name of the directory ("." and ".." aside), in listing order, until it
// answers false: the forward directory walk of QJLegacyFileManager.h, so ascending by name like every
// directory walk of the daemon. The names are read first, so the block may change the directory. A
// directory that cannot be read (or a null path) lists nothing.
void QJCommonEnumerateDirectory(const char* path, const std::function<bool(const char*)>& block);

// Creates every directory of path that is followed by "/" (so the last component of a file path is not
// made), each 0700 and owned by user:group. False when a directory cannot be made, and for a path longer
// than kQJCommonMaxPathLength characters (nothing is made then).
constexpr size_t kQJCommonMaxPathLength = 1023;
bool QJCommonMakeDirectories(const char* path, uid_t user, gid_t group);
// The owner of the path itself (a link is not followed) becomes the "mobile" account (501:501 when it is
// unknown); the lchown result.
int QJCommonChownToMobileUser(const char* path);

bool QJCommonCopyFile(const char* source, const char* target);
bool QJCommonBzipFile(const char* source, const char* target);
// Holds a keep-alive transaction ("compress:" and the target's file name) while it compresses.
bool QJCommonBzipFileWithTransaction(const char* source, const char* target);

// Decompressed output is capped: a file that inflates beyond maxBytes is refused (false) and its partial
// target removed, so that a hostile download cannot fill the disk.
constexpr uint64_t kQJCommonGzipDecompressMaxBytes = 256ull * 1024 * 1024;
bool QJCommonGzipDecompressFile(const char* source, const char* target,
                                uint64_t maxBytes = kQJCommonGzipDecompressMaxBytes);

// The platform's numbered data-protection classes; a file carries its class as an extended attribute.
// True when the file has the class afterwards (a file that already has it is left alone).
bool QJCommonSetFileProtectionClass(const char* path, int protectionClass);
// The class a file carries; -1 when it carries none, false when it cannot be read.
bool QJCommonGetFileProtectionClass(const char* path, int* protectionClass);
