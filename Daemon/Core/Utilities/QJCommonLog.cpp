/*
 * Passes legacy-log lines, gate questions and flushes to whatever table of hooks is installed. One
 * atomic pointer is the only shared state. Each call loads it once and works from that copy, so a
 * table swapped midway cannot mix with the old one inside a call. A null table or a null member
 * turns the call into a no-op or a false answer.
 */
#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<const QJCommonLegacyLogHooks*> gHooks{nullptr};
}

const char* QJCommonLogLevelName(int level) {
    switch (level) {
    case 0:
        return "ERROR";
    case 1:
        return "WARNING";
    case 2:
        return "STATUS";
    case 3:
        return "INFO";
    case 4:
    case 5:
        return "VERBOSE";
    default:
        return "NONE";
    }
}

const char* QJCommonLogCategoryName(int category) {
    switch (category) {
    case kQJCommonLogCategoryDirect:
        return "Direct";
    case kQJCommonLogCategoryLocation:
        return "LOCATION";
    case kQJCommonLogCategorySensor:
        return "SENSOR";
    case kQJCommonLogCategoryFence:
        return "FENCE";
    default:
        return "Generic";
    }
}

// The release store pairs with the acquire loads below: a thread that sees the pointer also sees
// the table contents filled in before this call.
void QJCommonSetLegacyLogHooks(const QJCommonLegacyLogHooks* hooks) {
    gHooks.store(hooks, std::memory_order_release);
}

bool QJCommonLogIsEnabled(int category, int level) {
    const QJCommonLegacyLogHooks* hooks = gHooks.load(std::memory_order_acquire);
    return hooks && hooks->isEnabled && hooks->isEnabled(QJCommonLogCategoryName(category), level);
}

// Does not ask the gate again, so callers test QJCommonLogIsEnabled first. The args are handed to
// the write hook once, on either path.
void QJCommonLogWriteV(const char* category, int mirrored, int convert, int level, const char* signature,
                       const char* format, va_list args) {
    const QJCommonLegacyLogHooks* hooks = gHooks.load(std::memory_order_acquire);
    if (!hooks || !hooks->write || !format)
        return;
    if (!convert) {
        hooks->write(category, mirrored, level, signature, format, args);
        return;
    }
    char buffer[kQJCommonLogFormatCapacity];
    // The hook rewrites in place and format may be a string literal, so it gets a copy. strncpy
    // leaves a cut copy unterminated, hence the explicit final zero.
    strncpy(buffer, format, sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    if (hooks->convertFormat)
        hooks->convertFormat(buffer, sizeof buffer);
    hooks->write(category, mirrored, level, signature, buffer, args);
}

void QJCommonLogWrite(const char* category, int mirrored, int convert, int level, const char* signature,
                      const char* format, ...) {
    va_list args;
    va_start(args, format);
    QJCommonLogWriteV(category, mirrored, convert, level, signature, format, args);
    va_end(args);
}

void QJCommonLogFlush() {
    const QJCommonLegacyLogHooks* hooks = gHooks.load(std::memory_order_acquire);
    if (hooks && hooks->flush)
        hooks->flush();
}

bool QJCommonLogShowUIEnabled() {
    const QJCommonLegacyLogHooks* hooks = gHooks.load(std::memory_order_acquire);
    return hooks && hooks->showUIEnabled && hooks->showUIEnabled();
}

bool QJCommonLogIsCoordinateDetailAllowed() {
    const QJCommonLegacyLogHooks* hooks = gHooks.load(std::memory_order_acquire);
    return hooks && hooks->coordinateDetailAllowed && hooks->coordinateDetailAllowed();
}

PVLogRef QJCommonLogGenericHandle() {
    // Created on first use; initialisation of a local static runs once even when threads race.
    static const PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return handle;
}

PVLogRef QJCommonLogDirectHandle() {
    static const PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Legacy", "Direct_deprecated");
    return handle;
}
