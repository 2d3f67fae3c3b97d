#pragma once
// QJDebugBytes: a named set of four traffic counters (bytes sent and received, requests and responses)
// that a network client bumps as it sends and receives, and logs with the current data reachability.
// The server location requester keeps one for its queries, each tiles manager one for its downloads.
//
// The object is its own recursive mutex: owners may lock it around several updates; every read and
// write of the counters takes it as well. Any thread.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"

#include <cstdint>
#include <string>

class QJDebugBytes final : public Mutex {
public:
    explicit QJDebugBytes(const char* name);
    ~QJDebugBytes() override;
    QJDebugBytes(const QJDebugBytes&) = delete;
    QJDebugBytes& operator=(const QJDebugBytes&) = delete;

    void clear();
    // The counters with the caller's event ("queryLocation", "tileDownloadCompleted") and the data
    // reachability (a QJDaemonStatus_Type::Reachability); the counters are not reset.
    void log(const std::string& message, int32_t reachability);

    void addBytesSent(int32_t bytes);
    void addBytesReceived(int32_t bytes);
    void addRequests(int32_t count);
    void addResponses(int32_t count);

    const std::string& name() const { return fName; }
    int32_t bytesSent() const;
    int32_t bytesReceived() const;
    int32_t requests() const;
    int32_t responses() const;

    void lock() override { fMutex.lock(); }
    void unlock() override { fMutex.unlock(); }
    bool __assertLockCount(int count) const override { return fMutex.__assertLockCount(count); }
    bool __assertOwned() const override { return fMutex.__assertOwned(); }
    bool __assertNotOwned() const override { return fMutex.__assertNotOwned(); }
    pthread_mutex_t* nativeHandle() override { return fMutex.nativeHandle(); }

private:
    void add(int32_t QJDebugBytes::*counter, int32_t amount);
    int32_t read(const int32_t QJDebugBytes::*counter) const;

    mutable BasicMutex fMutex;
    std::string fName;
    int32_t fBytesSent = 0;
    int32_t fBytesReceived = 0;
    int32_t fRequests = 0;
    int32_t fResponses = 0;
};
