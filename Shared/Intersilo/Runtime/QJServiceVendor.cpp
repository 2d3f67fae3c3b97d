/*
 * Finds, creates, shares and retires services by name, and keeps the name replacements and
 * recording set-up that go with them. A request first reads the catalog on the vendor queue; on a
 * miss the class is looked up on the caller's thread, and an exclusive barrier then checks again
 * before it creates the service. Proxies are built on top of such a request, with the recording
 * state read just before. Retiring takes the service out of the catalog in a barrier and ends it
 * on its silo afterwards, when the queue is free again.
 */
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJIntersiloRecordingProxy.h"
#include "Shared/Intersilo/Runtime/QJIntersiloRuntimeLog.h"
#include "Shared/Motion/Msl/JXMsl.h"

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Set while a service's constructor runs inside the manufacturing barrier.
thread_local bool tManufacturing = false;

// A constructor runs while the vendor's barrier is held, so a nested sync on the same queue would
// wait for itself. The flag is per thread: other threads may call the vendor meanwhile and simply
// wait for the barrier to end.
void assertNotManufacturing() {
    PV_ASSERT_MSG(!tManufacturing,
                  "Service constructors must not call the service vendor; do that work in beginService");
}

// Gives text such as {A = M, B = N}. The text starts with the brace, so a size above 1 means that
// an entry is already there and a comma is due.
std::string describeMap(const QJServiceVendor::ReplacementMap& map) {
    std::string text = "{";
    for (const auto& [from, to] : map)
        text += (text.size() > 1 ? ", " : "") + from + " = " + to;
    return text + "}";
}

std::string describeNames(const QJServiceVendor::NameSet& names) {
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Recording pairs where the configuration names the service or the service is an abstract consumer,
// plain pairs otherwise.
std::shared_ptr<QJIntersiloProxyToRecipient>
plainProxyFactory(const std::shared_ptr<QJIntersiloService>& service, const QJSiloRef& silo,
                  const std::string& name, const QJServiceVendor::RecordingState& recording) {
    // Both protocol pointers are dereferenced, so a service must have been built with an inbound
    // and an outbound protocol.
    return QJIntersiloRecordingProxy::proxyForRecipientObject(
        service, silo, name, *service->inboundProtocol(), *service->outboundProtocol(),
        recording.inboundTriggerNames, recording.outboundTriggerNames, recording.writer);
}

// A null keyClass means that no class exists, which getServiceWithName logs as a fault. A class
// with supported false exists but cannot run, and makes the requested name unavailable.
struct ClassLookup {
    const QJIntersiloServiceClass* keyClass = nullptr;
    QJSiloRef silo;
    bool supported = false;
};

// The key class of an effective name, its silo, and whether the name is supported.
ClassLookup lookUpClass(const std::string& effective) {
    ClassLookup result;
    // The first class found is final. For Clock, an unsupported ClockVantaged makes the name
    // unsupported even if a plain Clock class exists, because the loop has already stopped.
    for (const char* suffix : {"Vantaged", "VantagedAdapter", "", "Adapter"}) {
        if ((result.keyClass = QJIntersiloServiceRegistry::find(effective + suffix)))
            break;
    }
    if (!result.keyClass)
        return result;
    // A class that lacks either function counts as unsupported. getSilo is asked only after
    // isSupported said yes, and a null silo still turns the answer into no.
    if (result.keyClass->isSupported && result.keyClass->isSupported() && result.keyClass->getSilo)
        result.silo = result.keyClass->getSilo();
    result.supported = result.silo != nullptr;
    return result;
}

// Installs the shared vendor as the provider of shared-vendor universes.
const bool gProviderInstalled = [] {
    // Hands over the function and not a vendor, so nothing is created during static
    // initialization; the vendor appears at the first sharedInstance call.
    QJIntersiloUniverse::setSharedVendorProvider(&QJServiceVendor::sharedInstance);
    return true;
}();

} // namespace

struct QJServiceVendor::Impl {
    PVDispatchQueueRef queue = PVDispatchQueue::createConcurrent("QJServiceVendorQueue");
    // Keyed by the requested name, not the effective one, so several names can hold the same
    // service object.
    std::map<std::string, std::shared_ptr<QJIntersiloService>> catalog;
    // No value means that names stand for themselves. An empty map is different: every name misses
    // it, so missBehavior decides.
    std::optional<ReplacementMap> replacementMap;
    // Names are added but never taken out, which makes a retirement or an unsupported class final
    // for that name.
    NameSet unavailable;
    int32_t missBehavior = kMissBehaviorSameName;
    // The trigger configuration seen from both ends: receiver to senders here, sender to receivers
    // in the next field. The inner sets are const and shared, so a RecordingState can keep them
    // after the configuration is replaced.
    std::shared_ptr<std::map<std::string, std::shared_ptr<const NameSet>>> fromTriggersByTo;
    std::shared_ptr<std::map<std::string, std::shared_ptr<const NameSet>>> toTriggersByFrom;
    std::shared_ptr<JXMsl::Writer> writer;
    HeartbeatHooks heartbeat;

    // The effective name under a map and behaviour (vendor queue).
    static std::optional<std::string>
    effectiveName(const std::string& name, const std::optional<ReplacementMap>& map, int32_t behavior) {
        // With the map {A = M}, A gives M under every behaviour, while B gives B, the unsupported
        // placeholder or nullopt. Replacements are not followed further: with {A = B, B = C}, A
        // gives B.
        if (!map)
            return name;
        auto it = map->find(name);
        if (it != map->end())
            return it->second;
        switch (behavior) {
        case kMissBehaviorSameName:
            return name;
        case kMissBehaviorUnsupported:
            return std::string(QJIntersiloPlaceholderServices::kUnSupportedService);
        default:
            return std::nullopt;
        }
    }

    // The result is built empty and assigned inside the block, so f must return a
    // default-constructible type and not void; changes without a result call barrierSync directly.
    // The by-reference captures hold because sync returns only after the block has run.
    template <class F> auto read(F&& f) {
        decltype(f()) result{};
        queue->sync([&] { result = f(); });
        return result;
    }
    // As read, but alone on the queue. Calling it from a block that already runs on this queue
    // would deadlock.
    template <class F> auto barrier(F&& f) {
        decltype(f()) result{};
        queue->barrierSync([&] { result = f(); });
        return result;
    }
};

QJServiceVendor::QJServiceVendor() : fImpl(std::make_unique<Impl>()) {}

QJServiceVendor::~QJServiceVendor() {
    if (fImpl->writer)
        fImpl->writer->close();
}

std::shared_ptr<QJServiceVendor> QJServiceVendor::sharedInstance() {
    (void)gProviderInstalled;
    // The pointer is never deleted, so the vendor outlives static destruction and code that runs
    // at exit can still call it. The function-local static makes concurrent first calls share one
    // creation.
    static std::shared_ptr<QJServiceVendor>* sVendor = new std::shared_ptr<QJServiceVendor>(create());
    return *sVendor;
}

std::shared_ptr<QJServiceVendor> QJServiceVendor::create() {
    // make_shared cannot reach the private constructor. Ownership by a shared_ptr is required,
    // since getServiceWithName calls shared_from_this.
    return std::shared_ptr<QJServiceVendor>(new QJServiceVendor());
}

std::shared_ptr<QJIntersiloService> QJServiceVendor::getServiceWithName(const std::string& name) {
    assertNotManufacturing();
    // Case-sensitive, anywhere in the name: MockClock is refused, Latest is not. Only the
    // requested name is tested, so a map entry from Clock to MockClock gets past this check.
    if (name.find("Test") != std::string::npos || name.find("Mock") != std::string::npos) {
        PVLOG_FAULT(QJIntersiloCoreLog(),
                    "{\"msg%{public}.0s\":\"Test and Mock services may only be looked up indirectly via "
                    "-setServiceReplacementMap:\", \"RequestedServiceName\":\"%{public}s\"}",
                    "", name.c_str());
        return nullptr;
    }

    struct Read {
        std::shared_ptr<QJIntersiloService> service;
        std::optional<std::string> effective;
        std::optional<ReplacementMap> mapCopy;
        bool mapped = false;
    };
    Read read = fImpl->read([&] {
        Read r;
        // An unavailable name keeps itself as its effective name and skips the map. It is not
        // refused here: it goes on to the class lookup and gets null there or, at the latest, in
        // the barrier.
        r.effective = name;
        if (fImpl->unavailable.count(name)) {
            PVLOG_DEBUG(QJIntersiloCoreLog(),
                        "{\"msg%{public}.0s\":\"Unavailable service requested\", "
                        "\"RequestedServiceName\":\"%{public}s\"}",
                        "", name.c_str());
            return r;
        }
        // A service that already runs under this name is returned whatever the map says;
        // setServiceReplacementMap asserts that the two agree.
        auto it = fImpl->catalog.find(name);
        if (it != fImpl->catalog.end())
            r.service = it->second;
        if (fImpl->replacementMap) {
            r.mapped = fImpl->replacementMap->count(name) != 0;
            r.effective = Impl::effectiveName(name, fImpl->replacementMap, fImpl->missBehavior);
            // The map is copied only for the fault message below, so ordinary requests do not pay
            // for a copy.
            if (!r.effective)
                r.mapCopy = fImpl->replacementMap;
        }
        return r;
    });
    if (read.service)
        return read.service;
    if (!read.effective) {
        PVLOG_FAULT(QJIntersiloCoreLog(),
                    "{\"msg%{public}.0s\":\"Service replacement map does not include requested service\", "
                    "\"RequestedServiceName\":\"%{public}s\", \"ReplacementMap\":\"%{public}s\"}",
                    "", name.c_str(), describeMap(read.mapCopy ? *read.mapCopy : ReplacementMap{}).c_str());
        return nullptr;
    }
    const std::string effective = *read.effective;
    PVLOG_DEBUG(
        QJIntersiloCoreLog(),
        "{\"msg%{public}.0s\":\"Looking up service identified by name\", \"ServiceName\":\"%{public}s\"}", "",
        effective.c_str());
    // Done off the queue, so the class's own isSupported and getSilo do not hold up other users of
    // the vendor. Two threads may arrive here for one name; the barrier lets the first create the
    // service and gives the second the same object.
    ClassLookup lookup = lookUpClass(effective);
    if (!lookup.keyClass) {
        PVLOG_FAULT(QJIntersiloCoreLog(),
                    "{\"msg%{public}.0s\":\"Tried to look up a service by name that doesn't exist\", "
                    "\"RequestedServiceName\":\"%{public}s\", \"EffectiveServiceName\":\"%{public}s\"}",
                    "", name.c_str(), effective.c_str());
        return nullptr;
    }
    // mapped is true only if the map has an entry for the requested name. A replacementOnly class
    // reached by its own name is refused here even when that name contains neither Test nor Mock.
    if (lookup.keyClass->replacementOnly && !read.mapped) {
        PVLOG_FAULT(QJIntersiloCoreLog(),
                    "{\"msg%{public}.0s\":\"Test and Mock services may only be looked up indirectly via "
                    "-setServiceReplacementMap:\", \"RequestedServiceName\":\"%{public}s\"}",
                    "", name.c_str());
        return nullptr;
    }

    auto self = shared_from_this();
    return fImpl->barrier([&]() -> std::shared_ptr<QJIntersiloService> {
        // Noting the name makes the refusal last: should the class become supported later, the
        // next check still returns null.
        if (!lookup.supported) {
            PVLOG_DEBUG(QJIntersiloCoreLog(),
                        "{\"msg%{public}.0s\":\"Requested service not isSupported\", "
                        "\"RequestedServiceName\":\"%{public}s\", "
                        "\"EffectiveServiceName\":\"%{public}s\"}",
                        "", name.c_str(), effective.c_str());
            fImpl->unavailable.insert(name);
            return nullptr;
        }
        if (fImpl->unavailable.count(name)) {
            PVLOG_DEBUG(QJIntersiloCoreLog(),
                        "{\"msg%{public}.0s\":\"Trying to start an unavailable service\", "
                        "\"RequestedServiceName\":\"%{public}s\", "
                        "\"UnavailableServices\":\"%{public}s\"}",
                        "", name.c_str(), describeNames(fImpl->unavailable).c_str());
            return nullptr;
        }
        // Another thread may have created the service since the read above. Without this second
        // look, one name could get two objects.
        auto existing = fImpl->catalog.find(name);
        if (existing != fImpl->catalog.end())
            return existing->second;
        // With {A = M, B = M}, asking for A creates M's service under A; asking for B then finds a
        // running service of the same class and enters it under B too. A name that stands for
        // itself skips this search.
        if (effective != name) {
            for (const auto& [runningName, running] : fImpl->catalog) {
                if (running->serviceClass() == lookup.keyClass) {
                    PVLOG_DEBUG(
                        QJIntersiloCoreLog(),
                        "{\"msg%{public}.0s\":\"Reusing replacement service under new name\", "
                        "\"RequestedServiceName\":\"%{public}s\", \"EffectiveServiceName\":\"%{public}s\", "
                        "\"ReusedFromServiceName\":\"%{public}s\"}",
                        "", name.c_str(), effective.c_str(), runningName.c_str());
                    auto reused = running;
                    fImpl->catalog[name] = reused;
                    return reused;
                }
            }
        }
        PVLOG_DEFAULT(
            QJIntersiloCoreLog(),
            "{\"msg%{public}.0s\":\"Manufacturing service\", \"RequestedServiceName\":\"%{public}s\", "
            "\"EffectiveServiceName\":\"%{public}s\"}",
            "", name.c_str(), effective.c_str());
        std::shared_ptr<QJIntersiloService> service;
        if (lookup.keyClass->create) {
            // The flag covers the create call alone, so beginService, which runs later on the
            // silo, is free to use the vendor.
            tManufacturing = true;
            service = lookup.keyClass->create();
            tManufacturing = false;
        }
        if (!service) {
            PVLOG_FAULT(QJIntersiloCoreLog(),
                        "{\"msg%{public}.0s\":\"Failed to alloc and init key class for service\", "
                        "\"RequestedServiceName\":\"%{public}s\", \"EffectiveServiceName\":\"%{public}s\"}",
                        "", name.c_str(), effective.c_str());
            return nullptr;
        }
        // Set before the start is queued and before the catalog entry exists, so beginService and
        // other threads that find the service see its class, silo and vendor.
        service->setServiceClass(lookup.keyClass);
        service->setSilo(lookup.silo);
        service->setVendor(self);
        // Queued while the barrier still hides the service, so no other caller can send to it
        // first. Waiting for the silo here could deadlock, because beginService may itself need
        // the vendor queue.
        lookup.silo->async([service] {
            service->setValid(true);
            service->beginService();
        });
        fImpl->catalog[name] = service;
        // A synchronous barrier from inside this one would deadlock, so the hook is queued to run
        // after it. The function pointer is copied now, and a later setHeartbeatHooks does not
        // change which function gets called.
        if (fImpl->heartbeat.startTracking) {
            const QJIntersiloServiceClass* keyClass = lookup.keyClass;
            auto start = fImpl->heartbeat.startTracking;
            fImpl->queue->barrierAsync([start, keyClass] { start(*keyClass); });
        }
        return service;
    });
}

bool QJServiceVendor::ensureServiceIsRunning(const std::string& name) {
    return getServiceWithName(name) != nullptr;
}

std::shared_ptr<QJIntersiloProxyToRecipient> QJServiceVendor::proxyForService(const std::string& name) {
    auto service = getServiceWithName(name);
    if (!service)
        return nullptr;
    // Looked up under the requested name, so the trigger map has to use the names that callers ask
    // for, not their replacements.
    RecordingState recording = recordingStateForService(name);
    return plainProxyFactory(service, service->silo(), name, recording);
}

std::shared_ptr<QJIntersiloProxyToRecipient> QJServiceVendor::proxyForService(const std::string& name,
                                                                              const std::string& client) {
    // The client is started first and stays running even if the wanted service turns out to be
    // absent.
    auto clientService = getServiceWithName(client);
    if (!clientService)
        return nullptr;
    auto proxy = proxyForService(name);
    if (!proxy)
        return nullptr;
    proxy->registerDelegate(clientService, clientService->silo());
    proxy->setDelegateEntityName(client.c_str());
    return proxy;
}

void QJServiceVendor::retireServiceWithName(const std::string& name) {
    assertNotManufacturing();
    // The removal and the unavailable mark share one barrier and come before the service ends, so
    // no request for this name can find it or create another while it is ending. A name that never
    // ran is marked too.
    auto service = fImpl->barrier([&]() -> std::shared_ptr<QJIntersiloService> {
        std::shared_ptr<QJIntersiloService> taken;
        auto it = fImpl->catalog.find(name);
        if (it != fImpl->catalog.end()) {
            taken = it->second;
            // Called inside the barrier, so the hook must not call back into the vendor: it would
            // wait for the block it is running in.
            if (fImpl->heartbeat.stopTracking && taken->serviceClass())
                fImpl->heartbeat.stopTracking(*taken->serviceClass());
            fImpl->catalog.erase(it);
        }
        fImpl->unavailable.insert(name);
        if (fImpl->writer)
            fImpl->writer->flush();
        return taken;
    });
    if (!service) {
        PVLOG_DEBUG(QJIntersiloCoreLog(),
                    "{\"msg%{public}.0s\":\"#Warning Service retired redundantly or without ever having been "
                    "started\", "
                    "\"RequestedServiceName\":\"%{public}s\"}",
                    "", name.c_str());
        return;
    }
    // The caller waits; the silo refuses (asserts) a retirement from the service's own silo.
    service->silo()->sync([service] {
        // This waits outside the barrier because endService, or work ahead of it on the silo, may
        // need the vendor queue. The service is still valid during endService, mirroring the
        // start, where it becomes valid before beginService.
        service->endService();
        service->setValid(false);
    });
}

void QJServiceVendor::retireAllServices() {
    assertNotManufacturing();
    // A copy, since retireServiceWithName erases entries while the loop runs. It also keeps the
    // services alive, so an address in ended cannot be reused by a new object.
    auto catalog = fImpl->read([&] { return fImpl->catalog; });
    std::set<QJIntersiloService*> ended;
    for (const auto& [name, service] : catalog) {
        if (ended.insert(service.get()).second) {
            retireServiceWithName(name);
        } else {
            // If A and B hold one service, A retires it and B is merely erased and marked, so
            // endService runs once. The name is captured as a copy because lambdas cannot capture
            // structured bindings directly before C++20.
            fImpl->queue->barrierSync([&, n = name] {
                fImpl->catalog.erase(n);
                fImpl->unavailable.insert(n);
            });
        }
    }
}

bool QJServiceVendor::isServiceEnabled(const std::string& name) {
    assertNotManufacturing();
    auto effective =
        fImpl->read([&] { return Impl::effectiveName(name, fImpl->replacementMap, fImpl->missBehavior); });
    // Looks at the class alone: a retired name can still count as enabled, and so can one that
    // never ran. A name that misses the map under kMissBehaviorFail gives false.
    return effective && lookUpClass(*effective).supported;
}

bool QJServiceVendor::isServiceRunning(const std::string& name) {
    assertNotManufacturing();
    return fImpl->read([&] { return fImpl->catalog.count(name) != 0; });
}

QJSiloRef QJServiceVendor::getSiloForService(const std::string& name) {
    assertNotManufacturing();
    return fImpl->read([&]() -> QJSiloRef {
        auto it = fImpl->catalog.find(name);
        return it == fImpl->catalog.end() ? nullptr : it->second->silo();
    });
}

void QJServiceVendor::setServiceReplacementMap(const ReplacementMap& map, int32_t missBehavior) {
    assertNotManufacturing();
    fImpl->queue->barrierSync([&] {
        // Unavailable names are held to the same rule as running ones, because their outcome was
        // also settled under the old mapping.
        NameSet names = fImpl->unavailable;
        for (const auto& entry : fImpl->catalog)
            names.insert(entry.first);
        const std::optional<ReplacementMap> newMap = map;
        for (const auto& name : names) {
            auto newName = Impl::effectiveName(name, newMap, missBehavior);
            PV_ASSERT_MSG(newName.has_value(),
                          "Existing services must not fail to map under new mapping and behavior");
            auto oldName = Impl::effectiveName(name, fImpl->replacementMap, fImpl->missBehavior);
            PV_ASSERT_MSG(oldName.has_value(),
                          "Should be impossible for an existing service to fail to map under "
                          "existing mapping and behavior, and must be non-nil for next test");
            // With A running under {A = M}, a new map {A = N} asserts, and so does one without A
            // under kMissBehaviorSameName, where A would become A. Adding B = M passes while B is
            // neither running nor unavailable.
            PV_ASSERT_MSG(
                *newName == *oldName,
                "Old and new mappings and behaviors must agree about any service which has started");
        }
        PVLOG_DEFAULT(QJIntersiloCoreLog(),
                      "{\"msg%{public}.0s\":\"Configuring service replacement map\", "
                      "\"ReplacementMap\":\"%{public}s\", "
                      "\"MissBehavior\":%{public}d}",
                      "", describeMap(map).c_str(), missBehavior);
        fImpl->replacementMap = map;
        fImpl->missBehavior = missBehavior;
    });
}

std::optional<std::string>
QJServiceVendor::setRecordingTriggerMap(const std::map<std::string, std::string>& triggers,
                                        const std::string& pathBase) {
    assertNotManufacturing();
    if (triggers.empty()) {
        // All three go in one barrier, so no reader sees triggers without a writer. Only the
        // vendor's own references are dropped.
        fImpl->queue->barrierSync([&] {
            fImpl->fromTriggersByTo.reset();
            fImpl->toTriggersByFrom.reset();
            fImpl->writer.reset();
        });
        return std::nullopt;
    }
    auto fromByTo = std::make_shared<std::map<std::string, std::shared_ptr<const NameSet>>>();
    std::map<std::string, NameSet> toByFrom;
    for (const auto& [to, list] : triggers) {
        // Split at every white space or line break, empty components included as they come.
        NameSet from;
        std::string current;
        for (char c : list) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                // Two spaces between A and B yield the empty name, A and B. An empty list yields a
                // set holding just the empty name, through the insert after the loop.
                from.insert(current);
                current.clear();
            } else {
                current += c;
            }
        }
        from.insert(current);
        // Builds the inverse: B with the list "A C" gives A to {B} and C to {B}. This must come
        // before the set is moved away below.
        for (const auto& f : from)
            toByFrom[f].insert(to);
        (*fromByTo)[to] = std::make_shared<const NameSet>(std::move(from));
    }
    auto toByFromShared = std::make_shared<std::map<std::string, std::shared_ptr<const NameSet>>>();
    for (auto& [from, names] : toByFrom)
        (*toByFromShared)[from] = std::make_shared<const NameSet>(std::move(names));

    // A long long takes at most 20 characters, so 32 leave room for the ending zero. Two calls in
    // the same second with one pathBase want the same path, and O_EXCL refuses the second.
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>(std::trunc(PVAbsoluteTimeGetCurrent())));
    std::string path = pathBase + "_" + seconds + ".msl";
    PVLOG_DEFAULT(QJIntersiloRecordReplayLog(),
                  "{\"msg%{public}.0s\":\"Initializing recording file\", \"FilePath\":\"%{public}s\"}", "",
                  path.c_str());
    auto writer = std::make_shared<JXMsl::Writer>();
    // A new file, never one that was there before (nor a link): the writer would append to it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The descriptor served only to create the file exclusively; the writer opens it again by its
    // path.
    if (fd >= 0)
        ::close(fd);
    if (fd < 0 || !writer || !writer->open(path.c_str(), 4)) {
        PVLOG_ERROR(QJIntersiloRecordReplayLog(),
                    "{\"msg%{public}.0s\":\"Failure to open recording file for reading\", "
                    "\"FilePath\":\"%{public}s\"}",
                    "", path.c_str());
        return std::nullopt;
    }
    // Nothing is stored before this point, which is how a failure keeps the previous
    // configuration. The single barrier stops a RecordingState from mixing old triggers with the
    // new writer.
    fImpl->queue->barrierSync([&] {
        fImpl->fromTriggersByTo = fromByTo;
        fImpl->toTriggersByFrom = toByFromShared;
        fImpl->writer = writer;
    });
    return path;
}

QJServiceVendor::RecordingState QJServiceVendor::recordingStateForService(const std::string& name) {
    return fImpl->read([&] {
        RecordingState state;
        // If B's list is "A C", asking for B gives the inbound set {A, C} and asking for A gives
        // the outbound set {B}. A name in neither map gets two null sets but still the writer.
        if (fImpl->fromTriggersByTo) {
            auto it = fImpl->fromTriggersByTo->find(name);
            if (it != fImpl->fromTriggersByTo->end())
                state.inboundTriggerNames = it->second;
        }
        if (fImpl->toTriggersByFrom) {
            auto it = fImpl->toTriggersByFrom->find(name);
            if (it != fImpl->toTriggersByFrom->end())
                state.outboundTriggerNames = it->second;
        }
        state.writer = fImpl->writer;
        return state;
    });
}

void QJServiceVendor::closeRecording() {
    // Only the pointer is fetched on the queue; the closing happens outside, so file work does not
    // block other callers. The writer stays in the configuration.
    auto writer = fImpl->read([&] { return fImpl->writer; });
    if (writer)
        writer->close();
}

void QJServiceVendor::setHeartbeatHooks(HeartbeatHooks hooks) {
    // Both hooks change together. Services that are already running are not announced to the new
    // ones.
    fImpl->queue->barrierSync([&] { fImpl->heartbeat = hooks; });
}
