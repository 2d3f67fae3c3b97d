/*
 * Frames each message in one memory buffer, which flush() hands to a descriptor that only the
 * constructor sets. The descriptor stays -1 unless every check there passes, and append(), flush()
 * and the destructor test it before anything else.
 */
#include "Platform/PB/YQProtobufOutputStream.h"

#include "Platform/Root/PVRoot.h"

#include <google/protobuf/message_lite.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yqlogging {

ProtobufOutputStream::ProtobufOutputStream(const std::string& path, FileOpenMode mode) {
    if (mode != FileOpenMode::Append || path.empty() || !PVRoot::contains(path))
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // A file that was there already must be a plain file of its own, as private as a new one.
    struct stat st {};
    // O_NOFOLLOW does not notice a hard link, hence the link count. The checks use the descriptor,
    // so they concern the very file that was opened, whatever its path names by now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return;
    }
    fFd = fd;
}

ProtobufOutputStream::~ProtobufOutputStream() {
    if (fFd < 0)
        return;
    flush();
    ::close(fFd);
}

bool ProtobufOutputStream::append(const google::protobuf::MessageLite& message) {
    if (fFd < 0)
        return false;
    const std::size_t size = message.ByteSizeLong();
    if (size > std::size_t(INT32_MAX))
        return false; // the runtime cannot serialize it
    const std::size_t start = fBuffer.size();
    // Seven bits at a time, lowest first: 300 becomes 0xAC (44 with the top bit set), then 0x02.
    for (uint64_t n = size;; n >>= 7) {
        if (n < 0x80) {
            fBuffer.push_back(char(n));
            break;
        }
        fBuffer.push_back(char((n & 0x7F) | 0x80));
    }
    const std::size_t body = fBuffer.size();
    fBuffer.resize(body + size);
    if (size > 0 && !message.SerializeToArray(fBuffer.data() + body, int(size))) {
        // Takes the length prefix away too, so the buffer ends with a whole message again.
        fBuffer.resize(start);
        return false;
    }
    return true;
}

bool ProtobufOutputStream::flush() {
    if (fFd < 0)
        return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < fBuffer.size()) {
        const ssize_t n = ::write(fFd, fBuffer.data() + done, fBuffer.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        // A write may take less than it was given; the next one starts behind it.
        done += std::size_t(n);
    }
    fBuffer.clear();
    return ok;
}

} // namespace yqlogging
