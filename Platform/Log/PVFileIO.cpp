/*
 * Loops over read and write until a transfer is complete, and splits a file into lines on top of a
 * fixed buffer. The line reader refills that buffer only once its unread bytes are used up, so the
 * descriptor's position usually runs ahead of the offset it reports. Opening, seeking and closing
 * all empty the buffer to keep the two in step.
 */
#include "Platform/Log/PVFileIO.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool PVWriteAll(int fd, const void* data, size_t length) {
    return PVWriteCounted(fd, data, length) == length;
}

size_t PVWriteCounted(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that moves nothing sets no errno, so a stale value is cleared before the caller
        // reads it.
        if (n == 0)
            errno = 0;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return done;
}

ssize_t PVReadFully(int fd, void* data, size_t length) {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // End of file is no error: asking for 10 bytes with 4 left returns 4.
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

PVLineReader::PVLineReader(size_t maxLineBytes) : fMax(maxLineBytes), fBuffer(65536, '\0') {}

PVLineReader::~PVLineReader() {
    close();
}

bool PVLineReader::open(const std::string& path, std::string* error) {
    // Lets one reader be opened again without leaking the earlier descriptor; after a failed open
    // it stays closed.
    close();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error)
            *error = fd < 0 ? std::strerror(errno) : "not a regular file";
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    fFd = fd;
    fSize = uint64_t(st.st_size);
    fOffset = 0;
    fStart = fEnd = 0;
    return true;
}

void PVLineReader::close() {
    if (fFd >= 0)
        ::close(fFd);
    fFd = -1;
    fStart = fEnd = 0;
    fOffset = 0;
}

bool PVLineReader::seek(uint64_t offset) {
    if (fFd < 0 || ::lseek(fFd, off_t(offset), SEEK_SET) < 0)
        return false;
    fOffset = offset;
    // Buffered bytes belong to the old position and would otherwise be returned as the next line.
    fStart = fEnd = 0;
    return true;
}

// Gathers a line from as many buffer fills as it spans, stopping at a newline or the end of the
// file.
PVLineReader::Result PVLineReader::next(std::string& line) {
    if (fFd < 0)
        return Result::Error;
    line.clear();
    bool any = false, tooLong = false;
    for (;;) {
        const char* begin = fBuffer.data() + fStart;
        const char* newline = static_cast<const char*>(std::memchr(begin, '\n', fEnd - fStart));
        const size_t part = newline ? size_t(newline - begin) : fEnd - fStart;
        // The newline counts by itself, so an empty line comes back as a line and not as the end.
        any = any || part > 0 || newline;
        // One byte more than the limit is kept for a "\r" before the end of the line.
        if (!tooLong && line.size() + part > fMax + 1) {
            // From here the rest of the line is consumed but not stored, which bounds memory and
            // leaves the next call at the following line.
            tooLong = true;
            line.clear();
        }
        if (!tooLong)
            line.append(begin, part);
        const size_t consumed = part + (newline ? 1 : 0);
        fStart += consumed;
        fOffset += consumed;
        if (newline)
            break;
        fStart = fEnd = 0;
        ssize_t n;
        do
            n = ::read(fFd, fBuffer.data(), fBuffer.size());
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return Result::Error;
        if (n == 0) {
            // Only an end with nothing gathered is the end; text without a final newline is still
            // delivered first.
            if (!any)
                return Result::End;
            break;
        }
        fEnd = size_t(n);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // Checked again once the "\r" is gone. With a limit of 4, "abcd\r" shrinks to 4 and passes,
    // while "abcde" fitted the spare byte but is refused here.
    if (tooLong || line.size() > fMax) {
        line.clear();
        return Result::TooLong;
    }
    return Result::Line;
}
