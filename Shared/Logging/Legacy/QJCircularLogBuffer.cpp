#include "Shared/Logging/Legacy/QJCircularLogBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

QJCircularLogBuffer::QJCircularLogBuffer(int32_t capacity) : fCapacity(capacity < 1 ? 1 : capacity) {}

QJCircularLogBuffer::~QJCircularLogBuffer() {
    close();
}

FILE* QJCircularLogBuffer::open() {
    MutexLock lock(fMutex);
    if (fStream)
        return fStream;
    if (!fRing) {
        fRing.reset(new (std::nothrow) char[size_t(fCapacity)]);
        if (!fRing)
            return nullptr;
    }
    fHead = 0;
    fUsed = 0;
    cookie_io_functions_t functions{};
    functions.write = &QJCircularLogBuffer::writeThunk;
    functions.close = &QJCircularLogBuffer::closeThunk;
    // The ring stays allocated when the stream is refused; close() frees it.
    fStream = fopencookie(this, "w", functions);
    return fStream;
}

ssize_t QJCircularLogBuffer::writeThunk(void* cookie, const char* bytes, size_t n) {
    static_cast<QJCircularLogBuffer*>(cookie)->writeBytes(bytes, n);
    // Every byte counts as taken (stdio treats a short count from a cookie as an error); the ring keeps
    // the newest ones.
    return ssize_t(n);
}

int QJCircularLogBuffer::closeThunk(void* cookie) {
    auto* self = static_cast<QJCircularLogBuffer*>(cookie);
    MutexLock lock(self->fMutex);
    // Closed by stdio on the owner's behalf too (fclose of the stream): the stream is gone either way.
    self->fStream = nullptr;
    self->releaseStorage();
    return 0;
}

void QJCircularLogBuffer::writeBytes(const char* bytes, size_t n) {
    MutexLock lock(fMutex);
    if (!fRing)
        return;
    const size_t capacity = size_t(fCapacity);
    // Only the last capacity bytes of a long write can survive; skip the rest at once.
    if (n > capacity) {
        bytes += n - capacity;
        const size_t skipped = n - capacity;
        fHead = int32_t((size_t(fHead) + skipped) % capacity);
        n = capacity;
    }
    while (n > 0) {
        const size_t take = std::min(capacity - size_t(fHead), n);
        memcpy(fRing.get() + fHead, bytes, take);
        fHead = int32_t((size_t(fHead) + take) % capacity);
        fUsed = int32_t(std::min(capacity, size_t(fUsed) + take));
        bytes += take;
        n -= take;
    }
}

void QJCircularLogBuffer::reset() {
    MutexLock lock(fMutex);
    fHead = 0;
    fUsed = 0;
}

void QJCircularLogBuffer::releaseStorage() {
    fRing.reset();
    fHead = 0;
    fUsed = 0;
}

int32_t QJCircularLogBuffer::size() {
    MutexLock lock(fMutex);
    if (fStream)
        fflush(fStream);
    return fUsed;
}

int32_t QJCircularLogBuffer::dumpTo(FILE* out) {
    MutexLock lock(fMutex);
    if (!fRing)
        return 0;
    if (fStream)
        fflush(fStream);
    const int32_t held = fUsed;
    if (out) {
        // Written as text, so a zero byte inside a piece ends that piece. A full ring's older piece runs
        // to the ring's end; its last byte goes out on its own, whatever came before it.
        auto writeText = [&](const char* start, size_t length) {
            fwrite(start, 1, strnlen(start, length), out);
        };
        if (fUsed >= fCapacity) {
            writeText(fRing.get() + fHead, size_t(fCapacity - 1 - fHead));
            fputc(static_cast<unsigned char>(fRing[size_t(fCapacity - 1)]), out);
            writeText(fRing.get(), size_t(fHead));
        } else {
            writeText(fRing.get(), size_t(fUsed));
        }
    }
    fHead = 0;
    fUsed = 0;
    return held;
}

bool QJCircularLogBuffer::close() {
    MutexLock lock(fMutex);
    if (fStream) {
        FILE* stream = fStream;
        fStream = nullptr;
        // Pushes stdio's pending bytes into the ring, then runs closeThunk, which frees it.
        fclose(stream);
    }
    const bool freedHere = fRing != nullptr;
    releaseStorage();
    return freedHere;
}
