#pragma once
// JXMsl::Writer writes one motion-sensor log file (format in JXMslFormat.h). Each item is encoded and
// compressed straight into the open chunk; a chunk closes when its buffer is full, when it has been open
// for the flush timeout, or on flush()/close(), and closed chunks are written asynchronously at
// increasing offsets. close() waits for those writes and syncs the file; the writer stays usable.
//
// Any thread may call; the operations serialise on the writer's lock and run on the caller's thread,
// so a producer pays for encoding and compression only. The flush timer is a timer of the writer's own
// silo "JXMsl.Writer" and takes the same lock when it fires; it never fires after the writer is
// destroyed. Errors go to the standard error stream only. Files are created
// with mode 0600 and a symbolic link at the path is refused. Held through a shared pointer by the
// service vendor's recording and by the logger's writer manager; tests may derive from it.
#include "Shared/Motion/Msl/JXMslItem.h"

#include <cstdint>
#include <memory>

namespace JXMsl {

class Writer {
public:
    static constexpr int64_t kDefaultFlushTimeoutNs = 300000000000LL;

    Writer();
    virtual ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Before open() only; afterwards it is a broken invariant.
    void setFlushTimeout(int64_t timeoutNs);
    // Opens or creates the file; an existing file must start with the file header and is appended to.
    // Once per writer: a later call is refused (false) and leaves the writer as it was.
    virtual bool open(const char* path, int dataProtectionClass);
    virtual void write(const Item& item);
    // Closes and writes the open chunk, if any.
    virtual void flush();
    // flush(), then waits for every queued write and syncs the file.
    virtual void close();
    // The append offset plus the compressed bytes of the open chunk.
    uint64_t size() const;

    bool isOpen() const;
    // Items written and chunks finished since construction (diagnostics).
    uint64_t itemCount() const;
    uint64_t flushCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> fImpl;
};

} // namespace JXMsl
