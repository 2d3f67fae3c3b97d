#pragma once
// Whole-buffer reads and writes on a file descriptor, retried after interruptions and short transfers.
// They sit in Log, the lowest module that writes files, so that the log and every module above it share
// one loop. No state: any thread.
#include <cstddef>
#include <sys/types.h>

// Writes all length bytes; false on an error (or a write that moves nothing).
bool PVWriteAll(int fd, const void* data, size_t length);
// As PVWriteAll, but says how far it got: the count written, less than length after an error (errno
// says which; 0 for a write that moved nothing), so that a caller can tell what of its text is in the file.
size_t PVWriteCounted(int fd, const void* data, size_t length);

// Reads until length bytes are in or the file ends: the count read (less than length at the end of the
// file), or -1 on an error (errno says which).
ssize_t PVReadFully(int fd, void* data, size_t length);

#include <cstdint>
#include <string>

// Reads a file line by line through a buffer of its own, so that a file of any size is never held whole:
// each line comes without its "\n" (and without a "\r" before it). A line longer than maxLineBytes comes
// as TooLong (its text dropped) and reading goes on after its end; the last line needs no "\n". offset()
// is where the next line starts, seek() goes back to such an offset (a script played again from a line).
// One thread at a time.
class PVLineReader {
public:
    enum class Result { Line, TooLong, End, Error };

    explicit PVLineReader(size_t maxLineBytes = 4096);
    ~PVLineReader();
    PVLineReader(const PVLineReader&) = delete;
    PVLineReader& operator=(const PVLineReader&) = delete;

    // Opens path for reading (a link is followed; the caller chose the name). False with errno's text in
    // error when it cannot be opened or is no regular file.
    bool open(const std::string& path, std::string* error = nullptr);
    bool isOpen() const { return fFd >= 0; }
    void close();
    // The file's size when it was opened.
    uint64_t size() const { return fSize; }

    Result next(std::string& line);
    uint64_t offset() const { return fOffset; }
    bool seek(uint64_t offset);

private:
    size_t fMax;
    int fFd = -1;
    uint64_t fSize = 0;
    uint64_t fOffset = 0; // of the next unread byte
    std::string fBuffer;
    size_t fStart = 0, fEnd = 0; // unread bytes of the buffer
};
