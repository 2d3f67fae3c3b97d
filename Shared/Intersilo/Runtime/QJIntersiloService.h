#pragma once
// Intersilo services: objects that live on one silo, are created by name by the service vendor and are
// reached from other silos only through proxies.
//
// QJIntersiloService is the base of every service object. Its constructor enters the service's inbound
// and outbound protocols into the selector table; the vendor then gives it its silo and itself (once
// each), makes it valid and runs beginService() on its silo; retirement runs endService() there and
// makes it invalid, after which proxies deliver nothing to it. Constructors run inside the vendor's
// barrier: they must not call the vendor (it asserts); a service does such work in beginService().
//
// Class-level operations (whether a class is supported, its silo, how a synchronous call runs on it,
// its link in the fatally-blocked chain) are static member functions that a service class declares to
// hide the defaults below; QJIntersiloServiceClassOf<T>() collects them for the registry, which the
// vendor searches by name.
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloProxy.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class QJServiceVendor;
class QJIntersiloService;

// The class-level operations of one service class, registered under its class name.
struct QJIntersiloServiceClass {
    using FatallyBlockedList = std::vector<const QJIntersiloServiceClass*>;

    std::string name;
    bool (*isSupported)() = nullptr;
    QJSiloRef (*getSilo)() = nullptr;
    void (*performSyncOnSilo)(const QJSiloRef& silo, PVBlock work) = nullptr;
    void (*becameFatallyBlocked)(const FatallyBlockedList& classes, size_t index) = nullptr;
    // Null for the placeholder classes, which are never instantiated.
    std::shared_ptr<QJIntersiloService> (*create)() = nullptr;
    // Reached only through a replacement map entry for the requested name, like "Test" and "Mock"
    // services (the replay service, which plays whatever file it is handed).
    bool replacementOnly = false;
};

class QJIntersiloServiceRegistry {
public:
    // Registers (or replaces) a class under its name. Any thread.
    static void registerClass(QJIntersiloServiceClass serviceClass);
    static const QJIntersiloServiceClass* find(std::string_view name);
};

class QJIntersiloService : public QJIntersiloProxyDelegateProtocol,
                           public virtual QJIntersiloServiceProtocol,
                           public std::enable_shared_from_this<QJIntersiloService> {
public:
    ~QJIntersiloService() override;

    // Class-level defaults. A concrete class must name its silo and its synchronous strategy.
    static bool isSupported() { return true; }
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void becameFatallyBlocked(const QJIntersiloServiceClass::FatallyBlockedList& classes,
                                     size_t index);

    // The status a fatally blocked process exits with (EX_SOFTWARE), on every build.
    static constexpr int kFatallyBlockedExitStatus = 70;
    // The link of the fatally-blocked chain that adapters use: calls the next class's link, then ends
    // the process with "vantaged became fatally blocked. Implicated services: %s" and status 70.
    static void continueFatallyBlockedChain(const QJIntersiloServiceClass::FatallyBlockedList& classes,
                                            size_t index);
    // "(\n    A,\n    B\n)", as the chain's closing message lists the classes.
    static std::string describeClasses(const QJIntersiloServiceClass::FatallyBlockedList& classes);
    // Whether this is a diagnostic build (the platform description answers once it exists).
    static void setDiagnosticBuildQuery(bool (*query)());
    static bool isDiagnosticBuild();

    // False when the service was constructed without both protocols; the vendor then refuses it.
    bool initialized() const { return fInbound != nullptr; }
    const QJIntersiloProtocolDescriptor* inboundProtocol() const { return fInbound; }
    const QJIntersiloProtocolDescriptor* outboundProtocol() const { return fOutbound; }

    // Set once each, by the vendor, before the service starts.
    void setSilo(QJSiloRef silo);
    void setVendor(std::shared_ptr<QJServiceVendor> vendor);
    void setServiceClass(const QJIntersiloServiceClass* serviceClass);
    const QJSiloRef& silo() const { return fSilo; }
    const std::shared_ptr<QJServiceVendor>& vendor() const { return fVendor; }
    const QJIntersiloServiceClass* serviceClass() const { return fServiceClass; }
    // The service's silo and vendor, handed to its working objects.
    std::shared_ptr<QJIntersiloUniverse> universe() const;

    bool valid() const override { return fValid.load(); }
    void setValid(bool valid) override { fValid.store(valid); }
    // Synchronous deliveries run the way the service's class says.
    void performSyncDelivery(const QJSiloRef& silo, PVBlock work) override;

    // Run on the service's silo: after it became valid, and when it is retired.
    virtual void beginService() {}
    virtual void endService() {}

    // "<description>\nSilo: <silo>".
    virtual std::string debugDescription() const;

protected:
    // Enters inbound (bases: the service and client protocols) and outbound (base: the client protocol)
    // into the selector table; with either one null nothing is registered and the service is refused.
    QJIntersiloService(const QJIntersiloProtocolDescriptor* inbound,
                       const QJIntersiloProtocolDescriptor* outbound);

private:
    const QJIntersiloProtocolDescriptor* fInbound = nullptr;
    const QJIntersiloProtocolDescriptor* fOutbound = nullptr;
    QJSiloRef fSilo;
    std::shared_ptr<QJServiceVendor> fVendor;
    bool fSiloSet = false; // a second set asserts even when the first gave none
    bool fVendorSet = false;
    const QJIntersiloServiceClass* fServiceClass = nullptr;
    mutable std::mutex fUniverseLock;
    mutable std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::atomic<bool> fValid{false};
};

// The class-level operations of T under name (T's own static members, or the defaults above; a class
// without its own fatally-blocked link gets the adapters' link).
template <class T> QJIntersiloServiceClass QJIntersiloServiceClassOf(std::string name) {
    QJIntersiloServiceClass c;
    c.name = std::move(name);
    c.isSupported = &T::isSupported;
    c.getSilo = &T::getSilo;
    c.performSyncOnSilo = &T::performSyncOnSilo;
    // Every service class of the daemon has the adapter shape, whose link passes the chain on; the base's
    // complaint about a missing link is for a class table made by hand.
    if constexpr (&T::becameFatallyBlocked == &QJIntersiloService::becameFatallyBlocked)
        c.becameFatallyBlocked = &QJIntersiloService::continueFatallyBlockedChain;
    else
        c.becameFatallyBlocked = &T::becameFatallyBlocked;
    c.create = []() -> std::shared_ptr<QJIntersiloService> {
        auto service = std::make_shared<T>();
        return service->initialized() ? service : nullptr;
    };
    return c;
}

template <class T> void QJRegisterServiceClass(std::string name) {
    QJIntersiloServiceRegistry::registerClass(QJIntersiloServiceClassOf<T>(std::move(name)));
}

// The placeholder classes, registered under "_Vantaged", "_QJMainService" and "_QJUnSupportedService"
// (never instantiated): the end of every fatally-blocked chain, the main silo for the watchdog, and the
// name that a replacement map's miss behaviour 2 yields.
namespace QJIntersiloPlaceholderServices {
constexpr const char* kVantaged = "_Vantaged";
constexpr const char* kMainService = "_QJMainService";
constexpr const char* kUnSupportedService = "_QJUnSupportedService";
} // namespace QJIntersiloPlaceholderServices
