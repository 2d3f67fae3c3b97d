#pragma once
// A double of the activity logger ("QJActivityLogger") for tests: registered once for the whole program
// (registerOnce), it keeps every entry it is handed in state of its own (entries(), under mutex()), so
// that a test clears it first and reads it after a drain. Header only; the test links qj_activitylog.
#include "External/ActivityLogger/QJActivityLoggerProtocol.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>
#include <vector>

namespace qjtest {

class ActivityLoggerDouble final : public QJIntersiloService, public virtual QJActivityLoggerProtocol {
public:
    ActivityLoggerDouble()
        : QJIntersiloService(&QJActivityLoggerProtocol::protocolDescriptor(),
                             &QJIntersiloClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create("ActivityLoggerDoubleSilo");
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    static void registerOnce() {
        static std::once_flag once;
        std::call_once(once, [] { QJRegisterServiceClass<ActivityLoggerDouble>("QJActivityLogger"); });
    }
    void logData(PVDictionaryRef entry) override {
        std::lock_guard<std::mutex> lock(mutex());
        entries().push_back(entry);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<PVDictionaryRef>& entries() {
        static std::vector<PVDictionaryRef> e;
        return e;
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        entries().clear();
    }
};

} // namespace qjtest
