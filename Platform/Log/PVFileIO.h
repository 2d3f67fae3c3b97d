#pragma once
// Whole-buffer reads and writes on a file descriptor, retried after interruptions and short transfers.
// They sit in Log, the lowest module that writes files, so that the log and every module above it share
// one loop. No state: any thread.
#include <cstddef>
#include <sys/types.h>

// Writes all length bytes; false on an error (or a write that moves nothing).
bool PVWriteAll(int fd, const void* data, size_t length);

// Reads until length bytes are in or the file ends: the count read (less than length at the end of the
// file), or -1 on an error (errno says which).
ssize_t PVReadFully(int fd, void* data, size_t length);
