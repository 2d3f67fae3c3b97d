#pragma once
// The service vendor: the process-wide registry of running services. It creates a service the first time
// anybody asks for it by name (class lookup order: name+"Vantaged", name+"VantagedAdapter", name,
// name+"Adapter"), gives it its silo and starts it there; hands out proxy pairs for it; retires services
// by name (the name then stays unavailable); and keeps the replacement map (the only way to reach a
// service whose name contains "Test" or "Mock") and the recording configuration.
//
// Any thread or silo may call it. Its state lives on its own concurrent queue ("QJServiceVendorQueue"):
// reads run there in parallel, changes as exclusive barriers. Class lookups (isSupported, getSilo) run on
// the caller's thread. A service's constructor runs inside the creating barrier and must not call the
// vendor (that asserts instead of deadlocking); beginService runs later on the service's silo, queued
// ahead of every message sent to it. A service must not be retired from its own silo.
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace JXMsl {
class Writer;
}

class QJServiceVendor : public std::enable_shared_from_this<QJServiceVendor> {
public:
    using ReplacementMap = std::map<std::string, std::string>;
    using NameSet = std::set<std::string>;

    // What a name maps to when the replacement map lacks it.
    enum MissBehavior : int32_t {
        kMissBehaviorSameName = 0,
        kMissBehaviorFail = 1,
        kMissBehaviorUnsupported = 2, // "_QJUnSupportedService", which is never supported
    };

    // What recording proxies get for a service: the names whose calls into it are recorded, the names
    // its calls back are recorded for, and the open writer (all empty without recording).
    struct RecordingState {
        std::shared_ptr<const NameSet> inboundTriggerNames;
        std::shared_ptr<const NameSet> outboundTriggerNames;
        std::shared_ptr<JXMsl::Writer> writer;
    };
    // Told (on the vendor queue) when a class's first service starts and when a service is retired: the
    // heartbeat watchdog's tracking.
    struct HeartbeatHooks {
        void (*startTracking)(const QJIntersiloServiceClass& serviceClass) = nullptr;
        void (*stopTracking)(const QJIntersiloServiceClass& serviceClass) = nullptr;
    };

    static std::shared_ptr<QJServiceVendor> sharedInstance();
    // A vendor of its own (tests); the daemon uses sharedInstance().
    static std::shared_ptr<QJServiceVendor> create();
    ~QJServiceVendor();

    // The running service, created and started on first request; null for names that are refused,
    // retired, unsupported or without a class.
    std::shared_ptr<QJIntersiloService> getServiceWithName(const std::string& name);
    bool ensureServiceIsRunning(const std::string& name);
    // A new pair at every call; the recipient half, or null when the service is absent.
    std::shared_ptr<QJIntersiloProxyToRecipient> proxyForService(const std::string& name);
    template <class P> std::shared_ptr<P> proxyForService(const std::string& name) {
        auto half = proxyForService(name);
        return half ? std::static_pointer_cast<QJIntersiloProxy>(half)->template as<P>() : nullptr;
    }
    // A proxy for service on behalf of the service client (both started on demand), with client
    // registered as its delegate and entity name.
    std::shared_ptr<QJIntersiloProxyToRecipient> proxyForService(const std::string& name,
                                                                 const std::string& client);
    // Ends the service (endService on its silo, waited for) and makes the name unavailable for good.
    void retireServiceWithName(const std::string& name);
    // Retires every running service (each object once, whatever names it runs under). Running services
    // hold their vendor, so a vendor of its own is released only after this.
    void retireAllServices();

    // Whether a supported class with a silo exists for the name's effective name.
    bool isServiceEnabled(const std::string& name);
    bool isServiceRunning(const std::string& name);
    // The silo of the running service, or null; never creates it.
    QJSiloRef getSiloForService(const std::string& name);

    void setServiceReplacementMap(const ReplacementMap& map, int32_t missBehavior);
    // Maps each receiving name to a whitespace-separated list of the names whose messages to it are
    // recorded, and creates "<pathBase>_<seconds>.msl" (O_EXCL|O_NOFOLLOW, mode 0600: an existing file
    // or link is refused, never appended to). Returns the file's path, or nullopt (empty map: recording
    // off; a file that cannot be created: the previous configuration stays).
    std::optional<std::string> setRecordingTriggerMap(const std::map<std::string, std::string>& triggers,
                                                      const std::string& pathBase);
    RecordingState recordingStateForService(const std::string& name);
    // Closes (flushes and syncs) the recording file, if any; the proxies that hold the writer may still
    // write to it (the process teardown calls this).
    void closeRecording();

    void setHeartbeatHooks(HeartbeatHooks hooks);

    struct Impl;

private:
    QJServiceVendor();
    std::unique_ptr<Impl> fImpl;
};
