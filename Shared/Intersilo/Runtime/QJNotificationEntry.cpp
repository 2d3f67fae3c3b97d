/*
 * Sets up a scope at the start of a notifier callback: the profiler name and the silo check come
 * first, on every entry, and the activity and log line follow only when debug logging is enabled.
 */
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <string>

namespace {
PVLogRef notifierLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Notifier");
    return log;
}
} // namespace

QJNotificationEntry::QJNotificationEntry(const char* qualifiedName, const QJSilo& silo, const void* owner) {
    QJCallbackProfilerSetName(qualifiedName);
    silo.assertInside();
    // Returning here leaves fActivity null, and the activity name is never built.
    if (!PVLogTypeEnabled(notifierLog(), kPVLogTypeDebug))
        return;
    fActivity = std::make_unique<PVTraceActivity>(std::string("QJ: ") + qualifiedName);
    PVLOG_DEBUG(notifierLog(),
                "{\"msg%{public}.0s\":\"%{public}s\", \"event\":%{public, location:escape_only}s, "
                "\"this\":\"%{public}p\"}",
                "", qualifiedName, "activity", owner);
}

// Defined here because unique_ptr needs the complete PVTraceActivity to delete it, and the header
// only forward-declares that type.
QJNotificationEntry::~QJNotificationEntry() = default;
