/*
 * Holds the registry of service classes, the common behaviour of service objects and the chain
 * that ends a hung process. Classes are handed out as plain pointers after the registry's lock is
 * released, which works because entries are not freed or moved. On a fatal block a class's link
 * calls the one at the next index, and the end of the chain logs the classes, flushes for a
 * bounded time and exits. A service object gets its silo and vendor once, and its universe is
 * built from them at first use, so that wiring has to come first.
 */
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/Runtime/QJIntersiloRuntimeLog.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool (*)()> gDiagnosticBuildQuery{nullptr};
constexpr int kFatallyBlockedFlushSeconds = 2;

// The hung silo may be the one holding the legacy log (stuck writing its file): a flush that waited for
// it would leave the daemon hung for good instead of ending it, so the flush gets a few seconds.
void flushLegacyLogBriefly() {
    try {
        // Shared with the thread, which is detached and may still use the promise after this
        // function has timed out and returned.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> flushed = done->get_future();
        std::thread([done] {
            QJCommonLogFlush();
            done->set_value();
        }).detach();
        // Returns after two seconds at the latest, flushed or not. Destroying a future that came
        // from a promise does not wait, unlike one from std::async.
        flushed.wait_for(std::chrono::seconds(kFatallyBlockedFlushSeconds));
    } catch (const std::system_error&) {
        // No thread to flush on: end without the flush rather than risk waiting.
    }
}

// Whatever the build, a fatally blocked daemon reports failure, so that whoever started it restarts it.
[[noreturn]] void endFatallyBlocked(const QJIntersiloServiceClass::FatallyBlockedList& classes) {
    std::string message = "vantaged became fatally blocked. Implicated services: " +
                          QJIntersiloService::describeClasses(classes);
    PVLOG_FAULT(QJIntersiloCoreLog(), "%{public}s", message.c_str());
    flushLegacyLogBriefly();
    fprintf(stderr, "%s\n", message.c_str());
    fflush(stderr);
    // Skips exit handlers and static destructors, which could wait for the hung silo. It does not
    // flush stdio either, hence the fflush before it.
    _exit(QJIntersiloService::kFatallyBlockedExitStatus);
}

void callNextLink(const QJIntersiloServiceClass::FatallyBlockedList& classes, size_t index) {
    // Simply returns at the end of the list, on a null entry or on a class without a link, and
    // leaves it to the caller to end the process. Adding to the index rather than subtracting from
    // the size keeps an empty list from wrapping around.
    if (index + 1 < classes.size() && classes[index + 1] && classes[index + 1]->becameFatallyBlocked)
        classes[index + 1]->becameFatallyBlocked(classes, index + 1);
}

// _Vantaged ends every chain.
struct VantagedPlaceholder {
    static bool isSupported() { return false; }
    static QJSiloRef getSilo() { return nullptr; }
    static void performSyncOnSilo(const QJSiloRef&, PVBlock) {
        PV_ASSERT_MSG(false, "Don't message _Vantaged");
    }
    static void becameFatallyBlocked(const QJIntersiloServiceClass::FatallyBlockedList& classes,
                                     size_t index) {
        if (QJIntersiloService::isDiagnosticBuild() && index + 1 < classes.size()) {
            QJ_COMMON_LOG(QJIntersiloCoreLog(), kPVLogTypeFault, 0, "_Vantaged should come last?!");
            callNextLink(classes, index);
        }
        endFatallyBlocked(classes);
    }
};

struct MainServicePlaceholder {
    static bool isSupported() { return true; }
    static QJSiloRef getSilo() {
        static QJSiloRef sMain = QJSilo::main();
        return sMain;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
};

struct UnSupportedPlaceholder {
    static bool isSupported() { return false; }
    static QJSiloRef getSilo() { return nullptr; }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
};

struct Registry {
    std::mutex lock;
    // The transparent comparison lets find() search with a string_view without building a string.
    std::map<std::string, const QJIntersiloServiceClass*, std::less<>> byName;
    // A deque, because push_back leaves existing elements where they are; in a vector, growth
    // would invalidate the pointers in byName and those already handed out.
    std::deque<QJIntersiloServiceClass> arena; // replaced entries stay alive for whoever holds them

    Registry() {
        // The values follow the field order of QJIntersiloServiceClass. The closing null is
        // create, and replacementOnly keeps its default of false.
        add({QJIntersiloPlaceholderServices::kVantaged, &VantagedPlaceholder::isSupported,
             &VantagedPlaceholder::getSilo, &VantagedPlaceholder::performSyncOnSilo,
             &VantagedPlaceholder::becameFatallyBlocked, nullptr});
        add({QJIntersiloPlaceholderServices::kMainService, &MainServicePlaceholder::isSupported,
             &MainServicePlaceholder::getSilo, &MainServicePlaceholder::performSyncOnSilo,
             &QJIntersiloService::continueFatallyBlockedChain, nullptr});
        add({QJIntersiloPlaceholderServices::kUnSupportedService, &UnSupportedPlaceholder::isSupported,
             &UnSupportedPlaceholder::getSilo, &UnSupportedPlaceholder::performSyncOnSilo,
             &QJIntersiloService::continueFatallyBlockedChain, nullptr});
    }
    void add(QJIntersiloServiceClass c) {
        std::lock_guard<std::mutex> guard(lock);
        arena.push_back(std::move(c));
        // The name is read from the stored entry because c has been moved from. Registering a name
        // again points the map at the new entry, while earlier pointers still lead to the old one.
        byName[arena.back().name] = &arena.back();
    }
};

Registry& registry() {
    // Never deleted, so lookups still work while other static objects are being destroyed at exit.
    static Registry* sRegistry = new Registry();
    return *sRegistry;
}

} // namespace

void QJIntersiloServiceRegistry::registerClass(QJIntersiloServiceClass serviceClass) {
    registry().add(std::move(serviceClass));
}

const QJIntersiloServiceClass* QJIntersiloServiceRegistry::find(std::string_view name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.byName.find(name);
    return it == r.byName.end() ? nullptr : it->second;
}

QJIntersiloService::QJIntersiloService(const QJIntersiloProtocolDescriptor* inbound,
                                       const QJIntersiloProtocolDescriptor* outbound) {
    // Leaves fInbound null, which makes the create function from QJIntersiloServiceClassOf return
    // null instead of the new object.
    if (!inbound || !outbound)
        return;
    QJIntersiloInterface& table = QJIntersiloInterface::sharedInterface();
    table.extendSelectorInfoWithProtocol(*inbound, {&QJIntersiloServiceProtocol::protocolDescriptor(),
                                                    &QJIntersiloClientProtocol::protocolDescriptor()});
    table.extendSelectorInfoWithProtocol(*outbound, {&QJIntersiloClientProtocol::protocolDescriptor()});
    fInbound = inbound;
    fOutbound = outbound;
}

QJIntersiloService::~QJIntersiloService() = default;

// Static members are hidden, not overridden: a class that declares no getSilo of its own gets this
// one in its registry entry, and calling it fails the assertion.
QJSiloRef QJIntersiloService::getSilo() {
    PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "((void *)0)");
}

void QJIntersiloService::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    (void)silo;
    (void)work;
    PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "((void *)0)");
}

void QJIntersiloService::becameFatallyBlocked(const QJIntersiloServiceClass::FatallyBlockedList& classes,
                                              size_t index) {
    const QJIntersiloServiceClass* self = index < classes.size() ? classes[index] : nullptr;
    PVLOG_FAULT(
        QJIntersiloCoreLog(),
        "{\"msg%{public}.0s\":\"-becameFatallyBlocked:index: was not overriden\", \"class\":\"%{public}s\"}",
        "", self ? self->name.c_str() : "");
    continueFatallyBlockedChain(classes, index);
}

void QJIntersiloService::continueFatallyBlockedChain(
    const QJIntersiloServiceClass::FatallyBlockedList& classes, size_t index) {
    // Usually does not come back. With the classes A and _Vantaged and index 0, it calls the link
    // of _Vantaged, which exits; the line after it covers a list that stops short or has no link
    // at the next index.
    callNextLink(classes, index);
    endFatallyBlocked(classes);
}

std::string QJIntersiloService::describeClasses(const QJIntersiloServiceClass::FatallyBlockedList& classes) {
    std::string text = "(\n";
    for (size_t i = 0; i < classes.size(); ++i)
        text += "    " + (classes[i] ? classes[i]->name : std::string("(null)")) +
                (i + 1 < classes.size() ? ",\n" : "\n");
    return text + ")";
}

void QJIntersiloService::setDiagnosticBuildQuery(bool (*query)()) {
    gDiagnosticBuildQuery.store(query);
}

bool QJIntersiloService::isDiagnosticBuild() {
    // Loaded once, so the null test and the call use the same pointer even if another thread sets
    // a new query meanwhile. Until a query is set the answer is false.
    auto query = gDiagnosticBuildQuery.load();
    return query && query();
}

void QJIntersiloService::setSilo(QJSiloRef silo) {
    PV_ASSERT_MSG(!fSiloSet, "The silo associated with a QJIntersiloService may not be changed once set");
    fSiloSet = true;
    fSilo = std::move(silo);
}

void QJIntersiloService::setVendor(std::shared_ptr<QJServiceVendor> vendor) {
    PV_ASSERT_MSG(!fVendorSet, "The vendor associated with a QJIntersiloService may not be changed once set");
    fVendorSet = true;
    fVendor = std::move(vendor);
}

void QJIntersiloService::setServiceClass(const QJIntersiloServiceClass* serviceClass) {
    fServiceClass = serviceClass;
}

std::shared_ptr<QJIntersiloUniverse> QJIntersiloService::universe() const {
    // The lock makes simultaneous first calls share one universe. It keeps the silo and vendor of
    // that moment, so a call made before both are set would fix the missing ones for the life of
    // the service.
    std::lock_guard<std::mutex> guard(fUniverseLock);
    if (!fUniverse)
        fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    return fUniverse;
}

void QJIntersiloService::performSyncDelivery(const QJSiloRef& silo, PVBlock work) {
    // A service that was given no class, or one without a strategy, runs the work directly on the
    // silo passed in.
    if (fServiceClass && fServiceClass->performSyncOnSilo)
        fServiceClass->performSyncOnSilo(silo, std::move(work));
    else
        silo->sync(std::move(work));
}

std::string QJIntersiloService::debugDescription() const {
    return std::string(fServiceClass ? fServiceClass->name : "QJIntersiloService") +
           "\nSilo: " + (fSilo ? fSilo->description() : std::string("(null)"));
}
