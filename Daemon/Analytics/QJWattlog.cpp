/*
 * Gates the daemon's power-log events behind one atomic switch. The senders all end in post, which
 * checks the switch and passes the event on under this daemon's client number; they differ in
 * payload form and in the time-sensitive flag. QJWattlogInit has to run first, since an unread
 * switch counts as off.
 */
#include "Daemon/Analytics/QJWattlog.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Metrics/PVPlatformStatistics.h"

#include <atomic>

namespace {

constexpr int kPowerLogClient = 4;

// 0: not read yet, 1: off, 2: on.
std::atomic<int> gState{0};

// Besides the switch being off, a null event name also gives false; otherwise the result is the
// power log's own answer.
bool post(const PVDictionaryRef& payload, const char* eventName, bool timeSensitive) {
    if (!QJWattlogIsEnabled() || !eventName)
        return false;
    return PVPowerLog::postEvent(kPowerLogClient, eventName, payload, timeSensitive);
}

} // namespace

void QJWattlogInit() {
    // Any state but 0 means the setting was already read, so a later call changes nothing until
    // the reset for tests puts 0 back.
    if (gState.load() != 0)
        return;
    // The initial value is what remains when the setting is absent.
    bool enabled = true;
    QJDaemonSettings::instance()->getExact("QJWattlogEnable", enabled);
    gState.store(enabled ? 2 : 1);
    QJ_LEGACY_DEBUG("Wattlog: g_enableLocWattlog, %{public}d", int(enabled));
}

bool QJWattlogIsEnabled() {
    return gState.load() == 2;
}

bool QJWattlogLogEvent(const QJNameValuePair& payload, const char* eventName) {
    // post checks the switch again; testing it here as well avoids copying the dictionary when
    // nothing would be sent.
    if (!QJWattlogIsEnabled())
        return false;
    return QJWattlogLogEventDictionary(PVDictionary::createCopy(*payload.getDictionary()), eventName);
}

bool QJWattlogLogEventDictionary(const PVDictionaryRef& payload, const char* eventName) {
    return post(payload, eventName, true);
}

bool QJWattlogLogRegisteredEvent(const PVDictionaryRef& payload, const char* eventName) {
    return post(payload, eventName, false);
}

std::vector<QJWattlogEvent> QJWattlogSentEventsForTesting() {
    std::vector<QJWattlogEvent> out;
    // The journal belongs to the whole power log, so events of other clients are skipped and the
    // order is kept.
    for (const auto& event : PVPowerLog::eventsForTesting())
        if (event.client == kPowerLogClient)
            out.push_back({event.name, event.payload});
    return out;
}

void QJWattlogResetForTesting() {
    gState.store(0);
    PVPowerLog::resetForTesting();
}
