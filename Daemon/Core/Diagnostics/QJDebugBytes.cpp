/*
 * Keeps four running traffic totals behind one mutex and writes them to the debug log on request.
 * The public adders and getters pass a member pointer to add or read, so locking and wrapping are
 * each written once.
 */
#include "Daemon/Core/Diagnostics/QJDebugBytes.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

QJDebugBytes::QJDebugBytes(const char* name) : fMutex("QJDebugBytes", true, true), fName(name ? name : "") {
    QJ_LEGACY_DEBUG("Bytes: construct, name, %s", fName.c_str());
    clear();
}

QJDebugBytes::~QJDebugBytes() = default;

void QJDebugBytes::clear() {
    // One hold covers all four stores, so no reader sees a half-cleared set.
    MutexLock hold(fMutex);
    QJ_LEGACY_DEBUG("Bytes: clear, name, %s", fName.c_str());
    fBytesSent = 0;
    fBytesReceived = 0;
    fRequests = 0;
    fResponses = 0;
}

void QJDebugBytes::log(const std::string& message, int32_t reachability) {
    MutexLock hold(fMutex);
    QJ_LEGACY_DEBUG("Bytes: log, name, %s, m, %s, s, %d, r, %d, t, %d, ts, %d, reachability, %d",
                    fName.c_str(), message.c_str(), fBytesSent, fBytesReceived, fRequests, fResponses,
                    reachability);
}

// With a total of 2147483647, adding 1 gives -2147483648. A negative amount lowers the total.
void QJDebugBytes::add(int32_t QJDebugBytes::*counter, int32_t amount) {
    MutexLock hold(fMutex);
    // Wraps instead of overflowing into undefined behaviour on a long-running daemon.
    this->*counter = int32_t(uint32_t(this->*counter) + uint32_t(amount));
}

void QJDebugBytes::addBytesSent(int32_t bytes) {
    add(&QJDebugBytes::fBytesSent, bytes);
}

void QJDebugBytes::addBytesReceived(int32_t bytes) {
    add(&QJDebugBytes::fBytesReceived, bytes);
}

void QJDebugBytes::addRequests(int32_t count) {
    add(&QJDebugBytes::fRequests, count);
}

void QJDebugBytes::addResponses(int32_t count) {
    add(&QJDebugBytes::fResponses, count);
}

// Two getters in a row are two separate holds; for values that belong together, hold the object's
// own lock around them, which its recursive mutex allows.
int32_t QJDebugBytes::read(const int32_t QJDebugBytes::*counter) const {
    MutexLock hold(fMutex);
    return this->*counter;
}

int32_t QJDebugBytes::bytesSent() const {
    return read(&QJDebugBytes::fBytesSent);
}

int32_t QJDebugBytes::bytesReceived() const {
    return read(&QJDebugBytes::fBytesReceived);
}

int32_t QJDebugBytes::requests() const {
    return read(&QJDebugBytes::fRequests);
}

int32_t QJDebugBytes::responses() const {
    return read(&QJDebugBytes::fResponses);
}
