#pragma once
// QJCircularLogBuffer: the legacy log's in-memory sink. It keeps the most recent bytes written to it in
// a fixed ring and offers a write-only stdio stream onto that ring, so that the log writes its lines with
// the same stdio calls as into its file. The ring and the stream are made on the first request for the
// stream (open); dumpTo copies the held text (oldest first) into another stream and empties the ring.
//
// Any thread: every operation and the stream's own functions take the buffer's recursive mutex (the
// stream functions re-enter it while dumpTo or close flush the stream).
#include "Daemon/Core/RUX/QJMachThreadSupport.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sys/types.h>

class QJCircularLogBuffer {
public:
    // capacity in bytes, at least 1 (smaller values count as 1); nothing is allocated yet.
    explicit QJCircularLogBuffer(int32_t capacity);
    ~QJCircularLogBuffer();
    QJCircularLogBuffer(const QJCircularLogBuffer&) = delete;
    QJCircularLogBuffer& operator=(const QJCircularLogBuffer&) = delete;

    // The write stream, made on the first call; null when the storage or the stream cannot be made.
    FILE* open();
    int32_t capacity() const { return fCapacity; }
    // Flushes the buffer's own stream, writes the held bytes to out oldest first (as text: a zero byte
    // ends a piece early, though a full ring's last byte is always written) and empties the ring.
    // Returns the number of bytes held before; 0 (nothing written) while no storage exists.
    int32_t dumpTo(FILE* out);
    // Bytes held now (what a dump would write, zero bytes aside).
    int32_t size();
    // Forgets the held bytes (the storage and the stream stay).
    void reset();
    // Closes the stream and frees the storage; true when this call freed it.
    bool close();

private:
    static ssize_t writeThunk(void* cookie, const char* bytes, size_t n);
    static int closeThunk(void* cookie);
    void writeBytes(const char* bytes, size_t n);
    void releaseStorage();

    BasicMutex fMutex{"QJCircularLogBuffer", true, true};
    const int32_t fCapacity;
    std::unique_ptr<char[]> fRing;
    FILE* fStream = nullptr;
    int32_t fHead = 0;
    int32_t fUsed = 0;
};
