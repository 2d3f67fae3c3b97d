#pragma once
// The motion-sensor log as the service runtime needs it: one item record and a writer of one log file.
// This is a stand-in until the log format itself is built: the writer opens (creates or appends to)
// its file safely and counts the items handed to it, but does not encode them yet. The interface is
// the one the full implementation keeps: default construction, open / write / flush / close, held
// through a shared pointer by the service vendor and the recording proxies; any thread may call.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace JXMsl {

struct IntersiloNSCodingData {
    std::optional<std::string> fromName;        // tag 2
    std::optional<std::string> toName;          // tag 3
    std::optional<std::string> codedInvocation; // tag 4, bytes
};

struct Item {
    std::optional<double> pvtime;                               // tag 1, absolute time
    std::optional<IntersiloNSCodingData> intersiloNSCodingData; // tag 10
};

class Writer {
public:
    Writer();
    virtual ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Opens path for appending (created 0600 when absent; a symbolic link is refused); false on failure.
    virtual bool open(const char* path, int dataProtectionClass);
    // Appends one item; the caller may discard it when the call returns.
    virtual void write(const Item& item);
    // Finishes the current chunk; nothing when none is open.
    virtual void flush();
    // Flushes, then syncs and closes the file.
    virtual void close();

    bool isOpen() const;
    uint64_t itemCount() const;
    uint64_t flushCount() const;

private:
    mutable std::mutex fLock;
    int fFd = -1;
    uint64_t fItems = 0;
    uint64_t fPending = 0;
    uint64_t fFlushes = 0;
};

} // namespace JXMsl
