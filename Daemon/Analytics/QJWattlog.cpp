#include "Daemon/Analytics/QJWattlog.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Log/PVLog.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace {

PVLogRef wattlogLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Wattlog");
    return log;
}

// 0: not read yet, 1: off, 2: on.
std::atomic<int> gState{0};

constexpr size_t kJournalCapacity = 64;
std::mutex gJournalLock;
std::deque<QJWattlogEvent>& journal() {
    static auto* sJournal = new std::deque<QJWattlogEvent>();
    return *sJournal;
}

} // namespace

void QJWattlogInit() {
    if (gState.load() != 0)
        return;
    bool enabled = false;
    QJDaemonSettings::instance()->get("QJWattlogEnable", enabled);
    gState.store(enabled ? 2 : 1);
    PVLOG_DEBUG(wattlogLog(), "{\"msg%{public}.0s\":\"Wattlog\", \"enabled\":%{public}hhd}", "",
                static_cast<char>(enabled));
}

bool QJWattlogIsEnabled() {
    return gState.load() == 2;
}

void QJWattlogLogEventDictionary(const PVDictionaryRef& payload, const char* eventName) {
    if (!QJWattlogIsEnabled() || !eventName)
        return;
    PVLOG_DEBUG(wattlogLog(),
                "{\"msg%{public}.0s\":\"power log event\", \"event\":%{public, location:escape_only}s}", "",
                eventName);
    std::lock_guard<std::mutex> guard(gJournalLock);
    auto& events = journal();
    events.push_back({eventName, payload});
    if (events.size() > kJournalCapacity)
        events.pop_front();
}

std::vector<QJWattlogEvent> QJWattlogSentEventsForTesting() {
    std::lock_guard<std::mutex> guard(gJournalLock);
    return {journal().begin(), journal().end()};
}

void QJWattlogResetForTesting() {
    gState.store(0);
    std::lock_guard<std::mutex> guard(gJournalLock);
    journal().clear();
}
