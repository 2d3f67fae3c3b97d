#include "Shared/Motion/Msl/JXMsl.h"

#include <fcntl.h>
#include <unistd.h>

namespace JXMsl {

Writer::Writer() = default;

Writer::~Writer() {
    close();
}

bool Writer::open(const char* path, int dataProtectionClass) {
    (void)dataProtectionClass; // enforced by the key-bag layer once files carry classes
    if (!path || !*path)
        return false;
    std::lock_guard<std::mutex> guard(fLock);
    if (fFd >= 0)
        return false;
    fFd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fFd >= 0;
}

void Writer::write(const Item& item) {
    (void)item;
    std::lock_guard<std::mutex> guard(fLock);
    if (fFd < 0)
        return;
    ++fItems;
    ++fPending;
}

void Writer::flush() {
    std::lock_guard<std::mutex> guard(fLock);
    if (fPending == 0)
        return;
    fPending = 0;
    ++fFlushes;
}

void Writer::close() {
    flush();
    std::lock_guard<std::mutex> guard(fLock);
    if (fFd < 0)
        return;
    fsync(fFd);
    ::close(fFd);
    fFd = -1;
}

bool Writer::isOpen() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fFd >= 0;
}

uint64_t Writer::itemCount() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fItems;
}

uint64_t Writer::flushCount() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fFlushes;
}

} // namespace JXMsl
