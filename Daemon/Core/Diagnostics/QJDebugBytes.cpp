#include "Daemon/Core/Diagnostics/QJDebugBytes.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

namespace {

// Counters wrap instead of overflowing into undefined behaviour on a long-running daemon.
void add(int32_t& counter, int32_t amount) {
    counter = int32_t(uint32_t(counter) + uint32_t(amount));
}

} // namespace

QJDebugBytes::QJDebugBytes(const char* name) : fMutex("QJDebugBytes", true, true), fName(name ? name : "") {
    QJ_LEGACY_DEBUG("Bytes: construct, name, %s", fName.c_str());
    clear();
}

QJDebugBytes::~QJDebugBytes() = default;

void QJDebugBytes::clear() {
    MutexLock hold(fMutex);
    QJ_LEGACY_DEBUG("Bytes: clear, name, %s", fName.c_str());
    fBytesSent = 0;
    fBytesReceived = 0;
    fRequests = 0;
    fResponses = 0;
}

void QJDebugBytes::log(const std::string& message, int reachability) {
    MutexLock hold(fMutex);
    QJ_LEGACY_DEBUG("Bytes: log, name, %s, m, %s, s, %d, r, %d, t, %d, ts, %d, reachability, %d",
                    fName.c_str(), message.c_str(), fBytesSent, fBytesReceived, fRequests, fResponses,
                    reachability);
}

void QJDebugBytes::addBytesSent(int32_t bytes) {
    MutexLock hold(fMutex);
    add(fBytesSent, bytes);
}

void QJDebugBytes::addBytesReceived(int32_t bytes) {
    MutexLock hold(fMutex);
    add(fBytesReceived, bytes);
}

void QJDebugBytes::addRequests(int32_t count) {
    MutexLock hold(fMutex);
    add(fRequests, count);
}

void QJDebugBytes::addResponses(int32_t count) {
    MutexLock hold(fMutex);
    add(fResponses, count);
}

int32_t QJDebugBytes::bytesSent() const {
    MutexLock hold(fMutex);
    return fBytesSent;
}

int32_t QJDebugBytes::bytesReceived() const {
    MutexLock hold(fMutex);
    return fBytesReceived;
}

int32_t QJDebugBytes::requests() const {
    MutexLock hold(fMutex);
    return fRequests;
}

int32_t QJDebugBytes::responses() const {
    MutexLock hold(fMutex);
    return fResponses;
}
